#pragma once
// What a good recording of the publish example looks like, checked with ffprobe and ffmpeg:
// an H.264 track of the encoded size and an AAC-LC track, both starting within 200 ms of each
// other, timestamps growing in each track and nothing that fails to decode.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "encode/FfprobeCompact.h"
#include "publish/RTMPSessionNginxSupport.h"

namespace publishtest {

// The first record of each codec type ("video", "audio").
inline std::map<std::string, FfprobeRecord> byCodecType(const std::vector<FfprobeRecord>& records) {
    std::map<std::string, FfprobeRecord> out;
    for (const auto& r : records) {
        const auto type = r.find("codec_type");
        if (type != r.end() && !out.count(type->second)) out[type->second] = r;
    }
    return out;
}

inline void expectGoodRecording(const std::string& path, int width, int height, size_t minPictures) {
    using rtmpsessiontest::run;
    const auto streams = byCodecType(ffprobeCompactLines(
        run({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
             "stream=codec_type,codec_name,profile,width,height,nb_read_frames", "-of", "compact=p=0", path})));
    ASSERT_TRUE(streams.count("video") && streams.count("audio")) << "both tracks in " << path;
    const auto& v = streams.at("video");
    const auto& a = streams.at("audio");
    EXPECT_EQ(v.at("codec_name"), "h264");
    EXPECT_EQ(v.at("width"), std::to_string(width));
    EXPECT_EQ(v.at("height"), std::to_string(height));
    EXPECT_GE(std::stoul(v.at("nb_read_frames")), minPictures);
    EXPECT_EQ(a.at("codec_name"), "aac");
    EXPECT_EQ(a.at("profile"), "LC");
    EXPECT_GT(std::stoul(a.at("nb_read_frames")), 0u);

    // The first packet of each track.
    const auto firsts = byCodecType(ffprobeCompactLines(
        run({"ffprobe", "-v", "error", "-show_entries", "packet=codec_type,pts_time", "-of", "compact=p=0", path})));
    ASSERT_TRUE(firsts.count("video") && firsts.count("audio"));
    const double videoStart = std::stod(firsts.at("video").at("pts_time"));
    const double audioStart = std::stod(firsts.at("audio").at("pts_time"));
    EXPECT_LE(std::fabs(videoStart - audioStart), 0.2) << "video starts at " << videoStart << " s, audio at " << audioStart;

    std::string detail;
    EXPECT_TRUE(rtmpsessiontest::timestampsIncrease(path, &detail)) << detail;
    EXPECT_EQ(rtmpsessiontest::decodeErrors(path), "");
}

}  // namespace publishtest
