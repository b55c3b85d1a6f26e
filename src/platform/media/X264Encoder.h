#pragma once
// The libx264 core both video encoders of this layer share (CompressionSession and
// AssetWriter): one x264 encoder configured for live streaming - zero latency (a picture
// comes out of every encode call), no B-frames, a fixed key-frame interval without scene-cut
// key frames, average-bitrate rate control with an optional VBV limit - producing access
// units as 4-byte big-endian length-prefixed NAL units and keeping the SPS and PPS out of
// the stream (they are read once with sps() / pps()). The SPS states the pictures' colour:
// the BT.601 matrix in limited range, with BT.709's (sRGB's) primaries and transfer, which is
// what the conversions of the library give the encoders.
//
// Speed is a process-wide tuning (preset and thread count), so tests, benchmarks and hosts
// can choose it without touching the encoders' settings.
//
// An encoder is used from one thread at a time.
#include <stdint.h>  // x264.h needs the fixed-width types first

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/media/I420Converter.h"

struct x264_param_t;  // <x264.h>

namespace platform {

struct X264Tuning {
    std::string preset = "veryfast";  // any x264 preset name
    int threads = 0;                  // 0: one per core, at most 4 (slices of one picture)
};
X264Tuning x264Tuning();
void setX264Tuning(const X264Tuning& tuning);

// A profile-level name of the form "H264_<Baseline|Main|High>_<major>_<minor>" or
// "H264_<profile>_AutoLevel": the x264 profile ("baseline", "main", "high") and level_idc
// (31 for 3.1; -1 for automatic). Nothing for any other text.
struct H264ProfileLevel {
    std::string profile;
    int level = -1;
};
std::optional<H264ProfileLevel> parseH264ProfileLevel(std::string_view name);

struct X264Settings {
    int width = 0;
    int height = 0;
    int frameRate = 30;           // expected frames per second
    int timebase = 1000;          // ticks per second of the pts given to encode()
    // Rate control follows the pts instead of frameRate; costs one picture of delay, so the
    // live encoders leave it off.
    bool variableFrameRate = false;
    int keyFrameInterval = 0;     // frames; 0: x264's default
    int64_t averageBitRate = 0;   // bits per second; 0: constant quality
    int64_t maxBitRate = 0;       // VBV peak, bits per second; 0: the average (none without one)
    double bufferSeconds = 1.0;   // VBV buffer length
    std::string profile = "high";
    int level = -1;
    bool cabac = false;  // x264 signals Main only with CABAC; High always gets the 8x8 transform
};

class X264Encoder {
public:
    struct Output {
        std::vector<uint8_t> accessUnit;
        bool keyFrame = false;
        int64_t pts = 0;
        int64_t dts = 0;
    };

    // Nothing (and *error set) when x264 refuses the settings.
    static std::unique_ptr<X264Encoder> open(const X264Settings& settings, std::string* error = nullptr);
    ~X264Encoder();
    X264Encoder(const X264Encoder&) = delete;
    X264Encoder& operator=(const X264Encoder&) = delete;

    const X264Settings& settings() const { return settings_; }
    // NAL units without prefix, header byte first.
    const std::vector<uint8_t>& sps() const { return sps_; }
    const std::vector<uint8_t>& pps() const { return pps_; }

    // Encodes one picture of the configured size; pts in settings().timebase ticks. False on
    // an x264 failure or when nothing came out.
    bool encode(const I420Picture& picture, int64_t pts, Output& output);
    // New rate settings from the next picture on. An average up to the one the encoder was
    // opened with (or last restarted at) is reached by moving the VBV limit: no key frame, the
    // same parameter sets. A higher average, or a switch between constant quality and average
    // bitrate, restarts the encoder with the same parameter sets, so that picture is a key frame.
    bool reconfigureRate(int64_t averageBitRate, int64_t maxBitRate, double bufferSeconds);

private:
    X264Encoder() = default;
    struct Handle;
    // Replaces the x264 encoder by one opened with `param`, when its SPS and PPS are ours.
    bool reopen(const x264_param_t& param);
    std::unique_ptr<Handle> handle_;
    // Rate control as the current x264 was opened (x264 may have adjusted the request).
    int openedRateMethod_ = -1;
    int openedBitrateKbit_ = 0;
    X264Settings settings_;
    std::vector<uint8_t> sps_;
    std::vector<uint8_t> pps_;
    int64_t lastPts_ = 0;
    bool started_ = false;
};

// The AVC decoder configuration record ('avcC' payload) for one SPS and one PPS with 4-byte
// NAL lengths; empty when the SPS is shorter than 4 bytes or a set exceeds 65535 bytes.
std::vector<uint8_t> makeAvcDecoderConfigurationRecord(const std::vector<uint8_t>& sps,
                                                       const std::vector<uint8_t>& pps);

}  // namespace platform
