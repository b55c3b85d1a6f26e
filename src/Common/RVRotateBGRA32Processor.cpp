/*
 * Builds the BGRA rotate processor on RVRotateProcessorBase with one full-size plane. The input is
 * viewed as RGBA texture data on unit 0 and copied by the copy shader into a BGRA target (the
 * default of targetFormatOf). The output is typed as 32-bit BGRA.
 */
#include "Common/RVRotateBGRA32Processor.h"

std::shared_ptr<RVRotateBGRA32Processor> RVRotateBGRA32Processor::create(const platform::Rect& sourceRect,
                                                                         const platform::Rect& destRect,
                                                                         const platform::Size& destFrameSize,
                                                                         int32_t aspectMode) {
    std::shared_ptr<RVRotateBGRA32Processor> p(new RVRotateBGRA32Processor(sourceRect, destRect, destFrameSize, aspectMode));
    // initialise(p) runs only after construction, once the shared pointer exists.
    p->initialise(p);
    return p;
}

RVRotateBGRA32Processor::RVRotateBGRA32Processor(const platform::Rect& sourceRect, const platform::Rect& destRect,
                                                 const platform::Size& destFrameSize, int32_t aspectMode)
    : RVRotateProcessorBase(sourceRect, destRect, destFrameSize, aspectMode, "bgra32 processor",
                            platform::kPixelFormat32BGRA,
                            {{GL_RGBA, GL_BGRA_EXT, false, kRVCopyFragmentShader, 0, false,
                              "error: src, CVOpenGLESTextureCacheCreateTextureFromImage bgra32, failed."}}) {}

// teardown() runs here, while the derived object is still whole, before the base is destroyed.
RVRotateBGRA32Processor::~RVRotateBGRA32Processor() { teardown(); }
