// The asset-writer encoder: read-back of a growing file, access-unit grouping, the parameter
// sets taken from a finished movie, writer swaps, reloads and its temporary files.
#include "encode/RVOldH264Encoder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "EncoderTestSupport.h"
#include "TestSupport.h"
#include <tidecast/encode/RVVideoProfileLevels.h>
#include <tidecast/platform/foundation/Application.h>
#include "platform/foundation/Files.h"

using namespace encodertest;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes prefixed(const Bytes& nal) {
    Bytes b = {uint8_t(nal.size() >> 24), uint8_t(nal.size() >> 16), uint8_t(nal.size() >> 8), uint8_t(nal.size())};
    b.insert(b.end(), nal.begin(), nal.end());
    return b;
}

// A slice NAL unit: header byte, then first_mb_in_slice as Exp-Golomb (0 -> "1", 3 -> "00100").
Bytes slice(uint8_t header, bool firstMbZero) {
    return {header, uint8_t(firstMbZero ? 0x88 : 0x21), 0x84, 0x00, 0x33};
}

std::shared_ptr<RVNALUFrame> frame(const Bytes& nal) { return RVNALUFrame::frameWithBytes(nal[0] & 0x1F, prefixed(nal)); }

// Pushes frames until `done` holds (or a generous count passes); pushes are synchronous,
// only the parameter-set extraction runs on other threads.
int pushUntil(RVOldH264Encoder& encoder, int width, int height, int fps, int& index, const std::function<bool()>& done,
              int limit = 400) {
    int pushed = 0;
    while (!done() && pushed < limit) {
        const uint64_t ts = uint64_t(index) * 1000 / fps;
        encoder.pushBuffer(patternFrame(width, height, index), RVMetaData(ts, ts));
        ++index;
        ++pushed;
        if (encoder.endingSource()) testsupport::waitFor([&] { return !encoder.endingSource(); });
    }
    return pushed;
}

}  // namespace

// Only complete units are consumed: a unit announced with 1000 bytes of which 600 are in the
// file stays unread, and is read whole once the file holds it.
TEST(RVOldH264Encoder, ReadBackTakesCompleteUnitsOnly) {
    auto encoder = RVOldH264Encoder::create(configuration(160, 96, 24, 24, 200000, AVVideoProfileLevelH264Baseline30, 0));
    testsupport::TempDir dir("old-encoder");
    const std::string path = dir.file("growing.mov");
    // 36 bytes standing for the movie's first boxes (read from 0 they make one unit of type 6,
    // as the real ones make units that are skipped), one complete unit, and 600 bytes of a
    // unit announced with 1000.
    Bytes withHeader = {0, 0, 0, 32};
    withHeader.resize(36, 0x66);
    const Bytes whole = prefixed(Bytes(20, 0x41));
    withHeader.insert(withHeader.end(), whole.begin(), whole.end());
    Bytes big(1000, 0x01);
    big[0] = 0x41;
    const Bytes bigUnit = prefixed(big);
    withHeader.insert(withHeader.end(), bigUnit.begin(), bigUnit.begin() + 4 + 600);
    testsupport::writeFile(path, std::string(withHeader.begin(), withHeader.end()));
    EXPECT_EQ(encoder->lastFilePosition(), 0);

    encoder->readNalu(path, RVMetaData(0, 0));
    EXPECT_EQ(encoder->lastFilePosition(), 36 + int64_t(whole.size())) << "the 1000-byte unit is not complete";
    encoder->readNalu(path, RVMetaData(0, 0));
    EXPECT_EQ(encoder->lastFilePosition(), 36 + int64_t(whole.size())) << "nothing new";

    withHeader.insert(withHeader.end(), bigUnit.begin() + 4 + 600, bigUnit.end());
    testsupport::writeFile(path, std::string(withHeader.begin(), withHeader.end()));
    encoder->readNalu(path, RVMetaData(0, 0));
    EXPECT_EQ(encoder->lastFilePosition(), int64_t(withHeader.size()));

    encoder->readNalu(dir.file("missing.mov"), RVMetaData(0, 0));
    EXPECT_EQ(encoder->lastFilePosition(), int64_t(withHeader.size()));
}

