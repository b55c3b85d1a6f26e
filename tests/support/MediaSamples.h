#pragma once
// Small H.264 and AAC inputs made at test time by ffmpeg (no binaries in the repository),
// and the parsers that turn them into what the encoders hand to the packetizers: SPS/PPS
// and length-prefixed access units, AudioSpecificConfig and raw AAC frames.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace testsupport {

// NAL units of an Annex-B stream, start codes removed.
std::vector<std::vector<uint8_t>> splitAnnexB(std::span<const uint8_t> stream);

struct H264Picture {
    std::vector<uint8_t> accessUnit;  // NAL units, each behind a 4-byte big-endian length
    int firstNalType = 0;
    bool idr = false;
};

struct H264Sample {
    std::vector<uint8_t> sps;  // NAL unit with its header byte, no prefix
    std::vector<uint8_t> pps;
    std::vector<H264Picture> pictures;
};

// SPS/PPS are taken out; SEI and other non-slice units go with the picture they precede;
// a slice with first_mb_in_slice 0 starts a new picture. Throws std::runtime_error.
H264Sample parseH264AnnexB(std::span<const uint8_t> stream);

struct AacSample {
    std::vector<uint8_t> audioSpecificConfig;  // 2 bytes
    std::vector<std::vector<uint8_t>> adtsFrames;
    std::vector<std::vector<uint8_t>> rawFrames;  // the same frames without their ADTS headers
    int sampleRate = 0;
    int channels = 0;
};

// Splits an ADTS stream; throws std::runtime_error on a broken header.
AacSample parseAdts(std::span<const uint8_t> stream);

// A test pattern encoded by ffmpeg/libx264 as Annex-B H.264 (baseline unless `profile`
// says otherwise, fixed GOP, no scene cuts) into `dir`; returns the file path. Throws
// std::runtime_error (with ffmpeg's output) when ffmpeg fails.
std::string makeH264File(const std::string& dir, int width, int height, int fps, int frames, int gop,
                         const std::string& profile = "baseline");
// An FLV file of `seconds` of a test pattern (H.264 baseline, no B-frames, fixed GOP, at
// `videoBitrate`) and a sine tone (AAC-LC, 44.1 kHz mono), as ffmpeg muxes it, into `dir`.
std::string makeFlvFile(const std::string& dir, int width, int height, int fps, double seconds, int gop,
                        const std::string& videoBitrate = "500k");
// A sine tone encoded by ffmpeg's AAC-LC encoder as ADTS into `dir`; returns the path.
std::string makeAacFile(const std::string& dir, int sampleRate, int channels, double seconds);

}  // namespace testsupport
