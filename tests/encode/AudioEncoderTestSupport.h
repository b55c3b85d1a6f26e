#pragma once
// Driving the AAC encoders in tests: pushing PCM as the core session does (format first,
// then the buffer, stamped with the time of its end), recording what the delegate hears,
// and writing the tags into an FLV file.
#include <map>
#include <string>
#include <vector>

#include "AudioSignals.h"
#include "FlvFile.h"
#include "PacketizerTestSupport.h"
#include "TestSupport.h"
#include "encode/RVAACEncoder.h"
#include <tidecast/encode/RVStreamingQualities.h>
#include <tidecast/platform/media/AudioFormat.h>

struct RecordingAACDelegate : RVAACEncoderDelegate {
    std::vector<uint64_t> sizes;
    void didAACEncodeAFrameSize(RVAACEncoder&, uint64_t size) override { sizes.push_back(size); }
};

// Pushes `pcm` (16-bit interleaved) in buffers of `framesPerPush` frames, each stamped with
// the millisecond its last frame ends, counting from `startMs`.
inline void pushPcm(RVAACEncoder& encoder, const std::vector<int16_t>& pcm, int rate, int channels,
                    size_t framesPerPush, const std::string& channelID = kRVAudioChannelDefault,
                    double startMs = 0) {
    const auto asbd = platform::linearPCMDescription(rate, uint32_t(channels), 16);
    const size_t frames = pcm.size() / size_t(channels);
    for (size_t at = 0; at < frames; at += framesPerPush) {
        const size_t n = std::min(framesPerPush, frames - at);
        std::vector<int16_t> copy(pcm.begin() + std::ptrdiff_t(at * size_t(channels)),
                                  pcm.begin() + std::ptrdiff_t((at + n) * size_t(channels)));
        const double endMs = startMs + double(at + n) * 1000.0 / rate;
        encoder.reloadSourceASDB(asbd);
        encoder.pushBuffer(platform::AudioBuffer{uint32_t(channels), uint32_t(copy.size() * 2), copy.data()}, asbd,
                           RVMetaData::metaDataWithTimestamp(endMs), channelID);
    }
}

// The audio tags in order: AAC sequence headers and frames.
struct AudioTags {
    std::vector<std::vector<uint8_t>> configs;
    std::vector<uint32_t> configTimes;
    std::vector<uint32_t> frameTimes;
    std::vector<uint8_t> headerBytes;  // body byte 0 of every tag
};

inline AudioTags audioTagsOf(const CollectingOutput& out) {
    AudioTags t;
    for (const auto& p : out.pushed) {
        const auto body = p.body();
        t.headerBytes.push_back(body.at(0));
        if (body.at(1) == 0) {
            t.configs.emplace_back(body.begin() + 2, body.end());
            t.configTimes.push_back(p.tag->timestamp);
        } else {
            t.frameTimes.push_back(p.tag->timestamp);
        }
    }
    return t;
}

inline void writeAudioFlv(const std::string& path, const CollectingOutput& out) {
    testsupport::FlvFileWriter writer(path, true, false);
    for (const auto& p : out.pushed) writer.writeTag(p.tag->type, p.tag->timestamp, p.body());
    writer.close();
}

// ffprobe's view of the first audio stream: codec_name, profile, sample_rate, channels,
// nb_read_packets.
inline std::map<std::string, std::string> probeAudio(const std::string& path) {
    std::string text;
    testsupport::runProgram({"ffprobe", "-v", "error", "-select_streams", "a:0", "-count_packets", "-show_entries",
                             "stream=codec_name,profile,sample_rate,channels,nb_read_packets", "-of",
                             "default=noprint_wrappers=1", path},
                            &text);
    std::map<std::string, std::string> fields;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const size_t eq = line.find('=');
        if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return fields;
}
