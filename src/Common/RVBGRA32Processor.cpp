#include "Common/RVBGRA32Processor.h"

#include "platform/gpu/ShaderProgram.h"
#include "platform/runtime/Log.h"

using platform::gpu::API;
using platform::gpu::Context;
using platform::gpu::ScopedCurrent;

namespace {

const char* const kFragmentShader =
    "precision mediump float;\n"
    "varying vec2 vCoord;\n"
    "uniform sampler2D uTex0;\n"
    "void main() {\n"
    "    gl_FragColor = texture2D(uTex0, vCoord);\n"
    "}\n";

}  // namespace

std::shared_ptr<RVBGRA32Processor> RVBGRA32Processor::create(const platform::Size& destFrameSize,
                                                             const RVVideoCompositionDescriptionList& descriptions) {
    std::shared_ptr<RVBGRA32Processor> p(new RVBGRA32Processor(destFrameSize, descriptions));
    p->addObservers();
    return p;
}

RVBGRA32Processor::RVBGRA32Processor(const platform::Size& destFrameSize,
                                     const RVVideoCompositionDescriptionList& descriptions)
    : videoCompositionDescriptions_(RVSortedCompositionDescriptions(descriptions)), destFrameSize_(destFrameSize) {
    context_ = Context::create(API::kOpenGLES3);
    if (!context_) context_ = Context::create(API::kOpenGLES2);
    if (!context_) {
        RVLogError(kRVLogTagProcessing, "error:bgra32 processor, Error! Unable to create an OpenGL ES 3.0 and 2.0 Context!");
    }
    ScopedCurrent current(context_);
    int status = 0;
    textureCache_ = platform::gpu::TextureCache::create(context_, &status);
    if (!textureCache_) RVLogError(kRVLogTagProcessing, "error:bgra32 processor, CVOpenGLESTextureCacheCreate failed %d", status);
    setupCVPixelBuffer();
    setupGL();
}

RVBGRA32Processor::~RVBGRA32Processor() {
    observation_.stop();
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    ScopedCurrent current(context_);
    destroyGL();
    if (vbo_ != 0 && current.ok()) glDeleteBuffers(1, &vbo_);
    vbo_ = 0;
    destPixelBuffer_.reset();
    if (textureCache_) textureCache_->flush();
    textureCache_.reset();
}

platform::gpu::API RVBGRA32Processor::contextAPI() const { return context_ ? context_->api() : API::kOpenGLES2; }

void RVBGRA32Processor::addObservers() {
    std::weak_ptr<RVBGRA32Processor> weak = weak_from_this();
    observation_ = RVApplicationStateObservation(
        [weak] {
            if (auto self = weak.lock()) self->handleApplicationDidEnterBackground();
        },
        [weak] {
            if (auto self = weak.lock()) self->handleApplicationDidBecomeActive();
        });
}

void RVBGRA32Processor::setupCVPixelBuffer() {
    if (destPixelBuffer_ && !isDirty_) return;
    destPixelBuffer_.reset();
    int status = 0;
    destPixelBuffer_ = platform::PixelBuffer::create(platform::kPixelFormat32BGRA, RVPixelCount(destFrameSize_.width),
                                                     RVPixelCount(destFrameSize_.height), {}, &status);
    if (!destPixelBuffer_) RVLogError(kRVLogTagProcessing, "error:bgra32 processor, Unable to create cvpixelbuffer %d", status);
}

void RVBGRA32Processor::setupGL() {
    ScopedCurrent current(context_);
    if (!current.ok()) return;
    setupFBOs();
    setupShaders();
    setupBuffers();
    glDisable(GL_DEPTH_TEST);
    glEnable(GL_SCISSOR_TEST);
    // Blending with factors one and zero replaces what lies under a source; leaving it off
    // draws the same and spares the software rasteriser its blend stage.
    glDisable(GL_BLEND);
    platform::gpu::checkGLError("bgra32 processor set-up");
}

