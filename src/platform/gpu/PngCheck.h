#pragma once
// What the image layer knows about a PNG without decoding it: its size from the header, the
// bound every still picture is held to, and, when a decoder has refused a file, what is
// wrong with it in words (the decoder itself reports every damaged file as "out of memory").
// The capture layer uses the same header reading and bound for a still picture shown as a
// camera.
#include <cstdint>
#include <span>
#include <string>

namespace platform::gpu {

// Width and height from a PNG's signature and IHDR chunk (its first 24 bytes). False when
// the bytes do not begin like a PNG.
bool pngHeaderSize(std::span<const uint8_t> bytes, uint32_t* width, uint32_t* height);

// Why a still picture of width x height pixels is not loaded ("empty", or "too large to load
// (at most ... pixels a side and ... pixels)"); empty when it is within Image's bound.
std::string stillPictureSizeProblem(int64_t width, int64_t height);

// What is wrong with PNG bytes a decoder refused.
struct PngFault {
    // The bytes are no PNG picture at all: no PNG signature, or after it something that is
    // no chunk (a chunk type that is not four ASCII letters). Nothing more is to be said of
    // them: whatever else they hold is not a fault of a picture.
    bool notPng = false;
    // For a PNG: a critical chunk that fails its checksum, a header with impossible values,
    // compressed picture data that is damaged or ends early, picture data too short for the
    // picture, a file cut short. Printable ASCII only: the one name it takes from the file,
    // a chunk type, is four letters. Empty when notPng, and when none of these is found.
    std::string words;
};

// Reads the whole file and inflates its picture data into a small scratch buffer.
PngFault pngFault(std::span<const uint8_t> bytes);

}  // namespace platform::gpu
