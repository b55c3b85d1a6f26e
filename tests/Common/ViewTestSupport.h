#pragma once
// Helpers for the view tests: reading presented pictures and a four-colour test frame.
#include <array>
#include <cstdint>
#include <cstdlib>

#include "platform/gpu/Image.h"
#include "platform/media/PixelBuffer.h"

namespace viewtest {

// B, G, R, A.
using BGRA = std::array<int, 4>;
inline const BGRA kRed{0, 0, 255, 255};
inline const BGRA kGreen{0, 255, 0, 255};
inline const BGRA kBlue{255, 0, 0, 255};
inline const BGRA kWhite{255, 255, 255, 255};
inline const BGRA kMagenta{255, 0, 255, 255};

inline BGRA pixel(const platform::gpu::Image& image, int x, int y) {
    const uint8_t* p = image.bytes() + image.bytesPerRow() * static_cast<size_t>(y) + static_cast<size_t>(x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

inline bool near(const BGRA& a, const BGRA& b, int tolerance) {
    for (size_t i = 0; i < 4; ++i) {
        if (std::abs(a[i] - b[i]) > tolerance) return false;
    }
    return true;
}

// A 'BGRA' frame whose quadrants are red (top left), green (top right), blue (bottom left)
// and white (bottom right), in memory order: the first row is the top.
platform::PixelBufferPtr quadrantFrame(int width, int height);

}  // namespace viewtest
