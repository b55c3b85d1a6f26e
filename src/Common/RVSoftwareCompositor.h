#pragma once
// Composes BGRA platform buffers into one BGRA output on the CPU, drawing what
// RVBGRA32Processor draws (within a level or two): each source through its description's
// transform, sampled bilinearly the way a GPU samples the source texture, inside its scissor
// box (cleared to opaque black first, as the GPU compositor clears it), in ascending z-order,
// each replacing what lies under it; pixels outside every box keep what the output held (the
// previous call's picture, or a zero-filled new output). A source that is not a 'BGRA' buffer
// is drawn black, as the GPU compositor draws a source it cannot map.
//
// RVPixelBufferProcessor picks it on a software renderer (platform/gpu/SoftwareRenderer.h),
// where a shader pass and its read-back cost more CPU than this. No GPU objects, so it works
// the same in the background. The output buffer is made once per size and reused by every
// call. Processing runs on the caller's thread under the compositor's lock.
#include <memory>
#include <mutex>

#include "Common/RVBilinearSampler.h"
#include "Common/RVCompositorBase.h"

class RVSoftwareCompositor final : public RVCompositorBase<std::mutex>,
                                   public std::enable_shared_from_this<RVSoftwareCompositor> {
public:
    static std::shared_ptr<RVSoftwareCompositor> create(const platform::Size& destFrameSize,
                                                        const RVVideoCompositionDescriptionList& descriptions);

    platform::PixelBufferPtr processSourceBuffers(const RVPixelBufferList& sourceBuffers) override;
    RVI420PixelBuffer* processI420SourceBuffers(const RVPixelBufferList&) override { return nullptr; }

    // Where a source of `sourceSize` drawn through `info` into an output of `destSize` reads
    // its pixels: the mapping of the transform's matrix, as the GPU rasterises it.
    static RVSampling samplingFor(const RVGLTransformInfo& info, const platform::Size& sourceSize,
                                  const platform::Size& destSize);

private:
    RVSoftwareCompositor(const platform::Size& destFrameSize, const RVVideoCompositionDescriptionList& descriptions)
        : RVCompositorBase(destFrameSize, descriptions) {}
    void rebuildForNewSize() override { output_.reset(); }
    void drawSource(const platform::PixelBufferPtr& source, const RVGLTransformInfo& info);

    platform::PixelBufferPtr output_;
    RVBilinearSampler sampler_;
};
