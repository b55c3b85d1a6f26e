/*
 * Helpers for compositor tests. They fill pixel buffers from per-pixel value functions, view any
 * plane as a Plane, save and restore plane bytes, and work out the expected output of a fit or
 * fill composition by direct arithmetic. A test fills its sources with makeBuffer and runs a
 * compositor. It then has referencePass write the expected plane, and compare reports the largest
 * per-channel gap between the two.
 */
#include "CompositorTestSupport.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace compositortest {

RVPixelBufferList sources(std::initializer_list<platform::PixelBufferPtr> buffers) {
    RVPixelBufferList list;
    for (const auto& b : buffers) list.push_back(RVPixelBuffer::create(b));
    return list;
}

// Source and destination rectangles both cover the whole w by h frame.
RVVideoCompositionDescriptionPtr whole(double w, double h) {
    return RVVideoCompositionDescription::create({0, 0, w, h}, {0, 0, w, h}, 0, 1);
}

Plane planeOf(const platform::PixelBuffer& b, size_t plane) {
    return {b.baseAddressOfPlane(plane), b.bytesPerRowOfPlane(plane), b.widthOfPlane(plane), b.heightOfPlane(plane),
            static_cast<int>(b.bytesPerPixelOfPlane(plane))};
}

// Every I420 plane is taken as one byte per pixel.
Plane planeOf(const RVI420PixelBuffer& r, int plane) {
    bool valid = false;
    const auto l = RVI420PixelBufferPlaneLayout(&r, plane, &valid);
    return {l.base, l.rowDistance, l.width, l.height, 1};
}

void fill(const Plane& p, const std::function<uint8_t(int, int, int)>& f) {
    for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
            for (int c = 0; c < p.bpp; ++c) p.at(x, y)[c] = f(x, y, c);
        }
    }
}

// The value is constant over each block by block square and stays below 251. For example, block 4,
// x 5, y 2, c 0 and seed 0 give bx 1 and by 0, so 37 + 11 = 48.
uint8_t blockValue(int x, int y, int c, int block, int seed) {
    const int bx = x / block;
    const int by = y / block;
    return static_cast<uint8_t>((bx * 37 + by * 91 + c * 53 + seed * 17 + (bx ^ by) * 11) % 251);
}

// Hashes position, channel and seed and keeps the low byte, so neighbouring pixels differ while
// the same inputs always give the same value.
uint8_t noiseValue(int x, int y, int c, int seed) {
    uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u ^
                 static_cast<uint32_t>(c + 1) * 83492791u ^ static_cast<uint32_t>(seed) * 2654435761u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return static_cast<uint8_t>(h);
}

platform::PixelBufferPtr makeBuffer(platform::OSType format, int w, int h, const std::function<uint8_t(int, int, int)>& f,
                                    size_t alignment) {
    auto b = platform::PixelBuffer::create(format, w, h, {alignment});
    for (size_t p = 0; p < b->planeCount(); ++p) {
        // Channel numbers are offset by 4 per plane, so plane 1's first channel calls f with c 4
        // and each plane gets different content.
        fill(planeOf(*b, p), [&](int x, int y, int c) { return f(x, y, c + static_cast<int>(p) * 4); });
    }
    return b;
}

// Copies only width times bpp bytes of each row, leaving row padding out. restore writes them back
// in the same order, so it needs a snapshot of a plane of the same size.
std::vector<uint8_t> snapshot(const Plane& p) {
    std::vector<uint8_t> out;
    for (int y = 0; y < p.height; ++y) out.insert(out.end(), p.at(0, y), p.at(0, y) + p.width * p.bpp);
    return out;
}

void restore(const Plane& p, const std::vector<uint8_t>& bytes) {
    size_t i = 0;
    for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width * p.bpp; ++x) p.at(0, y)[x] = bytes[i++];
    }
}

