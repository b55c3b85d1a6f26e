#pragma once
// Frames and bitstream helpers for the compression session and movie writer tests.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tidecast/platform/media/PixelBuffer.h>

namespace videotest {

// A BGRA frame: gradient, a box moving with `index`, light noise. Also sets x264 to its
// fastest preset with two threads (once).
platform::PixelBufferPtr frame(int width, int height, int index);

// NAL unit types of a 4-byte length-prefixed byte run; `complete` tells whether the run
// ended exactly at a unit boundary.
std::vector<int> nalTypes(std::span<const uint8_t> bytes, bool* complete = nullptr);

uint32_t be32(const uint8_t* p);
std::vector<uint8_t> readAll(const std::string& path);

}  // namespace videotest
