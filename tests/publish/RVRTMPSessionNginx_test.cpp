// The RTMP session publishing to a real nginx-rtmp: an ffmpeg-made H.264 + AAC FLV, split
// into tags and pushed at real-time pace, recorded by nginx and checked by ffprobe/ffmpeg;
// the server killed mid-stream; a stop while the drain is busy, or while a write waits on a
// link that drops every packet.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "FlvFile.h"
#include "LogCapture.h"
#include "MediaSamples.h"
#include "NginxRtmp.h"
#include "PrivateNetwork.h"
#include "RTMPSessionNginxSupport.h"
#include "RTMPSessionTestSupport.h"

using namespace rtmpsessiontest;
using testpeers::NginxRtmp;

namespace {

// A private nginx, a 3-second sample and a publisher for each test.
class RTMPSessionNginx : public testing::Test {
protected:
    static constexpr uint32_t kSampleMs = 3000;

    void SetUp() override {
        if (const std::string why = missingPeers(); !why.empty()) GTEST_SKIP() << why;
        nginx = std::make_unique<NginxRtmp>();
        sample = makeSample(work.path(), kSampleMs / 1000.0);
    }

    testsupport::TempDir work;
    std::unique_ptr<NginxRtmp> nginx;
    Sample sample;
    Publisher p;
    std::shared_ptr<RVRTMPSession>& session = p.session;
    std::shared_ptr<Events>& events = p.events;
};

// This process's TCP socket connected to 127.0.0.1:`port` (-1 when there is none).
int socketConnectedTo(uint16_t port) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    int found = -1;
    while (dirent* e = ::readdir(dir)) {
        const int fd = std::atoi(e->d_name);
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int type = 0;
        socklen_t typeLen = sizeof type;
        if (fd <= 2 || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0 || type != SOCK_STREAM) continue;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
        if (ntohs(peer.sin_port) == port) found = fd;
    }
    ::closedir(dir);
    return found;
}

}  // namespace

TEST_F(RTMPSessionNginx, PublishedStreamIsRecordedAndReadsBackWhole) {
    ASSERT_GT(sample.pictures, 60u);
    ASSERT_EQ(p.start(nginx->rtmpUrl(NginxRtmp::kLiveApp, "cam")), 0);
    EXPECT_TRUE(nginx->waitForPublisher(NginxRtmp::kLiveApp, "cam")) << nginx->statXml();
    pushPaced(*session, sample.tags, std::chrono::steady_clock::now());
    ASSERT_TRUE(testsupport::waitFor([&] { return session->sendingBuffer()->isEmpty() && !session->isSending(); }));
    EXPECT_EQ(session->videoSendCount() + session->audioSendCount(), sample.tags.size());
    session->stop(true);
    EXPECT_EQ(events->withoutStatus(),
              (std::vector<std::string>{"state:1", "connected", "state:2", "state:3", "state:4"}));

    ASSERT_TRUE(recordingDone(*nginx, "cam")) << nginx->statXml();
    const std::string rec = nginx->recordingPath("cam");
    EXPECT_EQ(probeStream(rec, "v:0", "codec_name,width,height,nb_read_frames"),
              "h264,320,240," + std::to_string(sample.pictures) + "\n");
    EXPECT_EQ(probeStream(rec, "a:0", "codec_name,nb_read_frames"),
              "aac," + std::to_string(sample.audioFrames) + "\n");
    std::string detail;
    EXPECT_TRUE(timestampsIncrease(rec, &detail)) << detail;
    EXPECT_EQ(decodeErrors(rec), "");
}

TEST_F(RTMPSessionNginx, ServerKilledMidStreamGivesADisconnectionWithAnError) {
    ASSERT_EQ(p.start(nginx->rtmpUrl(NginxRtmp::kLiveApp, "killed")), 0);
    ASSERT_TRUE(nginx->waitForPublisher(NginxRtmp::kLiveApp, "killed"));

    // The encoders keep producing, round after round of the sample, until the test ends.
    std::atomic<bool> done{false};
    std::thread producer([&] {
        const auto begin = std::chrono::steady_clock::now();
        for (uint32_t round = 0; !done; ++round) {
            const uint32_t offset = round * kSampleMs;
            pushPaced(*session, sample.tags, begin + std::chrono::milliseconds(offset), offset, &done);
        }
    });
    EXPECT_TRUE(testsupport::waitFor([&] { return session->videoSendCount() >= 25; }));

    nginx->kill();

    const bool failed = testsupport::waitFor([&] { return !session->isRunning(); }, std::chrono::seconds(30));
    done = true;
    producer.join();
    ASSERT_TRUE(failed) << "the session never noticed the server was gone";
    ASSERT_TRUE(testsupport::waitFor([&] { return !session->isSending(); }));
    const auto list = events->withoutStatus();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[3].rfind("error:", 0), 0u);
    ASSERT_NE(events->lastError(), nullptr);
    EXPECT_EQ(events->lastError()->domain, RVRTMPSessionErrorDomain);
    EXPECT_NE(events->lastError()->code, 0);
    EXPECT_TRUE(events->sendersOk());

    // The owner's stop after the error changes nothing; later pushes are released.
    session->stop(false);
    EXPECT_EQ(events->withoutStatus(), list);
    session->pushBuffer(copyOf(sample.tags.back()), {});
    EXPECT_FALSE(session->isSending());
}

