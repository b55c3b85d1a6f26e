/*
 * Supplies the three-plane Y, Cb, Cr specifics to RVRGBConverter: three one-channel targets, the
 * planar full-range output type, an output width padded to a multiple of 16, pack-buffer readback
 * only on OpenGL ES 3, and console text for each reported event. create() picks the context
 * through useOpenGL30 before initialise(p). On the CPU path no context is made and isES3_ stays
 * false.
 */
#include "Common/RVRGBtoYUV420PProcessor.h"

#include "Common/RVColorConversionShaders.h"
#include "Common/RVConsoleLog.h"
#include <tidecast/encode/RVI420PixelBuffer.h>

using platform::gpu::API;
using platform::gpu::Context;

// Example: RVBitAlign(1080, 16) is 1088, while RVBitAlign(1920, 16) stays 1920.
uint32_t RVBitAlign(uint32_t value, uint32_t alignment) { return RVAlign(value, alignment); }

std::shared_ptr<RVRGBtoYUV420PProcessor> RVRGBtoYUV420PProcessor::create(bool useOpenGL30) {
    std::shared_ptr<RVRGBtoYUV420PProcessor> p(new RVRGBtoYUV420PProcessor());
    if (!p->convertsOnTheCPU()) p->useOpenGL30(useOpenGL30);
    p->initialise(p);
    return p;
}

RVRGBtoYUV420PProcessor::~RVRGBtoYUV420PProcessor() { teardown(); }

void RVRGBtoYUV420PProcessor::useOpenGL30(bool flag) {
    if (flag) {
        // isES3_ becomes true only here, once the ES 3 context exists. Every other path ends at
        // false below, including an ES 2 context that also fails.
        context_ = Context::create(API::kOpenGLES3);
        if (context_) {
            isES3_ = true;
            return;
        }
        RVConsoleLog("%s, line: %d, Error! Unable to create an OpenGL ES 3.0 Context!", __func__, __LINE__);
        context_ = Context::create(API::kOpenGLES2);
        RVConsoleLog("%s, line: %d, change to create an OpenGL ES 2.0 Context!", __func__, __LINE__);
    } else {
        context_ = Context::create(API::kOpenGLES2);
        RVConsoleLog("%s, line: %d, create an OpenGL ES 2.0 Context!", __func__, __LINE__);
    }
    isES3_ = false;
}

int RVRGBtoYUV420PProcessor::outputWidth(int width) const {
    // The padded width is what the converter is given as its output width, so a 1080-wide input
    // yields a 1088-wide output.
    return static_cast<int>(RVBitAlign(static_cast<uint32_t>(width), 16));
}

std::vector<const char*> RVRGBtoYUV420PProcessor::fragmentTexts() const {
    return {kRVLumaFragmentText, kRVCbFragmentText, kRVCrFragmentText};
}

std::vector<RVTargetFormat> RVRGBtoYUV420PProcessor::targetFormats() const {
    // The format follows isES3_, not the context itself, and all three planes share it.
    const auto one = RVOneChannelFormat(isES3_ ? API::kOpenGLES3 : API::kOpenGLES2);
    return {one, one, one};
}

void RVRGBtoYUV420PProcessor::report(Event event, int value, int plane) {
    switch (event) {
        case Event::kTextureCacheFailed:
            RVConsoleLog("%s, line: %d, CVOpenGLESTextureCacheCreate failed %d", __func__, __LINE__, value);
            break;
        case Event::kOutputFailed:
            RVConsoleLog("%s, line: %d, Unable to create pixelbuffer %d", __func__, __LINE__, value);
            break;
        case Event::kFramebufferIncomplete:
            // In this message plane takes the place that the other messages give to __LINE__.
            RVConsoleLog("%s, line : %d, failed to make complete framebuffer object %x", __func__, plane,
                         static_cast<unsigned>(value));
            break;
        case Event::kInputViewFailed:
            RVConsoleLog("%s, line: %d, CVOpenGLESTextureCacheCreateTextureFromImage rgb, failed.", __func__, __LINE__);
            break;
        case Event::kEnteredBackground:
            RVConsoleLog("RGBtoYUV420P applicationDidEnterBackground");
            break;
        case Event::kBecameActive:
            RVConsoleLog("RGBtoYUV420P applicationDidBecomeActive");
            break;
    }
}
