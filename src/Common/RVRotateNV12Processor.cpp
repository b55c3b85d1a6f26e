/*
 * Builds the bi-planar rotate processor on RVRotateProcessorBase with two planes. Luma is a
 * one-channel view of input plane 0 on texture unit 0 at full size. Chroma is a two-channel view
 * of input plane 1 on unit 1 at half size, with its target cleared to neutral chroma. Both input
 * ranges produce the full-range output type.
 */
#include "Common/RVRotateNV12Processor.h"

std::shared_ptr<RVRotateNV12Processor> RVRotateNV12Processor::create(const platform::Rect& sourceRect,
                                                                     const platform::Rect& destRect,
                                                                     const platform::Size& destFrameSize,
                                                                     int32_t aspectMode) {
    std::shared_ptr<RVRotateNV12Processor> p(new RVRotateNV12Processor(sourceRect, destRect, destFrameSize, aspectMode));
    p->initialise(p);
    return p;
}

RVRotateNV12Processor::RVRotateNV12Processor(const platform::Rect& sourceRect, const platform::Rect& destRect,
                                             const platform::Size& destFrameSize, int32_t aspectMode)
    : RVRotateProcessorBase(sourceRect, destRect, destFrameSize, aspectMode, "nv12 processor",
                            platform::kPixelFormat420YpCbCr8BiPlanarFullRange,
                            {{GL_RED_EXT, GL_RED_EXT, false, kRVLumaFragmentShader, 0, false,
                              "error: src, CVOpenGLESTextureCacheCreateTextureFromImage nv12, y, failed."},
                             {GL_RG_EXT, GL_RG_EXT, true, kRVChromaFragmentShader, 1, true,
                              "error: src, CVOpenGLESTextureCacheCreateTextureFromImage nv12, uv, failed."}}) {}

RVRotateNV12Processor::~RVRotateNV12Processor() { teardown(); }
