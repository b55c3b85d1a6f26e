// The publish pipeline (the media streaming facade with the synthetic camera and the tone)
// behind a link far slower than its video: a loopback proxy limits the
// client-to-server throughput to 12 kB/s (about 100 kbit/s against 400 kbit/s of video and
// 96 kbit/s of audio) until the sending buffer has thrown away several whole groups of
// pictures, then lets everything through again. The buffer must stay bounded while the link
// is slow, and what nginx recorded must still decode cleanly once the link has recovered.
//
// The test runs in a network namespace of its own, where the TCP send buffers are capped at
// 32 kB: on plain loopback the kernel would quietly take megabytes (over a minute of this
// stream) before the publisher felt the slow link. Needs root for that; skipped otherwise.
//
// Then the pipeline on a link that drops every packet (a rule in such a namespace), stopped
// by an interrupt as Ctrl-C stops the program, or at the end of its time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>

#include "PrivateNetwork.h"
#include "PublishPipeline.h"
#include "RecordingChecks.h"
#include "ThrottledTcpProxy.h"

using namespace publishexample;
using testpeers::NginxRtmp;

TEST(ThrottledPublish, SendingBufferDropsWholeGopsAndTheRecordingStillDecodes) {
    if (const std::string why = rtmpsessiontest::missingPeers(); !why.empty()) GTEST_SKIP() << why;
    std::string why;
    auto network = testpeers::PrivateNetwork::enter(false, &why);
    if (!network) GTEST_SKIP() << "needs a network namespace of its own (root): " << why;
    // Only this namespace sees the change; it goes with the namespace.
    testsupport::writeFile("/proc/sys/net/ipv4/tcp_wmem", "4096 16384 32768");
    ASSERT_EQ(testsupport::readFile("/proc/sys/net/ipv4/tcp_wmem"), "4096\t16384\t32768\n");

    NginxRtmp nginx;
    testpeers::ThrottledTcpProxy proxy(nginx.rtmpPort());
    constexpr int kFps = 24;
    constexpr uint64_t kGop = 2 * kFps;  // the pipeline's key frame interval
    constexpr uint64_t kMaxCount = 100;  // about 1.5 s of tags
    constexpr uint64_t kSlowRate = 12000;
    PublishOptions options;
    options.url = "rtmp://127.0.0.1:" + std::to_string(proxy.port()) + "/live/throttled";
    options.seconds = 600;  // stopped by the test
    options.width = 320;
    options.height = 180;
    options.fps = kFps;
    options.videoBitrate = 400000;
    // What is tested is the sending buffer's drop policy: the bitrate stays where it is, and
    // the stream is not given up and reconnected while the link crawls.
    options.adaptive = false;
    options.autoReconnect = false;
    std::atomic<bool> stop{false};
    PipelineHooks hooks;
    hooks.sendingBufferMaxCount = kMaxCount;
    hooks.interrupt = &stop;
    PublishPipeline pipeline(options, hooks);
    PublishOutcome outcome;
    testsupport::BackgroundThread runner(stop, [&] { outcome = pipeline.run([](const std::string&) {}); });

    // The facade makes its core session (and with it the RTMP session) once both permission
    // answers are in.
    ASSERT_TRUE(testsupport::waitFor([&] { return pipeline.session() != nullptr; }, std::chrono::seconds(60)));
    const auto rtmp = pipeline.session();
    const auto& session = *rtmp;
    const auto& buffer = *session.sendingBuffer();
    auto sent = [&] { return session.videoSendCount() + session.audioSendCount(); };
    // Two seconds at full speed.
    ASSERT_TRUE(testsupport::waitFor([&] { return session.videoSendCount() >= kGop; }, std::chrono::seconds(60)));
    EXPECT_EQ(buffer.droppedVideoFrameCount(), 0u);

    // Bounded: past its maximum the buffer grows only while it holds no whole group of
    // pictures to drop, so by at most one group's time of tags: the group's pictures and the
    // audio made meanwhile. Audio keeps real time while pictures come at the machine's pace,
    // so that audio is counted per picture as this run made them (at least the real-time
    // share); a machine that cannot make pictures in real time makes the bound larger, and
    // the test says so. The slow phase lasts until its backlog (what was queued less what
    // left) is well past that bound, so that without dropping the buffer would have gone over
    // it, and several whole groups are gone; how long that takes depends on how fast the
    // machine makes pictures, not on a clock.
    const double audioTagsPerSecond =
        double(PublishPipeline::kEncodedAudioSampleRate) / PublishPipeline::kAudioFramesPerPush;
    auto videoIn = [&] { return session.videoSendCount() + buffer.droppedVideoFrameCount(); };
    auto audioIn = [&] { return session.audioSendCount() + buffer.droppedAudioFrameCount(); };
    proxy.setRate(kSlowRate);
    const uint64_t queuedBefore = pipeline.tagsQueued();
    const uint64_t sentBefore = sent();
    const uint64_t videoBefore = videoIn();
    const uint64_t audioBefore = audioIn();
    auto audioPerPicture = [&] {
        const double pictures = double(videoIn() - videoBefore);
        const double realTime = audioTagsPerSecond / kFps;
        return pictures < kGop ? realTime : std::max(realTime, double(audioIn() - audioBefore) / pictures);
    };
    auto boundNow = [&] { return kMaxCount + uint64_t(std::ceil(kGop * (1 + audioPerPicture()))) + 1; };
    auto backlogNow = [&] { return (pipeline.tagsQueued() - queuedBefore) - (sent() - sentBefore); };
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return buffer.droppedVideoFrameCount() >= 3 * kGop && backlogNow() > boundNow() * 3 / 2; },
        std::chrono::seconds(600)))
        << "dropped only " << buffer.droppedVideoFrameCount() << " pictures, backlog " << backlogNow();
    const uint64_t backlog = backlogNow();
    const uint64_t bound = boundNow();
    if (audioPerPicture() > 1.25 * audioTagsPerSecond / kFps) {
        std::printf("this machine made pictures below real time (%.1f audio tags per picture): bound %llu tags\n",
                    audioPerPicture(), static_cast<unsigned long long>(bound));
    }

    proxy.setRate(0);
    const uint64_t picturesAtRecovery = session.videoSendCount();
    ASSERT_TRUE(testsupport::waitFor([&] { return session.videoSendCount() >= picturesAtRecovery + 3 * kFps; },
                                     std::chrono::seconds(60)));
    runner.join();

    EXPECT_EQ(outcome.exitCode, 0) << outcome.message;
    EXPECT_EQ(outcome.summary.leftInBuffer, 0u) << outcome.message;
    std::printf("slow phase backlog %llu tags; buffer peak %llu tags, %llu bytes (bound %llu tags)\n",
                static_cast<unsigned long long>(backlog), static_cast<unsigned long long>(outcome.summary.peakBufferCount),
                static_cast<unsigned long long>(outcome.summary.peakBufferBytes), static_cast<unsigned long long>(bound));
    EXPECT_LE(outcome.summary.peakBufferCount, bound) << "backlog " << backlog;
    EXPECT_GT(backlog, bound) << "the slow phase was too short to show the bound (peak " << outcome.summary.peakBufferCount << ")";
    EXPECT_LT(outcome.summary.peakBufferBytes, 2u << 20);
    EXPECT_GE(outcome.summary.droppedVideo, 3 * kGop);

    ASSERT_TRUE(rtmpsessiontest::recordingDone(nginx, "throttled")) << nginx.statXml();
    // The pictures of the two fast phases, with a generous floor for a loaded machine.
    publishtest::expectGoodRecording(nginx.recordingPath("throttled"), 320, 192, kGop);
}

