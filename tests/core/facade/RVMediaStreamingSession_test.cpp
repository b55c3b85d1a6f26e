// The media streaming facade with programmed permission answers: which answers create the
// core session and with which media, what the application hears, what start, stop, destroy
// and a media-services reset do without a server, and the forwarding of every property and
// control to a target that is there or not.
#include <gtest/gtest.h>

#include <sstream>

#include "FacadeTestSupport.h"
#include "LogCapture.h"
#include "report/RVQosCollector.h"

using namespace facadetest;

namespace {

// Reads a process-wide counter, so tests compare it before and after a step rather than against an
// absolute value.
int64_t usage(RVQosCounter c) { return RVQosCollector::shareInstance().counter(c); }

// A false flag passes nullopt for that capture configuration, leaving the medium out; both
// streaming configurations are always given.
std::shared_ptr<RVMediaStreamingSession> makeFacade(bool video, bool audio) {
    return RVMediaStreamingSession::create(
        video ? std::optional<RVVideoCaptureConfiguration>(RVVideoCaptureConfiguration::defaultConfiguration())
              : std::nullopt,
        audio ? std::optional<RVAudioCaptureConfiguration>(RVAudioCaptureConfiguration::defaultConfiguration())
              : std::nullopt,
        smallVideo(), audio44k(), std::nullopt);
}

}  // namespace

