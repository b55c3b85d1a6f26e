#pragma once
// Helpers for the compositor tests: test pictures, plane views, a CPU reference of one
// compositor pass (bilinear sampling, clamp to edge, the scissor rule) and comparisons.
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include <tidecast/encode/RVI420PixelBuffer.h>
#include <tidecast/encode/RVPixelBuffer.h>
#include <tidecast/encode/RVVideoCompositionDescription.h>
#include "platform/gpu/Context.h"
#include "platform/gpu/SoftwareRenderer.h"
#include <tidecast/platform/media/PixelBuffer.h>

namespace compositortest {

// Wrappers of platform buffers, in order.
RVPixelBufferList sources(std::initializer_list<platform::PixelBufferPtr> buffers);
// A description mapping a w x h source onto a w x h output, fill, z-order 0.
RVVideoCompositionDescriptionPtr whole(double w, double h);

// One plane of bytes: `bpp` bytes per sample, rows `stride` apart.
struct Plane {
    uint8_t* data = nullptr;
    size_t stride = 0;
    int width = 0;
    int height = 0;
    int bpp = 1;

    uint8_t* at(int x, int y) const { return data + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * bpp; }
};

Plane planeOf(const platform::PixelBuffer& b, size_t plane);
// The record's planes as readers see them (stride rule).
Plane planeOf(const RVI420PixelBuffer& r, int plane);

// Fills a plane with f(x, y, channel).
void fill(const Plane& p, const std::function<uint8_t(int x, int y, int c)>& f);
// A colour unique to the block of `block` x `block` samples that (x, y) lies in.
uint8_t blockValue(int x, int y, int c, int block, int seed = 0);
// Pseudo-random bytes.
uint8_t noiseValue(int x, int y, int c, int seed = 0);

platform::PixelBufferPtr makeBuffer(platform::OSType format, int w, int h,
                                    const std::function<uint8_t(int x, int y, int c)>& f, size_t alignment = 1);

// A copy of a plane's visible bytes (for "keeps its old content" checks).
std::vector<uint8_t> snapshot(const Plane& p);
void restore(const Plane& p, const std::vector<uint8_t>& bytes);

// Draws source plane `src` (a texture of the source plane) into `dst` the way one compositor
// pass does: source frame sourceFrameSize, description d, output destFrameSize; `dst` is a
// plane of `factor` times the output's size (1 luma, 0.5 chroma); pixels inside the scissor
// box but outside the drawn quad take `clear`.
void referencePass(const Plane& src, const Plane& dst, const RVVideoCompositionDescription& d,
                   const platform::Size& sourceFrameSize, const platform::Size& destFrameSize, double factor,
                   const std::array<uint8_t, 4>& clear);

// Largest difference between two planes of the same geometry; where the first one lies.
struct Difference {
    int max = 0;
    int x = -1;
    int y = -1;
    int c = -1;
    std::string describe() const;
};
Difference compare(const Plane& a, const Plane& b);

// Runs the fixture's body with the ES 3 switch on (ES 2 paths) or off.
class ES3Switch {
public:
    explicit ES3Switch(bool fail) { platform::gpu::Context::setES3CreationFailsForTesting(fail); }
    ~ES3Switch() { platform::gpu::Context::setES3CreationFailsForTesting(false); }
};

// Makes the processors made in its scope take the CPU path (true) or the GPU path (false)
// whatever the machine's renderer.
class SoftwareRendererSwitch {
public:
    explicit SoftwareRendererSwitch(bool software) { platform::gpu::setSoftwareRendererForTesting(software); }
    ~SoftwareRendererSwitch() { platform::gpu::setSoftwareRendererForTesting(std::nullopt); }
};

}  // namespace compositortest
