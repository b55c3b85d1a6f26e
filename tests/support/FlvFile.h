#pragma once
// FLV files for tests: a tiny writer (file header, then tags each followed by its
// previous-tag-size) so packetizer output can be checked by ffprobe, and a reader that
// splits an .flv file (e.g. one made by ffmpeg) into its tags so recorded tags can be fed
// back into the pipeline. Bodies are FLV tag bodies: no 11-byte tag header.
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace testsupport {

struct FlvFileTag {
    uint8_t type = 0;        // 8 audio, 9 video, 18 script data
    uint32_t timestamp = 0;  // ms (24 bits + extension byte)
    std::vector<uint8_t> body;

    bool isVideo() const { return type == 9; }
    bool isAudio() const { return type == 8; }
    // AVC / AAC sequence header (packet type byte 0).
    bool isSequenceHeader() const { return (isVideo() || isAudio()) && body.size() >= 2 && body[1] == 0; }
    // Video frame type 1.
    bool isKeyFrame() const { return isVideo() && !body.empty() && (body[0] >> 4) == 1; }
};

class FlvFileWriter {
public:
    // Creates (or replaces) the file and writes the header; throws std::runtime_error.
    explicit FlvFileWriter(const std::string& path, bool hasAudio = true, bool hasVideo = true);
    ~FlvFileWriter();
    FlvFileWriter(const FlvFileWriter&) = delete;
    FlvFileWriter& operator=(const FlvFileWriter&) = delete;

    void writeTag(uint8_t type, uint32_t timestamp, std::span<const uint8_t> body);
    void writeTag(const FlvFileTag& tag) { writeTag(tag.type, tag.timestamp, tag.body); }
    // Flushes and closes; throws std::runtime_error when the data did not reach the file.
    void close();

private:
    std::FILE* file_ = nullptr;
    std::string path_;
};

// The tags of an FLV file, in file order; throws std::runtime_error naming what is wrong
// (bad signature, a tag running past the end, a previous-tag-size that does not match).
std::vector<FlvFileTag> parseFlv(std::span<const uint8_t> bytes);
std::vector<FlvFileTag> readFlvFile(const std::string& path);

}  // namespace testsupport
