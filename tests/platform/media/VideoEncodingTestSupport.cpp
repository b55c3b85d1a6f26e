/*
 * Builds synthetic BGRA frames for the encoder tests and parses their 4-byte length-prefixed
 * output. frame sets the x264 tuning on its first call, so every test that draws frames shares
 * that setting.
 */
#include "VideoEncodingTestSupport.h"

#include <fstream>
#include <iterator>

#include "platform/media/X264Encoder.h"

namespace videotest {

platform::PixelBufferPtr frame(int width, int height, int index) {
    // A function-local static is initialised once, even with concurrent callers, so the tuning is
    // set before the first frame and never again.
    static const bool tuned = [] {
        platform::setX264Tuning({"ultrafast", 2});
        return true;
    }();
    (void)tuned;
    auto b = platform::PixelBuffer::create(platform::kPixelFormat32BGRA, width, height);
    platform::PixelBuffer::ScopedLock lock(*b, 0);
    // The seed depends on index, so each frame's noise differs.
    uint32_t noise = 2654435761u * uint32_t(index + 1);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = b->baseAddress() + size_t(y) * b->bytesPerRow();
        for (int x = 0; x < width; ++x) {
            noise = noise * 1664525u + 1013904223u;
            // 32-pixel checkerboard squares that move 4 pixels per index step, giving the encoder
            // motion between frames.
            const bool box = ((x + index * 4) / 32 + y / 32) % 2 == 0;
            row[4 * x + 0] = uint8_t(box ? 200 : x);
            row[4 * x + 1] = uint8_t(box ? 40 : y);
            // The top four bits of the noise add 0 to 15 to red, offset by index and wrapping in 8
            // bits.
            row[4 * x + 2] = uint8_t((noise >> 28) + index);
            row[4 * x + 3] = 255;
        }
    }
    return b;
}

uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

std::vector<int> nalTypes(std::span<const uint8_t> bytes, bool* complete) {
    std::vector<int> types;
    size_t pos = 0;
    while (bytes.size() - pos >= 4) {
        const uint32_t len = be32(bytes.data() + pos);
        // A zero length or one running past the data stops the walk, leaving complete false; a run
        // of 0,0,0,2 and two bytes gives one type and complete true.
        if (len == 0 || len > bytes.size() - pos - 4) break;
        // The NAL unit type is the low five bits of the unit's first byte.
        types.push_back(bytes[pos + 4] & 0x1F);
        pos += 4 + len;
    }
    if (complete) *complete = pos == bytes.size();
    return types;
}

std::vector<uint8_t> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace videotest
