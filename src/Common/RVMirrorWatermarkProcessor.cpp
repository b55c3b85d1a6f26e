/*
 * Mirrors and watermarks BGRA frames on the caller's thread, under one recursive render lock that
 * the setters share. Setters only record state. process() compares the input size and mirror flag
 * with what was last built, marks the pipeline dirty and resets the output pool, then makes the
 * context, cache and quad once. When dirty it rebuilds programs and the target, draws the input
 * with program 0, blends the watermark with program 1 into its rectangle, and reads the target
 * into the next pooled buffer. Background teardown and the rebuild come through the base class
 * overrides.
 */
#include "Common/RVMirrorWatermarkProcessor.h"

#include "Common/RVColorConversionShaders.h"
#include <tidecast/platform/gpu/BitmapContext.h>
#include "platform/gpu/TextureLoader.h"
#include "platform/runtime/Log.h"

using platform::gpu::API;
using platform::gpu::Context;
using platform::gpu::ScopedCurrent;

namespace {
const float kOpaqueBlack[4] = {0, 0, 0, 1};
}

// Must be owned by a shared_ptr before initialise runs, because shared_from_this needs an existing
// owner.
std::shared_ptr<RVMirrorWatermarkProcessor> RVMirrorWatermarkProcessor::create() {
    std::shared_ptr<RVMirrorWatermarkProcessor> p(new RVMirrorWatermarkProcessor());
    p->initialise();
    return p;
}

void RVMirrorWatermarkProcessor::initialise() { addObservers(shared_from_this()); }

void RVMirrorWatermarkProcessor::setUpGLIfNeeded() {
    // The flag is set before any attempt, so a failed context or cache is not retried each frame;
    // later frames rely on current.ok() and vbo_ instead.
    if (glMade_) return;
    glMade_ = true;
    context_ = Context::create(API::kOpenGLES2);
    if (!context_) {
        RVLogError(kRVLogTagProcessing, "error:mirrorwatermark, Error! Unable to create an OpenGL ES 2.0 Context!");
    }
    ScopedCurrent current(context_);
    int status = 0;
    textureCache_ = platform::gpu::TextureCache::create(context_, &status);
    if (!textureCache_) {
        RVLogError(kRVLogTagProcessing, "error:mirrorwatermark, CVOpenGLESTextureCacheCreate failed %d", status);
    }
    setupGL();
}

RVMirrorWatermarkProcessor::~RVMirrorWatermarkProcessor() {
    // Observers go first so no background callback runs on a half-destroyed object. GL objects are
    // deleted only when the context can be made current.
    removeObservers();
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    {
        ScopedCurrent current(context_);
        if (current.ok()) {
            destroyGL();
            deleteWatermarkTexture();
        }
        textureCache_.reset();
    }
    outputs_.clear();
    context_.reset();
}

void RVMirrorWatermarkProcessor::setMirror(bool mirror) {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    mirror_ = mirror;
}

bool RVMirrorWatermarkProcessor::mirror() const {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    return mirror_;
}

void RVMirrorWatermarkProcessor::setWatermarkImage(platform::gpu::ImagePtr image) {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    // Both flags follow the image, so null stops the overlay. The texture from an earlier image
    // stays allocated until a later image replaces it or the processor is destroyed.
    addWatermark_ = updateWatermark_ = static_cast<bool>(image);
    watermark_ = std::move(image);
}

void RVMirrorWatermarkProcessor::setWatermarkDisplaySize(const platform::Size& size, const platform::Point& position) {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    watermarkSize_ = size;
    watermarkPosition_ = position;
}

void RVMirrorWatermarkProcessor::setupGL() {
    ScopedCurrent current(context_);
    if (!current.ok()) return;
    // Deleting the old quad first lets the rebuild after background call this again without
    // holding two buffers.
    if (vbo_ != 0) glDeleteBuffers(1, &vbo_);
    vbo_ = RVMakeQuadBuffer();
    platform::gpu::checkGLError("mirrorwatermark set-up");
}

void RVMirrorWatermarkProcessor::setupShaders() {
    // Only program 0 takes the mirrored vertex shader, and only when currentMirror_ is set;
    // program 1 always draws unflipped, so the watermark is never mirrored. The sampler uniform is
    // set once here because uniform values persist in each program.
    const char* vertex[2] = {currentMirror_ ? kRVMirroredQuadVertexShader : kRVQuadVertexShader, kRVQuadVertexShader};
    for (int k = 0; k < 2; ++k) {
        if (program_[k] != 0) glDeleteProgram(program_[k]);
        program_[k] = RVBuildQuadProgram(vertex[k], kRVQuadCopyFragmentShader, "position", "texcoord");
        glUseProgram(program_[k]);
        glUniform1i(glGetUniformLocation(program_[k], "tex"), 0);
    }
}

void RVMirrorWatermarkProcessor::setupFBOs() {
    // The target matches renderSize_ and is cleared to opaque black.
    const GLenum status = target_.create(context_, RVBGRAFormat(), RVPixelCount(renderSize_.width),
                                         RVPixelCount(renderSize_.height), kOpaqueBlack);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        RVLogError(kRVLogTagProcessing, "error:failed to make complete framebuffer object %x", status);
    }
}

void RVMirrorWatermarkProcessor::deleteWatermarkTexture() {
    if (watermarkTexture_ != 0) glDeleteTextures(1, &watermarkTexture_);
    watermarkTexture_ = 0;
}

