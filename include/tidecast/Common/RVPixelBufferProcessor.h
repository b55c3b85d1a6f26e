#pragma once
// The composition processor callers create: it holds the output size and the descriptions,
// and at its first processing call picks the concrete compositor from the first source's
// pixel format - '420v' / '420f' RVNV12Processor, 'BGRA' RVBGRA32Processor, 'f420'
// RVYUV420PProcessor - or, at the first processI420SourceBuffers call, RVI420Processor. On a
// software renderer one 'BGRA' source through one description (a crop or a scale) goes to
// RVSoftwareCompositor instead, which draws the same picture on the CPU for less. Every
// later call goes to that compositor; the choice is never revisited. A first source of any
// other format leaves it without a compositor for good: every processing call then gives
// nothing. A first call with no source (or a source without a platform buffer) chooses
// nothing and gives nothing, with an error line.
//
// The H.264 encoder's centre crop and the camera's growth to multiples of 16 go through this
// class with one source and one description (aspect mode 1, z-order 0, destination the whole
// output, a centred source rectangle).
//
// No lock of its own: one processor is used from one queue; the compositor locks itself.
// Count mismatches throw from the compositor (see RVPixelBufferProcessProtocol).
#include <memory>

#include <tidecast/Export.h>
#include <tidecast/encode/RVPixelBufferProcessProtocol.h>

class TIDECAST_API RVPixelBufferProcessor : public RVPixelBufferProcessProtocol,
                                            public std::enable_shared_from_this<RVPixelBufferProcessor> {
public:
    // A processor for that output size and composition (no GPU work yet).
    static std::shared_ptr<RVPixelBufferProcessor> create(const platform::Size& destFrameSize,
                                                          const RVVideoCompositionDescriptionList& descriptions);
    RVPixelBufferProcessor(const platform::Size& destFrameSize, const RVVideoCompositionDescriptionList& descriptions);
    ~RVPixelBufferProcessor() override;

    platform::PixelBufferPtr processSourceBuffers(const RVPixelBufferList& sourceBuffers) override;
    RVI420PixelBuffer* processI420SourceBuffers(const RVPixelBufferList& sourceBuffers) override;
    RVVideoCompositionDescriptionList videoCompositionDescriptions() const override;
    void setVideoCompositionDescriptions(const RVVideoCompositionDescriptionList& descriptions) override;
    platform::Size destFrameSize() const override;
    void setDestFrameSize(const platform::Size& size) override;

    const std::shared_ptr<RVPixelBufferProcessProtocol>& processor() const { return processor_; }
    void setProcessor(std::shared_ptr<RVPixelBufferProcessProtocol> processor) { processor_ = std::move(processor); }
    bool isDirty() const { return isDirty_; }

private:
    bool isDirty_ = true;
    RVVideoCompositionDescriptionList videoCompositionDescriptions_;
    std::shared_ptr<RVPixelBufferProcessProtocol> processor_;
    platform::Size destFrameSize_;
};
