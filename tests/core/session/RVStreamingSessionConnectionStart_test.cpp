// How every connection starts, read packet by packet with ffprobe from what nginx-rtmp
// recorded: the first picture and the first audio frame within one AAC frame of each other,
// and no gap of more than 50 ms in either track over the first seconds. On a first connection
// fed with the application's own pictures and PCM from before the start (whichever video
// encoder: the asset writer brings its first picture a few hundred milliseconds after the
// first audio), and on the connection that comes back after a link that went silent (packets
// vanishing in a network namespace of the test's own) while the pictures and the PCM, as the
// facades' camera and microphone do, were pushed only while the stream was connected.
//
// What the machine adds is allowed for: the bounds grow by the most a picture or a PCM
// buffer was pushed after it was due (a loaded machine's late wake spaces the media it takes).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "FlvFile.h"
#include "PrivateNetwork.h"
#include "SessionPeerSupport.h"
#include "SessionTestSupport.h"
#include "publish/RTMPSessionNginxSupport.h"

using namespace sessiontest;
using testpeers::NginxRtmp;

namespace {

constexpr int kPictureRate = 24;
// 1024 samples at 44100 Hz last 23.2 ms; stamps are whole milliseconds.
constexpr int64_t kOneAacFrameMs = 24;
constexpr int64_t kLargestGapMs = 50;
// How much of each connection the gaps are checked over.
constexpr int64_t kCheckedMs = 3000;

RVVideoStreamingConfiguration videoWith(uint64_t encoderType) {
    return RVVideoStreamingConfiguration(RVSize{kWidth, kHeight}, kPictureRate, 2 * kPictureRate, 400000,
                                         AVVideoProfileLevelH264BaselineAutoLevel, encoderType);
}

void configure(MediaPusher& pusher, bool onlyWhileConnected) {
    pusher.fps = kPictureRate;
    pusher.pictureAtATime = true;
    pusher.onlyWhileConnected = onlyWhileConnected;
    pusher.startWindow = std::chrono::milliseconds(kCheckedMs + 1000);
}

// What the machine added at the connections' starts (ms).
struct Lateness {
    int pictures = 0;    // the most a picture was pushed late
    int audio = 0;       // the most a PCM buffer was
    int firstAudio = 0;  // the most a connection's first PCM buffer was
};
Lateness latenessOf(const BackgroundMedia& media) {
    const auto& p = media.pusher();
    return {p.pictureLatenessMs.load(), p.audioLatenessMs.load(), p.firstAudioLatenessMs.load()};
}

// The times (ms) of one recording's packets as ffprobe reads them, per track.
struct Packets {
    std::vector<int64_t> video;
    std::vector<int64_t> audio;
};

Packets packetsOf(const std::string& path) {
    Packets p;
    std::istringstream lines(
        rtmpsessiontest::run({"ffprobe", "-v", "error", "-show_entries", "packet=codec_type,pts", "-of", "csv=p=0", path}));
    std::string line;
    while (std::getline(lines, line)) {
        const auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        const int64_t pts = std::atoll(line.c_str() + comma + 1);
        if (line.compare(0, comma, "video") == 0) p.video.push_back(pts);
        if (line.compare(0, comma, "audio") == 0) p.audio.push_back(pts);
    }
    return p;
}

// A recording that nginx appended to at each connection, cut into one FLV file per
// connection (each starts with the picture's sequence header), in `dir`.
std::vector<std::string> connectionsOf(const std::string& path, const std::string& dir) {
    std::vector<std::string> files;
    std::unique_ptr<testsupport::FlvFileWriter> writer;
    for (const auto& tag : testsupport::readFlvFile(path)) {
        if (tag.isVideo() && tag.isSequenceHeader()) {
            if (writer) writer->close();
            files.push_back(dir + "/connection" + std::to_string(files.size() + 1) + ".flv");
            writer = std::make_unique<testsupport::FlvFileWriter>(files.back());
        }
        if (writer && (tag.isVideo() || tag.isAudio())) writer->writeTag(tag);
    }
    if (writer) writer->close();
    return files;
}

std::string firstOf(const std::vector<int64_t>& times) {
    std::string out;
    for (size_t i = 0; i < times.size() && i < 12; ++i) out += std::to_string(times[i]) + " ";
    return out;
}

// The largest distance between packets of one track over the checked start, and where.
std::pair<int64_t, int64_t> largestGap(const std::vector<int64_t>& times, int64_t until) {
    std::pair<int64_t, int64_t> gap{0, 0};
    for (size_t i = 1; i < times.size() && times[i - 1] < until; ++i) {
        if (times[i] - times[i - 1] > gap.first) gap = {times[i] - times[i - 1], times[i - 1]};
    }
    return gap;
}

// One connection's start: both tracks begin together and run on unbroken.
void expectStartsTogether(const std::string& file, const Lateness& late) {
    SCOPED_TRACE(file);
    const Packets p = packetsOf(file);
    ASSERT_FALSE(p.video.empty());
    ASSERT_FALSE(p.audio.empty());
    const int64_t picture = p.video.front();
    const int64_t audio = p.audio.front();
    const std::string seen = "pictures at " + firstOf(p.video) + "... audio at " + firstOf(p.audio) + "...";
    // Audio that comes late from its source starts late.
    EXPECT_LE(std::llabs(audio - picture), kOneAacFrameMs + late.firstAudio) << seen;
    ASSERT_GT(p.video.back() - picture, kCheckedMs) << "too short to check: " << seen;
    const auto video = largestGap(p.video, picture + kCheckedMs);
    EXPECT_LE(video.first, kLargestGapMs + late.pictures) << "pictures " << video.first << " ms apart from "
                                                              << video.second << "; " << seen;
    const auto sound = largestGap(p.audio, picture + kCheckedMs);
    std::printf("audio starts %lld ms from the picture; largest gaps %lld ms (pictures), %lld ms (audio); pushed up "
                "to %d ms (pictures), %d ms (audio) and %d ms (first audio) late\n",
                static_cast<long long>(audio - picture), static_cast<long long>(video.first),
                static_cast<long long>(sound.first), late.pictures, late.audio, late.firstAudio);
    EXPECT_LE(sound.first, kLargestGapMs + late.audio) << "audio frames " << sound.first << " ms apart from "
                                                            << sound.second << "; " << seen;
}

class SessionConnectionStart : public testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = rtmpsessiontest::missingPeers(); !why.empty()) GTEST_SKIP() << why;
        initEnv();
    }
    std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
};

}  // namespace

