// Packetizer output written to an FLV file and read back by ffprobe/ffmpeg: the sequence
// headers, pictures (with and without SEI) and raw AAC frames must be accepted with no error.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "FfprobeCompact.h"
#include "FlvFile.h"
#include "MediaSamples.h"
#include "PacketizerTestSupport.h"
#include "TestSupport.h"
#include "encode/RVAACPacketizer.h"
#include "encode/RVH264Packetizer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using StreamInfo = FfprobeRecord;

// Reads the whole file as bytes in binary mode, so no newline translation alters the media data.
Bytes fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The audio sample rate and channel count; each instance makes its own AAC file with them.
struct Case {
    int audioRate;
    int channels;
};
// Builds instance names such as 44100Hz1ch from the rate and the channel count.
std::string caseName(const Case& c) { return std::to_string(c.audioRate) + "Hz" + std::to_string(c.channels) + "ch"; }
void PrintTo(const Case& c, std::ostream* os) { *os << caseName(c); }

class PacketizerFfprobe : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (!testsupport::programExists("ffmpeg") || !testsupport::programExists("ffprobe"))
            GTEST_SKIP() << "ffmpeg/ffprobe not installed (scripts/setup.sh installs them)";
    }
    testsupport::TempDir dir{"packetizer-ffprobe"};
};

}  // namespace

