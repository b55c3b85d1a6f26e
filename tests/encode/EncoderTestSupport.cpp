/*
 * Implements the helpers the H.264 encoder tests share: a synthetic picture maker, an output that
 * copies every pushed FLV tag under a mutex, a delegate that counts reports, a walker over
 * length-prefixed NAL units, an SPS reader for sequence header tags, and wrappers that write FLV
 * files and run ffprobe or ffmpeg on them. Pictures from patternFrame go into an encoder, its tags
 * land in CollectingOutput, and tags() hands a copy to writeFlv, nalUnits or sequenceInfo.
 * kFastX264 sets the x264 tuning once, during this file's static initialisation.
 */
#include "EncoderTestSupport.h"


#include "FfprobeCompact.h"
#include "FlvFile.h"
#include "TestSupport.h"
#include "encode/NALUnit.h"
#include "platform/media/X264Encoder.h"

namespace encodertest {

namespace {

// A lambda initialiser makes the tuning call a side effect of static initialisation; patternFrame
// names the variable so it counts as used.
const bool kFastX264 = [] {
    platform::setX264Tuning({"ultrafast", 2});
    return true;
}();

}  // namespace

platform::PixelBufferPtr patternFrame(int width, int height, int index, platform::OSType format) {
    (void)kFastX264;
    auto bgra = platform::PixelBuffer::create(platform::kPixelFormat32BGRA, width, height);
    // Seeds a per-pixel linear congruential sequence, multiplied by index + 1 so consecutive
    // frames get different noise.
    uint32_t noise = 0x9E3779B9u * uint32_t(index + 1);
    // The box is a quarter of the picture each way and its corner wraps within width minus a
    // quarter; max(1, …) keeps the modulus non-zero for tiny pictures. Example: width 64, index 10
    // gives 70 % 48 = 22.
    const int boxX = (index * 7) % std::max(1, width - width / 4);
    const int boxY = (index * 3) % std::max(1, height - height / 4);
    {
        platform::PixelBuffer::ScopedLock lock(*bgra, 0);
        for (int y = 0; y < height; ++y) {
            uint8_t* row = bgra->baseAddress() + size_t(y) * bgra->bytesPerRow();
            for (int x = 0; x < width; ++x) {
                noise = noise * 1664525u + 1013904223u;
                const bool box = x >= boxX && x < boxX + width / 4 && y >= boxY && y < boxY + height / 4;
                // The top five bits of the state, so the noise adds 0 to 31.
                const uint8_t n = uint8_t(noise >> 27);
                // Byte 0 is a horizontal and byte 1 a vertical half-scale gradient (0 to 127) plus
                // noise, at most 158, so they never wrap; the box fixes them at 240 and 60, and
                // byte 2 shifts with the index so every pixel changes between frames.
                row[x * 4 + 0] = box ? 240 : uint8_t((x * 255 / std::max(1, width - 1)) / 2 + n);
                row[x * 4 + 1] = box ? 60 : uint8_t((y * 255 / std::max(1, height - 1)) / 2 + n);
                row[x * 4 + 2] = uint8_t((index * 5 + n) & 0xFF);
                row[x * 4 + 3] = 255;
            }
        }
    }
    if (format == platform::kPixelFormat32BGRA) return bgra;
    // Other formats keep the picture as grey levels (enough for encoding).
    auto other = platform::PixelBuffer::create(format, width, height);
    // The BGRA source stays locked read-only and the target without that flag for the whole copy.
    platform::PixelBuffer::ScopedLock a(*bgra, platform::PixelBuffer::kLockReadOnly), b(*other, 0);
    for (size_t p = 0; p < other->planeCount(); ++p) {
        for (int y = 0; y < other->heightOfPlane(p); ++y) {
            uint8_t* row = other->baseAddressOfPlane(p) + size_t(y) * other->bytesPerRowOfPlane(p);
            // Counts bytes, not pixels, so every byte of a row is written whatever the plane's
            // pixel size.
            const size_t bytes = size_t(other->widthOfPlane(p)) * other->bytesPerPixelOfPlane(p);
            // Plane 0 takes byte 1 of the BGRA pixel in the same row, clamping the column to width
            // - 1 because x counts bytes and can pass the width; every other plane is set to 128.
            for (size_t x = 0; x < bytes; ++x)
                row[x] = p == 0 ? bgra->baseAddress()[size_t(y) * bgra->bytesPerRow() + std::min<size_t>(x, width - 1) * 4 + 1]
                                : 128;
        }
    }
    return other;
}

// The bytes are copied before locking, so the mutex is held only for the push; the metadata is
// ignored.
void CollectingOutput::pushBuffer(FlvTagPtr tag, const RVMetaData&) {
    Tag t{tag->type, tag->timestamp, std::vector<uint8_t>(tag->data, tag->data + tag->size)};
    std::lock_guard<std::mutex> lock(mutex_);
    tags_.push_back(std::move(t));
}

// Returns a copy made under the lock, so callers can walk it while the encoder's thread keeps
// pushing.
std::vector<Tag> CollectingOutput::tags() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tags_;
}

