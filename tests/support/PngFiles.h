#pragma once
// PNG bytes taken apart and put back together, for tests that need a damaged picture: where a
// chunk is, what it holds, and a file with one chunk's data replaced or one chunk put in (its
// length and checksum made right, so only the data itself is wrong).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport {

// A whole PNG of `width` x `height` pixels of `colourType` (0 grey, 2 RGB, 3 palette, 4 grey
// and alpha, 6 RGBA) at `bitDepth` bits a sample: `samples` are its rows, each packed as PNG
// keeps them (big-endian 16-bit samples), one after another; `palette` is the PLTE chunk's
// data (RGB triples) for a palette picture.
std::vector<uint8_t> pngPicture(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colourType,
                                const std::vector<uint8_t>& samples, const std::vector<uint8_t>& palette = {});

// A PNG signature and a sound IHDR header (its checksum right) announcing `width` x `height`
// pixels of 8-bit RGB, and nothing after it.
std::vector<uint8_t> pngSignatureAndHeader(uint32_t width, uint32_t height);

// The offset of the first chunk of `type` (its length field); npos when there is none.
size_t pngChunkAt(const std::vector<uint8_t>& png, const char* type);

// The data of the first chunk of `type` (which must be there).
std::vector<uint8_t> pngChunkData(const std::vector<uint8_t>& png, const char* type);

// `png` with the data of its first chunk of `type` replaced by `data`.
std::vector<uint8_t> withPngChunkData(const std::vector<uint8_t>& png, const char* type,
                                      const std::vector<uint8_t>& data);

// `png` with a chunk of `type` (any four bytes) holding `data` put in after its first chunk of
// `after`.
std::vector<uint8_t> withPngChunkAfter(const std::vector<uint8_t>& png, const char* after, const char* type,
                                       const std::vector<uint8_t>& data);

}  // namespace testsupport