// nginx counts a recording from the first tag it gets and stamps anything earlier 0. The
// server is killed and started again, and the owner starts the session again after the lost
// connection: on the new connection too, audio stamped before the first picture that comes
// after it (the AAC encoder's delay) is not sent, so each track of the new recording grows.
TEST_F(RTMPSessionNginx, AfterTheServerCameBackTheRecordingStillStartsAtTheFirstPicture) {
    session->sendingBuffer()->setMaxCount(100000);  // whole samples at once
    const std::string url = nginx->rtmpUrl(NginxRtmp::kLiveApp, "back");
    ASSERT_EQ(p.start(url), 0);
    ASSERT_TRUE(nginx->waitForPublisher(NginxRtmp::kLiveApp, "back"));
    for (const auto& t : sample.tags) session->pushBuffer(copyOf(t), {});
    ASSERT_TRUE(testsupport::waitFor([&] { return session->sendingBuffer()->isEmpty() && !session->isSending(); }));
    ASSERT_GT(session->audioSendCount(), 0u);

    nginx->restart();
    uint32_t offset = kSampleMs;
    ASSERT_TRUE(testsupport::waitFor([&] {
        session->pushBuffer(copyOf(sample.tags.back(), offset += 40), {});
        return !session->isRunning();
    }));
    ASSERT_TRUE(testsupport::waitFor([&] { return !session->isSending(); }));
    session->stop(false);
    session->sendingBuffer()->clean();

    // The new connection's encoders: the first picture comes out before the audio of the
    // 100 ms that preceded it.
    ASSERT_EQ(p.start(url), 0);
    constexpr uint32_t kBase = 60000, kAudioLead = 100;
    std::vector<testsupport::FlvFileTag> tags = sample.tags;
    for (auto& t : tags) t.timestamp += t.isAudio() ? kBase - kAudioLead : kBase;
    const auto firstPicture = std::find_if(tags.begin(), tags.end(), [](const auto& t) {
        return t.isVideo() && !t.isSequenceHeader();
    });
    ASSERT_NE(firstPicture, tags.end());
    std::stable_partition(tags.begin(), firstPicture + 1, [](const auto& t) { return t.isVideo(); });
    for (const auto& t : tags) session->pushBuffer(copyOf(t), {});
    ASSERT_TRUE(testsupport::waitFor([&] { return session->sendingBuffer()->isEmpty() && !session->isSending(); }));
    EXPECT_LT(session->audioSendCount(), sample.audioFrames + 1) << "audio before the first picture went out";
    session->stop(true);

    ASSERT_TRUE(recordingDone(*nginx, "back")) << nginx->statXml();
    const std::string rec = nginx->recordingPath("back");
    std::string detail;
    EXPECT_TRUE(timestampsIncrease(rec, &detail)) << detail;
    EXPECT_EQ(decodeErrors(rec), "");
}

TEST_F(RTMPSessionNginx, StopWhileTheDrainIsBusyEndsCleanly) {
    session->sendingBuffer()->setMaxCount(100000);
    ASSERT_EQ(p.start(nginx->rtmpUrl(NginxRtmp::kLiveApp, "busy")), 0);
    // Everything at once, as after a stall, then the stop right away.
    for (const auto& t : sample.tags) session->pushBuffer(copyOf(t), {});
    session->stop(false);
    ASSERT_TRUE(testsupport::waitFor([&] { return !session->isSending(); }));
    EXPECT_EQ(events->list(), (std::vector<std::string>{"state:1", "connected", "state:2", "state:3", "state:4"}));

    // What went out before the stop is a clean recording. On a slow machine the stop can come
    // before the first picture left; there is then nothing to decode.
    ASSERT_TRUE(recordingDone(*nginx, "busy"));
    const std::string recording = nginx->recordingPath("busy");
    const std::string bytes = testsupport::readFile(recording);
    std::vector<testsupport::FlvFileTag> recorded;
    if (bytes.size() > 13) {
        ASSERT_NO_THROW(recorded = testsupport::readFlvFile(recording));
    }
    const bool anyPicture = std::any_of(recorded.begin(), recorded.end(), [](const auto& t) {
        return t.isVideo() && !t.isSequenceHeader();
    });
    if (anyPicture) {
        EXPECT_EQ(decodeErrors(recording), "");
    }

    // The session can publish again after the owner cleans the buffer.
    session->sendingBuffer()->clean();
    ASSERT_EQ(p.start(nginx->rtmpUrl(NginxRtmp::kLiveApp, "again")), 0);
    EXPECT_TRUE(nginx->waitForPublisher(NginxRtmp::kLiveApp, "again"));
    session->stop(true);
}

