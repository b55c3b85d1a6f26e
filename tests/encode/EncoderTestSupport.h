#pragma once
// Shared pieces of the H.264 encoder tests: synthetic frames, an output that keeps every tag
// (thread-safe, since the compression-session encoder pushes from its own thread), a
// delegate that counts reports, NAL-unit walking and ffprobe/ffmpeg runs over FLV files.
//
// Linking this sets x264 to its fastest preset with two threads, to keep encodes quick.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "encode/RVEncoderDelegate.h"
#include "encode/RVOutputProtocol.h"
#include <tidecast/encode/RVVideoStreamingConfiguration.h>
#include "platform/media/CompressionSession.h"
#include <tidecast/platform/media/PixelBuffer.h>

namespace encodertest {

// A BGRA test pattern: a gradient, a bright box moving with `index` and per-frame noise, so
// the encoder has to spend bits on every frame.
platform::PixelBufferPtr patternFrame(int width, int height, int index, platform::OSType format = platform::kPixelFormat32BGRA);

struct Tag {
    uint8_t type = 0;
    uint32_t timestamp = 0;
    std::vector<uint8_t> body;
    bool isSequenceHeader() const { return type == 9 && body.size() > 1 && body[1] == 0; }
    bool isKeyPicture() const { return type == 9 && body.size() > 1 && body[1] == 1 && body[0] == 0x17; }
    bool isPicture() const { return type == 9 && body.size() > 1 && body[1] == 1; }
    // The length-prefixed NAL units of a picture tag.
    std::span<const uint8_t> accessUnit() const {
        return isPicture() ? std::span<const uint8_t>(body).subspan(5) : std::span<const uint8_t>();
    }
};

struct CollectingOutput : RVOutputProtocol {
    void pushBuffer(FlvTagPtr tag, const RVMetaData& meta) override;
    std::vector<Tag> tags() const;
    size_t pictureCount() const;
    // Bytes of picture tags whose timestamp lies in [from, to).
    uint64_t pictureBytes(uint32_t from, uint32_t to) const;

private:
    mutable std::mutex mutex_;
    std::vector<Tag> tags_;
};

struct CountingDelegate : RVEncoderDelegate {
    void didEncodeAFrameSize(const std::shared_ptr<RVEncoderProtocol>& encoder, uint64_t size) override;
    std::atomic<size_t> frames{0};
    std::atomic<uint64_t> bytes{0};
    std::mutex mutex;
    std::vector<const void*> encoders;  // who reported, in order
};

// {type, offset} of every NAL unit of a length-prefixed access unit; stops at a bad length.
struct Nal {
    int type;
    size_t offset;
    size_t size;
};
std::vector<Nal> nalUnits(std::span<const uint8_t> accessUnit);

// The picture size and profile of the SPS in an AVC sequence header tag.
struct SequenceInfo {
    int width = 0;
    int height = 0;
    int profile = 0;
    int level = 0;
};
SequenceInfo sequenceInfo(const Tag& sequenceHeader);

// Writes the tags as a video-only FLV file.
void writeFlv(const std::string& path, const std::vector<Tag>& tags);

using StreamInfo = std::map<std::string, std::string>;  // one ffprobe record
// ffprobe -show_entries <entries> -of compact, one map per line.
std::vector<StreamInfo> probe(const std::string& path, const std::string& entries, const std::string& select = "");
// ffmpeg's error output when decoding the whole file ("" when clean).
std::string decodeErrors(const std::string& path);
bool haveFfmpeg();

// Installs a compression-session factory for its scope (the x264 session again afterwards).
struct SessionFactoryScope {
    explicit SessionFactoryScope(platform::CompressionSession::Factory factory)
        : previous(platform::CompressionSession::setFactory(std::move(factory))) {}
    ~SessionFactoryScope() { platform::CompressionSession::setFactory(previous); }
    platform::CompressionSession::Factory previous;
};

RVVideoStreamingConfiguration configuration(double width, double height, uint64_t fps, uint64_t interval,
                                            uint64_t bitrate, const char* profileLevel, uint64_t encoderType);

}  // namespace encodertest
