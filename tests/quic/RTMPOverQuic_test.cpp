// The RTMP session publishing over QUIC: through the push layer's QUIC flag and port, the
// socket layer's QUIC transport and the QUIC client, into the QUIC relay, which carries the
// stream over TCP into a real nginx-rtmp. The recording is checked by ffprobe and ffmpeg as
// for TCP; a relay that vanishes mid-stream ends the session with an error, and a stop
// waits for a write on one gone silent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "LogCapture.h"
#include "QuicTestCa.h"
#include "publish/RTMPSessionNginxSupport.h"
#include "quic/kelpclient.h"

using namespace rtmpsessiontest;
using testpeers::NginxRtmp;
using testpeers::QuicTestServer;

namespace {

class RTMPOverQuic : public testing::Test {
protected:
    static constexpr uint32_t kSampleMs = 3000;

    void SetUp() override {
        if (const std::string why = missingPeers(); !why.empty()) GTEST_SKIP() << why;
        nginx_ = std::make_unique<NginxRtmp>();
        QuicTestServer::Options o;
        o.mode = QuicTestServer::Mode::Relay;
        o.relayPort = nginx_->rtmpPort();
        relay_ = ca_.server(o);
        sample_ = makeSample(work_.path(), kSampleMs / 1000.0);
        p_.session->setDeterminedQuicEnable(true);
        p_.session->setQuicPort(relay_->port());
    }
    void TearDown() override {
        if (p_.session) p_.session->stop(true);
        KELPCLIENT_Terminate();
    }
    // The push URL names the certificate's host in its "domain" query, as a resolved push URL
    // does; the RTMP port in it is not used with QUIC.
    std::string url(const std::string& stream) const {
        return nginx_->rtmpUrl(NginxRtmp::kLiveApp, stream) + "?domain=localhost";
    }

    testsupport::TempDir work_{"tidecast-rtmp-quic"};
    kelptest::QuicTestCa ca_;
    std::unique_ptr<NginxRtmp> nginx_;
    std::unique_ptr<QuicTestServer> relay_;
    Sample sample_;
    Publisher p_;
};

}  // namespace

TEST_F(RTMPOverQuic, PublishedStreamIsRecordedAndReadsBackWhole) {
    ASSERT_GT(sample_.pictures, 60u);
    ASSERT_EQ(p_.start(url("cam")), 0);
    EXPECT_TRUE(nginx_->waitForPublisher(NginxRtmp::kLiveApp, "cam")) << nginx_->statXml();
    EXPECT_EQ(relay_->handshakesCompleted(), 1u);
    pushPaced(*p_.session, sample_.tags, std::chrono::steady_clock::now());
    ASSERT_TRUE(testsupport::waitFor([&] { return p_.session->sendingBuffer()->isEmpty() && !p_.session->isSending(); }));
    EXPECT_EQ(p_.session->videoSendCount() + p_.session->audioSendCount(), sample_.tags.size());
    p_.session->stop(true);
    EXPECT_EQ(p_.events->withoutStatus(),
              (std::vector<std::string>{"state:1", "connected", "state:2", "state:3", "state:4"}));
    EXPECT_TRUE(p_.events->sendersOk());
    // The relay ended its side after the stream's end: the closing commands reached it.
    EXPECT_EQ(p_.session->lastStopEnding(), RVRTMPStopEnding::kClosed);

    // Every picture and audio frame reached nginx, the last ones included.
    ASSERT_TRUE(recordingDone(*nginx_, "cam")) << nginx_->statXml();
    const std::string rec = nginx_->recordingPath("cam");
    EXPECT_EQ(probeStream(rec, "v:0", "codec_name,width,height,nb_read_frames"),
              "h264,320,240," + std::to_string(sample_.pictures) + "\n");
    EXPECT_EQ(probeStream(rec, "a:0", "codec_name,nb_read_frames"), "aac," + std::to_string(sample_.audioFrames) + "\n");
    std::string detail;
    EXPECT_TRUE(timestampsIncrease(rec, &detail)) << detail;
    EXPECT_EQ(decodeErrors(rec), "");
}