TEST(MediaStreamingSessionCreation, PermissionAnswersDecideTheCoreSessionAndItsMedia) {
    ScopedAccess access;
    struct Case {
        const char* name;
        bool video, audio;
        uint64_t camera, microphone;            // status at creation
        std::optional<bool> cameraAnswer, microphoneAnswer;  // for status 0
        // True only for cases with no answer pending at creation and at least one medium both
        // requested and granted; "everything refused" makes no core session even though nothing is
        // pending.
        bool coreOnReturn;
        bool core;  // once every answer is in
        bool coreVideo, coreAudio;
        // Each delta is 1 when that medium is requested and ends up granted, otherwise 0. For
        // example, "both asked, microphone refused" gives 1 and 0, and "video only" gives 1 and 0.
        int cameraConfigDelta, microphoneConfigDelta;
    };
    const Case cases[] = {
        {"video only", true, false, 3, 3, {}, {}, true, true, true, false, 1, 0},
        {"camera refused, microphone granted", true, true, 2, 3, {}, {}, true, true, false, true, 0, 1},
        {"both granted before", true, true, 3, 3, {}, {}, true, true, true, true, 1, 1},
        {"both asked, both granted", true, true, 0, 0, true, true, false, true, true, true, 1, 1},
        {"both asked, microphone refused", true, true, 0, 0, true, false, false, true, true, false, 1, 0},
        {"microphone asked, camera restricted", true, true, 1, 0, {}, true, false, true, false, true, 0, 1},
        {"everything refused", true, true, 2, 2, {}, {}, false, false, false, false, 0, 0},
    };
    // The delegate set right after create(), or only once the main queue (where the answers
    // decided inside create() are told) has run dry: it hears every answer either way.
    for (size_t run = 0; run < 2 * std::size(cases); ++run) {
        // Each case runs twice; run / 2 picks the case and run % 2 the delegate timing. Run 5, for
        // example, is case 2 with the delegate set late.
        const Case& c = cases[run / 2];
        const bool late = run % 2 == 1;
        SCOPED_TRACE(std::string(c.name) + (late ? ", delegate set late" : ""));
        access->cameraStatus = c.camera;
        access->microphoneStatus = c.microphone;
        Notifications notes;
        const int64_t cameraConfig = usage(RVQosCounter::cameraConfig);
        const int64_t microphoneConfig = usage(RVQosCounter::microphoneConfig);
        auto facade = makeFacade(c.video, c.audio);
        auto delegate = std::make_shared<RecordingDelegate>();
        // Waiting synchronously on an empty block lets every block queued on main before it run,
        // so answers decided inside create() have already been posted before the delegate is set.
        if (late) platform::DispatchQueue::main()->sync([] {});
        facade->setDelegate(delegate);
        // Checked right after create(), before any pending answer is given.
        EXPECT_EQ(facade->streamingSession() != nullptr, c.coreOnReturn);
        if (c.cameraAnswer) {
            // The request may come asynchronously, so the test waits for it before answering.
            ASSERT_TRUE(testsupport::waitFor([&] { return access->cameraAsked(); }, std::chrono::seconds(10)));
            access->answerCamera(*c.cameraAnswer);
        }
        if (c.microphoneAnswer) {
            ASSERT_TRUE(testsupport::waitFor([&] { return access->microphoneAsked(); }, std::chrono::seconds(10)));
            access->answerMicrophone(*c.microphoneAnswer);
        }
        // The status the facade should report: a given answer reports 3 when granted and 2 when
        // refused, otherwise the status at creation. "both asked, microphone refused" gives 3 and
        // 2.
        const uint64_t cameraSaid = c.cameraAnswer ? (*c.cameraAnswer ? 3 : 2) : c.camera;
        const uint64_t microphoneSaid = c.microphoneAnswer ? (*c.microphoneAnswer ? 3 : 2) : c.microphone;
        EXPECT_TRUE(notes.waitFor(statusNote(RVCameraAuthorizationStatusDidGetNotificaiton, cameraSaid)));
        // Only checked when audio is requested; the video-only case asks nothing about the
        // microphone.
        if (c.audio) EXPECT_TRUE(notes.waitFor(statusNote(RVMicrophoneAuthorizationStatusDidGetNotificaiton, microphoneSaid)));
        // The start-running notification is expected only once the microphone is granted.
        if (c.audio && microphoneSaid == 3) EXPECT_TRUE(notes.waitFor(RVMicrophoneDidStartRunningNotificaiton));
        // Every answer reaches the delegate once, in the order given (the camera's first here),
        // whether it was decided inside create() or came later.
        std::vector<std::string> answers{"camera:" + std::to_string(cameraSaid)};
        if (c.audio) answers.push_back("microphone:" + std::to_string(microphoneSaid));
        EXPECT_TRUE(delegate->waitFor(answers.back()));
        // Drops state and error events, so comparing with answers checks both that each answer
        // came once and that the camera's came before the microphone's.
        std::vector<std::string> heard;
        for (const auto& e : delegate->events())
            if (e.rfind("camera:", 0) == 0 || e.rfind("microphone:", 0) == 0) heard.push_back(e);
        EXPECT_EQ(heard, answers);

        if (c.core) {
            // The core session may be made only after the last answer arrives, so the test waits
            // for it.
            ASSERT_TRUE(testsupport::waitFor([&] { return facade->streamingSession() != nullptr; }, std::chrono::seconds(30)));
            auto core = facade->streamingSession();
            EXPECT_EQ(core->videoStreamingConfiguration().has_value(), c.coreVideo);
            ASSERT_EQ(core->audioStreamingConfiguration().has_value(), c.coreAudio);
            // The microphone's buffers come at 48000 Hz: the stream is encoded at that rate,
            // and the application's configuration object is left as it was.
            if (c.coreAudio) EXPECT_EQ(core->audioStreamingConfiguration()->encodedAudioSampleRate(), 48000u);
            // A microphone source exists only when audio was requested and granted.
            EXPECT_EQ(facade->microphoneSource() != nullptr, microphoneSaid == 3 && c.audio);
        } else {
            // Nothing can stream: the application hears why instead of the process ending.
            EXPECT_TRUE(delegate->waitFor("error:" + std::string(kRVFacadeErrorDomain) + ":-1"));
            // Stays null even after every answer is in.
            EXPECT_EQ(facade->streamingSession(), nullptr);
        }
        // Counters are compared as differences because other tests in the process also add to
        // them.
        EXPECT_EQ(usage(RVQosCounter::cameraConfig) - cameraConfig, c.cameraConfigDelta);
        EXPECT_EQ(usage(RVQosCounter::microphoneConfig) - microphoneConfig, c.microphoneConfigDelta);
        // Every notification in this test must be posted without a sender object.
        for (const auto& n : notes.seen()) EXPECT_EQ(n.find("sender"), std::string::npos) << n;
        // Only facades that made a core session go through destroyAndRelease; the others are
        // released when facade goes out of scope.
        if (facade->streamingSession()) EXPECT_TRUE(destroyAndRelease(facade));
    }
}

