#include "platform/gpu/PngCheck.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include <tidecast/platform/gpu/Image.h>

namespace platform::gpu {

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// A chunk type is four ASCII letters, upper or lower case.
bool isPngChunkType(const uint8_t* p) {
    return std::all_of(p, p + 4, [](uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

uint32_t pngBigEndian32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

struct PngHeaderFields {
    uint32_t width = 0;
    uint32_t height = 0;
    int bitDepth = 0;
    int colourType = 0;
    int interlace = 0;
};

// Samples per pixel of a colour type; 0 for a type PNG does not have.
int pngChannels(int colourType) {
    switch (colourType) {
        case 0: return 1;  // grey
        case 2: return 3;  // RGB
        case 3: return 1;  // palette index
        case 4: return 2;  // grey + alpha
        case 6: return 4;  // RGBA
        default: return 0;
    }
}

bool pngDepthAllowed(int colourType, int depth) {
    switch (colourType) {
        case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
        case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
        case 2:
        case 4:
        case 6: return depth == 8 || depth == 16;
        default: return false;
    }
}

// Bytes of filtered picture data the header asks for (each row carries its filter byte;
// an interlaced picture is seven smaller pictures).
uint64_t pngExpectedDataSize(const PngHeaderFields& h) {
    const uint64_t bits = static_cast<uint64_t>(pngChannels(h.colourType)) * static_cast<uint64_t>(h.bitDepth);
    auto passBytes = [&](uint64_t w, uint64_t rows) {
        return w == 0 || rows == 0 ? 0 : rows * (1 + (w * bits + 7) / 8);
    };
    if (h.interlace == 0) return passBytes(h.width, h.height);
    static constexpr std::array<std::array<uint32_t, 4>, 7> kAdam7 = {{
        {0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2},
    }};
    uint64_t total = 0;
    for (const auto& [x0, y0, dx, dy] : kAdam7) {
        const uint64_t w = h.width > x0 ? (h.width - x0 + dx - 1) / dx : 0;
        const uint64_t rows = h.height > y0 ? (h.height - y0 + dy - 1) / dy : 0;
        total += passBytes(w, rows);
    }
    return total;
}

std::string pngHeaderFault(const uint8_t* data, uint32_t length, PngHeaderFields* out) {
    if (length != 13) return "its IHDR chunk has the wrong length (" + std::to_string(length) + " bytes, not 13)";
    out->width = pngBigEndian32(data);
    out->height = pngBigEndian32(data + 4);
    out->bitDepth = data[8];
    out->colourType = data[9];
    out->interlace = data[12];
    if (out->width == 0 || out->height == 0 || out->width > 0x7fffffffu || out->height > 0x7fffffffu)
        return "its header gives an impossible size (" + std::to_string(out->width) + " x " +
               std::to_string(out->height) + " pixels)";
    if (pngChannels(out->colourType) == 0) return "its header names an unknown colour type (" +
                                                  std::to_string(out->colourType) + ")";
    if (!pngDepthAllowed(out->colourType, out->bitDepth))
        return "its header gives a bit depth (" + std::to_string(out->bitDepth) + ") its colour type cannot have";
    if (data[10] != 0 || data[11] != 0) return "its header names an unknown compression or filter method";
    if (out->interlace > 1) return "its header names an unknown interlace method";
    return "";
}

// Inflates the concatenated IDAT data into a scratch buffer, counting the bytes.
class PngDataInflater {
public:
    PngDataInflater() { ok_ = inflateInit(&stream_) == Z_OK; }
    ~PngDataInflater() {
        if (ok_) inflateEnd(&stream_);
    }
    PngDataInflater(const PngDataInflater&) = delete;
    PngDataInflater& operator=(const PngDataInflater&) = delete;

    // "" while the data is sound so far.
    std::string feed(const uint8_t* data, size_t size) {
        if (!ok_ || ended_) return "";  // bytes after the end are ignored, as decoders do
        stream_.next_in = const_cast<Bytef*>(data);
        stream_.avail_in = static_cast<uInt>(size);
        while (stream_.avail_in > 0 && !ended_) {
            stream_.next_out = scratch_.data();
            stream_.avail_out = static_cast<uInt>(scratch_.size());
            const int rc = inflate(&stream_, Z_NO_FLUSH);
            produced_ += scratch_.size() - stream_.avail_out;
            if (rc == Z_STREAM_END) ended_ = true;
            else if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR)
                return std::string("its compressed picture data is damaged (") +
                       (stream_.msg ? stream_.msg : "not zlib data") + ")";
            else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                ok_ = false;  // the checker itself ran short of memory: no verdict on the data
                return "";
            }
        }
        return "";
    }
    bool ended() const { return ended_; }
    // The checker itself ran short of memory: it has no verdict on the data.
    bool gaveUp() const { return !ok_; }
    uint64_t produced() const { return produced_; }

private:
    z_stream stream_{};
    bool ok_ = false;
    bool ended_ = false;
    uint64_t produced_ = 0;
    std::array<Bytef, 64 * 1024> scratch_{};
};

// Whether the chunk at `at` (its length field), whose `length` bytes of data and checksum are
// all inside `bytes`, passes its checksum (over its type and data).
bool pngChunkChecksumHolds(std::span<const uint8_t> bytes, size_t at, uint32_t length) {
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), bytes.data() + at + 4, length + 4);
    return crc == pngBigEndian32(bytes.data() + at + 8 + length);
}

