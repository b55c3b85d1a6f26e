// The RTMP session publishing to a real nginx-rtmp: an ffmpeg-made H.264 + AAC FLV, split
// into tags and pushed at real-time pace, recorded by nginx and checked by ffprobe/ffmpeg;
// the server killed mid-stream; a stop while the drain is busy, while a write waits on a
// link that drops every packet, or while a large picture crosses a slow link.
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
#include "DelayedLink.h"
#include "PrivateNetwork.h"
#include "RTMPSessionNginxSupport.h"
#include "RTMPSessionTestSupport.h"
#include "ThrottledTcpProxy.h"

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
        // The link takes nothing, so the stop ends the write a quarter of a second in: well
        // within this bound on a loaded machine, and well before the stop's own limit.
        EXPECT_LT(took, std::chrono::seconds(3));
        EXPECT_TRUE(testsupport::waitFor([&] { return !p.session->isSending(); }));
        EXPECT_EQ(log.take(" [E] "), 0u);
        // The owner learns that the server got no closing commands, and why.
        EXPECT_EQ(p.session->lastStopEnding(), RVRTMPStopEnding::kLinkAnsweredNothing);
    }
    EXPECT_EQ(p.events->withoutStatus(), (std::vector<std::string>{"state:1", "connected", "state:2", "state:3", "state:4"}));
    producer.join();

    net->dropTcpPackets(nginx.rtmpPort(), false);
    p.session->sendingBuffer()->clean();
    ASSERT_EQ(p.start(nginx.rtmpUrl(NginxRtmp::kLiveApp, "revived")), 0);
    EXPECT_TRUE(nginx.waitForPublisher(NginxRtmp::kLiveApp, "revived"));
    p.session->stop(true);
}

namespace {

// One noisy 640x480 picture at a fixed quantiser, a key picture of about 300 KB, after its
// sequence header.
std::vector<testsupport::FlvFileTag> largeKeyPicture(const std::string& dir) {
    const std::string path = dir + "/large.flv";
    int status = -1;
    const std::string out = run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 "testsrc=size=640x480:rate=25", "-frames:v", "1", "-vf", "noise=alls=30", "-pix_fmt",
                                 "yuv420p", "-c:v", "libx264", "-profile:v", "baseline", "-preset", "ultrafast", "-qp",
                                 "18", "-f", "flv", path},
                                &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<testsupport::FlvFileTag> tags;
    for (auto& t : testsupport::readFlvFile(path)) {
        // The sequence header and the picture (not the end-of-sequence tag).
        if (t.isVideo() && t.body.size() > 1 && t.body[1] <= 1) tags.push_back(std::move(t));
    }
    EXPECT_EQ(tags.size(), 2u);
    if (tags.size() == 2) {
        EXPECT_TRUE(tags[0].isSequenceHeader());
        EXPECT_GT(tags[1].body.size(), 200000u);
    }
    return tags;
}