// A stop while the link drops every packet, by an interrupt (what Ctrl-C sets) or at the end
// of the run's time. Nothing queued can leave, so the drain before the stop gives up, and the
// stop ends the write waiting on the dead link instead of waiting for the send timeout (two
// minutes here, so only that can end it in time). The server gets no closing commands and the
// queued tags are lost: the run says so, with status 1, never that it stopped cleanly.
TEST(DeadLinkPublish, AStopWhileTheLinkDropsEveryPacketIsQuickAndNoCleanStop) {
    if (const std::string why = rtmpsessiontest::missingPeers(); !why.empty()) GTEST_SKIP() << why;
    std::string why;
    auto network = testpeers::PrivateNetwork::enter(false, &why);
    if (!network) GTEST_SKIP() << "needs a network namespace of its own (root): " << why;
    struct Case {
        const char* name;
        bool interrupt;
        int seconds;
        const char* ended;
    };
    for (const Case& c : {Case{"an interrupt", true, 600, " (interrupted after "},
                          Case{"the end of its time", false, 10, " (stopped at the end of its time after "}}) {
        SCOPED_TRACE(c.name);
        NginxRtmp nginx;
        PublishOptions options;
        options.url = nginx.rtmpUrl(NginxRtmp::kLiveApp, "deadlink");
        options.seconds = c.seconds;
        options.width = 320;
        options.height = 180;
        std::atomic<bool> stop{false};
        PipelineHooks hooks;
        hooks.interrupt = &stop;
        hooks.sendTimeoutSeconds = 120;
        PublishPipeline pipeline(options, hooks);
        PublishOutcome outcome;
        std::atomic<bool> ended{false};
        testsupport::BackgroundThread runner(stop, [&] {
            outcome = pipeline.run([](const std::string&) {});
            ended = true;
        });

        ASSERT_TRUE(testsupport::waitFor([&] { return pipeline.session() != nullptr; }, std::chrono::seconds(60)));
        const auto rtmp = pipeline.session();
        if (c.interrupt) {
            ASSERT_TRUE(testsupport::waitFor([&] { return rtmp->videoSendCount() >= 24; }, std::chrono::seconds(60)));
            network->dropTcpPackets(nginx.rtmpPort(), true);
            // A second of tags queued behind the write that waits.
            ASSERT_TRUE(testsupport::waitFor([&] { return rtmp->sendingBuffer()->currentCount() >= 50; },
                                             std::chrono::seconds(60)));
            const auto interrupted = std::chrono::steady_clock::now();
            stop = true;
            ASSERT_TRUE(testsupport::waitFor([&] { return ended.load(); }, std::chrono::seconds(30)))
                << "still stopping 30 s after the interrupt";
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - interrupted).count();
            std::printf("stopped %.2f s after the interrupt\n", took);
            // About a second by design (the interrupt seen within 0.2 s, the drain given up after
            // 0.5 s without a tag leaving, the write ended 0.25 s into the stop, then the
            // shut-down): this bound leaves room for a loaded machine and is still short of the
            // stop's own limit for a write, so a stop that waits anything out fails it.
            EXPECT_LT(took, 4.0);
        } else {
            // Dead from the first picture on, long before the run's time is up.
            ASSERT_TRUE(testsupport::waitFor([&] { return rtmp->videoSendCount() >= 1; }, std::chrono::seconds(60)));
            network->dropTcpPackets(nginx.rtmpPort(), true);
            ASSERT_TRUE(testsupport::waitFor([&] { return ended.load(); }, std::chrono::seconds(120)));
        }
        runner.join();
        network->dropTcpPackets(nginx.rtmpPort(), false);
        EXPECT_EQ(outcome.exitCode, 1) << outcome.message;
        EXPECT_EQ(outcome.message.rfind("publishing to rtmp://127.0.0.1:", 0), 0u) << outcome.message;
        EXPECT_NE(outcome.message.find(" did not end cleanly: the link answered nothing at the stop: the server got "
                                       "no closing commands, and "),
                  std::string::npos)
            << outcome.message;
        EXPECT_NE(outcome.message.find(" queued tags were lost"), std::string::npos) << outcome.message;
        EXPECT_NE(outcome.message.find(c.ended), std::string::npos) << outcome.message;
        EXPECT_EQ(outcome.message.find("stopped cleanly"), std::string::npos) << outcome.message;
        EXPECT_GT(outcome.summary.leftInBuffer, 0u) << outcome.message;
    }
}
