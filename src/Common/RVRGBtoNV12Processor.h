#pragma once
// Converts a BGRA frame into a bi-planar 4:2:0 frame ('420f': a luma plane and interleaved
// Cb/Cr) on the GPU, in two passes: luma at full size, chroma at (int)(w / 2) x (int)(h / 2)
// sampled between each 2 x 2 block of pixels (their mean, for even sizes). Values follow
// the BT.601 equations of RVColorConversionShaders.h.
//
// process() returns a buffer of the input's size from a small pool: a result the caller
// still holds is not rewritten by later calls; one it let go comes back as the same buffer
// object. Its own OpenGL ES 2 context; background handling and the recursive render lock as
// in RVRGBConverter. Messages go to the logging facade (tag "Rova-Processing").
#include <memory>

#include "Common/RVRGBConverter.h"

class RVRGBtoNV12Processor final : public RVRGBConverter,
                                   public std::enable_shared_from_this<RVRGBtoNV12Processor> {
public:
    static std::shared_ptr<RVRGBtoNV12Processor> create();
    ~RVRGBtoNV12Processor() override;

private:
    RVRGBtoNV12Processor() = default;
    std::vector<const char*> fragmentTexts() const override;
    std::vector<RVTargetFormat> targetFormats() const override;
    platform::OSType outputFormat() const override { return platform::kPixelFormat420YpCbCr8BiPlanarFullRange; }
    void report(Event event, int value, int plane) override;
};