// What a stop during the large picture must leave: the connection closed by the client's
// closing commands, and the picture recorded whole.
void expectClosedWithTheClosingCommands(const NginxRtmp& nginx, const std::string& stream) {
    ASSERT_TRUE(recordingDone(nginx, stream)) << nginx.statXml();
    // nginx logs deleteStream when the client sends it, and again when it drops a connection;
    // sent by the client, it comes before the disconnect.
    std::string log;
    ASSERT_TRUE(testsupport::waitFor([&] { return (log = nginx.errorLog()).find("disconnect") != std::string::npos; }))
        << log;
    const size_t deleted = log.find("deleteStream");
    const size_t disconnected = log.find("disconnect");
    EXPECT_LT(deleted, disconnected) << "the connection ended without deleteStream:\n" << log;
    const std::string recording = nginx.recordingPath(stream);
    EXPECT_EQ(probeStream(recording, "v:0", "codec_name,width,height,nb_read_frames"), "h264,640,480,1\n");
    EXPECT_EQ(decodeErrors(recording), "");
}

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// A stop while a large key picture crosses a slow link (about 300 KB at 4 Mbit/s, a limit in
// a proxy, with the kernel's send buffers capped in a network namespace of the test's own)
// waits for the picture while the link takes it, then closes with the closing commands:
// nginx hears deleteStream before the connection ends, and the picture is in the recording.
TEST(RTMPSessionSlowLink, AStopDuringALargePictureLetsItFinishAndClosesWithTheClosingCommands) {
    if (const std::string why = missingPeers(); !why.empty()) GTEST_SKIP() << why;
    std::string why;
    auto net = testpeers::PrivateNetwork::enter(false, &why);
    if (!net) GTEST_SKIP() << "needs a network namespace of its own (root): " << why;
    testsupport::writeFile("/proc/sys/net/ipv4/tcp_wmem", "4096 16384 32768");
    testsupport::TempDir work;
    const auto tags = largeKeyPicture(work.path());
    ASSERT_EQ(tags.size(), 2u);
    const size_t pictureBytes = tags[1].body.size();

    NginxRtmp nginx;
    constexpr uint64_t kRate = 500000;  // bytes per second
    testpeers::ThrottledTcpProxy proxy(nginx.rtmpPort(), kRate);
    Publisher p;
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(proxy.port()) + "/live/large";
    ASSERT_EQ(p.start(url), 0);
    ASSERT_TRUE(nginx.waitForPublisher(NginxRtmp::kLiveApp, "large"));
    p.session->pushBuffer(copyOf(tags[0]), {});
    ASSERT_TRUE(testsupport::waitFor([&] { return p.session->videoSendCount() == 1 && !p.session->isSending(); }));
    // The picture's write is under way (a few tens of ms of it went through), far from done.
    const uint64_t before = proxy.bytesForwarded();
    p.session->pushBuffer(copyOf(tags[1]), {});
    ASSERT_TRUE(testsupport::waitFor([&] { return proxy.bytesForwarded() >= before + 16384; }));
    ASSERT_TRUE(p.session->isSending());
    {
        LogCapture log;
        const auto stopAt = std::chrono::steady_clock::now();
        p.session->stop(false);
        std::printf("the stop took %.0f ms for a %zu-byte picture at %llu bytes/s\n", msSince(stopAt), pictureBytes,
                    static_cast<unsigned long long>(kRate));
        EXPECT_EQ(log.seen("was ended by"), 0u) << "the write was cut";
        EXPECT_EQ(log.seen("closing commands"), 0u) << "the closing commands were left out";
        EXPECT_EQ(p.session->lastStopEnding(), RVRTMPStopEnding::kClosed);
    }
    // The kernel may still hold the picture's last bytes; they follow.
    EXPECT_TRUE(testsupport::waitFor([&] { return proxy.bytesForwarded() >= before + pictureBytes; }));
    EXPECT_EQ(p.events->withoutStatus(), (std::vector<std::string>{"state:1", "connected", "state:2", "state:3", "state:4"}));
    expectClosedWithTheClosingCommands(nginx, "large");
}

namespace {

// A session publishing to a private nginx across a delaying link (DelayedLink) from a
// network namespace of the test's own, the link shaped by each case.
struct FarLinkFixture {
    std::string why;
    std::unique_ptr<testpeers::PrivateNetwork> net = testpeers::PrivateNetwork::enter(false, &why);
    std::unique_ptr<testpeers::DelayedLink> link;
    testsupport::TempDir work;

    std::string skipReason() {
        if (std::string missing = missingPeers(); !missing.empty()) return missing;
        if (!net) return "needs a network namespace of its own (root): " + why;
        link = testpeers::DelayedLink::build(*net, {}, &why);
        if (!link) return "needs tun devices (/dev/net/tun): " + why;
        return "";
    }
    // Publishes `stream` across the link to `nginx` and sends the picture's sequence header.
    void publish(const NginxRtmp& nginx, Publisher& p, const std::string& stream,
                 const testsupport::FlvFileTag& header) {
        const std::string url = std::string("rtmp://") + testpeers::DelayedLink::kFarAddress + ":" +
                                std::to_string(link->relayTo(nginx.rtmpPort())) + "/live/" + stream;
        ASSERT_EQ(p.start(url), 0);
        ASSERT_TRUE(nginx.waitForPublisher(NginxRtmp::kLiveApp, stream));
        p.session->pushBuffer(copyOf(header), {});
        ASSERT_TRUE(testsupport::waitFor([&] { return p.session->videoSendCount() == 1 && !p.session->isSending(); }));
    }
    // Pushes the picture and returns once its first packets are on the link, its write under way.
    void startWriting(Publisher& p, const testsupport::FlvFileTag& picture) {
        const uint64_t before = link->bytesFromDevice();
        p.session->pushBuffer(copyOf(picture), {});
        ASSERT_TRUE(testsupport::waitFor([&] { return link->bytesFromDevice() >= before + 4096; }));
        ASSERT_TRUE(p.session->isSending());
    }
};

}  // namespace

