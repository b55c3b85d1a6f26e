#include "platform/audio/SoundFileFaults.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace platform {

namespace {

constexpr char kEmpty[] = "This audio file is empty";
constexpr char kUnreadable[] = "Couldn't read the audio file";
// Chunk headers read before the data chunk at most: a WAV has a handful.
constexpr int kMaxChunks = 1024;

// Where the walk over a WAV's chunks stopped.
enum class WalkEnd {
    fileEnd,    // every chunk was read up to the end of the file, none of them data
    data,       // at the data chunk
    overrun,    // at a chunk that announces more bytes than the file has left
    notAChunk,  // at bytes that are no chunk (their ID is not four printable characters)
    cut,        // at the chunk cap, or at a read that failed: the walk tells nothing
};

// What a RIFF WAVE file's chunk headers say (little-endian "RIFF", or big-endian "RIFX").
struct WavChunks {
    bool wave = false;
    std::optional<uint32_t> sampleRate;  // from the format chunk
    uint32_t blockAlign = 0;             // bytes of one frame, from the format chunk
    std::optional<uint32_t> formatSize;  // the format chunk's size field
    WalkEnd end = WalkEnd::cut;
    // overrun: the ID of the chunk that announces too much; notAChunk: the ID of the chunk
    // that the bytes follow, empty when they follow the RIFF header. Printable text.
    std::string chunk;
    uint32_t announced = 0;  // overrun: what that chunk announces
    uint64_t left = 0;       // overrun: bytes of the file after that chunk's header
    uint64_t dataAnnounced = 0;  // the data chunk's size field
    uint64_t dataFollowing = 0;  // bytes of the file after the data chunk's header
};

std::optional<uint64_t> regularFileSize(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::nullopt;
    return uint64_t(size);
}

// A chunk's ID as words: four printable ASCII characters, the first no space, with the
// trailing spaces trimmed ("fmt "); nullopt for bytes that are no chunk ID.
std::optional<std::string> chunkName(const uint8_t* id) {
    if (id[0] <= ' ' || id[0] > '~') return std::nullopt;
    for (int i = 1; i < 4; ++i)
        if (id[i] < ' ' || id[i] > '~') return std::nullopt;
    std::string name(reinterpret_cast<const char*>(id), 4);
    while (name.back() == ' ') name.pop_back();
    return name;
}

WavChunks readWavChunks(const std::string& path, uint64_t fileSize) {
    WavChunks wav;
    std::ifstream in(path, std::ios::binary);
    std::array<uint8_t, 16> b{};
    auto read = [&](uint64_t at, size_t n) {
        in.clear();
        in.seekg(std::streamoff(at));
        return bool(in.read(reinterpret_cast<char*>(b.data()), std::streamsize(n)));
    };
    if (!read(0, 12) || std::memcmp(b.data() + 8, "WAVE", 4) != 0) return wav;
    const bool little = std::memcmp(b.data(), "RIFF", 4) == 0;
    if (!little && std::memcmp(b.data(), "RIFX", 4) != 0) return wav;
    wav.wave = true;
    // A field of `width` bytes at `at` in the file's byte order.
    auto field = [&](size_t at, int width) {
        uint32_t v = 0;
        for (int i = 0; i < width; ++i) v |= uint32_t(b[at + size_t(i)]) << (8 * (little ? i : width - 1 - i));
        return v;
    };
    auto u32 = [&](size_t at) { return field(at, 4); };
    auto u16 = [&](size_t at) { return field(at, 2); };
    uint64_t at = 12;
    std::string before;  // the ID of the last chunk passed
    for (int i = 0; i < kMaxChunks; ++i) {
        // The end of the file, or one byte past it: an odd-sized last chunk without its pad
        // byte is a common quirk of writers, not damage.
        if (at >= fileSize) {
            wav.end = WalkEnd::fileEnd;
            break;
        }
        if (at + 8 > fileSize) {  // a few bytes too short to be a chunk header
            wav.end = WalkEnd::notAChunk;
            wav.chunk = before;
            break;
        }
        if (!read(at, 8)) break;
        const uint32_t size = u32(4);
        const uint64_t left = fileSize - (at + 8);
        if (std::memcmp(b.data(), "data", 4) == 0) {
            wav.end = WalkEnd::data;
            wav.dataAnnounced = size;
            wav.dataFollowing = left;
            break;
        }
        const auto name = chunkName(b.data());
        if (!name) {
            wav.end = WalkEnd::notAChunk;
            wav.chunk = before;
            break;
        }
        if (std::memcmp(b.data(), "fmt ", 4) == 0 && !wav.formatSize) {
            wav.formatSize = size;
            const size_t fields = std::min<size_t>(size, 14);
            if (fields >= 8 && read(at + 8, fields)) {
                wav.sampleRate = u32(4);
                if (fields >= 14) wav.blockAlign = u16(12);
            }
        }
        if (size > left) {
            wav.end = WalkEnd::overrun;
            wav.chunk = *name;
            wav.announced = size;
            wav.left = left;
            break;
        }
        before = *name;
        at += 8 + uint64_t(size) + (size & 1);  // chunks are padded to an even size
    }
    return wav;
}

std::string bytes(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

}  // namespace

std::optional<SoundFileFault> soundFileRefusal(const std::string& path) {
    const auto size = regularFileSize(path);
    if (!size) return std::nullopt;
    if (*size == 0) return SoundFileFault{2, kEmpty, "the file is 0 bytes long"};
    const WavChunks wav = readWavChunks(path, *size);
    if (!wav.wave) return std::nullopt;
    if (wav.sampleRate && *wav.sampleRate == 0)
        return SoundFileFault{2, kUnreadable, "its header gives a sample rate of 0 Hz"};
    if (wav.formatSize && *wav.formatSize < 16)
        return SoundFileFault{2, kUnreadable,
                              "its fmt chunk announces " + bytes(*wav.formatSize) +
                                  ", fewer than the 16 its format fields take: the file is damaged"};
    switch (wav.end) {
        case WalkEnd::fileEnd:
            return SoundFileFault{2, kEmpty, "it has no sound data (it has no data chunk)"};
        case WalkEnd::overrun:
            return SoundFileFault{2, kUnreadable,
                                  "its " + wav.chunk + " chunk announces " + bytes(wav.announced) + ", more than the " +
                                      std::to_string(wav.left) + " left in the file: the file is damaged"};
        case WalkEnd::notAChunk:
            if (wav.chunk.empty())
                return SoundFileFault{2, kUnreadable,
                                      "the bytes after its RIFF header are no chunk: the file is damaged"};
            return SoundFileFault{2, kUnreadable,
                                  "the bytes after its " + wav.chunk + " chunk are no chunk: that chunk has a wrong "
                                      "size or lacks its pad byte, and the file is damaged"};
        case WalkEnd::data:
        case WalkEnd::cut:
            break;
    }
    return std::nullopt;
}

std::optional<SoundFileFault> soundFileWithoutFrames(const std::string& path) {
    const auto size = regularFileSize(path);
    if (!size) return std::nullopt;
    const WavChunks wav = readWavChunks(path, *size);
    if (!wav.wave || wav.end != WalkEnd::data) return std::nullopt;
    const uint64_t announced = wav.dataAnnounced;
    const uint64_t following = wav.dataFollowing;
    if (announced == 0 && following == 0)
        return SoundFileFault{2, kEmpty, "it has no sound data (its data chunk is empty)"};
    if (announced == 0)
        return SoundFileFault{2, kUnreadable,
                              "its data chunk announces 0 bytes while " + bytes(following) +
                                  " follow it (its header was never completed, as when a recording is not "
                                  "closed properly)"};
    if (following == 0)
        return SoundFileFault{2, kEmpty,
                              "its sound data is missing (its data chunk announces " + bytes(announced) +
                                  ", and the file ends where they should begin)"};
    if (wav.blockAlign > 0 && std::min(announced, following) < wav.blockAlign)
        return SoundFileFault{2, kEmpty,
                              "its sound data is shorter than one frame (its data chunk holds " +
                                  bytes(std::min(announced, following)) + "; one frame takes " +
                                  bytes(wav.blockAlign) + ")"};
    return std::nullopt;
}

}  // namespace platform
