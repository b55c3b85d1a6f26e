#pragma once
// BGRA to YCbCr on the CPU (libyuv), giving what the GPU converters give within a level: the
// BT.601 equations of RVColorConversionShaders.h, luma for every pixel and chroma from the
// mean of each 2 x 2 block. Outputs: bi-planar ('420f', '420v') and three-plane ('f420',
// 'y420') buffers of the input's height. Where the GPU's passes do more than take 2 x 2 means
// - an output wider than the input, which takes the picture stretched over its width, or an
// odd size - the picture is sampled where the GPU samples it (RVBilinearSampler): luma at each
// output pixel, chroma once per (int)(W / 2) x (int)(H / 2) sample (at least one each way)
// spread over the whole source, the last sample repeated where a plane is one larger
// (RVFillUndrawnChromaEdge).
#include "Common/RVBilinearSampler.h"
#include <tidecast/platform/media/PixelBuffer.h>

class RVSoftwareConverter {
public:
    // False when the source is not 'BGRA', the output not one of those formats, or the sizes
    // do not fit (an output narrower than the source, or of another height).
    bool convert(platform::PixelBuffer& source, platform::PixelBuffer& output);

private:
    // The GPU-like passes: luma of every output pixel, chroma of every half-size sample.
    bool convertSampled(platform::PixelBuffer& source, platform::PixelBuffer& output);

    RVBilinearSampler sampler_;
    std::vector<uint8_t> row_;     // one sampled BGRA row
    std::vector<uint8_t> chroma_;  // scratch Y, then U and V of one chroma row
};
