/*
 * Shared engine of the rotate processors. It owns an OpenGL ES 2 context, a texture cache, a pool
 * of output buffers and, per plane, a render target, a program and its two matrix uniform
 * locations. initialiseGL builds these once, and each geometry setter stores its value and
 * rebuilds the pool and GL objects. processPixelBuffer views the input planes as textures, draws
 * each pass into its target within the placement box, and reads the targets into the next output
 * buffer. Setters, getters and processPixelBuffer all take renderLock_, so a setting never changes
 * in the middle of a frame.
 */
#include "Common/RVRotateProcessorBase.h"

#include "Common/RVConsoleLog.h"
#include "platform/runtime/Log.h"

using platform::gpu::API;
using platform::gpu::Context;
using platform::gpu::ScopedCurrent;

namespace {

// The placement matrix first, then the turn.
const char* const kRotateVertexShader =
    "attribute vec2 aPos;\n"
    "attribute vec2 aCoord;\n"
    "uniform mat4 uMat;\n"
    "uniform mat4 uRotateMat;\n"
    "varying vec2 vCoord;\n"
    "void main() {\n"
    "    gl_Position = uRotateMat * (uMat * vec4(aPos, 0.0, 1.0));\n"
    "    vCoord = aCoord;\n"
    "}\n";

// These are the target clear values: opaque black for luma and colour planes, and kRVNeutralChroma
// in both channels for chroma planes.
const float kBlack[4] = {0, 0, 0, 1};
const float kNeutralChroma[4] = {kRVNeutralChroma, kRVNeutralChroma, 0, 1};

// The target's format follows the view: one channel for luma, two for interleaved chroma, and BGRA
// for anything else.
RVTargetFormat targetFormatOf(GLenum viewFormat) {
    switch (viewFormat) {
        case GL_RED_EXT:
            return RVOneChannelFormat(API::kOpenGLES2);
        case GL_RG_EXT:
            return RVTwoChannelFormat(API::kOpenGLES2);
        default:
            return RVBGRAFormat();
    }
}

}  // namespace

RVRotateProcessorBase::RVRotateProcessorBase(const platform::Rect& sourceRect, const platform::Rect& destRect,
                                             const platform::Size& destFrameSize, int32_t aspectMode, const char* name,
                                             platform::OSType outputFormat, std::vector<Plane> planes)
    : name_(name),
      outputFormat_(outputFormat),
      planes_(std::move(planes)),
      sourceRect_(sourceRect),
      destRect_(destRect),
      destFrameSize_(destFrameSize),
      aspectMode_(aspectMode) {}

void RVRotateProcessorBase::initialiseGL() {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    // The context is always OpenGL ES 2, whatever the planes are. If the context cannot be made
    // current, setupGL below returns without building targets or programs.
    context_ = Context::create(API::kOpenGLES2);
    if (!context_) RVLogError(kRVLogTagProcessing, "error: %s, unable to create an OpenGL ES 2.0 Context!", name_);
    ScopedCurrent current(context_);
    int status = 0;
    textureCache_ = platform::gpu::TextureCache::create(context_, &status);
    if (!textureCache_) RVLogError(kRVLogTagProcessing, "error: %s, CVOpenGLESTextureCacheCreate failed %d", name_, status);
    setupCVPixelBuffer();
    setupGL();
}

void RVRotateProcessorBase::teardown() {
    // Observers are removed before the lock is taken. GL objects are destroyed only while the
    // context is current, and then the output pool and the context are released.
    removeObservers();
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    {
        ScopedCurrent current(context_);
        if (current.ok()) destroyGL();
        cleanUpSrcTexture();
        textureCache_.reset();
    }
    outputs_.clear();
    context_.reset();
}

int RVRotateProcessorBase::outputWidth() const {
    // In swap modes width and height trade places: a 1280 x 720 destination frame under rotate
    // mode 1 gives a 720 x 1280 output.
    return RVPixelCount(RVRotateModeSwapsSize(rotateMode_) ? destFrameSize_.height : destFrameSize_.width);
}

int RVRotateProcessorBase::outputHeight() const {
    return RVPixelCount(RVRotateModeSwapsSize(rotateMode_) ? destFrameSize_.width : destFrameSize_.height);
}

void RVRotateProcessorBase::setupCVPixelBuffer() {
    int status = 0;
    if (!outputs_.reset(outputFormat_, outputWidth(), outputHeight(), &status)) {
        RVLogError(kRVLogTagProcessing, "error: %s, Unable to create cvpixelbuffer %d", name_, status);
    }
}