size_t CollectingOutput::pictureCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& t : tags_) n += t.isPicture();
    return n;
}

// The range is half-open, so adjacent ranges never count a tag at their shared bound twice.
uint64_t CollectingOutput::pictureBytes(uint32_t from, uint32_t to) const {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t n = 0;
    for (const auto& t : tags_)
        if (t.isPicture() && t.timestamp >= from && t.timestamp < to) n += t.body.size();
    return n;
}

// The counters are atomic; only the list of reporting encoders needs the mutex, and it keeps the
// raw pointer for identity only.
void CountingDelegate::didEncodeAFrameSize(const std::shared_ptr<RVEncoderProtocol>& encoder, uint64_t size) {
    frames.fetch_add(1);
    bytes.fetch_add(size);
    std::lock_guard<std::mutex> lock(mutex);
    encoders.push_back(encoder.get());
}

// Each unit is a 4-byte big-endian length and its bytes; five bytes must remain so the header byte
// can be read. Example: 00 00 00 02 65 88 gives type 0x65 & 0x1F = 5 at offset 4, size 2.
std::vector<Nal> nalUnits(std::span<const uint8_t> au) {
    std::vector<Nal> out;
    size_t pos = 0;
    while (au.size() - pos >= 5) {
        const uint32_t len = (uint32_t(au[pos]) << 24) | (uint32_t(au[pos + 1]) << 16) | (uint32_t(au[pos + 2]) << 8) | au[pos + 3];
        if (len == 0 || len > au.size() - pos - 4) break;
        out.push_back({au[pos + 4] & 0x1F, pos + 4, len});
        pos += 4 + len;
    }
    return out;
}

// All zeros unless the tag parses; the body's first five bytes are the FLV video header, so the
// decoder configuration record starts at byte 5.
SequenceInfo sequenceInfo(const Tag& tag) {
    SequenceInfo info;
    if (!tag.isSequenceHeader() || tag.body.size() < 6) return info;
    avcCHeader header;
    if (!header.Parse(std::span<const uint8_t>(tag.body).subspan(5))) return info;
    NALUnit sps = header.sps();
    SeqParamSet params;
    if (!params.Parse(sps)) return info;
    info.width = params.CroppedWidth();
    info.height = params.CroppedHeight();
    info.profile = params.Profile();
    info.level = params.Level();
    return info;
}

void writeFlv(const std::string& path, const std::vector<Tag>& tags) {
    testsupport::FlvFileWriter writer(path, false, true);
    for (const auto& t : tags) writer.writeTag(t.type, t.timestamp, t.body);
    writer.close();
}

// An empty select probes every stream; a non-zero exit from ffprobe yields no records at all.
std::vector<StreamInfo> probe(const std::string& path, const std::string& entries, const std::string& select) {
    std::vector<std::string> argv = {"ffprobe", "-v", "error"};
    if (!select.empty()) argv.insert(argv.end(), {"-select_streams", select});
    argv.insert(argv.end(), {"-show_entries", entries, "-of", "compact=p=0", path});
    std::string out;
    if (testsupport::runProgram(argv, &out) != 0) return {};
    return ffprobeCompactLines(out);
}

std::string decodeErrors(const std::string& path) {
    std::string out;
    // Decoding goes to the null muxer, so only messages at error level are kept; a failing exit
    // that printed nothing still returns a non-empty message.
    const int rc = testsupport::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"}, &out);
    if (rc != 0 && out.empty()) out = "ffmpeg exit status " + std::to_string(rc);
    return out;
}

bool haveFfmpeg() { return testsupport::programExists("ffmpeg") && testsupport::programExists("ffprobe"); }

RVVideoStreamingConfiguration configuration(double width, double height, uint64_t fps, uint64_t interval,
                                            uint64_t bitrate, const char* profileLevel, uint64_t encoderType) {
    return RVVideoStreamingConfiguration({width, height}, fps, interval, bitrate, profileLevel, encoderType);
}

}  // namespace encodertest
