#pragma once
// The compositor the H.264 encoder draws its centre crop with. The compositors (on the GPU, or
// on the CPU with a software renderer) belong to the capture pipeline, which sits above the
// encoders, so the encoder knows only the compositor interface: the layer that owns them
// installs a maker once (RVPixelBufferProcessor::installAsEncoderCompositor, which the core
// session calls when it is made). Without one, RVMakeEncoderCompositor gives nothing and the
// encoder hands its pictures on whole, which the compression session fills into its picture
// the same way (centred, overflow cut off equally on both sides).
#include <functional>
#include <memory>

#include <tidecast/encode/RVPixelBufferProcessProtocol.h>

using RVEncoderCompositorMaker = std::function<std::shared_ptr<RVPixelBufferProcessProtocol>(
    const platform::Size& destFrameSize, const RVVideoCompositionDescriptionList& descriptions)>;

// Installs (or, with an empty maker, removes) the process-wide maker. Thread-safe.
void RVSetEncoderCompositorMaker(RVEncoderCompositorMaker maker);
// A compositor from the installed maker, or null when none is installed.
std::shared_ptr<RVPixelBufferProcessProtocol> RVMakeEncoderCompositor(
    const platform::Size& destFrameSize, const RVVideoCompositionDescriptionList& descriptions);
