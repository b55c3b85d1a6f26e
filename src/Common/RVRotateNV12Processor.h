#pragma once
// Rotate processor for bi-planar 4:2:0 frames ('420v' or '420f'): a luma pass and a chroma
// pass at half size into a '420f' output whatever the input's range label (see
// RVRotateProcessorBase.h and RVRotatePixelBufferProcessorProtocol.h). Samples are copied,
// not converted.
#include <memory>

#include "Common/RVRotateProcessorBase.h"

class RVRotateNV12Processor final : public RVRotateProcessorBase,
                                    public std::enable_shared_from_this<RVRotateNV12Processor> {
public:
    static std::shared_ptr<RVRotateNV12Processor> create(const platform::Rect& sourceRect, const platform::Rect& destRect,
                                                         const platform::Size& destFrameSize, int32_t aspectMode);
    ~RVRotateNV12Processor() override;

private:
    RVRotateNV12Processor(const platform::Rect& sourceRect, const platform::Rect& destRect,
                          const platform::Size& destFrameSize, int32_t aspectMode);
};
