/*
 * Base of the GPU compositors. It owns the context, texture cache, output buffer and quad buffer,
 * and leaves passes, targets and source textures to the subclass through the virtual hooks.
 * initialise makes the cache, the output and then the GL objects (targets, programs, quad), in
 * that order, and starts application-state observation. processSourceBuffers draws each source
 * under the recursive lock and writes the render targets back to the output. Background entry sets
 * stopDisplay_ and destroys the targets and source textures, while the output buffer and quad
 * buffer stay. Becoming active rebuilds the targets and programs when they are missing.
 */
#include "Common/RVSurfaceCompositor.h"

#include "platform/runtime/Log.h"

using platform::gpu::ScopedCurrent;

RVSurfaceCompositor::RVSurfaceCompositor(const platform::Size& destFrameSize,
                                         const RVVideoCompositionDescriptionList& descriptions, const char* name)
    : RVCompositorBase(destFrameSize, descriptions), name_(name) {}

void RVSurfaceCompositor::initialise(platform::gpu::ContextPtr context) {
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        context_ = std::move(context);
        ScopedCurrent current(context_);
        int status = 0;
        // A failed cache is logged, not fatal: the output and GL setup still run.
        textureCache_ = platform::gpu::TextureCache::create(context_, &status);
        if (!textureCache_) RVLogError(kRVLogTagProcessing, "error:%s, CVOpenGLESTextureCacheCreate failed %d", name_, status);
        setupCVPixelBuffer();
        setupGL();
    }
    // Started after the lock is released; weak_from_this yields an empty pointer unless the object
    // is already owned by a shared_ptr, hence the second construction stage.
    observation_ = RVApplicationStateObservation::forObject(weak_from_this());
}

void RVSurfaceCompositor::teardown() {
    // Stopped first, so no background or active handler can rebuild GPU objects while they are
    // being torn down.
    observation_.stop();
    std::lock_guard<std::recursive_mutex> lock(lock_);
    ScopedCurrent current(context_);
    destroyGL();
    // The buffer is deleted only with a current context, but vbo_ is zeroed either way.
    if (vbo_ != 0 && current.ok()) glDeleteBuffers(1, &vbo_);
    vbo_ = 0;
    destPixelBuffer_.reset();
    if (textureCache_) textureCache_->flush();
    textureCache_.reset();
}

platform::gpu::API RVSurfaceCompositor::contextAPI() const {
    // Without a context the API reported is OpenGL ES 2.
    return context_ ? context_->api() : platform::gpu::API::kOpenGLES2;
}

void RVSurfaceCompositor::setupCVPixelBuffer() {
    // An existing buffer is kept only while isDirty_ is false.
    if (destPixelBuffer_ && !isDirty_) return;
    destPixelBuffer_.reset();
    int status = 0;
    destPixelBuffer_ = platform::PixelBuffer::create(outputFormat(), outputWidth(), outputHeight(), {}, &status);
    // On failure destPixelBuffer_ stays null and prepareOutput is not called.
    if (!destPixelBuffer_) {
        RVLogError(kRVLogTagProcessing, "error:%s, Unable to create cvpixelbuffer %d", name_, status);
        return;
    }
    prepareOutput(*destPixelBuffer_);
}

void RVSurfaceCompositor::setupGL() {
    ScopedCurrent current(context_);
    if (!current.ok()) return;
    // Targets first, then programs, then the quad, whose attribute pointers setupBuffers sets
    // while its buffer is bound.
    setupFBOs();
    setupShaders();
    setupBuffers();
    glDisable(GL_DEPTH_TEST);
    // The scissor test confines each source's draw to the box its subclass sets.
    glEnable(GL_SCISSOR_TEST);
    // Blending with factors one and zero replaces what lies under a source; leaving it off
    // draws the same and spares the software rasteriser its blend stage.
    glDisable(GL_BLEND);
    platform::gpu::checkGLError(name_);
}