// NAL units become access units: slices of one picture stay together, an IDR after a non-IDR
// slice or a slice starting at macroblock 0 begins the next; a picture goes out when the
// first unit of the next one arrives, with that push's times.
TEST(RVOldH264Encoder, GroupsNalUnitsIntoAccessUnits) {
    auto encoder = RVOldH264Encoder::create(configuration(160, 96, 24, 24, 200000, AVVideoProfileLevelH264Baseline30, 0));
    auto out = std::make_shared<CollectingOutput>();
    auto delegate = std::make_shared<CountingDelegate>();
    encoder->setOutput(out);
    encoder->setDelegate(delegate);
    struct Step {
        Bytes nal;
        uint64_t pts;
        size_t picturesAfter;
    };
    const std::vector<Step> steps = {
        {slice(0x65, true), 0, 0},    // IDR, mb 0
        {slice(0x65, false), 0, 0},   // second slice of the same IDR picture
        {slice(0x41, true), 40, 1},   // non-IDR: new picture, the IDR goes out
        {slice(0x41, false), 40, 1},  // its second slice
        {slice(0x41, true), 80, 2},   // mb 0 again: new picture
        {slice(0x65, false), 120, 3}, // IDR after non-IDR, even without mb 0
        {slice(0x01, true), 160, 4},  // nal_ref_idc 0 after a reference picture
    };
    for (const auto& s : steps) {
        encoder->foundNalu(frame(s.nal), RVMetaData(s.pts, s.pts));
        EXPECT_EQ(out->pictureCount(), s.picturesAfter);
    }
    const auto tags = out->tags();
    ASSERT_EQ(tags.size(), 4u) << "no parameter sets known: no sequence header";
    EXPECT_TRUE(tags[0].isKeyPicture());
    EXPECT_EQ(nalUnits(tags[0].accessUnit()).size(), 2u);
    EXPECT_EQ(tags[0].timestamp, 40u) << "sent with the times of the push that ended it";
    EXPECT_EQ(nalUnits(tags[1].accessUnit()).size(), 2u);
    EXPECT_FALSE(tags[1].isKeyPicture());
    EXPECT_EQ(nalUnits(tags[2].accessUnit()).size(), 1u);
    EXPECT_TRUE(tags[3].isKeyPicture());
    EXPECT_EQ(delegate->frames.load(), 4u);
    EXPECT_EQ(delegate->bytes.load(), 2 * (9 + 9) + 9 + 9u);
}

// The whole road: four frames to find the parameter sets, then pictures read back from the
// growing movie, the sequence header once before the first IDR, and a writer swap after
// 5 x interval + 2 frames.
TEST(RVOldH264Encoder, ParameterSetsThenPicturesThenSwap) {
    constexpr int kFps = 24, kInterval = 24;
    auto encoder = RVOldH264Encoder::create(configuration(160, 96, kFps, kInterval, 300000, AVVideoProfileLevelH264Main31, 0));
    auto out = std::make_shared<CollectingOutput>();
    encoder->setOutput(out);
    EXPECT_EQ(encoder->currentWriterIndex(), 0);
    int index = 0;
    pushUntil(*encoder, 160, 96, kFps, index, [&] { return index >= 4; });
    EXPECT_EQ(out->tags().size(), 0u) << "the first four frames never reach the output";
    ASSERT_TRUE(testsupport::waitFor([&] { return encoder->hasParameterSets() && !encoder->endingSource(); }));
    EXPECT_EQ(encoder->currentWriterIndex(), 1);
    EXPECT_EQ(encoder->lastFilePosition(), 36);
    const auto sps = encoder->sps();
    ASSERT_GE(sps.size(), 8u);
    EXPECT_EQ(sps[0] | (sps[1] << 8) | (sps[2] << 16) | (sps[3] << 24), int(sps.size() - 4)) << "little-endian length";
    EXPECT_EQ(sps[4] & 0x1F, 7);
    EXPECT_EQ(sps[5], 77);

    // Writer 1 takes 5 x 24 + 2 = 122 frames, then writer 0 becomes current.
    const int before = index;
    pushUntil(*encoder, 160, 96, kFps, index, [&] { return encoder->currentWriterIndex() == 0; });
    EXPECT_EQ(index - before, 5 * kInterval + 2);
    pushUntil(*encoder, 160, 96, kFps, index, [&] { return encoder->frameCount() >= 10; });

    const auto tags = out->tags();
    ASSERT_GT(tags.size(), 100u);
    EXPECT_TRUE(tags[0].isSequenceHeader());
    EXPECT_TRUE(tags[1].isKeyPicture());
    const auto info = sequenceInfo(tags[0]);
    EXPECT_EQ(info.width, 160);
    EXPECT_EQ(info.height, 96);
    size_t headers = 0;
    int sinceKey = 0, longest = 0;
    for (const auto& t : tags) {
        headers += t.isSequenceHeader();
        if (!t.isPicture()) continue;
        sinceKey = t.isKeyPicture() ? 0 : sinceKey + 1;
        longest = std::max(longest, sinceKey);
        for (const auto& n : nalUnits(t.accessUnit())) EXPECT_TRUE(n.type == 1 || n.type == 5) << n.type;
    }
    EXPECT_EQ(headers, 1u);
    EXPECT_LT(longest, kInterval);
    EXPECT_EQ(out->pictureCount(), size_t(index - before - 1)) << "every frame after the extraction but the last";

    if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    testsupport::TempDir dir("old-encoder");
    writeFlv(dir.file("swap.flv"), tags);
    EXPECT_EQ(decodeErrors(dir.file("swap.flv")), "");
}