// The bound on unsent bytes the kernel may hold for the connection follows the video bitrate
// the adaptive controller sets: about 0.1 s of the stream at its current rates, given to the
// open connection with the next tag (read back from the connection's own socket).
TEST_F(RTMPSessionNginx, TheUnsentBoundFollowsTheBitrate) {
    ASSERT_EQ(p.start(nginx->rtmpUrl(NginxRtmp::kLiveApp, "bound")), 0);
    const int fd = socketConnectedTo(nginx->rtmpPort());
    ASSERT_GE(fd, 0);
    auto kernelBound = [&] {
        unsigned value = 0;
        socklen_t len = sizeof value;
        ::getsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, &len);
        return static_cast<int>(value);
    };
    const double audioBps = RVAudioStreamingConfiguration::defaultConfiguration().audioBitRate();
    EXPECT_EQ(kernelBound(), session->unsentLimitBytes());
    EXPECT_NEAR(session->unsentLimitBytes(), (500000 + audioBps) / 80, 1);  // the opening 500 kbit/s
    size_t next = 0;
    for (const uint64_t rate : {150000u, 2000000u, 500000u}) {
        SCOPED_TRACE(rate);
        session->setVideoBitRate(rate);
        const int bound = session->unsentLimitBytes();
        EXPECT_NEAR(bound, std::max(4096.0, (static_cast<double>(rate) + audioBps) / 80), 1);
        EXPECT_TRUE(testsupport::waitFor([&] {
            session->pushBuffer(copyOf(sample.tags[next++ % sample.tags.size()]), {});
            return kernelBound() == bound;
        })) << kernelBound();
    }
    session->stop(true);
}

// A stop while a write waits on a link that drops every packet (nginx hears nothing, the
// socket's queue is full) ends that write at once, not when the send timeout runs out: it
// reports 3 and 4 and no loss, logs no error, and once the link carries packets again the
// session publishes anew. The link is a rule in a network namespace of the test's own.
TEST(RTMPSessionDeadLink, AStopEndsAWriteWaitingOnALinkThatDropsEveryPacket) {
    if (const std::string why = missingPeers(); !why.empty()) GTEST_SKIP() << why;
    std::string why;
    auto net = testpeers::PrivateNetwork::enter(false, &why);
    if (!net) GTEST_SKIP() << "needs a network namespace of its own (root): " << why;
    testsupport::TempDir work;
    const Sample sample = makeSample(work.path(), 3.0);
    NginxRtmp nginx;
    Publisher p;
    // Only the stop can end the wait in time.
    p.session->setSendTimeout(120);
    p.session->sendingBuffer()->setMaxCount(100000);
    ASSERT_EQ(p.start(nginx.rtmpUrl(NginxRtmp::kLiveApp, "deadlink")), 0);
    ASSERT_TRUE(nginx.waitForPublisher(NginxRtmp::kLiveApp, "deadlink"));

    // The encoders go on producing at their pace, round after round of the sample.
    std::atomic<bool> done{false};
    testsupport::BackgroundThread producer(done, [&] {
        const auto begin = std::chrono::steady_clock::now();
        for (uint32_t round = 0; !done; ++round) {
            const uint32_t offset = round * 3000;
            pushPaced(*p.session, sample.tags, begin + std::chrono::milliseconds(offset), offset, &done);
        }
    });

    net->dropTcpPackets(nginx.rtmpPort(), true);
    // A second of tags queued behind the write that waits.
    ASSERT_TRUE(testsupport::waitFor([&] { return p.session->sendingBuffer()->currentCount() >= 50; },
                                     std::chrono::seconds(60)));
    ASSERT_TRUE(p.session->isSending());
    {
        LogCapture log;
        const auto before = std::chrono::steady_clock::now();
        p.session->stop(false);
        const auto took = std::chrono::steady_clock::now() - before;
        std::printf("the stop took %.0f ms\n", std::chrono::duration<double, std::milli>(took).count());
        EXPECT_LT(took, std::chrono::seconds(30));
        EXPECT_TRUE(testsupport::waitFor([&] { return !p.session->isSending(); }));
        EXPECT_EQ(log.take(" [E] "), 0u);
    }
    EXPECT_EQ(p.events->withoutStatus(), (std::vector<std::string>{"state:1", "connected", "state:2", "state:3", "state:4"}));
    producer.join();

    net->dropTcpPackets(nginx.rtmpPort(), false);
    p.session->sendingBuffer()->clean();
    ASSERT_EQ(p.start(nginx.rtmpUrl(NginxRtmp::kLiveApp, "revived")), 0);
    EXPECT_TRUE(nginx.waitForPublisher(NginxRtmp::kLiveApp, "revived"));
    p.session->stop(true);
}
