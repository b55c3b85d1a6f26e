#pragma once
// The rotate processors' entry point: looks at each input's pixel format and hands the work
// to an RVRotateBGRA32Processor ('BGRA') or an RVRotateNV12Processor ('420v', '420f'),
// made anew whenever the format changes, with the current settings. A frame of any other
// format comes back unchanged (the very same buffer). Setters are passed on to the inner
// processor. Not locked: one instance is driven from one thread at a time.
#include <memory>

#include <tidecast/Common/RVRotatePixelBufferProcessorProtocol.h>
#include <tidecast/Export.h>

class TIDECAST_API RVRotatePixelBufferProcessor final : public RVRotatePixelBufferProcessorProtocol {
public:
    static std::shared_ptr<RVRotatePixelBufferProcessor> create(const platform::Rect& sourceRect,
                                                                const platform::Rect& destRect,
                                                                const platform::Size& destFrameSize, int32_t aspectMode);
    RVRotatePixelBufferProcessor(const platform::Rect& sourceRect, const platform::Rect& destRect,
                                 const platform::Size& destFrameSize, int32_t aspectMode);

    platform::PixelBufferPtr processPixelBuffer(const platform::PixelBufferPtr& buffer) override;
    platform::Rect sourceRect() const override { return sourceRect_; }
    void setSourceRect(const platform::Rect& rect) override;
    platform::Rect destRect() const override { return destRect_; }
    void setDestRect(const platform::Rect& rect) override;
    platform::Size destFrameSize() const override { return destFrameSize_; }
    void setDestFrameSize(const platform::Size& size) override;
    int32_t aspectMode() const override { return aspectMode_; }
    void setAspectMode(int32_t mode) override;
    uint64_t rotateMode() const override { return rotateMode_; }
    void setRotateMode(uint64_t mode) override;

    // The inner processor (null before the first frame and for unsupported formats).
    const std::shared_ptr<RVRotatePixelBufferProcessorProtocol>& processor() const { return processor_; }

private:
    bool isDirty_ = true;
    platform::OSType lastPixelBufferFormat_ = 0;
    bool supportPixelBufferFormat_ = true;
    int32_t aspectMode_;
    uint64_t rotateMode_ = 0;
    std::shared_ptr<RVRotatePixelBufferProcessorProtocol> processor_;
    platform::Size destFrameSize_;
    platform::Rect sourceRect_;
    platform::Rect destRect_;
};
