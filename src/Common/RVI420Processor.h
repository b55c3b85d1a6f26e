#pragma once
// Composes I420 records (RVI420PixelBuffer) into one tightly packed I420 record, plane by
// plane as RVYUV420PProcessor does. Source planes follow the record's stride rule; a record
// whose planes do not lie inside its block is skipped with an error line. The returned
// record belongs to the compositor: it is rewritten by the next call and freed by
// setDestFrameSize and teardown.
#include <memory>

#include "Common/RVPlanarCompositor.h"

class RVI420Processor : public RVPlanarCompositor {
public:
    static std::shared_ptr<RVI420Processor> create(const platform::Size& destFrameSize,
                                                   const RVVideoCompositionDescriptionList& descriptions);
    RVI420Processor(const platform::Size& destFrameSize, const RVVideoCompositionDescriptionList& descriptions);
    ~RVI420Processor() override;

    platform::PixelBufferPtr processSourceBuffers(const RVPixelBufferList&) override { return nullptr; }
    RVI420PixelBuffer* processI420SourceBuffers(const RVPixelBufferList& sourceBuffers) override;

private:
    void reportNoES3Context() override;
    void reportFallbackToES2() override;
    void reportIncompleteFramebuffer(int plane, GLenum status) override;
    bool makeOutput() override;
    void releaseOutput() override;
    RVPlanes outputPlanes() const override;
    bool sourcePlanes(const RVPixelBuffer* source, size_t index, RVPlanes* planes) override;

    RVI420PixelBuffer* target_ = nullptr;
};