// A stop while a large key picture goes out over a far link, after the link idled for a
// second (a video-only stream): the write's first answer takes a whole round trip, which is
// no sign of a dead link. The stop waits for the picture, then the closing commands: nginx
// hears deleteStream before the connection ends and records the picture.
TEST(RTMPSessionFarLink, AStopDuringALargePictureAfterAnIdleSpellClosesWithTheClosingCommands) {
    FarLinkFixture f;
    if (const std::string why = f.skipReason(); !why.empty()) GTEST_SKIP() << why;
    const auto tags = largeKeyPicture(f.work.path());
    ASSERT_EQ(tags.size(), 2u);
    struct Case {
        const char* name;
        std::chrono::milliseconds oneWay;
        uint64_t bitsPerSecond;
    };
    const Case cases[] = {
        {"300 ms round trip at 4 Mbit/s", std::chrono::milliseconds(150), 4000000},
        {"400 ms round trip at 4 Mbit/s", std::chrono::milliseconds(200), 4000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.link->setShape({c.oneWay, c.bitsPerSecond, 0, 256 * 1024});
        NginxRtmp nginx;
        Publisher p;
        ASSERT_NO_FATAL_FAILURE(f.publish(nginx, p, "far", tags[0]));
        ASSERT_TRUE(testsupport::waitFor([&] { return f.link->idleFor() >= std::chrono::seconds(1); },
                                         std::chrono::seconds(60)))
            << "the link never idled";
        // Nothing of the picture can have been answered yet.
        ASSERT_NO_FATAL_FAILURE(f.startWriting(p, tags[1]));
        {
            LogCapture log;
            const auto stopAt = std::chrono::steady_clock::now();
            p.session->stop(false);
            std::printf("%s: the stop took %.0f ms\n", c.name, msSince(stopAt));
            EXPECT_EQ(log.seen("answered nothing"), 0u) << "the link was taken for dead";
            EXPECT_EQ(log.seen("was ended by"), 0u) << "the write was cut";
            EXPECT_EQ(log.seen("closing commands"), 0u) << "the closing commands were left out";
            EXPECT_EQ(p.session->lastStopEnding(), RVRTMPStopEnding::kClosed);
        }
        EXPECT_EQ(p.events->withoutStatus(),
                  (std::vector<std::string>{"state:1", "connected", "state:2", "state:3", "state:4"}));
        expectClosedWithTheClosingCommands(nginx, "far");
    }
}

// A stop while a large picture crosses a link that still answers but crawls (50 kbit/s: each
// packet takes a quarter of a second) ends the write only at the stop's limit, 5 s after the
// stop; one on a far link that went dead ends it once the link has answered nothing for
// twice its retransmission timeout, long before that limit. Either way without an error.
TEST(RTMPSessionFarLink, AStopEndsAWriteOnACrawlingLinkAtItsLimitAndOnADeadOneSooner) {
    FarLinkFixture f;
    if (const std::string why = f.skipReason(); !why.empty()) GTEST_SKIP() << why;
    const auto tags = largeKeyPicture(f.work.path());
    ASSERT_EQ(tags.size(), 2u);
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        milliseconds oneWay;
        testpeers::DelayedLink::Shape during;  // from the picture on
        bool dead;
    };
    const Case cases[] = {
        {"a 50 kbit/s crawl", milliseconds(10), {milliseconds(10), 50000, 0, 3000}, false},
        {"a far link that went dead", milliseconds(150), {milliseconds(150), 4000000, 1.0, 256 * 1024}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.link->setShape({c.oneWay, 0, 0, 256 * 1024});
        NginxRtmp nginx;
        Publisher p;
        ASSERT_NO_FATAL_FAILURE(f.publish(nginx, p, "crawl", tags[0]));
        f.link->setShape(c.during);
        ASSERT_NO_FATAL_FAILURE(f.startWriting(p, tags[1]));
        LogCapture log;
        const auto stopAt = std::chrono::steady_clock::now();
        p.session->stop(false);
        const double took = msSince(stopAt);
        std::printf("%s: the stop took %.0f ms\n", c.name, took);
        if (c.dead) {
            EXPECT_GE(log.seen("answered nothing"), 1u);
            EXPECT_LT(took, static_cast<double>(RVRTMPSession::kStopWriteLimit.count()));
            EXPECT_EQ(p.session->lastStopEnding(), RVRTMPStopEnding::kLinkAnsweredNothing);
        } else {
            EXPECT_EQ(log.seen("answered nothing"), 0u) << "the crawling link was taken for dead";
            EXPECT_EQ(log.seen("still going 5000 ms after the stop was ended by it"), 1u);
            EXPECT_GE(took, static_cast<double>(RVRTMPSession::kStopWriteLimit.count()));
            EXPECT_EQ(p.session->lastStopEnding(), RVRTMPStopEnding::kTimeLimit);
        }
        EXPECT_EQ(log.seen(" [E] "), 0u);
        EXPECT_EQ(p.events->withoutStatus(),
                  (std::vector<std::string>{"state:1", "connected", "state:2", "state:3", "state:4"}));
    }
}