TEST(MediaStreamingSessionCreation, MisuseIsRaisedAtCreation) {
    ScopedAccess access;
    try {
        // Leaving out both capture configurations is an argument error that create() throws.
        RVMediaStreamingSession::create(std::nullopt, std::nullopt, smallVideo(), audio44k(), std::nullopt);
        // Reached only if create() returned instead of throwing.
        FAIL() << "no exception";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), RVInvalidArgumentException);
        EXPECT_EQ(e.reason(), "audioCaptureConfiguration and videoCaptureConfiguration can not be both nil");
    }
}

TEST(MediaStreamingSessionLifecycle, StartBeforeTheAnswersIsNeverAnswered) {
    ScopedAccess access;
    access->cameraStatus = 0;
    access->microphoneStatus = 0;
    auto facade = makeFacade(true, true);
    std::atomic<int> early{-1};
    LogCapture log;
    // Both early calls write the same early atomic, so the check that it is still -1 later covers
    // both.
    facade->startStreamingWithPushURL(platform::URL::parse("rtmp://127.0.0.1/live/x"), [&](int c) { early = c; });
    facade->restartStreamingWithFeedback([&](int c) { early = c; });
    // The application hears why nothing happens.
    EXPECT_EQ(log.count("[W]", "start before the camera and microphone permission answers are in:", "Rova-Interface"), 1u);
    EXPECT_EQ(log.count("[W]", "restart before the camera and microphone permission answers are in:", "Rova-Interface"),
              1u);
    ASSERT_TRUE(testsupport::waitFor([&] { return access->cameraAsked() && access->microphoneAsked(); },
                                     std::chrono::seconds(10)));
    // A delegate queue set while waiting is handed to the core session made later.
    auto queue = platform::DispatchQueue::create("facade.test.delegate");
    // Set while both requests are still pending, before the core session exists.
    facade->setDelegateQueue(queue);
    // The microphone is answered before the camera here; the core session is expected once both
    // are in.
    access->answerMicrophone(true);
    access->answerCamera(true);
    ASSERT_TRUE(testsupport::waitFor([&] { return facade->streamingSession() != nullptr; }, std::chrono::seconds(30)));
    EXPECT_EQ(facade->streamingSession()->delegateQueue(), queue);

    // A start now is answered (an empty URL: 5), on the delegate queue; the early start,
    // queued before it if at all, never was.
    std::atomic<int> later{-1};
    std::atomic<bool> onQueue{false};
    // No URL, so the core session answers 5 without connecting.
    facade->startStreamingWithPushURL(std::nullopt, [&](int c) {
        // Records whether the answer was delivered on the delegate queue set above.
        onQueue = queue->isCurrent();
        later = c;
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return later.load() != -1; }, std::chrono::seconds(60)));
    EXPECT_EQ(later.load(), RVStreamStartFeedbackInvalidURL);
    EXPECT_TRUE(onQueue.load());
    // Neither early start nor early restart was ever answered, even after the core session
    // appeared.
    EXPECT_EQ(early.load(), -1);
    // A start that failed does not start the microphone.
    EXPECT_FALSE(facade->microphoneSource()->isRunning());
    EXPECT_TRUE(destroyAndRelease(facade));
}