// An equal configuration changes nothing; another bitrate rebuilds the idle writer, swaps,
// and sends the stored parameter sets again before the next IDR picture.
TEST(RVOldH264Encoder, Reload) {
    auto config = configuration(160, 96, 24, 24, 300000, AVVideoProfileLevelH264Baseline31, 0);
    auto encoder = RVOldH264Encoder::create(config);
    auto out = std::make_shared<CollectingOutput>();
    encoder->setOutput(out);
    int index = 0;
    pushUntil(*encoder, 160, 96, 24, index, [&] { return out->pictureCount() >= 3; });
    const auto writer0 = encoder->assetWriter(0), writer1 = encoder->assetWriter(1);
    encoder->reloadVideoStreamingConfiguration(config);
    EXPECT_EQ(encoder->assetWriter(0), writer0);
    EXPECT_EQ(encoder->assetWriter(1), writer1);

    const int64_t current = encoder->currentWriterIndex();
    const auto sps = encoder->sps();
    auto lower = config;
    lower.setAverageVideoBitRate(100000);
    encoder->reloadVideoStreamingConfiguration(lower);
    EXPECT_EQ(encoder->currentWriterIndex(), 1 - current);
    EXPECT_NE(encoder->assetWriter(0), writer0);
    EXPECT_NE(encoder->assetWriter(1), writer1);
    EXPECT_FALSE(encoder->configSent());
    EXPECT_EQ(encoder->sps(), sps) << "a bitrate change keeps the parameter sets";
    const size_t before = out->tags().size();
    pushUntil(*encoder, 160, 96, 24, index, [&] { return out->tags().size() >= before + 3; });
    const auto tags = out->tags();
    // The last picture of the old writer, then the sequence header and the new IDR picture.
    ASSERT_GE(tags.size(), before + 3);
    EXPECT_TRUE(tags[before].isPicture());
    EXPECT_TRUE(tags[before + 1].isSequenceHeader());
    EXPECT_TRUE(tags[before + 2].isKeyPicture());

    // A new size needs new parameter sets: they are taken again from a new movie.
    auto bigger = lower;
    bigger.setVideoSize({192, 112});
    encoder->reloadVideoStreamingConfiguration(bigger);
    EXPECT_FALSE(encoder->hasParameterSets());
    pushUntil(*encoder, 192, 112, 24, index,
              [&] { return encoder->hasParameterSets() && encoder->configSent() && out->tags().back().isPicture(); });
    const auto after = out->tags();
    const Tag* header = nullptr;
    for (auto it = after.rbegin(); it != after.rend() && !header; ++it)
        if (it->isSequenceHeader()) header = &*it;
    ASSERT_TRUE(header);
    EXPECT_EQ(sequenceInfo(*header).width, 192);
}

// Files: two fresh movies in "rovav" inside the application's temporary directory, private,
// and removed with the encoder; nothing else in the folder is touched.
TEST(RVOldH264Encoder, TemporaryFiles) {
    const std::string tmp = platform::Application::shared()->temporaryDirectory();
    const std::string dir = platform::files::joinPath(tmp, "rovav");
    EXPECT_EQ(RVOldH264Encoder::cleanTempFile(), dir);
    const std::string foreign = platform::files::joinPath(dir, "someone-else.mov");
    testsupport::writeFile(foreign, "keep me");
    std::array<std::string, 2> paths;
    {
        auto encoder = RVOldH264Encoder::create(configuration(160, 96, 24, 24, 200000, AVVideoProfileLevelH264Baseline30, 0));
        paths = encoder->tmpFilePaths();
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(paths[i]);
            EXPECT_EQ(paths[i].rfind(dir + "/rova-", 0), 0u);
            EXPECT_TRUE(paths[i].ends_with(i == 0 ? "-1.mov" : "-2.mov"));
            EXPECT_TRUE(platform::files::isRegularFile(paths[i]));
        }
        EXPECT_EQ(paths[0].substr(0, paths[0].size() - 6), paths[1].substr(0, paths[1].size() - 6));
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_NE(RVOldH264Encoder::tempFilePaths()[0], paths[0]);
        // A second encoder gets other files and leaves these alone.
        auto other = RVOldH264Encoder::create(configuration(160, 96, 24, 24, 200000, AVVideoProfileLevelH264Baseline30, 0));
        EXPECT_NE(other->tmpFilePaths()[0], paths[0]);
    }
    EXPECT_FALSE(platform::files::exists(paths[0]));
    EXPECT_FALSE(platform::files::exists(paths[1]));
    EXPECT_EQ(testsupport::readFile(foreign), "keep me");
    EXPECT_TRUE(platform::files::isDirectory(dir));
}
