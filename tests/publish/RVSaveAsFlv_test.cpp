// The debug FLV recorder: a complete FLV file in the Documents folder, the length limit as
// it counts it, and a recording ffprobe reads.
#include <gtest/gtest.h>

#include "FlvFile.h"
#include "MediaSamples.h"
#include "TestSupport.h"
#include <tidecast/platform/foundation/Application.h>
#include "publish/RVSaveAsFlv.h"

namespace {

// Builds a tag whose body is size bytes, each equal to fill, so a body read back from the file can
// be compared with a vector of the same fill.
FlvTagPtr tag(uint8_t type, uint32_t ts, size_t size, uint8_t fill) {
    std::vector<uint8_t> body(size, fill);
    return makeFlvTag(type, ts, body.data(), body.size());
}

// Points the application's Documents folder at a fresh temporary directory for as long as this
// object lives; the recorder's file path is expected to land inside it.
struct Documents {
    testsupport::TempDir dir{"tidecast-saveasflv"};
    Documents() { platform::Application::shared()->setDocumentsDirectory(dir.path()); }
};

}  // namespace

TEST(SaveAsFlv, WritesACompleteFlvFileAndReplacesAnOlderOne) {
    Documents docs;
    const std::string path = docs.dir.file("rec.flv");
    // Something already sits at the path; the final size check shows the recording replaced it
    // rather than appending to it.
    testsupport::writeFile(path, "an older file");
    auto recorder = RVSaveAsFlv::create("rec", 1 << 20);
    EXPECT_EQ(recorder->filePath(), path);

    recorder->pushFlvTag(*tag(18, 0, 30, 0x02));
    recorder->pushFlvTag(*tag(9, 0x01020304, 700, 0x17));  // a timestamp past 24 bits
    recorder->pushFlvTag(*tag(8, 23, 12, 0xAF));
    // The recorder counts the 9-byte header plus each tag's 11-byte tag header and its body (11 +
    // 30 = 41, 11 + 700 = 711, 11 + 12 = 23), but not the 4-byte previous-tag-size fields.
    EXPECT_EQ(recorder->filledLength(), 9u + 41 + 711 + 23);
    recorder->close();
    EXPECT_TRUE(recorder->isClosed());
    recorder->pushFlvTag(*tag(8, 46, 12, 0xAF));  // ignored once closed

    const std::string bytes = testsupport::readFile(path);
    // FLV signature, version 1, flags 5 (audio and video present), and a header size of 9.
    EXPECT_EQ(bytes.substr(0, 9), std::string("FLV\x01\x05\x00\x00\x00\x09", 9));
    const auto tags = testsupport::readFlvFile(path);  // every previous-tag-size checked
    ASSERT_EQ(tags.size(), 3u);
    EXPECT_EQ(tags[0].type, 18);
    // The extended timestamp byte must carry the top 8 bits back.
    EXPECT_EQ(tags[1].timestamp, 0x01020304u);
    EXPECT_EQ(tags[1].body, std::vector<uint8_t>(700, 0x17));
    EXPECT_EQ(tags[2].type, 8);
    // The file itself does hold a 4-byte previous-tag-size after every tag, and nothing is left of
    // the older file.
    EXPECT_EQ(bytes.size(), 9u + 4 + 41 + 4 + 711 + 4 + 23 + 4);
}

TEST(SaveAsFlv, StopsAtItsLengthLimit) {
    Documents docs;
    struct Case {
        const char* name;
        uint32_t max;
        size_t tagsKept;
    };
    // Each tag counts 11 + 50 = 61 bytes, the header 9.
    for (const Case& k : {Case{"a tag that would pass the limit closes instead", 200, 3},
                          Case{"reaching the limit exactly closes after the tag", 9 + 61 * 2, 2}}) {
        SCOPED_TRACE(k.name);
        // With a 200 limit, three tags make 9 + 183 = 192, and a fourth would reach 253, so it
        // closes instead of writing it; with a 131 limit, the second tag reaches it exactly and
        // the recorder closes after it.
        auto recorder = RVSaveAsFlv::create("limit", k.max);
        // Six tags are more than either limit admits, so every case must end closed.
        for (uint32_t i = 0; i < 6; ++i) recorder->pushFlvTag(*tag(9, i * 40, 50, 0x27));
        EXPECT_TRUE(recorder->isClosed());
        EXPECT_LE(recorder->filledLength(), k.max);
        EXPECT_EQ(recorder->filledLength(), 9 + 61 * k.tagsKept);
        EXPECT_EQ(testsupport::readFlvFile(recorder->filePath()).size(), k.tagsKept);
    }
}

TEST(SaveAsFlv, ARecordingOfRealMediaReadsBackInFfprobe) {
    if (!testsupport::programExists("ffmpeg") || !testsupport::programExists("ffprobe")) {
        GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    }
    Documents docs;
    testsupport::TempDir work;
    const auto sample = testsupport::readFlvFile(testsupport::makeFlvFile(work.path(), 320, 240, 25, 1, 25));
    auto recorder = RVSaveAsFlv::create("real", RVSaveAsFlv::kDefaultMaxLength);
    size_t video = 0;
    for (const auto& t : sample) {
        auto copy = makeFlvTag(t.type, t.timestamp, t.body.data(), t.body.size());
        recorder->pushFlvTag(*copy);
        // Counts video tags that are not sequence headers and whose AVC packet type byte is 1,
        // which are the frames ffprobe should count.
        if (t.isVideo() && !t.isSequenceHeader() && t.body.size() > 1 && t.body[1] == 1) ++video;
    }
    recorder->close();
    std::string out;
    ASSERT_EQ(testsupport::runProgram({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                       "-show_entries", "stream=codec_name,nb_read_frames", "-of", "csv=p=0",
                                       recorder->filePath()},
                                      &out),
              0)
        << out;
    // With csv=p=0, ffprobe prints the codec name and frame count with no section prefix.
    EXPECT_EQ(out, "h264," + std::to_string(video) + "\n");
}