namespace {

// Bilinear sample of channel c at texel coordinates (u, v) (texel centres at i + 0.5), clamped.
double sample(const Plane& p, double u, double v, int c) {
    // Texel centres sit at i + 0.5. So u 1.0 gives fx 0.5, x0 0 and ax 0.5, which is the mean of
    // texels 0 and 1. Edge texels are repeated past the border.
    const double fx = u - 0.5;
    const double fy = v - 0.5;
    const int x0 = static_cast<int>(std::floor(fx));
    const int y0 = static_cast<int>(std::floor(fy));
    const double ax = fx - x0;
    const double ay = fy - y0;
    auto texel = [&](int x, int y) {
        x = std::clamp(x, 0, p.width - 1);
        y = std::clamp(y, 0, p.height - 1);
        return static_cast<double>(p.at(x, y)[c]);
    };
    return (1 - ay) * ((1 - ax) * texel(x0, y0) + ax * texel(x0 + 1, y0)) +
           ay * ((1 - ax) * texel(x0, y0 + 1) + ax * texel(x0 + 1, y0 + 1));
}

}  // namespace

void referencePass(const Plane& src, const Plane& dst, const RVVideoCompositionDescription& d,
                   const platform::Size& sourceFrameSize, const platform::Size& destFrameSize, double factor,
                   const std::array<uint8_t, 4>& clear) {
    // Fit or fill, written out on its own rather than through the compositors' code.
    const auto& sr = d.sourceRect();
    const auto& dr = d.destRect();
    const double rx = dr.width / sr.width;
    const double ry = dr.height / sr.height;
    double s = 0;
    double w = dr.width;
    double h = dr.height;
    // A non-zero aspect mode fills: it takes the larger scale and draws over the whole destination
    // rectangle. Otherwise it fits: it takes the smaller scale, and the other side shrinks and is
    // centred. For example, a 200x100 source in a 100x100 rectangle gives s 0.5, h 50 and T 25.
    if (d.aspectMode() != 0) {
        s = std::max(rx, ry);
    } else if (rx > ry) {
        s = ry;
        w = sr.width * s;
    } else {
        s = rx;
        h = sr.height * s;
    }
    const double L = dr.x + (dr.width - w) / 2;
    const double T = dr.y + (dr.height - h) / 2;
    // factor turns destination-rectangle units into buffer pixels. The drawn box is clamped to the
    // destination plane.
    const int bx0 = std::max(0, static_cast<int>(L * factor));
    const int by0 = std::max(0, static_cast<int>(T * factor));
    const int bx1 = std::min(dst.width, static_cast<int>(L * factor) + static_cast<int>(w * factor));
    const int by1 = std::min(dst.height, static_cast<int>(T * factor) + static_cast<int>(h * factor));
    for (int oy = by0; oy < by1; ++oy) {
        for (int ox = bx0; ox < bx1; ++ox) {
            // The pixel centre in full output pixels, then in source pixels.
            const double X = (ox + 0.5) / dst.width * destFrameSize.width;
            const double Y = (oy + 0.5) / dst.height * destFrameSize.height;
            const double px = sr.x + (X - L) / s;
            const double py = sr.y + (Y - T) / s;
            // A point outside the source frame gets each channel's clear value instead of a
            // sample.
            const bool inside = px >= 0 && px <= sourceFrameSize.width && py >= 0 && py <= sourceFrameSize.height;
            for (int c = 0; c < dst.bpp; ++c) {
                if (!inside) {
                    dst.at(ox, oy)[c] = clear[static_cast<size_t>(c)];
                    continue;
                }
                // Source-frame coordinates are scaled to the source plane's own size, so a
                // subsampled plane is sampled at its own resolution.
                const double u = px / sourceFrameSize.width * src.width;
                const double v = py / sourceFrameSize.height * src.height;
                dst.at(ox, oy)[c] = static_cast<uint8_t>(std::lround(sample(src, u, v, c)));
            }
        }
    }
}

std::string Difference::describe() const {
    return "max difference " + std::to_string(max) + " at (" + std::to_string(x) + ", " + std::to_string(y) +
           ") channel " + std::to_string(c);
}

// Looks only at the area both planes cover and at a's channel count. Because the test is a strict
// >, the first position holding the largest difference is kept.
Difference compare(const Plane& a, const Plane& b) {
    Difference d;
    for (int y = 0; y < std::min(a.height, b.height); ++y) {
        for (int x = 0; x < std::min(a.width, b.width); ++x) {
            for (int c = 0; c < a.bpp; ++c) {
                const int diff = std::abs(static_cast<int>(a.at(x, y)[c]) - static_cast<int>(b.at(x, y)[c]));
                if (diff > d.max) d = {diff, x, y, c};
            }
        }
    }
    return d;
}

}  // namespace compositortest
