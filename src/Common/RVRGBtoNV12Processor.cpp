/*
 * Supplies the NV12 specifics to RVRGBConverter: two fragment programs (luma, then interleaved
 * chroma), their target formats, the bi-planar full-range output type and the log text for each
 * event the converter reports. create() makes the GL context before initialise(p), so the shared
 * setup can use it. When the converter works on the CPU, no context is made.
 */
#include "Common/RVRGBtoNV12Processor.h"

#include "Common/RVColorConversionShaders.h"
#include "platform/runtime/Log.h"

using platform::gpu::API;
using platform::gpu::Context;

std::shared_ptr<RVRGBtoNV12Processor> RVRGBtoNV12Processor::create() {
    std::shared_ptr<RVRGBtoNV12Processor> p(new RVRGBtoNV12Processor());
    if (!p->convertsOnTheCPU()) {
        p->context_ = Context::create(API::kOpenGLES2);
        if (!p->context_) RVLogError(kRVLogTagProcessing, "error:RGBtoNV12, Error! Unable to create an OpenGL ES 2.0 Context!");
    }
    p->initialise(p);
    return p;
}

RVRGBtoNV12Processor::~RVRGBtoNV12Processor() { teardown(); }

std::vector<const char*> RVRGBtoNV12Processor::fragmentTexts() const {
    return {kRVLumaFragmentText, kRVInterleavedChromaFragmentText};
}

std::vector<RVTargetFormat> RVRGBtoNV12Processor::targetFormats() const {
    // With no context (the CPU path or a failed creation), the OpenGL ES 2 formats are returned.
    const API api = context_ ? context_->api() : API::kOpenGLES2;
    return {RVOneChannelFormat(api), RVTwoChannelFormat(api)};
}

void RVRGBtoNV12Processor::report(Event event, int value, int plane) {
    switch (event) {
        case Event::kTextureCacheFailed:
            RVLogError(kRVLogTagProcessing, "error:RGBtoNV12, CVOpenGLESTextureCacheCreate failed %d", value);
            break;
        case Event::kOutputFailed:
            RVLogError(kRVLogTagProcessing, "error:RGBtoNV12, Unable to create cvpixelbuffer %d", value);
            break;
        case Event::kFramebufferIncomplete:
            // For a framebuffer failure, value carries the GL status, printed in hex, and plane
            // fills the first %d of the message.
            RVLogError(kRVLogTagProcessing, "error:RGBtoNV12, line : %d, failed to make complete framebuffer object %x",
                       plane, static_cast<unsigned>(value));
            break;
        case Event::kInputViewFailed:
            RVLogError(kRVLogTagProcessing, "error:RGBtoNV12, CVOpenGLESTextureCacheCreateTextureFromImage rgb, failed.");
            break;
        case Event::kEnteredBackground:
            RVLogError(kRVLogTagProcessing, "error:ApplicationDidEnterBackground");
            break;
        case Event::kBecameActive:
            RVLogError(kRVLogTagProcessing, "error:ApplicationDidBecomeActive");
            break;
    }
}
