#pragma once
// Rotate processor for 'BGRA' frames: one pass into a 'BGRA' output (see
// RVRotateProcessorBase.h and RVRotatePixelBufferProcessorProtocol.h). Samples are copied,
// not converted.
#include <memory>

#include "Common/RVRotateProcessorBase.h"

class RVRotateBGRA32Processor final : public RVRotateProcessorBase,
                                      public std::enable_shared_from_this<RVRotateBGRA32Processor> {
public:
    // initWithSourceRect:destRect:destFrameSize:aspectMode: (rotate mode 0)
    static std::shared_ptr<RVRotateBGRA32Processor> create(const platform::Rect& sourceRect,
                                                           const platform::Rect& destRect,
                                                           const platform::Size& destFrameSize, int32_t aspectMode);
    ~RVRotateBGRA32Processor() override;

private:
    RVRotateBGRA32Processor(const platform::Rect& sourceRect, const platform::Rect& destRect,
                            const platform::Size& destFrameSize, int32_t aspectMode);
};