// Pictures and PCM pushed from before the start, as an application with its own media does:
// its recording starts with both, with each video encoder.
TEST_F(SessionConnectionStart, AFirstConnectionStartsWithThePictureAndTheAudioTogether) {
    const struct {
        const char* name;
        uint64_t encoder;
    } cases[] = {
        {"asset writer", RVVideoStreamingConfiguration::kEncoderTypeAssetWriter},
        {"compression session", RVVideoStreamingConfiguration::kEncoderTypeCompressionSession},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NginxRtmp nginx;
        auto s = RVStreamingSession::create(videoWith(c.encoder), monoAudio(), std::nullopt);
        s->setDelegate(delegate_);
        BackgroundMedia media(s, [](MediaPusher& p) { configure(p, false); });
        ASSERT_EQ(startAndWait(*s, platform::URL::parse(nginx.rtmpUrl(NginxRtmp::kLiveApp, "own"))),
                  RVStreamStartFeedbackSuccess);
        const int seconds = kCheckedMs / 1000 + 1;
        ASSERT_TRUE(testsupport::waitFor([&] { return s->rtmpSession()->videoSendCount() > uint64_t(seconds * kPictureRate); },
                                         std::chrono::seconds(120)));
        const Lateness late = latenessOf(media);
        media.stop();
        s->stop();
        ASSERT_TRUE(rtmpsessiontest::recordingDone(nginx, "own")) << nginx.statXml();
        expectStartsTogether(nginx.recordingPath("own"), late);
        ASSERT_TRUE(destroyAndRelease(s));
    }
}

// The link goes silent under a running stream (every packet to nginx vanishes) until the
// session gives the connection up (its send timed out, as the loss says), then carries
// packets again: the connection that comes back starts as the first did. The media is pushed only while connected, as the facades
// push it, so the session hears nothing between the two connections.
TEST_F(SessionConnectionStart, AConnectionBackAfterASilentLinkStartsWithThePictureAndTheAudioTogether) {
    std::string why;
    auto network = testpeers::PrivateNetwork::enter(false, &why);
    if (!network) GTEST_SKIP() << "needs a network namespace of its own (root): " << why;
    testsupport::TempDir work;
    NginxRtmp nginx;
    auto s = RVStreamingSession::create(videoWith(RVVideoStreamingConfiguration::kEncoderTypeCompressionSession),
                                        monoAudio(), std::nullopt);
    s->setDelegate(delegate_);
    s->setAutoReconnectEnable(true);
    s->setSendTimeout(3);
    // The application whose recording goes on across connections, and which lets go of a
    // publisher that went silent, so the stream's name is free again.
    ASSERT_EQ(startAndWait(*s, platform::URL::parse(nginx.rtmpUrl(NginxRtmp::kResumeApp, "silent"))),
              RVStreamStartFeedbackSuccess);
    BackgroundMedia media(s, [](MediaPusher& p) { configure(p, true); });
    const auto rtmp = s->rtmpSession();
    const auto sentPictures = [&] { return rtmp->videoSendCount(); };
    ASSERT_TRUE(testsupport::waitFor([&] { return sentPictures() > uint64_t(kCheckedMs / 1000 + 1) * kPictureRate; },
                                     std::chrono::seconds(120)));

    network->dropTcpPackets(nginx.rtmpPort(), true);
    ASSERT_TRUE(delegate_->waitForCount("state:5", 1)) << testing::PrintToString(delegate_->events());
    network->dropTcpPackets(nginx.rtmpPort(), false);
    // The loss says what happened: the link took nothing for the send timeout.
    const auto loss = s->lastConnectionError();
    ASSERT_TRUE(loss);
    EXPECT_EQ(loss->code, -1006);
    EXPECT_EQ(loss->description, "ROVA_RTMP send error. the send timed out after 3 s");
    ASSERT_TRUE(delegate_->waitForCount("state:2", 2)) << testing::PrintToString(delegate_->events());
    ASSERT_TRUE(testsupport::waitFor([&] { return sentPictures() > uint64_t(kCheckedMs / 1000 + 1) * kPictureRate; },
                                     std::chrono::seconds(120)));
    const Lateness late = latenessOf(media);
    media.stop();
    s->stop();
    ASSERT_TRUE(testsupport::waitFor([&] { return !nginx.isPublishing(NginxRtmp::kResumeApp, "silent"); }));

    const auto connections = connectionsOf(nginx.recordingPath("silent"), work.path());
    ASSERT_EQ(connections.size(), 2u);
    for (const auto& connection : connections) expectStartsTogether(connection, late);
    ASSERT_TRUE(destroyAndRelease(s));
}