// A delegate on a queue of its own starts from the authorization callbacks, as the facade's
// header shows: the last answer's callback finds the core session and the start is answered,
// once.
TEST(MediaStreamingSessionLifecycle, AStartFromTheLastAuthorizationCallbackIsAnswered) {
    ScopedAccess access;
    // Runs once with each medium answering last.
    for (const bool cameraLast : {true, false}) {
        SCOPED_TRACE(cameraLast ? "camera answers last" : "microphone answers last");
        access->cameraStatus = 0;
        access->microphoneStatus = 0;
        auto facade = makeFacade(true, true);
        auto delegate = std::make_shared<StartOnceDelegate>();
        facade->setDelegate(delegate);
        // The delegate queue is set after the delegate, so the authorization callbacks arrive on
        // this queue.
        facade->setDelegateQueue(platform::DispatchQueue::create("facade.test.delegate"));
        ASSERT_TRUE(testsupport::waitFor([&] { return access->cameraAsked() && access->microphoneAsked(); },
                                         std::chrono::seconds(10)));
        if (cameraLast) {
            access->answerMicrophone(true);
            // Waits until the first answer has been delivered before giving the second, which
            // fixes which callback comes last.
            ASSERT_TRUE(delegate->waitFor("microphone:3"));
            access->answerCamera(true);
        } else {
            access->answerCamera(true);
            ASSERT_TRUE(delegate->waitFor("camera:3"));
            access->answerMicrophone(true);
        }
        // Without a URL the start answers 5: it reached the core session.
        ASSERT_TRUE(delegate->waitForAnswer());
        // A single answer of 5 means the start reached the core session, and reached it once.
        EXPECT_EQ(delegate->answers(), std::vector<int>{RVStreamStartFeedbackInvalidURL});
        EXPECT_EQ(delegate->starts(), 1);
        EXPECT_TRUE(destroyAndRelease(facade));
    }
}

TEST(MediaStreamingSessionLifecycle, MicrophoneBufferOutsideTheConnectedStateIsDropped) {
    ScopedAccess access;
    // Camera and microphone statuses default to 3, so the core session and microphone exist as
    // soon as create() returns.
    auto facade = makeFacade(false, true);
    auto delegate = std::make_shared<RecordingDelegate>();
    facade->setDelegate(delegate);
    auto microphone = facade->microphoneSource();
    ASSERT_TRUE(microphone);
    ASSERT_NE(facade->streamingSession(), nullptr);
    // 960 16-bit samples of value 1000, which is 1920 bytes.
    std::vector<int16_t> pcm(960, 1000);
    const platform::AudioBuffer buffer{1, static_cast<uint32_t>(pcm.size() * 2), pcm.data()};
    // Calls the relay directly, as the microphone would. The stream is still idle, so the buffer
    // is dropped before it reaches the application's hook.
    RVCaptureStreamingFacadeAccess::sourceRelay(*facade).microphoneSourceDidGetAudioBuffer(*microphone, buffer);
    EXPECT_EQ(delegate->audioBuffers.load(), 0u);
    EXPECT_EQ(facade->streamState(), RVStreamStateIdle);
    EXPECT_TRUE(destroyAndRelease(facade));
}

TEST(MediaStreamingSessionLifecycle, StopTwiceAsksTheCoreSessionTwice) {
    ScopedAccess access;
    auto facade = makeFacade(false, true);
    auto microphone = facade->microphoneSource();
    // Started directly, with no stream, so the first stop has something to stop.
    microphone->startRunning();
    const int64_t stops = usage(RVQosCounter::mediaStreamingStop);
    facade->stopStreaming();
    EXPECT_FALSE(microphone->isRunning());
    facade->stopStreaming();
    EXPECT_FALSE(microphone->isRunning());
    // Each stop is counted, including the second one, when nothing runs.
    EXPECT_EQ(usage(RVQosCounter::mediaStreamingStop) - stops, 2);
    EXPECT_TRUE(destroyAndRelease(facade));
}

