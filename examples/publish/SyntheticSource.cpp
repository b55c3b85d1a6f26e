/*
 * Draws one deterministic BGRA test picture per index and produces a continuous sine tone as
 * interleaved 16-bit PCM. syntheticPicture locks the new buffer, then fills each row pixel by
 * pixel: a bottom strip carries the index as 32 bits, a box bounces horizontally, and everything
 * else is scrolling bars darkened by a vertical shade and a drifting checkerboard. ToneGenerator
 * keeps a running sample position, so consecutive next calls join without a phase jump.
 */
#include "SyntheticSource.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace publishexample {

namespace {

// The classic eight bars, as B, G, R.
constexpr uint8_t kBars[8][3] = {{235, 235, 235}, {16, 235, 235}, {235, 235, 16}, {16, 235, 16},
                                 {235, 16, 235},  {16, 16, 235},  {235, 16, 16},  {16, 16, 16}};

}  // namespace

platform::PixelBufferPtr syntheticPicture(int width, int height, uint64_t index) {
    auto picture = platform::PixelBuffer::create(platform::kPixelFormat32BGRA, width, height);
    platform::PixelBuffer::ScopedLock lock(*picture, 0);
    const int barWidth = std::max(1, width / 8);
    // Bars scroll 4 pixels per picture and wrap at the width: width 640, index 200 gives 800 % 640
    // = 160.
    const int shift = static_cast<int>((index * 4) % static_cast<uint64_t>(width));
    const int box = std::max(8, height / 5);
    const int travel = std::max(1, width - box);
    // boxX counts over twice the travel and is folded back, so the box bounces: travel 512, boxX
    // 700 gives left 1024 - 700 = 324.
    const int boxX = static_cast<int>((index * 6) % static_cast<uint64_t>(2 * travel));
    const int boxLeft = boxX < travel ? boxX : 2 * travel - boxX;
    const int boxTop = (height - box) / 2;
    const int codeTop = height - std::max(4, height / 24);
    const int codeBit = std::max(1, width / 32);
    for (int y = 0; y < height; ++y) {
        // Rows are addressed through bytesPerRow because a row may be padded beyond width * 4
        // bytes.
        uint32_t* row = reinterpret_cast<uint32_t*>(picture->baseAddress() + static_cast<size_t>(y) * picture->bytesPerRow());
        // A vertical shade keeps the bars from being flat colour.
        const int shade = y * 48 / std::max(1, height);
        for (int x = 0; x < width; ++x) {
            uint8_t b, g, r;
            if (y >= codeTop) {
                // The frame number, 32 bits, most significant on the left.
                const int bit = 31 - std::min(31, x / codeBit);
                const bool on = (index >> bit) & 1;
                b = g = r = on ? 235 : 16;
            } else if (x >= boxLeft && x < boxLeft + box && y >= boxTop && y < boxTop + box) {
                b = 40, g = 200, r = 250;
            } else {
                const uint8_t* bar = kBars[((x + shift) / barWidth) % 8];
                // A fine checkerboard drifting the other way gives the encoder detail to spend
                // its bits on, as a camera picture would.
                const int texture = (((x - shift / 2) >> 2) ^ ((y + static_cast<int>(index)) >> 2)) & 1 ? 40 : 0;
                b = static_cast<uint8_t>(std::max(0, bar[0] - shade - texture));
                g = static_cast<uint8_t>(std::max(0, bar[1] - shade - texture));
                r = static_cast<uint8_t>(std::max(0, bar[2] - shade - texture));
            }
            // B goes in the low byte and alpha 0xFF in the high byte, which a little-endian
            // machine stores in memory as B, G, R, A.
            row[x] = static_cast<uint32_t>(b) | (static_cast<uint32_t>(g) << 8) | (static_cast<uint32_t>(r) << 16) |
                     0xFF000000u;
        }
    }
    return picture;
}

ToneGenerator::ToneGenerator(uint32_t sampleRate, uint32_t channels, double frequency)
    : sampleRate_(sampleRate), channels_(channels), step_(2 * std::numbers::pi * frequency / sampleRate) {}

std::vector<int16_t> ToneGenerator::next(uint32_t frames) {
    std::vector<int16_t> pcm(static_cast<size_t>(frames) * channels_);
    for (uint32_t i = 0; i < frames; ++i) {
        // 8192 is a quarter of 32768; using position_ + i continues the phase across calls.
        const auto v = static_cast<int16_t>(8192.0 * std::sin(step_ * static_cast<double>(position_ + i)));
        for (uint32_t c = 0; c < channels_; ++c) pcm[static_cast<size_t>(i) * channels_ + c] = v;
    }
    position_ += frames;
    return pcm;
}

}  // namespace publishexample
