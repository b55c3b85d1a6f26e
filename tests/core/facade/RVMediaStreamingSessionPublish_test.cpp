// The media streaming facade against nginx-rtmp with the tone microphone: while connected the
// microphone's buffers reach the application's hook and the stream; a reset of the media
// services gives a new microphone and restarts the running stream, which goes on recording;
// a stop ends it and the microphone with it.
#include <gtest/gtest.h>

#include "FacadeTestSupport.h"
#include "platform/audio/AudioHardware.h"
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

    facade->microphoneSourceMediaServicesWereReset(*first);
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