// The relay vanishes without a word (its thread stops and its sockets close): the QUIC idle
// time-out ends the connection, the blocked or next write fails, and the session reports a
// disconnection with an error; nothing hangs and a stop afterwards changes nothing.
TEST_F(RTMPOverQuic, RelayKilledMidStreamGivesADisconnectionWithAnError) {
    kelptest::QuicTestCa::adjust([](auto& s) { s.idleTimeoutSec = 3; });
    ASSERT_EQ(p_.start(url("killed")), 0);
    ASSERT_TRUE(nginx_->waitForPublisher(NginxRtmp::kLiveApp, "killed"));

    std::atomic<bool> done{false};
    std::thread producer([&] {
        const auto begin = std::chrono::steady_clock::now();
        for (uint32_t round = 0; !done; ++round) {
            const uint32_t offset = round * kSampleMs;
            pushPaced(*p_.session, sample_.tags, begin + std::chrono::milliseconds(offset), offset, &done);
        }
    });
    EXPECT_TRUE(testsupport::waitFor([&] { return p_.session->videoSendCount() >= 25; }));
    relay_.reset();

    const bool failed = testsupport::waitFor([&] { return !p_.session->isRunning(); }, std::chrono::seconds(60));
    done = true;
    producer.join();
    ASSERT_TRUE(failed) << "the session never noticed the relay was gone";
    ASSERT_TRUE(testsupport::waitFor([&] { return !p_.session->isSending(); }));
    const auto list = p_.events->withoutStatus();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[3].rfind("error:", 0), 0u);
    ASSERT_NE(p_.events->lastError(), nullptr);
    EXPECT_EQ(p_.events->lastError()->domain, RVRTMPSessionErrorDomain);
    EXPECT_NE(p_.events->lastError()->code, 0);
    EXPECT_TRUE(p_.events->sendersOk());

    p_.session->stop(false);
    EXPECT_EQ(p_.events->withoutStatus(), list);
    // What nginx received before the relay went is a clean recording.
    ASSERT_TRUE(recordingDone(*nginx_, "killed"));
    EXPECT_EQ(decodeErrors(nginx_->recordingPath("killed")), "");
}

// A stop while a write waits on a relay gone silent (frozen: it drops every datagram). A
// QUIC send cannot be cut short, so the stop waits past its own limit until the session's
// send timeout ends the write, and its log line says that it waited, never that it ended the
// write. The stop reports 3 and 4, and no loss.
TEST_F(RTMPOverQuic, AStopOnASilentRelayWaitsForTheWriteAndSaysSo) {
    constexpr auto kLoadedMachineMargin = std::chrono::seconds(4);
    p_.session->setSendTimeout(8);
    p_.session->sendingBuffer()->setMaxCount(100000);
    ASSERT_EQ(p_.start(url("silent")), 0);
    ASSERT_TRUE(nginx_->waitForPublisher(NginxRtmp::kLiveApp, "silent"));
    std::atomic<bool> done{false};
    testsupport::BackgroundThread producer(done, [&] {
        const auto begin = std::chrono::steady_clock::now();
        for (uint32_t round = 0; !done; ++round) {
            const uint32_t offset = round * kSampleMs;
            pushPaced(*p_.session, sample_.tags, begin + std::chrono::milliseconds(offset), offset, &done);
        }
    });
    EXPECT_TRUE(testsupport::waitFor([&] { return p_.session->videoSendCount() >= 10; }));
    relay_->setFrozen(true);
    // Tags queue up behind the write that waits.
    ASSERT_TRUE(testsupport::waitFor([&] { return p_.session->sendingBuffer()->currentCount() >= 50; },
                                     std::chrono::seconds(60)));
    ASSERT_TRUE(p_.session->isSending());
    LogCapture log;
    const auto stopAt = std::chrono::steady_clock::now();
    p_.session->stop(false);
    const auto took = std::chrono::steady_clock::now() - stopAt;
    std::printf("the stop took %.0f ms\n", std::chrono::duration<double, std::milli>(took).count());
    EXPECT_GE(took, RVRTMPSession::kStopWriteLimit);
    // The send timeout ends the write, and nothing waits it out again (a closing command on
    // the silent relay would): the margin is a loaded machine's.
    EXPECT_LT(took, std::chrono::seconds(8) + kLoadedMachineMargin);
    EXPECT_EQ(p_.session->lastStopEnding(), RVRTMPStopEnding::kTimeLimit);
    EXPECT_EQ(log.seen("for the QUIC connection's last write and close"), 1u) << testing::PrintToString(log.lines());
    EXPECT_EQ(log.seen("was ended"), 0u);
    EXPECT_EQ(log.seen(" [E] "), 0u);
    producer.join();
    EXPECT_EQ(p_.events->withoutStatus(),
              (std::vector<std::string>{"state:1", "connected", "state:2", "state:3", "state:4"}));
}
