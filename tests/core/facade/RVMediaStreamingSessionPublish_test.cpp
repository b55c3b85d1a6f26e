// The media streaming facade against nginx-rtmp with the tone microphone: the README's start
// pattern starts once whatever the permission answers; while connected the
// microphone's buffers reach the application's hook and the stream; a reset of the media
// services gives a new microphone and restarts the running stream, which goes on recording;
// a stop ends it and the microphone with it. A stop or destroy wins over a start still on its
// way: the microphone stays stopped and nothing is recorded. A camera that fails ends the
// stream and is told as its error.
#include <gtest/gtest.h>

#include <filesystem>

#include "FacadeTestSupport.h"
#include "Gate.h"
#include "LogCapture.h"
#include "ThrottledTcpProxy.h"
#include "VideoFiles.h"
#include <tidecast/platform/audio/AudioHardware.h>
#include "publish/RTMPSessionNginxSupport.h"

using namespace facadetest;
using testpeers::NginxRtmp;

TEST(MediaStreamingSessionPublish, ResetOfTheMediaServicesRestartsTheRunningStream) {
    if (const std::string why = rtmpsessiontest::missingPeers(); !why.empty()) GTEST_SKIP() << why;
    NginxRtmp nginx;
    ScopedAccess access;
    platform::AudioHardware::resetToDefaults();  // the tone, the null sink, real time
    auto facade = RVMediaStreamingSession::create(std::nullopt, RVAudioCaptureConfiguration::defaultConfiguration(),
                                                  std::nullopt, audio44k(), std::nullopt);
    auto delegate = std::make_shared<RecordingDelegate>();
    facade->setDelegate(delegate);
    ASSERT_TRUE(facade->streamingSession());

    std::atomic<int> code{-1};
    facade->startStreamingWithPushURL(platform::URL::parse(nginx.rtmpUrl(NginxRtmp::kLiveApp, "reset")),
                                      [&](int c) { code = c; });
    ASSERT_TRUE(testsupport::waitFor([&] { return code.load() != -1; }, std::chrono::seconds(60)));
    ASSERT_EQ(code.load(), RVStreamStartFeedbackSuccess);
    auto first = facade->microphoneSource();
    // The success started the microphone; its buffers reach the hook while connected.
    EXPECT_TRUE(first->isRunning());
    ASSERT_TRUE(testsupport::waitFor([&] { return delegate->audioBuffers.load() >= 20; }, std::chrono::seconds(60)));

    RVCaptureStreamingFacadeAccess::sourceRelay(*facade).microphoneSourceMediaServicesWereReset(*first);
    auto renewed = facade->microphoneSource();
    ASSERT_NE(renewed, first);
    EXPECT_FALSE(first->isRunning());
    // The stream was running: it is stopped and started again, and the new microphone runs.
    EXPECT_TRUE(delegate->waitFor("state:4"));
    const uint64_t before = delegate->audioBuffers.load();
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return facade->isStreamingRunning() && facade->streamState() == RVStreamStateConnected; },
        std::chrono::seconds(60)));
    EXPECT_TRUE(renewed->isRunning());
    ASSERT_TRUE(testsupport::waitFor([&] { return delegate->audioBuffers.load() >= before + 20; },
                                     std::chrono::seconds(60)));
    EXPECT_FALSE(delegate->has("error:rova.error.reconnect:-1501"));

    facade->stopStreaming();
    EXPECT_FALSE(renewed->isRunning());
    ASSERT_TRUE(testsupport::waitFor([&] { return !facade->isStreamingRunning(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(destroyAndRelease(facade));
    ASSERT_TRUE(rtmpsessiontest::recordingDone(nginx, "reset")) << nginx.statXml();
    // The restarted publish was recorded (it replaced the first one's file).
    const std::string audio = rtmpsessiontest::probeStream(nginx.recordingPath("reset"), "a:0", "codec_name,sample_rate");
    EXPECT_EQ(audio, "aac,48000\n");
    EXPECT_EQ(rtmpsessiontest::decodeErrors(nginx.recordingPath("reset")), "");
}

// The application the README shows: its delegate, set right after create(), starts once from
// the first authorization callback that finds the core session, turning reconnection on
// there. Whatever the permission answers (decided inside create() or given later, in either
// order) it hears both, starts exactly once, the start answers 0, reconnection is on, and no
// line says a start found the stream running.
TEST(MediaStreamingSessionPublish, TheReadmeStartStartsOnceWhateverTheAnswers) {
    if (const std::string why = rtmpsessiontest::missingPeers(); !why.empty()) GTEST_SKIP() << why;
    NginxRtmp nginx;
    ScopedAccess access;
    platform::AudioHardware::resetToDefaults();
    struct Case {
        const char* name;
        uint64_t camera, microphone;  // status at creation; 0: asked, then granted
        bool cameraAnsweredFirst;
    };
    const Case cases[] = {
        {"both decided before", 3, 3, true},
        {"camera decided, microphone asked", 3, 0, true},
        {"microphone decided, camera asked", 0, 3, false},
        {"both asked, camera answered first", 0, 0, true},
        {"both asked, microphone answered first", 0, 0, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stream = "readme" + std::to_string(n++);
        access->cameraStatus = c.camera;
        access->microphoneStatus = c.microphone;
        LogCapture log;
        auto facade = RVMediaStreamingSession::create(RVVideoCaptureConfiguration::defaultConfiguration(),
                                                      RVAudioCaptureConfiguration::defaultConfiguration(), smallVideo(),
                                                      audio44k(), std::nullopt);
        auto delegate = std::make_shared<StartOnceDelegate>(platform::URL::parse(nginx.rtmpUrl(NginxRtmp::kLiveApp, stream)));
        facade->setDelegate(delegate);
        const auto answer = [&](bool camera) {
            if ((camera ? c.camera : c.microphone) != 0) return;
            ASSERT_TRUE(testsupport::waitFor([&] { return camera ? access->cameraAsked() : access->microphoneAsked(); },
                                             std::chrono::seconds(60)));
            if (camera) access->answerCamera(true);
            else access->answerMicrophone(true);
        };
        answer(c.cameraAnsweredFirst);
        answer(!c.cameraAnsweredFirst);

        EXPECT_TRUE(delegate->waitFor("camera:3"));
        EXPECT_TRUE(delegate->waitFor("microphone:3"));
        ASSERT_TRUE(delegate->waitForAnswer());
        EXPECT_TRUE(nginx.waitForPublisher(NginxRtmp::kLiveApp, stream));
        EXPECT_EQ(delegate->starts(), 1);
        EXPECT_EQ(delegate->answers(), std::vector<int>{RVStreamStartFeedbackSuccess});
        EXPECT_TRUE(facade->streamingSession()->autoReconnectEnable());
        EXPECT_TRUE(facade->microphoneSource()->isRunning());
        facade->stopStreaming();
        ASSERT_TRUE(testsupport::waitFor([&] { return !nginx.isPublishing(NginxRtmp::kLiveApp, stream); }));
        for (const auto& line : log.lines()) {
            EXPECT_EQ(line.find("still running"), std::string::npos) << line;
            EXPECT_EQ(line.find("[E]"), std::string::npos) << line;
        }
        EXPECT_TRUE(destroyAndRelease(facade));
    }
}

namespace {

std::shared_ptr<RVMediaStreamingSession> microphoneOnly() {
    return RVMediaStreamingSession::create(std::nullopt, RVAudioCaptureConfiguration::defaultConfiguration(),
                                           std::nullopt, audio44k(), std::nullopt);
}

}  // namespace

// The start's handshake waits on a link that forwards nothing when the application stops or
// destroys: the start answers 4 (or 1), at once although the receive timeout is minutes away;
// the microphone stays stopped; and once the link forwards again nginx records nothing.
TEST(MediaStreamingSessionPublish, AStopOrDestroyDuringSetUpKeepsTheMicrophoneStopped) {
    if (const std::string why = rtmpsessiontest::missingPeers(); !why.empty()) GTEST_SKIP() << why;
    NginxRtmp nginx;
    testpeers::ThrottledTcpProxy proxy(nginx.rtmpPort());
    ScopedAccess access;
    platform::AudioHardware::resetToDefaults();
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroy" : "stop");
        const std::string stream = destroy ? "destroyed" : "stopped";
        auto facade = microphoneOnly();
        auto delegate = std::make_shared<RecordingDelegate>();
        facade->setDelegate(delegate);
        ASSERT_TRUE(facade->streamingSession());
        facade->setReceiveTimeout(300);
        const auto microphone = facade->microphoneSource();
        proxy.setStalled(true);
        const size_t before = proxy.connectionCount();
        std::atomic<int> code{-1};
        facade->startStreamingWithPushURL(
            platform::URL::parse("rtmp://127.0.0.1:" + std::to_string(proxy.port()) + "/live/" + stream),
            [&](int c) { code = c; });
        ASSERT_TRUE(testsupport::waitFor([&] { return proxy.connectionCount() > before; }, std::chrono::seconds(60)));

        if (destroy) facade->destroy();
        else facade->stopStreaming();
        ASSERT_TRUE(testsupport::waitFor([&] { return code.load() != -1; }, std::chrono::seconds(60)));
        EXPECT_EQ(code.load(), destroy ? RVStreamStartFeedbackRTMPSessionRefused : RVStreamStartFeedbackConnectFailed);
        EXPECT_FALSE(microphone->isRunning());
        EXPECT_FALSE(facade->isStreamingRunning());

        proxy.setStalled(false);
        EXPECT_TRUE(testsupport::waitFor([&] { return proxy.openConnectionCount() == 0; }, std::chrono::seconds(60)));
        EXPECT_FALSE(nginx.isPublishing(NginxRtmp::kLiveApp, stream));
        EXPECT_FALSE(std::filesystem::exists(nginx.recordingPath(stream))) << "nothing was recorded";
        EXPECT_FALSE(delegate->has("state:2"));
        EXPECT_FALSE(microphone->isRunning());
        EXPECT_TRUE(destroyAndRelease(facade));
    }
}

// The start succeeded, but the application stopped before it heard so: the success that
// reaches the facade afterwards does not start the microphone again.
TEST(MediaStreamingSessionPublish, ASuccessHeardAfterTheStopLeavesTheMicrophoneStopped) {
    if (const std::string why = rtmpsessiontest::missingPeers(); !why.empty()) GTEST_SKIP() << why;
    NginxRtmp nginx;
    ScopedAccess access;
    platform::AudioHardware::resetToDefaults();
    auto facade = microphoneOnly();
    ASSERT_TRUE(facade->streamingSession());
    auto queue = platform::DispatchQueue::create("facade.test.delegate");
    facade->setDelegateQueue(queue);
    facade->setStatusUpdateInterval(30);
    testsupport::ScopedGate held;
    queue->async([gate = held.gate] { gate->wait(); });
    ASSERT_TRUE(held.gate->waitArrived());

    std::atomic<int> code{-1};
    facade->startStreamingWithPushURL(platform::URL::parse(nginx.rtmpUrl(NginxRtmp::kLiveApp, "overtaken")),
                                      [&](int c) { code = c; });
    // The answer waits on the held delegate queue behind the states 1 and 2.
    ASSERT_TRUE(testsupport::waitFor([&] { return queue->pendingCount() >= 3; }, std::chrono::seconds(60)));
    facade->stopStreaming();
    held.gate->open();
    ASSERT_TRUE(testsupport::waitFor([&] { return code.load() != -1; }, std::chrono::seconds(60)));
    EXPECT_EQ(code.load(), RVStreamStartFeedbackSuccess) << "the start did succeed";
    EXPECT_FALSE(facade->microphoneSource()->isRunning());
    ASSERT_TRUE(testsupport::waitFor([&] { return !nginx.isPublishing(NginxRtmp::kLiveApp, "overtaken"); }));
    EXPECT_TRUE(destroyAndRelease(facade));
}

// A camera that stops delivering (a video file with no picture that decodes) is told to the
// application as the disconnection's error, with the camera's own error: at once when no
// stream runs (nothing starts), and a running stream is stopped with the microphone.
TEST(MediaStreamingSessionPublish, ACameraThatFailsIsToldAsTheErrorAndEndsTheStream) {
    if (const std::string why = rtmpsessiontest::missingPeers(); !why.empty()) GTEST_SKIP() << why;
    if (!testsupport::programExists("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    testsupport::TempDir dir;
    const std::string spoiled = testsupport::makeUndecodableClip(dir, "320x240", 15);
    ASSERT_FALSE(spoiled.empty());
    platform::ErrorPtr error;
    auto camera = platform::MediaFileCamera::create(spoiled, platform::kCaptureDevicePositionBack, {}, &error);
    ASSERT_TRUE(camera) << (error ? error->description : "");
    platform::CaptureDeviceRegistry::shared().setDevices({camera});
    NginxRtmp nginx;
    ScopedAccess access;
    access->makeCamera = true;
    platform::AudioHardware::resetToDefaults();
    auto facade = RVMediaStreamingSession::create(RVVideoCaptureConfiguration::defaultConfiguration(),
                                                  RVAudioCaptureConfiguration::defaultConfiguration(), smallVideo(),
                                                  audio44k(), std::nullopt);
    auto delegate = std::make_shared<RecordingDelegate>();
    facade->setDelegate(delegate);
    ASSERT_TRUE(facade->streamingSession());
    const std::string cameraError = "error:" + std::string(platform::kCaptureErrorDomain) + ":" +
                                    std::to_string(platform::kCaptureErrorNoPicture);
    ASSERT_TRUE(delegate->waitFor(cameraError));
    EXPECT_FALSE(facade->isStreamingRunning());
    EXPECT_EQ(delegate->rawFrames.load(), 0u);

    // While a stream runs: stopped, microphone and all.
    std::atomic<int> code{-1};
    facade->startStreamingWithPushURL(platform::URL::parse(nginx.rtmpUrl(NginxRtmp::kLiveApp, "camera-failed")),
                                      [&](int c) { code = c; });
    ASSERT_TRUE(testsupport::waitFor([&] { return code.load() != -1; }, std::chrono::seconds(60)));
    ASSERT_EQ(code.load(), RVStreamStartFeedbackSuccess);
    ASSERT_TRUE(facade->microphoneSource()->isRunning());
    RVCaptureStreamingFacadeAccess::sourceRelay(*facade).cameraSourceDidFailWithError(
        *facade->cameraSource(),
        platform::Error::make(platform::kCaptureErrorDomain, platform::kCaptureErrorNoPicture, "no picture"));
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            size_t n = 0;
            for (const auto& e : delegate->events()) n += e == cameraError;
            return n >= 2;
        },
        std::chrono::seconds(60)));
    EXPECT_TRUE(testsupport::waitFor([&] { return !facade->isStreamingRunning(); }, std::chrono::seconds(60)));
    EXPECT_FALSE(facade->microphoneSource()->isRunning());
    EXPECT_TRUE(testsupport::waitFor([&] { return !nginx.isPublishing(NginxRtmp::kLiveApp, "camera-failed"); }));
    EXPECT_TRUE(destroyAndRelease(facade));
    platform::CaptureDeviceRegistry::shared().reset();
}
