// An application outside the build tree, compiled against the installed public headers only.
//   consumer --check               initialises the environment and prints where the library
//                                  found its resources
//   consumer <rtmp-url> <seconds>  publishes the synthetic camera and a tone through
//                                  RVMediaStreamingSession for that long
// It sets what an application sets (its folders, no services, the camera and the microphone
// with their permission answers), starts as the README shows (once, from the first permission
// callback that finds the core session) and waits, bounded, for every answer it needs. It ends
// only after the core session has gone, so no library thread outlives main().
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <tidecast/tidecast.h>

namespace {

using Clock = std::chrono::steady_clock;

// What the facade and the notification centre told the application.
struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<uint64_t> cameraStatus;
    std::optional<uint64_t> microphoneStatus;
    bool cameraNotified = false;
    std::optional<int> feedback;
    uint64_t state = RVStreamStateIdle;
    platform::ErrorPtr error;
    RVStreamStatus lastStatus;

    template <class Pred>
    bool waitFor(Pred done, std::chrono::seconds bound) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, bound, done);
    }
    template <class F>
    void update(F&& f) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            f();
        }
        changed.notify_all();
    }
};

class Delegate final : public RVMediaStreamingSessionDelegate {
public:
    Delegate(Events& events, platform::URL url) : events_(events), url_(std::move(url)) {}
    void mediaStreamingSessionDidGetCameraAuthorizationStatus(const std::shared_ptr<RVMediaStreamingSession>& session,
                                                              uint64_t status) override {
        events_.update([&] { events_.cameraStatus = status; });
        startOnce(session);
    }
    void mediaStreamingSessionDidGetMicrophoneAuthorizationStatus(const std::shared_ptr<RVMediaStreamingSession>& session,
                                                                  uint64_t status) override {
        events_.update([&] { events_.microphoneStatus = status; });
        startOnce(session);
    }
    void mediaStreamingSessionStreamStateDidChange(const std::shared_ptr<RVMediaStreamingSession>&,
                                                   uint64_t state) override {
        events_.update([&] { events_.state = state; });
    }
    void mediaStreamingSessionDidDisconnectWithError(const std::shared_ptr<RVMediaStreamingSession>&,
                                                     const platform::ErrorPtr& error) override {
        events_.update([&] { events_.error = error; });
    }
    void mediaStreamingSessionStreamStatusDidUpdate(const std::shared_ptr<RVMediaStreamingSession>&,
                                                    const RVStreamStatus& status) override {
        events_.update([&] { events_.lastStatus = status; });
    }

private:
    // Both callbacks come on the delegate queue, one after the other; the core session exists
    // from the last answer's on.
    void startOnce(const std::shared_ptr<RVMediaStreamingSession>& session) {
        if (started_ || !session->streamingSession()) return;
        started_ = true;
        session->setStatusUpdateInterval(1);
        Events& events = events_;
        session->startStreamingWithPushURL(url_, [&events](int code) { events.update([&] { events.feedback = code; }); });
    }

    Events& events_;
    const platform::URL url_;
    bool started_ = false;
};

// Nothing outside the working folder is written, and no service is contacted.
void setUpApplication(const std::filesystem::path& work) {
    const auto app = platform::Application::shared();
    for (const char* sub : {"data", "caches", "tmp"}) std::filesystem::create_directories(work / sub);
    app->setDataDirectory((work / "data").string());
    app->setCachesDirectory((work / "caches").string());
    app->setTemporaryDirectory((work / "tmp").string());
    platform::Settings::setCurrent({});
    RVStreamingEnv::setLogLevel(3);
}

// The synthetic camera at 320x240, 15 frames/s, and a 440 Hz tone, both granted.
void setUpDevices() {
    platform::CaptureDeviceCapabilities caps;
    caps.formats = {platform::CaptureDeviceFormat::create(320, 240, {platform::FrameRateRange{1, 15}})};
    platform::CaptureDeviceRegistry::shared().setDevices(
        {platform::SyntheticCamera::create(platform::kCaptureDevicePositionBack, caps, "synthetic camera")});
    platform::CaptureAuthorization::setRequestAnswer(true);
    platform::AudioHardware::setInputDevice(std::make_shared<platform::ToneInput>(440.0, 0.25, 1));
    platform::AudioHardware::setOutputDevice(std::make_shared<platform::NullSink>());
    platform::AudioSession::sharedInstance()->setRecordPermissionAnswer(true);
}

