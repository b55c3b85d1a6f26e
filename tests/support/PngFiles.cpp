/*
 * Builds PNG byte streams chunk by chunk and takes them apart again. pngChunk makes one chunk with
 * its length and a zlib CRC over type and data, so every chunk produced here carries a right
 * checksum. pngPicture writes a signature, IHDR, an optional PLTE, one IDAT holding every row
 * behind filter byte 0, and IEND. pngChunkAt walks chunks by their length fields, and the other
 * functions use the offset it returns to read a chunk's data, swap it for a new chunk, or put a
 * new chunk after it.
 */
#include "PngFiles.h"

#include <zlib.h>

#include <cstring>
#include <string>

namespace testsupport {

namespace {
// Big-endian 32-bit read; p must have 4 bytes after it.
uint32_t bigEndian32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A whole chunk: its length, type, data and checksum.
std::vector<uint8_t> pngChunk(const char* type, const std::vector<uint8_t>& data) {
    // The length field counts the data only, not the type or the checksum.
    std::vector<uint8_t> chunk = {static_cast<uint8_t>(data.size() >> 24), static_cast<uint8_t>(data.size() >> 16),
                                  static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
    chunk.insert(chunk.end(), type, type + 4);
    chunk.insert(chunk.end(), data.begin(), data.end());
    // The CRC covers the type and data (from offset 4), not the length field.
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), chunk.data() + 4, static_cast<uInt>(data.size() + 4));
    for (int shift : {24, 16, 8, 0}) chunk.push_back(static_cast<uint8_t>(crc >> shift));
    return chunk;
}
}  // namespace

std::vector<uint8_t> pngPicture(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colourType,
                                const std::vector<uint8_t>& samples, const std::vector<uint8_t>& palette) {
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    auto append = [&png](const char* type, const std::vector<uint8_t>& data) {
        const std::vector<uint8_t> chunk = pngChunk(type, data);
        png.insert(png.end(), chunk.begin(), chunk.end());
    };
    std::vector<uint8_t> header;
    for (uint32_t v : {width, height})
        for (int shift : {24, 16, 8, 0}) header.push_back(static_cast<uint8_t>(v >> shift));
    // Compression method 0, filter method 0, no interlace.
    header.insert(header.end(), {bitDepth, colourType, 0, 0, 0});
    append("IHDR", header);
    if (!palette.empty()) append("PLTE", palette);
    // Every row behind filter byte 0 (none).
    const size_t rowBytes = samples.size() / height;
    std::vector<uint8_t> filtered;
    for (uint32_t y = 0; y < height; ++y) {
        filtered.push_back(0);
        filtered.insert(filtered.end(), samples.begin() + static_cast<long>(y * rowBytes),
                        samples.begin() + static_cast<long>((y + 1) * rowBytes));
    }
    // compressBound gives the worst-case size; size is then set to what compress wrote and the
    // buffer trimmed to it.
    uLongf size = compressBound(static_cast<uLong>(filtered.size()));
    std::vector<uint8_t> compressed(size);
    compress(compressed.data(), &size, filtered.data(), static_cast<uLong>(filtered.size()));
    compressed.resize(size);
    append("IDAT", compressed);
    append("IEND", {});
    return png;
}

std::vector<uint8_t> pngSignatureAndHeader(uint32_t width, uint32_t height) {
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> header;
    for (uint32_t v : {width, height})
        for (int shift : {24, 16, 8, 0}) header.push_back(static_cast<uint8_t>(v >> shift));
    // The IHDR data is always 13 bytes: two 4-byte dimensions and five single bytes.
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, deflate, no filter method, no interlace
    const std::vector<uint8_t> chunk = pngChunk("IHDR", header);
    png.insert(png.end(), chunk.begin(), chunk.end());
    return png;
}

size_t pngChunkAt(const std::vector<uint8_t>& png, const char* type) {
    // Starts after the 8-byte signature; each chunk takes 12 bytes plus its data length, and the
    // walk stops once fewer than 12 bytes remain.
    for (size_t at = 8; at + 12 <= png.size();) {
        if (std::memcmp(&png[at + 4], type, 4) == 0) return at;
        at += 12 + static_cast<size_t>(bigEndian32(&png[at]));
    }
    return std::string::npos;
}

std::vector<uint8_t> pngChunkData(const std::vector<uint8_t>& png, const char* type) {
    // The chunk must be present; its data begins 8 bytes past the length field.
    const size_t at = pngChunkAt(png, type);
    const uint32_t length = bigEndian32(&png[at]);
    return {png.begin() + static_cast<long>(at + 8), png.begin() + static_cast<long>(at + 8 + length)};
}

std::vector<uint8_t> withPngChunkData(const std::vector<uint8_t>& png, const char* type,
                                      const std::vector<uint8_t>& data) {
    const size_t at = pngChunkAt(png, type);
    const uint32_t oldLength = bigEndian32(&png[at]);
    const std::vector<uint8_t> chunk = pngChunk(type, data);
    // Bytes before the chunk, the new chunk with fresh length and CRC, then everything after the
    // old chunk's 12 + oldLength bytes.
    std::vector<uint8_t> out(png.begin(), png.begin() + static_cast<long>(at));
    out.insert(out.end(), chunk.begin(), chunk.end());
    out.insert(out.end(), png.begin() + static_cast<long>(at + 12 + oldLength), png.end());
    return out;
}

std::vector<uint8_t> withPngChunkAfter(const std::vector<uint8_t>& png, const char* after, const char* type,
                                       const std::vector<uint8_t>& data) {
    const size_t at = pngChunkAt(png, after);
    // end is the first byte after the `after` chunk's checksum, where the new chunk goes.
    const size_t end = at + 12 + bigEndian32(&png[at]);
    const std::vector<uint8_t> chunk = pngChunk(type, data);
    std::vector<uint8_t> out(png.begin(), png.begin() + static_cast<long>(end));
    out.insert(out.end(), chunk.begin(), chunk.end());
    out.insert(out.end(), png.begin() + static_cast<long>(end), png.end());
    return out;
}

}  // namespace testsupport
