#pragma once
// What the image layer knows about a PNG without decoding it: the bound every still picture is
// held to, and whether (and why) PNG bytes are refused, in words (a decoder itself reports
// nearly every damaged file as "out of memory"). The capture layer takes a PNG shown as a
// camera through the same verdict, so a file is worded alike as a watermark and as a camera.
#include <cstdint>
#include <span>
#include <string>

namespace platform::gpu {

// Why a still picture of width x height pixels is not loaded ("empty", or "too large to load
// (at most ... pixels a side and ... pixels)"); empty when it is within Image's bound.
std::string stillPictureSizeProblem(int64_t width, int64_t height);

// How far the bytes are looked at: up to and including the header (the signature, the IHDR
// chunk and the size it gives: cheap, before a decoder runs), or every chunk and the picture
// data (inflated into a small scratch buffer).
enum class PngCheckExtent { kHeader, kWholeFile };

// Why PNG bytes are refused. Each caller words a kind its own way ahead of `words` and adds
// nothing else, so that a file is refused alike wherever it is shown.
struct PngRefusal {
    enum class Kind {
        kNone,     // nothing found wrong
        // No PNG signature, or after it bytes that do not begin with a chunk (a chunk type that
        // is not four ASCII letters). Nothing more is said of them (`words` is empty): what
        // they hold is no fault of a picture, and no text to show anyone.
        kNotPng,
        // The header (an IHDR chunk of 13 bytes that passes its checksum, first after the
        // signature) gives a size beyond the bound of every still picture: "W x H pixels is
        // <stillPictureSizeProblem>". A header failing its checksum gives no size (kDamaged).
        kSize,
        // A PNG that cannot be decoded, and what is wrong: the file cut short (also right after
        // its signature), a first chunk that is not the IHDR header, a header of the wrong
        // length or with impossible values, a critical chunk that fails its checksum or that
        // no decoder here knows (any but IHDR, PLTE, IDAT and IEND), bytes that are no chunk
        // after a sound one (a length before them is wrong), picture data that is missing,
        // damaged, ends early or is too short for the picture.
        kDamaged,
    };
    Kind kind = Kind::kNone;
    // Printable ASCII only: the one name taken from the file, a chunk type, is four letters.
    std::string words;
};

PngRefusal pngRefusal(std::span<const uint8_t> bytes, PngCheckExtent extent);

}  // namespace platform::gpu
