#pragma once
// Reading pictures in the view tests: pixels of an image as B, G, R, A, a tolerance
// compare, a four-colour test frame, and a window that puts a view on screen.
#include <array>
#include <cstdint>
#include <cstdlib>

#include <tidecast/platform/gpu/Image.h>
#include <tidecast/platform/media/PixelBuffer.h>
#include "platform/ui/Window.h"

namespace picture {

using BGRA = std::array<int, 4>;
inline const BGRA kRed{0, 0, 255, 255};
inline const BGRA kGreen{0, 255, 0, 255};
inline const BGRA kBlue{255, 0, 0, 255};
inline const BGRA kWhite{255, 255, 255, 255};
inline const BGRA kBlack{0, 0, 0, 255};
inline const BGRA kMagenta{255, 0, 255, 255};
inline const BGRA kClear{0, 0, 0, 0};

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
// and white (bottom right); the first row in memory is the top.
inline platform::PixelBufferPtr quadrantFrame(int width, int height) {
    auto b = platform::PixelBuffer::create(platform::kPixelFormat32BGRA, width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const BGRA& c = y < height / 2 ? (x < width / 2 ? kRed : kGreen) : (x < width / 2 ? kBlue : kWhite);
            uint8_t* p = b->baseAddress() + b->bytesPerRow() * static_cast<size_t>(y) + static_cast<size_t>(x) * 4;
            for (size_t i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(c[i]);
        }
    }
    return b;
}

// Puts `view` on screen: into a new visible window of the view's size. The caller keeps the
// window (the view is shown while it lives).
inline platform::ui::WindowPtr onScreen(const std::shared_ptr<platform::ui::View>& view) {
    auto window = platform::ui::Window::create({0, 0, view->frame().width, view->frame().height});
    window->addSubview(view);
    window->makeKeyAndVisible();
    return window;
}

}  // namespace picture
