#pragma once
// Composes three-plane 4:2:0 platform buffers ('f420') into one 'f420' output: each plane in
// its own pass into a one-channel texture, read back into the output after every source.
// Output planes are DW x DH and (DW / 2) x (DH / 2); rows are written with the output's own
// bytes per row, and chroma no source covers is neutral grey. Source planes are read as
// width x height and (width / 2) x (height / 2) with their own bytes per row.
//
// Its own context (OpenGL ES 3 with pixel-pack read-back, else 2), made anew at every GPU
// set-up; a plain lock serialises processing, the setters and teardown. It does not watch
// the application state.
#include <memory>

#include "Common/RVPlanarCompositor.h"

class RVYUV420PProcessor : public RVPlanarCompositor {
public:
    static std::shared_ptr<RVYUV420PProcessor> create(const platform::Size& destFrameSize,
                                                      const RVVideoCompositionDescriptionList& descriptions);
    RVYUV420PProcessor(const platform::Size& destFrameSize, const RVVideoCompositionDescriptionList& descriptions);
    ~RVYUV420PProcessor() override;

    platform::PixelBufferPtr processSourceBuffers(const RVPixelBufferList& sourceBuffers) override;
    RVI420PixelBuffer* processI420SourceBuffers(const RVPixelBufferList&) override { return nullptr; }

private:
    void reportNoES3Context() override;
    void reportFallbackToES2() override;
    void reportIncompleteFramebuffer(int plane, GLenum status) override;
    bool makeOutput() override;
    void releaseOutput() override { target_.reset(); }
    RVPlanes outputPlanes() const override;
    bool sourcePlanes(const RVPixelBuffer* source, size_t index, RVPlanes* planes) override;

    platform::PixelBufferPtr target_;
};