// Width and height from a PNG's signature and its first chunk, when that is a whole IHDR
// chunk of the 13 bytes a header has and passes its checksum (a size beyond the bound is then
// refused whatever else is wrong further on). False for anything else: the size would be read
// from bytes that are not a header's, or that one damaged bit turned into a size the file
// never had.
bool pngHeaderSize(std::span<const uint8_t> bytes, uint32_t* width, uint32_t* height) {
    constexpr size_t kHeaderEnd = 8 + 8 + 13 + 4;  // signature, length and type, data, checksum
    if (bytes.size() < kHeaderEnd || std::memcmp(bytes.data(), kPngSignature, 8) != 0) return false;
    if (pngBigEndian32(bytes.data() + 8) != 13 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) return false;
    if (!pngChunkChecksumHolds(bytes, 8, 13)) return false;
    *width = pngBigEndian32(bytes.data() + 16);
    *height = pngBigEndian32(bytes.data() + 20);
    return true;
}

// What is wrong with PNG bytes, chunk by chunk: up to and including the header, or through
// the whole file (inflating its picture data into a small scratch buffer).
struct PngFault {
    // No PNG signature, or after it bytes that do not begin with a chunk (a chunk type that is
    // not four ASCII letters): nothing more is to be said of them.
    bool notPng = false;
    // For a PNG, what is wrong; empty when nothing is found.
    std::string words;
};

PngFault pngFault(std::span<const uint8_t> bytes, PngCheckExtent extent) {
    const auto damaged = [](std::string words) { return PngFault{false, std::move(words)}; };
    if (bytes.size() < 8 || std::memcmp(bytes.data(), kPngSignature, 8) != 0) return PngFault{true, ""};
    PngHeaderFields header;
    bool haveHeader = false;
    bool haveData = false;
    PngDataInflater inflater;
    size_t at = 8;
    std::string previous = "signature";
    for (;;) {
        if (bytes.size() - at < 8) return damaged("the file is cut short (it ends after its " + previous + ")");
        const uint32_t length = pngBigEndian32(bytes.data() + at);
        // Every chunk of a PNG is named by four ASCII letters: anything else is no chunk (and
        // its "name" no text to show anyone). Straight after the signature that makes the
        // bytes no PNG; after a sound chunk it means a length before it was wrong.
        if (!isPngChunkType(bytes.data() + at + 4)) {
            if (at == 8) return PngFault{true, ""};
            return damaged("after its " + previous +
                           " the file holds no chunk (a chunk's length is wrong, the file is damaged)");
        }
        const std::string type(reinterpret_cast<const char*>(bytes.data() + at + 4), 4);
        if (length > 0x7fffffffu) return damaged("its " + type + " chunk gives an impossible length");
        if (bytes.size() - at - 8 < uint64_t{length} + 4)
            return damaged("the file is cut short (it ends inside its " + type + " chunk)");
        const uint8_t* data = bytes.data() + at + 8;
        // Decoders refuse a damaged critical chunk (upper-case first letter) and skip a damaged
        // ancillary one.
        const bool critical = (type[0] & 0x20) == 0;
        if (critical && !pngChunkChecksumHolds(bytes, at, length))
            return damaged("its " + type + " chunk fails its checksum (the file is damaged)");
        if (!haveHeader) {
            if (type != "IHDR") return damaged("its first chunk is " + type + ", not the IHDR header");
            if (std::string fault = pngHeaderFault(data, length, &header); !fault.empty()) return damaged(fault);
            haveHeader = true;
            if (extent == PngCheckExtent::kHeader) return {};
        } else if (critical && type != "PLTE" && type != "IDAT" && type != "IEND" && type != "IHDR") {
            // A critical chunk says something the picture cannot be shown without: one no
            // decoder here knows (libpng, and libavcodec's decoder, know these four) leaves
            // the picture unsafe to show, however a decoder would go on past it.
            return damaged("its " + type +
                           " chunk is a critical chunk no decoder here knows (the picture cannot be shown safely)");
        } else if (type == "IDAT") {
            haveData = true;
            if (std::string fault = inflater.feed(data, length); !fault.empty()) return damaged(fault);
        } else if (type == "IEND") {
            break;
        }
        previous = type + " chunk";
        at += 12 + static_cast<size_t>(length);
    }
    if (!haveData) return damaged("it has no picture data (no IDAT chunk)");
    if (inflater.gaveUp()) return {};
    if (!inflater.ended()) return damaged("its compressed picture data ends early");
    if (inflater.produced() < pngExpectedDataSize(header))
        return damaged("its picture data is shorter than a " + std::to_string(header.width) + " x " +
                       std::to_string(header.height) + " picture needs");
    return {};
}

}  // namespace

std::string stillPictureSizeProblem(int64_t width, int64_t height) {
    if (isValidImageSize(width, height)) return "";
    if (width <= 0 || height <= 0) return "empty";
    return "too large to load (at most " + std::to_string(Image::kMaxDimension) + " pixels a side and " +
           std::to_string(Image::kMaxPixelCount) + " pixels)";
}

PngRefusal pngRefusal(std::span<const uint8_t> bytes, PngCheckExtent extent) {
    uint32_t width = 0;
    uint32_t height = 0;
    if (pngHeaderSize(bytes, &width, &height)) {
        if (std::string problem = stillPictureSizeProblem(width, height); !problem.empty())
            return {PngRefusal::Kind::kSize,
                    std::to_string(width) + " x " + std::to_string(height) + " pixels is " + problem};
    }
    PngFault fault = pngFault(bytes, extent);
    if (fault.notPng) return {PngRefusal::Kind::kNotPng, ""};
    if (!fault.words.empty()) return {PngRefusal::Kind::kDamaged, std::move(fault.words)};
    return {};
}

}  // namespace platform::gpu