int fail(const char* what) {
    std::fprintf(stderr, "consumer: %s\n", what);
    return 1;
}

int publish(const std::string& text, int seconds) {
    const auto url = platform::URL::parse(text);
    if (!url) return fail("not a URL");
    Events events;
    auto delegate = std::make_shared<Delegate>(events, *url);
    // The permission answers are posted as notifications too; an application can watch them.
    auto cameraNote = platform::NotificationCenter::defaultCenter().addObserver(
        RVCameraAuthorizationStatusDidGetNotificaiton, nullptr, nullptr,
        [&events](const platform::Notification&) { events.update([&] { events.cameraNotified = true; }); });

    RVVideoCaptureConfiguration capture = RVVideoCaptureConfiguration::defaultConfiguration();
    capture.setVideoFrameRate(15);
    capture.setSessionPreset(std::string(platform::kCaptureSessionPresetInputPriority));
    capture.setPosition(platform::kCaptureDevicePositionBack);
    capture.setVideoOrientation(platform::ui::kVideoOrientationLandscapeRight);
    RVAudioCaptureConfiguration microphone = RVAudioCaptureConfiguration::defaultConfiguration();
    microphone.setChannelsPerFrame(1);
    const RVVideoStreamingConfiguration video(RVSize{320, 240}, 15, 30, 300000, AVVideoProfileLevelH264MainAutoLevel);
    const RVAudioStreamingConfiguration audio(48000, 1, 64000);

    auto facade = RVMediaStreamingSession::create(capture, microphone, video, audio, std::nullopt);
    facade->setDelegate(delegate);  // hears both answers, also those decided inside create()
    const auto bound = std::chrono::seconds(60);
    if (!events.waitFor([&] { return events.cameraStatus && events.microphoneStatus && events.cameraNotified; },
                        bound))
        return fail("the permission answers did not come");
    if (*events.cameraStatus != RVAuthorizationStatusAuthorized ||
        *events.microphoneStatus != RVAuthorizationStatusAuthorized || !facade->streamingSession())
        return fail("camera or microphone not granted");

    // The delegate started the stream from its permission callbacks.
    if (!events.waitFor([&] { return events.feedback.has_value(); }, std::chrono::seconds(120)))
        return fail("no answer to the start");
    if (*events.feedback != RVStreamStartFeedbackSuccess) {
        std::fprintf(stderr, "consumer: the start answered %d\n", *events.feedback);
        return 1;
    }
    if (!events.waitFor([&] { return events.state == RVStreamStateConnected; }, bound))
        return fail("the stream did not report state 2");

    // Publishing; a lost connection ends the wait early and fails the run.
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    const bool lost = events.waitFor([&] { return events.error != nullptr; },
                                     std::chrono::duration_cast<std::chrono::seconds>(end - Clock::now()));
    if (lost) return fail("the connection was lost while publishing");

    std::weak_ptr<RVStreamingSession> core = facade->streamingSession();
    facade->stopStreaming();
    facade->destroy();
    facade->setDelegate(nullptr);
    facade.reset();
    cameraNote.remove();
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (!core.expired() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!core.expired()) return fail("the core session outlived the facade");
    std::lock_guard<std::mutex> lock(events.mutex);
    std::printf("published %d s, last status %.0f frames/s %.0f bit/s\n", seconds,
                events.lastStatus.videoFPS(), events.lastStatus.totalBitrate());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path work = std::filesystem::current_path() / "consumer-home";
    setUpApplication(work);
    if (argc == 2 && std::string(argv[1]) == "--check") {
        RVStreamingEnv::initEnv();
        std::printf("resources %s\n", tidecast_resource_directory().c_str());
        std::printf("tidecast %s ok\n", tidecast_package_version());
        return 0;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s --check | <rtmp-url> <seconds>\n", argv[0]);
        return 2;
    }
    setUpDevices();
    RVStreamingEnv::initEnv();
    return publish(argv[1], std::atoi(argv[2]));
}
