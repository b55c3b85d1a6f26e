// The FLV test helpers other tests rely on: what the writer writes, the reader reads back,
// and the reader splits a real ffmpeg recording.
#include "FlvFile.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

using testsupport::FlvFileTag;

// Five tags cover script data, video and audio, an empty body, and a timestamp above 24 bits that
// needs the extension byte; each must come back with the same type, timestamp and body.
TEST(FlvFileHelpers, WriterAndReaderRoundTrip) {
    testsupport::TempDir dir;
    const std::vector<FlvFileTag> tags = {
        {18, 0, {0x02, 0x00, 0x0A}},
        {9, 0, {0x17, 0x00, 0, 0, 0, 1, 2}},
        {8, 23, {0xAF, 0x00, 0x12, 0x10}},
        {9, 0x12345678, {0x27, 0x01, 0, 0, 0}},  // the extension byte carries bits 24-31
        {8, 99, {}},
    };
    {
        // The writer is closed and its scope ended before the file is read back.
        testsupport::FlvFileWriter w(dir.file("a.flv"));
        for (const auto& t : tags) w.writeTag(t);
        w.close();
    }
    const std::string bytes = testsupport::readFile(dir.file("a.flv"));
    // 13 bytes is the 9-byte FLV header plus the 4-byte previous tag size before the first tag.
    ASSERT_GE(bytes.size(), 13u);
    // Version 1 and flags 0x05, the FLV bits for audio and video present.
    EXPECT_EQ(bytes.substr(0, 5), std::string("FLV\x01\x05", 5));
    const auto back = testsupport::readFlvFile(dir.file("a.flv"));
    ASSERT_EQ(back.size(), tags.size());
    for (size_t i = 0; i < tags.size(); ++i) {
        EXPECT_EQ(back[i].type, tags[i].type);
        EXPECT_EQ(back[i].timestamp, tags[i].timestamp);
        EXPECT_EQ(back[i].body, tags[i].body);
    }
    // Body 0x17 0x00 is an AVC (low nibble 7) key frame (high nibble 1) with packet type 0, a
    // sequence header; tag 3's 0x27 has frame type 2, an inter frame.
    EXPECT_TRUE(back[1].isSequenceHeader());
    EXPECT_TRUE(back[1].isKeyFrame());
    EXPECT_FALSE(back[3].isKeyFrame());
}

TEST(FlvFileHelpers, ReaderRejectsBrokenFiles) {
    // One audio tag: an 11-byte header with data size 2, the body 0xAF 0x01, then previous tag
    // size 13 = 11 + 2.
    std::vector<uint8_t> good = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0,
                                 8, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0xAF, 0x01, 0, 0, 0, 13};
    EXPECT_EQ(testsupport::parseFlv(good).size(), 1u);
    struct Row {
        const char* what;
        std::vector<uint8_t> bytes;
    } rows[] = {
        {"signature", {'F', 'L', 'X', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0}},
        {"truncated body", std::vector<uint8_t>(good.begin(), good.end() - 6)},
        {"missing previous tag size", std::vector<uint8_t>(good.begin(), good.end() - 2)},
        {"previous tag size mismatch", [&] {
             auto b = good;
             b.back() = 14;
             return b;
         }()},
        {"header size", {'F', 'L', 'V', 1, 5, 0, 0, 0xFF, 9}},
    };
    // Each row must throw: cutting 6 bytes drops the size and the whole body, cutting 2 leaves
    // half the size, 14 disagrees with 13, and the offset 0xFF09 points far past 9 bytes.
    for (const auto& r : rows) EXPECT_THROW(testsupport::parseFlv(r.bytes), std::runtime_error) << r.what;
}

TEST(FlvFileHelpers, ReaderSplitsAnFfmpegRecording) {
    if (!testsupport::programExists("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed (scripts/setup.sh installs it)";
    testsupport::TempDir dir;
    const std::string path = dir.file("rec.flv");
    std::string out;
    // One second at 25 fps gives 25 pictures, and -g 10 puts key frames at pictures 0, 10 and 20.
    ASSERT_EQ(testsupport::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                       "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i", "sine", "-t", "1",
                                       "-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v", "baseline", "-g", "10",
                                       "-c:a", "aac", "-f", "flv", path},
                                      &out),
              0)
        << out;
    const auto tags = testsupport::readFlvFile(path);
    size_t video = 0, audio = 0, keys = 0, videoHeaders = 0, audioHeaders = 0;
    uint32_t lastVideoTs = 0;
    for (const auto& t : tags) {
        if (t.isVideo()) {
            if (t.isSequenceHeader()) {
                ++videoHeaders;
                continue;
            }
            // AVC packet type 2 is end of sequence, which carries no picture and must not count
            // towards the 25.
            if (t.body.size() >= 2 && t.body[1] == 2) continue;  // end of sequence
            ++video;
            keys += t.isKeyFrame();
            EXPECT_GE(t.timestamp, lastVideoTs);
            lastVideoTs = t.timestamp;
        } else if (t.isAudio()) {
            (t.isSequenceHeader() ? audioHeaders : audio) += 1;
        }
    }
    EXPECT_EQ(videoHeaders, 1u);
    EXPECT_GE(audioHeaders, 1u);
    EXPECT_EQ(video, 25u);
    EXPECT_EQ(keys, 3u);  // pictures 0, 10, 20
    // AAC frames hold 1024 samples, so a second at 44.1 kHz gives about 43.
    EXPECT_GT(audio, 40u);
    EXPECT_EQ(tags.front().type, 18);  // ffmpeg starts with onMetaData
}