TEST(MediaStreamingSessionLifecycle, AfterDestroyStartsAnswerOneAndControlsDoNothing) {
    ScopedAccess access;
    // One facade whose core session exists, one still waiting for its camera answer.
    access->cameraStatus = 3;
    // Both statuses are 3, so this facade has its core session when create() returns.
    auto ready = makeFacade(false, true);
    access->cameraStatus = 0;
    // Camera status 0 leaves this facade waiting on its camera request. The microphone status is
    // still 3, so its microphone source exists anyway.
    auto waiting = makeFacade(true, true);
    ASSERT_TRUE(testsupport::waitFor([&] { return access->cameraAsked(); }, std::chrono::seconds(10)));
    // Iterates over pointers to the two shared_ptrs, so the same checks run on both facades.
    for (auto* f : {&ready, &waiting}) {
        auto& facade = **f;
        auto microphone = facade.microphoneSource();
        ASSERT_TRUE(microphone);
        facade.destroy();
        // After destroy the source accessors return null, so the setters below reach nothing: the
        // kept microphone stays unmuted and the gain reads 0.
        EXPECT_EQ(facade.microphoneSource(), nullptr);
        EXPECT_EQ(facade.cameraSource(), nullptr);
        facade.setMuted(true);
        facade.setInputGain(0.25f);
        facade.setTorchOn(true);
        EXPECT_FALSE(microphone->isMuted());
        EXPECT_FALSE(facade.isMuted());
        EXPECT_EQ(facade.inputGain(), 0.0f);
        EXPECT_EQ(facade.audioPlayerWithFilePath("/nonexistent.wav"), nullptr);
        std::atomic<int> code{-1};
        // After destroy a start is answered with 1 (refused), unlike a start made before the
        // answers, which is never answered.
        facade.startStreamingWithPushURL(platform::URL::parse("rtmp://127.0.0.1/live/x"), [&](int c) { code = c; });
        ASSERT_TRUE(testsupport::waitFor([&] { return code.load() != -1; }, std::chrono::seconds(60)));
        EXPECT_EQ(code.load(), RVStreamStartFeedbackRTMPSessionRefused);
        EXPECT_FALSE(microphone->isRunning());
    }
    // The answer that comes after destroy makes no core session.
    Notifications notes;
    // Created just before the answer, so only posts from this answer are counted. The held camera
    // request of the destroyed waiting facade is answered: its status is still posted, but no core
    // session is made.
    access->answerCamera(true);
    EXPECT_TRUE(notes.waitFor(statusNote(RVCameraAuthorizationStatusDidGetNotificaiton, 3)));
    EXPECT_EQ(waiting->streamingSession(), nullptr);
    // Only ready is released here; waiting was destroyed in the loop and has no core session.
    EXPECT_TRUE(destroyAndRelease(ready));
}

TEST(MediaStreamingSessionLifecycle, MediaServicesResetRenewsTheMicrophoneButStartsNoStoppedStream) {
    ScopedAccess access;
    auto facade = makeFacade(false, true);
    auto delegate = std::make_shared<RecordingDelegate>();
    facade->setDelegate(delegate);
    Notifications notes;
    auto old = facade->microphoneSource();
    // Snapshot of the fake's count, so the reset is shown to build exactly one new microphone.
    const int made = access->microphonesMade;
    RVCaptureStreamingFacadeAccess::sourceRelay(*facade).microphoneSourceMediaServicesWereReset(*old);
    EXPECT_EQ(access->microphonesMade.load(), made + 1);
    auto renewed = facade->microphoneSource();
    ASSERT_TRUE(renewed);
    EXPECT_NE(renewed, old);
    // The reset announces the microphone again: a status post of 3, a start-running post and a
    // "microphone:3" callback.
    EXPECT_TRUE(notes.waitFor(statusNote(RVMicrophoneAuthorizationStatusDidGetNotificaiton, 3)));
    EXPECT_TRUE(notes.waitFor(RVMicrophoneDidStartRunningNotificaiton));
    EXPECT_TRUE(delegate->waitFor("microphone:3"));
    // A stream that was not running stays stopped: nothing starts, nothing fails.
    EXPECT_FALSE(renewed->isRunning());
    EXPECT_FALSE(facade->isStreamingRunning());
    // No reconnect-domain error is reported either.
    EXPECT_FALSE(delegate->has("error:rova.error.reconnect:-1501"));
    EXPECT_TRUE(destroyAndRelease(facade));
}

