#pragma once
// What a good recording of the publish example looks like, checked with ffprobe and ffmpeg:
// an H.264 track of the encoded size that states its pictures' colour and an AAC-LC track,
// each with at least the frames the caller expects (floors a slow machine or a sanitizer build
// keeps: when each track starts and how many pictures a loaded machine's camera pipeline
// delivers are not what is tested), timestamps growing in each track and nothing that fails
// to decode. And what one decoded picture holds at a point.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include "encode/FfprobeCompact.h"
#include "publish/RTMPSessionNginxSupport.h"

namespace publishtest {

// The video and audio tags the program says it sent ("sent V video and A audio tags"), from
// its last line; nullopt when it says nothing of the kind.
struct SentTags {
    size_t video = 0;
    size_t audio = 0;
};
inline std::optional<SentTags> sentTags(const std::string& output) {
    static const std::regex kSent("sent ([0-9]+) video and ([0-9]+) audio tags");
    std::smatch m;
    if (!std::regex_search(output, m, kSent)) return std::nullopt;
    return SentTags{std::stoul(m[1].str()), std::stoul(m[2].str())};
}

// The first record of each codec type ("video", "audio").
inline std::map<std::string, FfprobeRecord> byCodecType(const std::vector<FfprobeRecord>& records) {
    std::map<std::string, FfprobeRecord> out;
    for (const auto& r : records) {
        const auto type = r.find("codec_type");
        if (type != r.end() && !out.count(type->second)) out[type->second] = r;
    }
    return out;
}

inline void expectGoodRecording(const std::string& path, int width, int height, size_t minPictures,
                                size_t minAudioFrames = 1) {
    using rtmpsessiontest::run;
    const auto streams = byCodecType(ffprobeCompactLines(
        run({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
             "stream=codec_type,codec_name,profile,width,height,nb_read_frames,color_space,color_range,color_primaries,"
             "color_transfer",
             "-of", "compact=p=0", path})));
    ASSERT_TRUE(streams.count("video") && streams.count("audio")) << "both tracks in " << path;
    const auto& v = streams.at("video");
    const auto& a = streams.at("audio");
    EXPECT_EQ(v.at("codec_name"), "h264");
    EXPECT_EQ(v.at("width"), std::to_string(width));
    EXPECT_EQ(v.at("height"), std::to_string(height));
    EXPECT_GE(std::stoul(v.at("nb_read_frames")), minPictures);
    // The stream states its pictures' colour: BT.601 limited-range YCbCr of sRGB pictures.
    EXPECT_EQ(v.at("color_space"), "smpte170m");
    EXPECT_EQ(v.at("color_range"), "tv");
    EXPECT_EQ(v.at("color_primaries"), "bt709");
    EXPECT_EQ(v.at("color_transfer"), "bt709");
    EXPECT_EQ(a.at("codec_name"), "aac");
    EXPECT_EQ(a.at("profile"), "LC");
    EXPECT_GE(std::stoul(a.at("nb_read_frames")), minAudioFrames);

    std::string detail;
    EXPECT_TRUE(rtmpsessiontest::timestampsIncrease(path, &detail)) << detail;
    EXPECT_EQ(rtmpsessiontest::decodeErrors(path), "");
}

// The time (s) of the first packet of the first stream of a kind ("v" or "a") in the
// recording; nullopt when there is none.
inline std::optional<double> firstPacketTime(const std::string& path, const char* kind) {
    const std::string out = rtmpsessiontest::run({"ffprobe", "-v", "error", "-select_streams", std::string(kind) + ":0",
                                                  "-read_intervals", "%+#1", "-show_entries", "packet=pts_time", "-of",
                                                  "csv=p=0", path});
    try {
        return std::stod(out);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The last decoded picture as RGB bytes, width x height x 3 ("" when there is none).
inline std::string lastPicture(const std::string& path, int width, int height) {
    const std::string all = rtmpsessiontest::run({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-an", "-f",
                                                  "rawvideo", "-pix_fmt", "rgb24", "-"});
    const size_t size = static_cast<size_t>(width) * height * 3;
    if (all.size() < size || all.size() % size) return "";
    return all.substr(all.size() - size);
}

struct Rgb {
    int r = 0, g = 0, b = 0;
};
inline Rgb pixelAt(const std::string& picture, int width, int x, int y) {
    const size_t i = (static_cast<size_t>(y) * width + x) * 3;
    if (i + 2 >= picture.size()) return {-1, -1, -1};
    return {static_cast<uint8_t>(picture[i]), static_cast<uint8_t>(picture[i + 1]), static_cast<uint8_t>(picture[i + 2])};
}
inline bool near(const Rgb& p, const Rgb& want, int tolerance) {
    return std::abs(p.r - want.r) <= tolerance && std::abs(p.g - want.g) <= tolerance && std::abs(p.b - want.b) <= tolerance;
}
inline std::ostream& operator<<(std::ostream& os, const Rgb& p) { return os << "rgb(" << p.r << "," << p.g << "," << p.b << ")"; }

}  // namespace publishtest