void RVBGRA32Processor::setupFBOs() {
    destTexture_.reset();
    if (fbo_ != 0) glDeleteFramebuffers(1, &fbo_);
    glGenFramebuffers(1, &fbo_);
    if (textureCache_) {
        textureCache_->createTextureFromImage(destPixelBuffer_, GL_TEXTURE_2D, GL_RGBA,
                                              RVPixelCount(destFrameSize_.width), RVPixelCount(destFrameSize_.height),
                                              GL_BGRA_EXT, GL_UNSIGNED_BYTE, 0, &destTexture_);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    if (destTexture_) {
        glBindTexture(destTexture_->target(), destTexture_->name());
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        destTexture_->attachToFramebuffer(GL_COLOR_ATTACHMENT0);
    }
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        RVLogError(kRVLogTagProcessing, "error:failed to make complete framebuffer object %x", status);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void RVBGRA32Processor::setupShaders() {
    program_ = platform::gpu::buildProgram(kRVCompositorVertexShader, kFragmentShader,
                                           {{kRVCompositorPositionAttribute, "aPos"}, {kRVCompositorCoordAttribute, "aCoord"}});
    glUseProgram(program_);
    glUniform1i(glGetUniformLocation(program_, "uTex0"), 0);
}

void RVBGRA32Processor::setupBuffers() {
    if (vbo_ != 0) glDeleteBuffers(1, &vbo_);
    glGenBuffers(1, &vbo_);
    glBindBuffer(GL_ARRAY_BUFFER, vbo_);
    glBufferData(GL_ARRAY_BUFFER, sizeof(kRVCompositorQuad), kRVCompositorQuad, GL_STATIC_DRAW);
    matrixLocation_ = glGetUniformLocation(program_, "uMat");
    glVertexAttribPointer(kRVCompositorPositionAttribute, 2, GL_FLOAT, GL_FALSE, 16, nullptr);
    glEnableVertexAttribArray(kRVCompositorPositionAttribute);
    glVertexAttribPointer(kRVCompositorCoordAttribute, 2, GL_FLOAT, GL_FALSE, 16, reinterpret_cast<const void*>(8));
    glEnableVertexAttribArray(kRVCompositorCoordAttribute);
}

void RVBGRA32Processor::destroyGL() {
    ScopedCurrent current(context_);
    if (current.ok()) {
        if (fbo_ != 0) glDeleteFramebuffers(1, &fbo_);
        if (program_ != 0) glDeleteProgram(program_);
    }
    fbo_ = 0;
    program_ = 0;
    destTexture_.reset();
    srcTexture_.reset();
    if (textureCache_) textureCache_->flush();
}

void RVBGRA32Processor::cleanUpTexture() {
    srcTexture_.reset();
    if (textureCache_) textureCache_->flush();
}

platform::PixelBufferPtr RVBGRA32Processor::processSourceBuffers(const RVPixelBufferList& sourceBuffers) {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    RVCheckCompositionCount(sourceBuffers.size(), videoCompositionDescriptions_.size());
    if (stopDisplay_.load()) return destPixelBuffer_;
    ScopedCurrent current(context_);
    if (!current.ok()) return destPixelBuffer_;

    const int DW = RVPixelCount(destFrameSize_.width);
    const int DH = RVPixelCount(destFrameSize_.height);
    for (size_t i = 0; i < sourceBuffers.size(); ++i) {
        cleanUpTexture();
        const auto& source = sourceBuffers[i] ? sourceBuffers[i]->pixelBuffer() : nullptr;
        if (!source) {
            RVLogError(kRVLogTagProcessing, "error:bgra32 processor, source %d holds no pixel buffer", static_cast<int>(i));
            continue;
        }
        const platform::Size sourceSize{static_cast<double>(source->width()), static_cast<double>(source->height())};
        const auto& info = transformInfos_.transformFor(i, sourceSize, *videoCompositionDescriptions_[i], destFrameSize_);

        glUseProgram(program_);
        glUniformMatrix4fv(matrixLocation_, 1, GL_FALSE, info.innerMatrix4().data());
        RVSetScissor(info.innerScissorRect());

        glActiveTexture(GL_TEXTURE0);
        {
            platform::PixelBuffer::ScopedLock sourceLock(*source, platform::PixelBuffer::kLockReadOnly);
            if (textureCache_) {
                textureCache_->createTextureFromImage(source, GL_TEXTURE_2D, GL_RGBA, source->width(), source->height(),
                                                      GL_BGRA_EXT, GL_UNSIGNED_BYTE, 0, &srcTexture_);
            }
        }
        // A source that could not become a texture is drawn from no texture (black).
        glBindTexture(GL_TEXTURE_2D, srcTexture_ ? srcTexture_->name() : 0);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);

        glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glViewport(0, 0, DW, DH);
        glDrawArrays(GL_TRIANGLES, 0, 6);
    }
    glFlush();
    if (textureCache_) textureCache_->flushRenderTargets();
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return destPixelBuffer_;
}

RVVideoCompositionDescriptionList RVBGRA32Processor::videoCompositionDescriptions() const {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    return videoCompositionDescriptions_;
}

void RVBGRA32Processor::setVideoCompositionDescriptions(const RVVideoCompositionDescriptionList& descriptions) {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    videoCompositionDescriptions_ = RVSortedCompositionDescriptions(descriptions);
}

platform::Size RVBGRA32Processor::destFrameSize() const {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    return destFrameSize_;
}

void RVBGRA32Processor::setDestFrameSize(const platform::Size& size) {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    destFrameSize_ = size;
    ScopedCurrent current(context_);
    destroyGL();
    destPixelBuffer_.reset();
    setupCVPixelBuffer();
    setupGL();
    RVMarkCompositionDescriptionsDirty(videoCompositionDescriptions_);
}

void RVBGRA32Processor::handleApplicationDidEnterBackground() {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    stopDisplay_.store(true);
    RVLogDebug(kRVLogTagProcessing, "bgra32 processor, applicationDidEnterBackground");
    ScopedCurrent current(context_);
    destroyGL();
    if (current.ok()) glFinish();
}

void RVBGRA32Processor::handleApplicationDidBecomeActive() {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    stopDisplay_.store(false);
    if (fbo_ == 0) {
        RVLogDebug(kRVLogTagProcessing, "bgra32 processor, applicationDidBecomeActive");
        setupGL();
        isDirty_ = true;
    }
}