void RVMirrorWatermarkProcessor::convertImageToTexture() {
    deleteWatermarkTexture();
    if (!watermark_) return;
    // Sizes are compared in points. For example, a 200x100 image shown at 100x50 is redrawn into a
    // 100x50 bitmap at scale 1. If the bitmap cannot be made, the original image is uploaded
    // unchanged.
    if (watermark_->size() != watermarkSize_) {
        // Redrawn once at the display size, so every frame samples texel for texel.
        if (auto bitmap = platform::gpu::BitmapContext::createWithSize(watermarkSize_, 1.0, platform::gpu::PixelOrder::kBGRA)) {
            bitmap->drawImage(*watermark_, {0, 0, watermarkSize_.width, watermarkSize_.height});
            watermark_ = bitmap->makeImage();
        }
    }
    platform::ErrorPtr error;
    const auto info = platform::gpu::loadTexture(*watermark_, &error);
    // On failure name 0 is stored, so the overlay is skipped until a new image is set.
    if (info.name == 0) {
        RVLogError(kRVLogTagProcessing, "error:mirrorwatermark, watermark texture failed: %s",
                   error ? error->description : std::string("unknown"));
    }
    watermarkTexture_ = info.name;
}

void RVMirrorWatermarkProcessor::cleanUpTexture() {
    inTexture_.reset();
    if (textureCache_) textureCache_->flush();
}

void RVMirrorWatermarkProcessor::destroyGL() {
    target_.destroy();
    for (auto& p : program_) {
        if (p != 0) glDeleteProgram(p);
        p = 0;
    }
    if (vbo_ != 0) glDeleteBuffers(1, &vbo_);
    vbo_ = 0;
    cleanUpTexture();
}

// Only the quad is remade here. Setting isDirty_ makes the next process() rebuild the shaders and
// the target that destroyGL deleted.
void RVMirrorWatermarkProcessor::rebuildAfterBackground() {
    setupGL();
    isDirty_ = true;
}

void RVMirrorWatermarkProcessor::logDidEnterBackground() {
    RVLogDebug(kRVLogTagProcessing, "mirrorwatermark applicationDidEnterBackground");
}

void RVMirrorWatermarkProcessor::logDidBecomeActive() {
    RVLogDebug(kRVLogTagProcessing, "mirrorwatermark applicationDidBecomeActive");
}

platform::PixelBufferPtr RVMirrorWatermarkProcessor::process(const platform::PixelBufferPtr& input) {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    // A null input returns the last output without touching GL.
    if (!input) return outputs_.last();
    const platform::Size size{static_cast<double>(input->width()), static_cast<double>(input->height())};
    // For example, a 1280x720 frame after 640x360 frames, or a mirror change, makes new outputs
    // and rebuilds the programs.
    if (size != renderSize_ || currentMirror_ != mirror_) isDirty_ = true;
    if (isDirty_) {
        // New outputs for the new size or mirror setting, even while stopped.
        renderSize_ = size;
        currentMirror_ = mirror_;
        int status = 0;
        if (!outputs_.reset(platform::kPixelFormat32BGRA, input->width(), input->height(), &status)) {
            RVLogError(kRVLogTagProcessing, "error:mirrorwatermark, Unable to create cvpixelbuffer %d", status);
        }
    }
    // While stopped, isDirty_ stays set, so the rebuild happens on the first frame after resuming.
    if (stopDisplay_.load()) return outputs_.lastOrNew();
    setUpGLIfNeeded();
    ScopedCurrent current(context_);
    // vbo_ is 0 after teardown or a failed set-up; the frame is then passed over, not drawn.
    if (!current.ok() || vbo_ == 0) return outputs_.lastOrNew();
    // Drops the previous frame's input texture before this frame's is made.
    cleanUpTexture();
    if (isDirty_) {
        setupShaders();
        setupFBOs();
        isDirty_ = false;
    }

    // Mirror pass: the input, flipped or not, over the whole target.
    glActiveTexture(GL_TEXTURE0);
    // The input texture is made on unit 0, which every program's "tex" sampler reads.
    if (RVMakeBGRAView(textureCache_.get(), input, &inTexture_) != platform::gpu::kTextureCacheSuccess) {
        RVLogError(kRVLogTagProcessing, "error:_inTexture, CVOpenGLESTextureCacheCreateTextureFromImage, failed.");
        return outputs_.lastOrNew();
    }
    RVBindQuad(vbo_);
    glDisable(GL_BLEND);
    glUseProgram(program_[0]);
    target_.bind();
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    // Six vertices form the two triangles of the full quad.
    glDrawArrays(GL_TRIANGLES, 0, 6);

    // Overlay: the watermark, unmirrored, stretched over its rectangle and blended.
    if (addWatermark_) {
        if (updateWatermark_) {
            convertImageToTexture();
            updateWatermark_ = false;
        }
        if (watermarkTexture_ != 0) {
            glBindTexture(GL_TEXTURE_2D, watermarkTexture_);
            glUseProgram(program_[1]);
            const auto box = RVScissorBoxOf(
                {watermarkPosition_.x, watermarkPosition_.y, watermarkSize_.width, watermarkSize_.height});
            glViewport(box.x, box.y, box.width, box.height);
            glEnable(GL_BLEND);
            // Premultiplied-alpha blending: where the watermark's alpha is 0, the mirrored frame
            // shows through unchanged.
            glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
            glDrawArrays(GL_TRIANGLES, 0, 6);
            glDisable(GL_BLEND);
        }
    }

    int status = 0;
    // Can return null when the pool cannot make a buffer. The read-back runs only with plane 0
    // locked.
    auto output = outputs_.next(&status);
    if (!output) {
        RVLogError(kRVLogTagProcessing, "error:mirrorwatermark, Unable to create cvpixelbuffer %d", status);
    } else {
        platform::PixelBuffer::ScopedLock outputLock(*output, 0);
        target_.readInto(output->baseAddress(), output->bytesPerRow());
    }
    // Unbinding leaves the context's default framebuffer bound for any later GL work.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return output;
}