// Each forwarded property and control, against a facade whose targets are all there and one
// with none of them (still waiting for its camera answer, without a camera or microphone):
// the change notifications of its key, the value read back and the usage counted.
TEST(MediaStreamingSessionForwarding, EveryRowReachesItsTargetOrNothing) {
    ScopedAccess access;
    // The present facade gets a camera source (makeCamera true, status 3) and the default granted
    // microphone.
    access->makeCamera = true;
    access->cameraStatus = 3;
    auto present = makeFacade(true, true);
    ASSERT_TRUE(present->streamingSession() && present->microphoneSource() && present->cameraSource());
    // Switched back before the absent facade is made. That facade asks for its camera (status 0)
    // and has no audio, so it has no core session, microphone or camera.
    access->makeCamera = false;
    access->cameraStatus = 0;
    auto absent = makeFacade(true, false);
    ASSERT_FALSE(absent->streamingSession() || absent->microphoneSource() || absent->cameraSource());

    using F = RVMediaStreamingSession;
    // Formats booleans as "true" or "false" for comparison with the expected strings.
    auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    // Prints with default stream formatting, so 0.25 reads "0.25" and 5 reads "5".
    auto num = [](double v) {
        std::ostringstream o;
        o << v;
        return o.str();
    };
    struct Row {
        const char* name;
        const char* key;  // null: no change notifications
        std::optional<RVQosCounter> counter;
        // The rise per single call, e.g. playback on adds 1 and playback off adds 0; the same rise
        // is expected for both facades.
        int counted;  // added to the counter by one call
        std::function<void(F&)> apply;
        std::function<std::string(F&)> read;
        std::string whenPresent, whenAbsent;
    };
    // Rows run in order on the same two facades, so each row sees the effects of earlier rows;
    // "muted off" follows "muted", for example. The absent column expects getter defaults (0,
    // false, "none") for every row.
    const Row rows[] = {
        // The core session.
        {"statusUpdateInterval", "statusUpdateInterval", {}, 0, [](F& f) { f.setStatusUpdateInterval(5); },
         [&](F& f) { return num(f.statusUpdateInterval()); }, "5", "0"},
        {"threshold", "threshold", {}, 0, [](F& f) { f.setThreshold(0.25); }, [&](F& f) { return num(f.threshold()); },
         "0.25", "0"},
        {"maxCount", "maxCount", {}, 0, [](F& f) { f.setMaxCount(120); }, [&](F& f) { return num(f.maxCount()); }, "120",
         "0"},
        {"sendTimeout", "sendTimeout", {}, 0, [](F& f) { f.setSendTimeout(7); }, [&](F& f) { return num(f.sendTimeout()); },
         "7", "0"},
        {"receiveTimeout", "receiveTimeout", {}, 0, [](F& f) { f.setReceiveTimeout(9); },
         [&](F& f) { return num(f.receiveTimeout()); }, "9", "0"},
        {"autoReconnectEnable", "autoReconnectEnable", {}, 0, [](F& f) { f.setAutoReconnectEnable(true); },
         [&](F& f) { return b(f.isAutoReconnectEnable()); }, "true", "false"},
        {"monitorNetworkStateEnable", "monitorNetworkStateEnable", {}, 0,
         [](F& f) { f.setMonitorNetworkStateEnable(true); }, [&](F& f) { return b(f.isMonitorNetworkStateEnable()); },
         "true", "false"},
        {"quicEnable", "quicEnable", {}, 0, [](F& f) { f.setQuicEnable(true); }, [&](F& f) { return b(f.isQuicEnable()); },
         "true", "false"},
        {"dynamicFrameEnable", "dynamicFrameEnable", {}, 0, [](F& f) { f.setDynamicFrameEnable(true); },
         [&](F& f) { return b(f.isDynamicFrameEnable()); }, "true", "false"},
        {"pushURL", nullptr, {}, 0, [](F& f) { f.setPushURL(platform::URL::parse("rtmp://h/live/s")); },
         [](F& f) { return f.pushURL() ? f.pushURL()->toString() : std::string("none"); }, "rtmp://h/live/s", "none"},
        // The microphone source.
        {"muted", "muted", RVQosCounter::muted, 1, [](F& f) { f.setMuted(true); }, [&](F& f) { return b(f.isMuted()); },
         "true", "false"},
        {"muted off", "muted", RVQosCounter::muted, 1, [](F& f) { f.setMuted(false); },
         [&](F& f) { return b(f.isMuted()); }, "false", "false"},
        {"playback", nullptr, RVQosCounter::playback, 1, [](F& f) { f.setPlayback(true); },
         [&](F& f) { return b(f.isPlayback()); }, "true", "false"},
        {"playback off", nullptr, RVQosCounter::playback, 0, [](F& f) { f.setPlayback(false); },
         [&](F& f) { return b(f.isPlayback()); }, "false", "false"},
        {"inputGain", "inputGain", {}, 0, [](F& f) { f.setInputGain(0.5f); }, [&](F& f) { return num(f.inputGain()); },
         "0.5", "0"},
        {"allowAudioMixWithOthers", "allowAudioMixWithOthers", {}, 0, [](F& f) { f.setAllowAudioMixWithOthers(true); },
         [&](F& f) { return b(f.allowAudioMixWithOthers()); }, "true", "false"},
        // The camera source.
        {"torchOn", "torchOn", {}, 0, [](F& f) { f.setTorchOn(false); }, [&](F& f) { return b(f.isTorchOn()); }, "false",
         "false"},
        {"fillMode", "fillMode", {}, 0, [](F& f) { f.setFillMode(1); }, [&](F& f) { return num(f.fillMode()); }, "1", "0"},
        {"streamMirrorFrontFacing", "streamMirrorFrontFacing", {}, 0,
         [](F& f) { f.setStreamMirrorFrontFacing(!f.streamMirrorFrontFacing()); },
         [&](F& f) { return b(f.cameraSource() != nullptr); }, "true", "false"},
        {"captureDevicePosition (same)", "captureDevicePosition", {}, 0,
         [](F& f) { f.setCaptureDevicePosition(f.captureDevicePosition()); },
         [&](F& f) { return b(f.videoCaptureDeviceInput() != nullptr); }, "true", "false"},
        // Controls.
        {"beautify mode on", nullptr, RVQosCounter::beautify, 1, [](F& f) { f.setBeautifyModeOn(true); },
         [](F&) { return std::string(); }, "", ""},
        {"beautify mode off", nullptr, RVQosCounter::beautify, 0, [](F& f) { f.setBeautifyModeOn(false); },
         [](F&) { return std::string(); }, "", ""},
        {"whiten", nullptr, RVQosCounter::beautify, 1, [](F& f) { f.setWhiten(0.3); }, [](F&) { return std::string(); },
         "", ""},
        {"toggleCamera", nullptr, RVQosCounter::toggleCamera, 1, [](F& f) { f.toggleCamera(); },
         [](F&) { return std::string(); }, "", ""},
        {"clearWaterMark", nullptr, RVQosCounter::clearWaterMark, 1, [](F& f) { f.clearWaterMark(); },
         [](F&) { return std::string(); }, "", ""},
        {"screenshot without a handler", nullptr, RVQosCounter::captureFrame, 0,
         [](F& f) { f.getScreenshotWithCompletionHandler(nullptr); }, [](F&) { return std::string(); }, "", ""},
        {"closeCurrentAudio", nullptr, RVQosCounter::closeAudioFile, 1, [](F& f) { f.closeCurrentAudio(); },
         [](F&) { return std::string(); }, "", ""},
        {"audio effects (none)", nullptr, {}, 0, [](F& f) { f.setAudioEffectConfigurations(std::nullopt); },
         [](F& f) { return std::to_string(f.audioEffectConfigurations().size()); }, "0", "0"},
    };
    for (const auto& row : rows) {
        for (auto* facade : {present.get(), absent.get()}) {
            const bool there = facade == present.get();
            SCOPED_TRACE(std::string(row.name) + (there ? " (target there)" : " (no target)"));
            std::atomic<int> before{0}, after{0};
            std::optional<platform::Subscription> prior, posterior;
            if (row.key) {
                // Two observers per key, one registered with the extra true argument and one
                // without. Each must fire exactly once per set, for the absent facade too.
                prior = facade->addObserver(row.key, [&](const std::string&) { ++before; }, true);
                posterior = facade->addObserver(row.key, [&](const std::string&) { ++after; });
            }
            // Counter snapshot taken just before the single call, so the difference is that call's
            // count.
            const int64_t counted = row.counter ? usage(*row.counter) : 0;
            row.apply(*facade);
            EXPECT_EQ(row.read(*facade), there ? row.whenPresent : row.whenAbsent);
            if (row.key) {
                EXPECT_EQ(before.load(), 1);
                EXPECT_EQ(after.load(), 1);
            }
            if (row.counter) EXPECT_EQ(usage(*row.counter) - counted, row.counted);
        }
    }
    // Only present has a core session to wait on.
    EXPECT_TRUE(destroyAndRelease(present));
}