void RVSurfaceCompositor::setupBuffers() {
    // Deleting the old buffer first keeps repeated setupGL calls from leaking one.
    if (vbo_ != 0) glDeleteBuffers(1, &vbo_);
    glGenBuffers(1, &vbo_);
    glBindBuffer(GL_ARRAY_BUFFER, vbo_);
    glBufferData(GL_ARRAY_BUFFER, sizeof(kRVCompositorQuad), kRVCompositorQuad, GL_STATIC_DRAW);
    // Every program binds aPos and aCoord to the same locations, so one set of pointers serves.
    glVertexAttribPointer(kRVCompositorPositionAttribute, 2, GL_FLOAT, GL_FALSE, 16, nullptr);
    glEnableVertexAttribArray(kRVCompositorPositionAttribute);
    glVertexAttribPointer(kRVCompositorCoordAttribute, 2, GL_FLOAT, GL_FALSE, 16, reinterpret_cast<const void*>(8));
    glEnableVertexAttribArray(kRVCompositorCoordAttribute);
}

void RVSurfaceCompositor::destroyGL() {
    ScopedCurrent current(context_);
    // Targets need a current context to delete; source views and the cache flush do not.
    if (current.ok()) destroyTargets();
    releaseSourceTextures();
    if (textureCache_) textureCache_->flush();
}

void RVSurfaceCompositor::cleanUpTexture() {
    releaseSourceTextures();
    if (textureCache_) textureCache_->flush();
}

platform::PixelBufferPtr RVSurfaceCompositor::processSourceBuffers(const RVPixelBufferList& sourceBuffers) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    RVCheckCompositionCount(sourceBuffers.size(), videoCompositionDescriptions_.size());
    // While stopped, the last output is returned undrawn; it is null if no output was ever made.
    if (stopDisplay_.load()) return destPixelBuffer_;
    ScopedCurrent current(context_);
    if (!current.ok()) return destPixelBuffer_;
    for (size_t i = 0; i < sourceBuffers.size(); ++i) {
        // Each source's texture views are dropped before the next source is mapped.
        cleanUpTexture();
        const auto& source = sourceBuffers[i] ? sourceBuffers[i]->pixelBuffer() : nullptr;
        if (!source) {
            RVLogError(kRVLogTagProcessing, "error:%s, source %d holds no pixel buffer", name_, static_cast<int>(i));
            continue;
        }
        const auto& info = transformFor(i, {static_cast<double>(source->width()), static_cast<double>(source->height())});
        platform::PixelBuffer::ScopedLock sourceLock(*source, platform::PixelBuffer::kLockReadOnly);
        drawSource(i, source, info);
    }
    // flushRenderTargets writes what the targets hold back into destPixelBuffer_ before it is
    // returned.
    glFlush();
    if (textureCache_) textureCache_->flushRenderTargets();
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return destPixelBuffer_;
}

void RVSurfaceCompositor::rebuildForNewSize() {
    ScopedCurrent current(context_);
    destroyGL();
    // Dropping the buffer first makes setupCVPixelBuffer always create one of the new size.
    destPixelBuffer_.reset();
    setupCVPixelBuffer();
    setupGL();
}

void RVSurfaceCompositor::handleApplicationDidEnterBackground() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // Set before the GPU objects go, so processing returns the last output instead of drawing.
    stopDisplay_.store(true);
    RVLogDebug(kRVLogTagProcessing, "%s, applicationDidEnterBackground", name_);
    ScopedCurrent current(context_);
    destroyGL();
    // glFinish waits for all GPU work issued so far before the handler returns.
    if (current.ok()) glFinish();
}

void RVSurfaceCompositor::handleApplicationDidBecomeActive() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    stopDisplay_.store(false);
    // Runs only when targets are missing, so a second active notice rebuilds nothing.
    if (!hasTargets()) {
        RVLogDebug(kRVLogTagProcessing, "%s, applicationDidBecomeActive", name_);
        setupGL();
        // Marks the output for remaking the next time setupCVPixelBuffer runs; setupGL alone
        // leaves the existing buffer in place.
        isDirty_ = true;
    }
}
