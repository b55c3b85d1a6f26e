/*
 * Converts three memory planes into BGRA through a one-program plane renderer. Each processPlaneY
 * call, under lock_, uploads the planes as fresh textures, sizes the target on the first call only
 * (isDirty_), draws, and reads the result into the next buffer from the output pool. create makes
 * the ES 2 context and the program. The destructor deletes the textures and the renderer's targets
 * with the context current, then drops the pool and the context.
 */
#include "Common/RVI420toRGBProcessor.h"

#include "Common/RVColorConversionShaders.h"
#include "platform/gpu/PixelTransfer.h"
#include "platform/runtime/Log.h"

using platform::gpu::API;
using platform::gpu::Context;
using platform::gpu::ScopedCurrent;

std::shared_ptr<RVI420toRGBProcessor> RVI420toRGBProcessor::create() {
    std::shared_ptr<RVI420toRGBProcessor> p(new RVI420toRGBProcessor());
    // If the context cannot be made current, setupGL builds no program, and processPlaneY then
    // returns null because hasPrograms is false.
    p->context_ = Context::create(API::kOpenGLES2);
    p->setupGL();
    return p;
}

RVI420toRGBProcessor::~RVI420toRGBProcessor() {
    {
        ScopedCurrent current(context_);
        if (current.ok()) {
            cleanUpTexture();
            renderer_.destroy();
        }
    }
    outputs_.clear();
    context_.reset();
}

void RVI420toRGBProcessor::setupGL() {
    ScopedCurrent current(context_);
    if (!current.ok()) return;
    renderer_.setupPrograms({kRVPlanarToRGBFragmentText});
    const GLuint program = renderer_.program(0);
    glUseProgram(program);
    // Sampler units 0, 1 and 2 match the glActiveTexture(GL_TEXTURE0 + j) bindings in
    // processPlaneY.
    glUniform1i(glGetUniformLocation(program, "tex_y"), 0);
    glUniform1i(glGetUniformLocation(program, "tex_u"), 1);
    glUniform1i(glGetUniformLocation(program, "tex_v"), 2);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
}

void RVI420toRGBProcessor::setupFBOs() {
    const int w = RVPixelCount(renderSize_.width);
    const int h = RVPixelCount(renderSize_.height);
    int status = 0;
    // A pool failure is only logged and the target is still built. next() then returns null, and
    // processPlaneY returns null with it.
    if (!outputs_.reset(platform::kPixelFormat32BGRA, w, h, &status)) {
        RVLogError(kRVLogTagProcessing, "error:Unable to create cvpixelbuffer %d", status);
    }
    const float black[4] = {0, 0, 0, 1};
    // Target 0 starts opaque black, with no pack buffer, so reads use the plain read path.
    const GLenum fb = renderer_.setupTarget(0, context_, RVBGRAFormat(), w, h, black, false);
    if (fb != GL_FRAMEBUFFER_COMPLETE) RVLogError(kRVLogTagProcessing, "error:failed to make complete framebuffer object %x", fb);
}

void RVI420toRGBProcessor::cleanUpTexture() {
    glDeleteTextures(3, planeTextures_);
    for (auto& t : planeTextures_) t = 0;
}

platform::Size RVI420toRGBProcessor::renderSize() const {
    std::lock_guard<std::mutex> lock(lock_);
    return renderSize_;
}

platform::PixelBufferPtr RVI420toRGBProcessor::processPlaneY(const uint8_t* planeY, const uint8_t* planeU,
                                                            const uint8_t* planeV, const platform::Size& videoSize) {
    std::lock_guard<std::mutex> lock(lock_);
    const int w = RVPixelCount(videoSize.width);
    const int h = RVPixelCount(videoSize.height);
    if (!planeY || !planeU || !planeV || w <= 0 || h <= 0) return nullptr;
    ScopedCurrent current(context_);
    if (!current.ok() || !renderer_.hasPrograms()) return nullptr;
    // Each call deletes the previous call's three textures and generates new ones.
    cleanUpTexture();
    // isDirty_ is true only before the first picture, so the first picture's size becomes the
    // render size for good.
    if (isDirty_) {
        renderSize_ = {static_cast<double>(w), static_cast<double>(h)};
        setupFBOs();
        isDirty_ = false;
    }
    const uint8_t* planes[3] = {planeY, planeU, planeV};
    const auto format = RVOneChannelFormat(API::kOpenGLES2);
    glGenTextures(3, planeTextures_);
    for (int j = 0; j < 3; ++j) {
        // The Y plane is uploaded at full size; U and V use the half size that RVPixelCount gives
        // for w * 0.5 and h * 0.5.
        const int pw = j == 0 ? w : RVPixelCount(w * 0.5);
        const int ph = j == 0 ? h : RVPixelCount(h * 0.5);
        glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(j));
        glBindTexture(GL_TEXTURE_2D, planeTextures_[j]);
        // A row length of pw with alignment 1 reads tightly packed rows of any width, odd widths
        // included.
        platform::gpu::texImage2D(API::kOpenGLES2, GL_TEXTURE_2D, format.internalFormat, pw, ph, format.format,
                                  GL_UNSIGNED_BYTE, planes[j], static_cast<size_t>(pw), 1);
        RVSetTextureParameters();
    }
    renderer_.draw();
    // next() also drops this processor's hold on the previous result, so it can return to the
    // pool.
    auto output = outputs_.next();
    if (output) {
        // The buffer stays locked for the read-back and is unlocked when this scope ends.
        platform::PixelBuffer::ScopedLock outputLock(*output, 0);
        renderer_.target(0).readInto(output->baseAddress(), output->bytesPerRow());
    }
    glFlush();
    // Unit 0 is made active again so that later texture binds on this context land on it.
    glActiveTexture(GL_TEXTURE0);
    return output;
}