TEST(CameraStreamingSessionCreation, DecidedAnswersGiveTheOlderDefaultsAndNoUsageCounts) {
    ScopedAccess access;
    const int64_t cameraConfig = usage(RVQosCounter::cameraConfig);
    const int64_t microphoneConfig = usage(RVQosCounter::microphoneConfig);
    auto facade = RVCameraStreamingSession::create(RVVideoCaptureConfiguration::defaultConfiguration(),
                                                   RVAudioCaptureConfiguration::defaultConfiguration(), smallVideo(),
                                                   audio44k(), std::nullopt);
    auto core = facade->streamingSession();
    ASSERT_TRUE(core);
    // The older facade's defaults, read straight from the core session: reconnection off, dynamic
    // frames off and adaptive quality mode 2.
    EXPECT_FALSE(core->autoReconnectEnable());
    EXPECT_FALSE(core->isDynamicFrameEnable());
    EXPECT_EQ(core->getAdaptiveQualityMode(), 2u);
    // Encoded at the rate of the buffers the microphone pushes, not at its capture rate.
    ASSERT_TRUE(core->audioStreamingConfiguration());
    // The encoded rate must equal the sample rate of the microphone's output format.
    EXPECT_EQ(core->audioStreamingConfiguration()->encodedAudioSampleRate(),
              static_cast<uint64_t>(facade->microphoneSource()->destASBD()->mSampleRate));
    // Neither configuration counter moves for this facade.
    EXPECT_EQ(usage(RVQosCounter::cameraConfig), cameraConfig);
    EXPECT_EQ(usage(RVQosCounter::microphoneConfig), microphoneConfig);
    // The stored configuration changes nothing that streams.
    facade->setVideoStreamingConfiguration(RVVideoStreamingConfiguration(
        RVSize{640, 480}, 30, 60, 800000, AVVideoProfileLevelH264BaselineAutoLevel, 1));
    // 640x480 was set, yet 320 is still read back, so the stored configuration keeps its creation
    // size.
    EXPECT_EQ(facade->videoStreamingConfiguration()->videoSize().width, 320);

    // Its denoise switch tells observers of "denoiseOn" (the media facade's does not).
    std::atomic<int> denoiseNotes{0};
    // The subscription is held in sub until the test ends, so the observer stays registered
    // through setDenoiseOn.
    auto sub = facade->addObserver("denoiseOn", [&](const std::string&) { ++denoiseNotes; });
    facade->setDenoiseOn(true);
    EXPECT_EQ(denoiseNotes.load(), 1);

    // A disconnection the core session reports stops the microphone and reaches the
    // application, with or without an error.
    struct Heard : RVCameraStreamingSessionDelegate {
        std::atomic<int> disconnections{0};
        void cameraStreamingSessionDidDisconnectWithError(const std::shared_ptr<RVCameraStreamingSession>&,
                                                          const platform::ErrorPtr&) override {
            ++disconnections;
        }
    };
    auto heard = std::make_shared<Heard>();
    facade->setDelegate(heard);
    // One pass with an error and one with a null error. Each pass starts the microphone first, so
    // each disconnection is seen to stop it.
    for (const auto& error : {platform::Error::make("rova.error.rtmp", -1016), platform::ErrorPtr()}) {
        facade->microphoneSource()->startRunning();
        ASSERT_TRUE(facade->microphoneSource()->isRunning());
        // Called directly, as the core session's delegate callback would be.
        facade->streamingSessionDidDisconnectWithError(core, error);
        EXPECT_FALSE(facade->microphoneSource()->isRunning());
    }
    EXPECT_EQ(heard->disconnections.load(), 2);

    std::atomic<int> ok{-1};
    // No URL, so the completion reports failure; ok holds it as 0 or 1, with -1 meaning not yet
    // answered.
    facade->startWithPushURLCompleted(std::nullopt, [&](bool success) { ok = success; });
    ASSERT_TRUE(testsupport::waitFor([&] { return ok.load() != -1; }, std::chrono::seconds(60)));
    EXPECT_EQ(ok.load(), 0);
    // A failed start leaves the microphone stopped.
    EXPECT_FALSE(facade->microphoneSource()->isRunning());
    // Destroyed without waiting for release, unlike the other tests.
    facade->destroy();
}