void RVRotateProcessorBase::setupGL() {
    ScopedCurrent current(context_);
    if (!current.ok()) return;
    for (size_t k = 0; k < planes_.size(); ++k) {
        const auto& plane = planes_[k];
        // Half-size planes get half the output size through RVPixelCount. A zero-size target
        // cannot be complete and is not reported.
        const int w = plane.halfSize ? RVPixelCount(outputWidth() * 0.5) : outputWidth();
        const int h = plane.halfSize ? RVPixelCount(outputHeight() * 0.5) : outputHeight();
        const GLenum status =
            targets_[k].create(context_, targetFormatOf(plane.viewFormat), w, h, plane.chroma ? kNeutralChroma : kBlack);
        if (status != GL_FRAMEBUFFER_COMPLETE && w > 0 && h > 0) {
            RVLogError(kRVLogTagProcessing, "error: failed to make complete framebuffer object %x", status);
        }
        programs_[k] = RVBuildQuadProgram(kRotateVertexShader, plane.fragmentShader, "aPos", "aCoord");
        glUseProgram(programs_[k]);
        // Each program samples the texture unit that processPixelBuffer binds its plane's view to.
        glUniform1i(glGetUniformLocation(programs_[k], "uTex"), plane.textureUnit);
        matrixLocations_[k] = glGetUniformLocation(programs_[k], "uMat");
        rotateMatrixLocations_[k] = glGetUniformLocation(programs_[k], "uRotateMat");
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (vbo_ != 0) glDeleteBuffers(1, &vbo_);
    vbo_ = RVMakeQuadBuffer();
    glDisable(GL_DEPTH_TEST);
    // The scissor stays on, so each clear and draw in processPixelBuffer touches only the
    // placement box.
    glEnable(GL_SCISSOR_TEST);
    // Each pass replaces what lies under it: no blending.
    glDisable(GL_BLEND);
    platform::gpu::checkGLError(name_);
}

void RVRotateProcessorBase::setupTransform() {
    placement_ = RVRotatePlacementFor(sourceFrameSize_, sourceRect_, destRect_, destFrameSize_, aspectMode_, rotateMode_);
    // A refusal is logged when it begins, and again only after a valid placement has come in
    // between. A refusal while the source width is not positive is not logged.
    const bool refused = !placement_.valid && sourceFrameSize_.width > 0;
    if (refused && !reportedRefusal_) {
        RVLogError(kRVLogTagProcessing, "error: %s, source rect %gx%g or frame without area refused, nothing drawn",
                   name_, sourceRect_.width, sourceRect_.height);
    }
    reportedRefusal_ = refused;
    ScopedCurrent current(context_);
    if (!current.ok()) return;
    const auto rotate = RVRotateMatrix(rotateMode_);
    for (size_t k = 0; k < planes_.size(); ++k) {
        // Planes whose program failed to build are skipped.
        if (programs_[k] == 0) continue;
        glUseProgram(programs_[k]);
        glUniformMatrix4fv(matrixLocations_[k], 1, GL_FALSE, placement_.matrix.data());
        glUniformMatrix4fv(rotateMatrixLocations_[k], 1, GL_FALSE, rotate.data());
    }
}

void RVRotateProcessorBase::cleanUpSrcTexture() {
    // Releasing the previous frame's views and flushing lets the cache recycle them. Because this
    // runs at the start of each frame, each view lives until the next frame.
    for (auto& t : srcTextures_) t.reset();
    if (textureCache_) textureCache_->flush();
}

void RVRotateProcessorBase::destroyGL() {
    // Both slots are cleared, even for a subclass that uses only one plane.
    for (size_t k = 0; k < 2; ++k) {
        targets_[k].destroy();
        if (programs_[k] != 0) glDeleteProgram(programs_[k]);
        programs_[k] = 0;
    }
    if (vbo_ != 0) glDeleteBuffers(1, &vbo_);
    vbo_ = 0;
}

// This is a full rebuild for a new setting: the output pool is remade at the new output size, then
// the targets, programs and transform.
void RVRotateProcessorBase::rebuild() {
    {
        ScopedCurrent current(context_);
        if (current.ok()) destroyGL();
    }
    setupCVPixelBuffer();
    setupGL();
    setupTransform();
}

// After a return from background only the GL objects and uniforms are made again; the output pool
// is kept.
void RVRotateProcessorBase::rebuildAfterBackground() {
    setupGL();
    setupTransform();
}

void RVRotateProcessorBase::logDidEnterBackground() {
    RVLogDebug(kRVLogTagProcessing, "%s, applicationDidEnterBackground", name_);
}

void RVRotateProcessorBase::logDidBecomeActive() {
    RVLogDebug(kRVLogTagProcessing, "%s, applicationDidBecomeActive", name_);
}

platform::PixelBufferPtr RVRotateProcessorBase::processPixelBuffer(const platform::PixelBufferPtr& buffer) {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    if (!buffer) return outputs_.last();
    // While stopDisplay_ is set, or when there is no current context or quad buffer, no GL work is
    // done.
    if (stopDisplay_.load()) return outputs_.lastOrNew();
    ScopedCurrent current(context_);
    if (!current.ok() || vbo_ == 0) return outputs_.lastOrNew();
    cleanUpSrcTexture();
    const platform::Size size{static_cast<double>(buffer->width()), static_cast<double>(buffer->height())};
    // The transform depends on the source frame size, so it is recomputed only when that size
    // changes.
    if (size != sourceFrameSize_) {
        sourceFrameSize_ = size;
        setupTransform();
    }
    bool viewsMade = true;
    for (size_t k = 0; k < planes_.size(); ++k) {
        const auto& plane = planes_[k];
        glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(plane.textureUnit));
        // Half-size views use integer halves of the input: a 1281-wide input gives a 640-wide
        // chroma view.
        const int w = plane.halfSize ? buffer->width() / 2 : buffer->width();
        const int h = plane.halfSize ? buffer->height() / 2 : buffer->height();
        const int status = textureCache_ ? textureCache_->createTextureFromImage(buffer, GL_TEXTURE_2D, plane.viewInternalFormat,
                                                                                 w, h, plane.viewFormat, GL_UNSIGNED_BYTE, k,
                                                                                 &srcTextures_[k])
                                         : platform::gpu::kTextureCacheErrorInvalidArgument;
        // A failed view is logged and the loop continues, so the failure of every plane is
        // reported. Any single failure skips all drawing.
        if (status != platform::gpu::kTextureCacheSuccess) {
            RVConsoleLog("%s", plane.viewFailure);
            viewsMade = false;
        }
    }
    // Without an input or a usable placement nothing is drawn: the output shows what the
    // targets hold.
    if (viewsMade && placement_.valid) {
        RVBindQuad(vbo_);
        for (size_t k = 0; k < planes_.size(); ++k) {
            glUseProgram(programs_[k]);
            targets_[k].bind();
            // Half-size planes scale the box by 0.5 for their scissor.
            RVSetScissor(placement_.box, planes_[k].halfSize ? 0.5 : 1.0);
            glClearColor(0, 0, 0, 1);
            if (planes_[k].chroma) glClearColor(kRVNeutralChroma, kRVNeutralChroma, 0, 1);
            // glClear obeys the scissor, so only the box is cleared, and target pixels outside it
            // keep their earlier contents.
            glClear(GL_COLOR_BUFFER_BIT);
            glDrawArrays(GL_TRIANGLES, 0, 6);
        }
    }
    int status = 0;
    // An output is taken and filled from the targets' current contents even when nothing was
    // drawn.
    auto output = outputs_.next(&status);
    if (!output) {
        RVLogError(kRVLogTagProcessing, "error: %s, Unable to create cvpixelbuffer %d", name_, status);
    } else {
        platform::PixelBuffer::ScopedLock outputLock(*output, 0);
        for (size_t k = 0; k < planes_.size(); ++k) {
            targets_[k].readInto(output->baseAddressOfPlane(k), output->bytesPerRowOfPlane(k));
            // Half-size planes then go through RVFillUndrawnChromaEdge, which is given the
            // target's width and height.
            if (planes_[k].halfSize) RVFillUndrawnChromaEdge(*output, k, targets_[k].width(), targets_[k].height());
        }
    }
    glFlush();
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return output;
}

platform::Rect RVRotateProcessorBase::sourceRect() const {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    return sourceRect_;
}

platform::Rect RVRotateProcessorBase::destRect() const {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    return destRect_;
}

platform::Size RVRotateProcessorBase::destFrameSize() const {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    return destFrameSize_;
}

int32_t RVRotateProcessorBase::aspectMode() const {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    return aspectMode_;
}

uint64_t RVRotateProcessorBase::rotateMode() const {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    return rotateMode_;
}

void RVRotateProcessorBase::setSourceRect(const platform::Rect& rect) {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    // Each setter rebuilds straight away under the lock, so several changes in a row cause several
    // rebuilds.
    sourceRect_ = rect;
    rebuild();
}

void RVRotateProcessorBase::setDestRect(const platform::Rect& rect) {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    destRect_ = rect;
    rebuild();
}

void RVRotateProcessorBase::setDestFrameSize(const platform::Size& size) {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    destFrameSize_ = size;
    rebuild();
}

void RVRotateProcessorBase::setAspectMode(int32_t mode) {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    aspectMode_ = mode;
    rebuild();
}

void RVRotateProcessorBase::setRotateMode(uint64_t mode) {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    rotateMode_ = mode;
    rebuild();
}
