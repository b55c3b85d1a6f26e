/*
 * Runs the BGRA-to-I420 conversion on its own GL context. create() makes the context and the three
 * plane programs. process() draws each frame into three render targets and reads them back into
 * one of three rotating records. lock_ serialises process() calls, and width_ and height_ hold the
 * last input size, so targets and records are rebuilt only when that size changes. Every GL step
 * needs the context current through ScopedCurrent; when that fails or the programs are missing,
 * process() hands back last_, which stays null until a frame succeeds.
 */
#include "Common/RVRGBtoI420Processor.h"

#include "Common/RVColorConversionShaders.h"
#include "Common/RVCompositorSupport.h"
#include "platform/runtime/Log.h"

using platform::gpu::API;
using platform::gpu::Context;
using platform::gpu::ScopedCurrent;

std::shared_ptr<RVRGBtoI420Processor> RVRGBtoI420Processor::create() {
    std::shared_ptr<RVRGBtoI420Processor> p(new RVRGBtoI420Processor());
    p->context_ = Context::create(API::kOpenGLES3);
    // isES3_ is true only when the OpenGL ES 3 context came up. The ES 2 fallback can also fail,
    // in which case setupGL returns early and process() keeps returning last_.
    p->isES3_ = static_cast<bool>(p->context_);
    if (!p->context_) {
        RVLogError(kRVLogTagProcessing, "error:Error! Unable to create an OpenGL ES 3.0 Context!");
        p->context_ = Context::create(API::kOpenGLES2);
        RVLogError(kRVLogTagProcessing, "error:change to create an OpenGL ES 2.0 Context!");
    }
    p->setupGL();
    return p;
}

RVRGBtoI420Processor::~RVRGBtoI420Processor() {
    {
        ScopedCurrent current(context_);
        // GL objects are destroyed only while the context is current. The records are freed
        // afterwards, outside the scope, and the context is dropped last.
        if (current.ok()) renderer_.destroy();
        rgbTexture_.reset();
        textureCache_.reset();
    }
    freeRecords();
    context_.reset();
}

void RVRGBtoI420Processor::setupGL() {
    ScopedCurrent current(context_);
    if (!current.ok()) return;
    int status = 0;
    textureCache_ = platform::gpu::TextureCache::create(context_, &status);
    if (!textureCache_) RVLogError(kRVLogTagProcessing, "error:CVOpenGLESTextureCacheCreate failed %d", status);
    renderer_.setupPrograms({kRVLumaFragmentText, kRVCbFragmentText, kRVCrFragmentText});
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
}

void RVRGBtoI420Processor::freeRecords() {
    for (auto& r : records_) {
        if (r) RVI420PixelBufferRelease(r);
        r = nullptr;
    }
    nextRecord_ = 0;
    last_ = nullptr;
}

void RVRGBtoI420Processor::setupFBOs() {
    freeRecords();
    renderer_.destroyTargets();
    const auto format = RVOneChannelFormat(context_->api());
    for (size_t j = 0; j < 3; ++j) {
        // Plane 0 is full size and planes 1 and 2 are half size: a 1280 x 720 input gives a 640 x
        // 360 target for each chroma plane.
        const int w = j == 0 ? width_ : RVPixelCount(width_ * 0.5);
        const int h = j == 0 ? height_ : RVPixelCount(height_ * 0.5);
        const GLenum status = renderer_.setupTarget(j, context_, format, w, h, j == 0 ? kRVLumaClear : kRVChromaClear, isES3_);
        // A zero-size target cannot be complete, so its status is not reported.
        if (status != GL_FRAMEBUFFER_COMPLETE && w > 0 && h > 0) {
            RVLogError(kRVLogTagProcessing, "error:failed to make complete framebuffer object %x", status);
        }
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

RVI420PixelBuffer* RVRGBtoI420Processor::process(const platform::PixelBufferPtr& input) {
    std::lock_guard<std::mutex> lock(lock_);
    ScopedCurrent current(context_);
    if (!input || !current.ok() || !renderer_.hasPrograms()) return last_;
    rgbTexture_.reset();
    if (textureCache_) textureCache_->flush();
    if (input->width() != width_ || input->height() != height_) {
        width_ = input->width();
        height_ = input->height();
        setupFBOs();
    }
    glActiveTexture(GL_TEXTURE0);
    if (RVMakeBGRAView(textureCache_.get(), input, &rgbTexture_) != platform::gpu::kTextureCacheSuccess) {
        RVLogError(kRVLogTagProcessing, "error:CVOpenGLESTextureCacheCreateTextureFromImage rgb, failed.");
        return last_;
    }
    renderer_.draw();

    // This is a reference into the array, so a record created here stays in its slot. On failure
    // the slot stays null and nextRecord_ does not move, so the next call retries the same slot.
    RVI420PixelBuffer*& record = records_[nextRecord_];
    if (!record) {
        const int rc = RVI420PixelBufferCreate(width_, height_, &record);
        if (rc != 0) {
            RVLogError(kRVLogTagProcessing, "error:Unable to create pixelbuffer %d", rc);
            record = nullptr;
            return nullptr;
        }
    }
    for (int j = 0; j < 3; ++j) {
        bool valid = false;
        const auto plane = RVI420PixelBufferPlaneLayout(record, j, &valid);
        if (valid) renderer_.target(static_cast<size_t>(j)).readInto(plane.base, plane.rowDistance);
    }
    glFlush();
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // Calls use slots 0, 1, 2, 0 and so on, so the fourth call writes over the record that the
    // first call returned.
    nextRecord_ = (nextRecord_ + 1) % kRecordCount;
    last_ = record;
    return record;
}