// Encodes 2 s of video and audio with the external tools and pushes their units through both
// packetizers into one list of tags. It writes that list as FLV, then has ffmpeg and ffprobe check
// decoding, stream parameters, key marks and where the SEI lands.
TEST_P(PacketizerFfprobe, RecordingOfPacketizedH264AndAacDecodesCleanly) {
    constexpr int kWidth = 320, kHeight = 240, kFps = 25, kFrames = 50, kGop = 25, kSeiRepeats = 3;
    const Case c = GetParam();
    const auto video = testsupport::parseH264AnnexB(
        fileBytes(testsupport::makeH264File(dir.path(), kWidth, kHeight, kFps, kFrames, kGop)));
    const auto audio = testsupport::parseAdts(fileBytes(testsupport::makeAacFile(dir.path(), c.audioRate, c.channels, 2.0)));
    // Every one of the 50 encoded frames must come back as its own access unit before anything is
    // packetized.
    ASSERT_EQ(video.pictures.size(), size_t(kFrames));
    ASSERT_EQ(audio.sampleRate, c.audioRate);
    ASSERT_EQ(audio.channels, c.channels);

    // The encoders' view: parameter sets with 4 prefix bytes, pictures as length-prefixed access units.
    auto prefixed = [](const Bytes& nal) {
        // The packetizer skips the four bytes in front of SPS and PPS whatever they hold, so zeros
        // are enough here.
        Bytes b = {0, 0, 0, 0};
        b.insert(b.end(), nal.begin(), nal.end());
        return b;
    };
    auto out = std::make_shared<CollectingOutput>();
    RVH264Packetizer::pushSpsPps(out, *naluFrame(7, prefixed(video.sps)), *naluFrame(8, prefixed(video.pps)),
                                 RVMetaData(0, 0));
    // The audio config is pushed at time 0 before any raw frame, so the audio sequence header
    // comes ahead of the first audio tag.
    RVAACPacketizer::push(out, *RVAACFrame::frameWithBytes(0, audio.audioSpecificConfig), RVMetaData(0, 0),
                          audio.channels, audio.sampleRate);

    // Interleave by time; audio frames arrive with their ADTS headers on odd frames to show
    // those are stripped to raw AAC too.
    RVSEIMessage pending("tidecast caption \xE2\x9C\x93", kSeiRepeats, 40);
    // The caption waits for pictures at or after 40 ms and rides on three of them. pushPicture
    // counts down repeatNum on the pending message it is given.
    size_t v = 0, a = 0;
    while (v < video.pictures.size() || a < audio.rawFrames.size()) {
        const uint64_t vts = v * 1000 / kFps;
        // Each AAC frame holds 1024 samples, so at 44100 Hz frame 3 falls at 3 * 1024 * 1000 /
        // 44100, which integer division makes 69 ms. Video times step by 40 ms at 25 fps.
        const uint64_t ats = a * 1024 * 1000 / audio.sampleRate;
        // On equal times video goes first, so the picture at 0 ms precedes the first audio frame.
        if (v < video.pictures.size() && (a >= audio.rawFrames.size() || vts <= ats)) {
            const auto& p = video.pictures[v++];
            RVH264Packetizer::pushPicture(out, *naluFrame(p.firstNalType, p.accessUnit), RVMetaData(vts, vts),
                                          &pending);
        } else {
            // adtsFrames and rawFrames share indices, so index a picks the same audio frame in
            // either form.
            const auto& bytes = (a % 2) ? audio.adtsFrames[a] : audio.rawFrames[a];
            ++a;
            RVAACPacketizer::push(out, *RVAACFrame::frameWithBytes(1, bytes), RVMetaData(ats, ats), audio.channels,
                                  audio.sampleRate);
        }
    }
    // All three repeats must have been spent by the pictures at 40, 80 and 120 ms.
    EXPECT_EQ(pending.repeatNum(), 0);

    const std::string path = dir.file("packetized.flv");
    {
        // The writer lives in its own scope, and is closed there, so the file is complete before
        // ffmpeg opens it.
        testsupport::FlvFileWriter writer(path);
        for (const auto& p : out->pushed) writer.writeTag(p.tag->type, p.tag->timestamp, p.body());
        writer.close();
    }

    // No decoder error anywhere in the file.
    std::string decodeErrors;
    // The null muxer decodes every packet and throws away the output. With -v error, any text
    // written to the error stream means decoding failed somewhere.
    ASSERT_EQ(testsupport::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-enc_time_base", "-1", "-f",
                                       "null", "-"},
                                      &decodeErrors),
              0)
        << decodeErrors;
    EXPECT_EQ(decodeErrors, "");

    std::string probe;
    ASSERT_EQ(testsupport::runProgram({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                       "stream=codec_type,codec_name,profile,width,height,nb_read_frames,sample_rate,"
                                       "channels",
                                       "-of", "compact=p=0", path},
                                      &probe),
              0)
        << probe;
    std::map<std::string, StreamInfo> streams;
    // Streams are keyed by codec_type, giving one record for video and one for audio.
    for (auto& s : ffprobeCompactLines(probe)) streams[s["codec_type"]] = s;
    ASSERT_EQ(streams.size(), 2u) << probe;
    EXPECT_EQ(streams["video"]["codec_name"], "h264");
    EXPECT_EQ(streams["video"]["width"], std::to_string(kWidth));
    EXPECT_EQ(streams["video"]["height"], std::to_string(kHeight));
    // With -count_frames, nb_read_frames is the number of frames actually decoded, which must
    // equal every picture pushed.
    EXPECT_EQ(streams["video"]["nb_read_frames"], std::to_string(kFrames));
    EXPECT_EQ(streams["audio"]["codec_name"], "aac");
    EXPECT_EQ(streams["audio"]["profile"], "LC");
    EXPECT_EQ(streams["audio"]["sample_rate"], std::to_string(c.audioRate));
    EXPECT_EQ(streams["audio"]["channels"], std::to_string(c.channels));
    EXPECT_EQ(streams["audio"]["nb_read_frames"], std::to_string(audio.rawFrames.size()));

    // The FLV key mark sits exactly on the IDR pictures (the first one starts with x264's SEI).
    std::string packets;
    ASSERT_EQ(testsupport::runProgram({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                       "packet=pts,flags", "-of", "compact=p=0", path},
                                      &packets),
              0);
    std::vector<std::string> keyPts;
    for (auto& p : ffprobeCompactLines(packets))
        if (p["flags"].starts_with("K")) keyPts.push_back(p["pts"]);
    // With a GOP of 25 at 25 fps, the IDR pictures are frames 0 and 25, at 0 and 1000 ms, and only
    // these carry the key mark.
    EXPECT_EQ(keyPts, (std::vector<std::string>{"0", "1000"}));
    // The first picture's frame type says SEI, yet its tag must still be marked key.
    EXPECT_EQ(video.pictures[0].firstNalType, 6);

    // The decoder finds our user-data SEI on the pictures from 40 ms on, three times.
    std::string frames;
    ASSERT_EQ(testsupport::runProgram({"ffprobe", "-v", "error", "-select_streams", "v", "-show_frames",
                                       "-show_entries", "frame=pts:frame_side_data=side_data_type", "-of",
                                       "compact=p=0", path},
                                      &frames),
              0);
    std::map<std::string, int> seiPerPts;
    std::string lastPts;
    for (auto& f : ffprobeCompactLines(frames)) {
        // A record without a pts is counted against the last pts seen before it.
        if (f.count("pts")) lastPts = f["pts"];
        if (f["side_data_type"].find("User Data Unregistered") != std::string::npos) ++seiPerPts[lastPts];
    }
    // The pictures at 40, 80 and 120 ms carry the caption once each. The picture at 160 ms comes
    // after the three repeats and carries none.
    EXPECT_EQ(seiPerPts["40"], 1);
    EXPECT_EQ(seiPerPts["80"], 1);
    EXPECT_EQ(seiPerPts["120"], 1);
    EXPECT_EQ(seiPerPts.count("160"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rates, PacketizerFfprobe, ::testing::Values(Case{44100, 1}, Case{48000, 2}),
                         [](const auto& info) { return caseName(info.param); });
