#include "PublishPipeline.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "Common/audio/RVMicrophoneSource.h"
#include "Common/camera/RVCameraSource.h"
#include <tidecast/core/env/RVStreamingEnv.h>
#include <tidecast/core/session/RVPublishDispatch.h>
#include <tidecast/encode/RVStreamingQualities.h>
#include <tidecast/encode/RVVideoProfileLevels.h>
#include <tidecast/platform/audio/AudioHardware.h>
#include <tidecast/platform/audio/AudioSession.h>
#include <tidecast/platform/capture/CaptureDevice.h>
#include <tidecast/platform/capture/CaptureSession.h>
#include <tidecast/platform/foundation/URL.h>
#include <tidecast/platform/gpu/Image.h>
#include "platform/quic/QuicSettings.h"
#include <tidecast/platform/runtime/Error.h>
#include <tidecast/platform/ui/CaptureVideoPreviewLayer.h>
#include "quic/kelpclient.h"

namespace publishexample {

using Clock = std::chrono::steady_clock;

std::string stateName(uint64_t state) {
    switch (state) {
        case 0: return "idle";
        case 1: return "connecting";
        case 2: return "connected";
        case 3: return "disconnecting";
        case 4: return "disconnected";
        case 5: return "reconnecting";
        case 6: return "error";
        default: return "state " + std::to_string(state);
    }
}

namespace {

// "reconnecting (attempt 2 of 3)"
std::string reconnectingName(uint64_t attempt, uint64_t attempts) {
    return fmt::format("reconnecting (attempt {} of {})", attempt, attempts);
}

// Why the stop left the closing commands out, in words; null when it did not.
const char* uncleanStopReason(RVRTMPStopEnding ending) {
    switch (ending) {
        case RVRTMPStopEnding::kLinkAnsweredNothing: return "the link answered nothing at the stop";
        case RVRTMPStopEnding::kTimeLimit:
            return "the link was still taking the stream's last bytes when the stop's time ran out";
        case RVRTMPStopEnding::kConnectionFailed: return "the connection failed at the stop";
        case RVRTMPStopEnding::kNone:
        case RVRTMPStopEnding::kClosed: return nullptr;
    }
    return nullptr;
}

}  // namespace

std::string statusLine(const StatusSample& s) {
    const double fill = s.bufferMax ? 100.0 * static_cast<double>(s.bufferCount) / static_cast<double>(s.bufferMax) : 0;
    const bool reconnecting = s.reconnectAttempt > 0 && s.state != RVStreamStateConnected;
    return fmt::format("[{:4.0f}s] {} | video {:.1f} fps | audio {:.1f} fps | {:.1f} kbit/s | buffer {}/{} ({:.1f}%) | "
                       "dropped video {} audio {}",
                       s.elapsedSeconds,
                       reconnecting ? reconnectingName(s.reconnectAttempt, s.reconnectAttempts) : stateName(s.state),
                       s.status.videoFPS(), s.status.audioFPS(),
                       s.status.totalBitrate() / 1000.0, s.bufferCount, s.bufferMax, fill, s.droppedVideo,
                       s.droppedAudio);
}

std::string describeError(const platform::ErrorPtr& error) {
    if (!error) return "no reason given";
    return (error->description.empty() ? std::string("no description") : error->description) + " (" + error->domain +
           " " + std::to_string(error->code) + ")";
}

// What the application hears from the facade; wakes run() on anything that ends the publish.
struct PublishPipeline::Observer : RVMediaStreamingSessionDelegate {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t state = 0;
    platform::ErrorPtr firstError;  // the first loss or failure
    platform::ErrorPtr lastError;
    bool failed = false;  // given up (or no reconnection)
    bool lost = false;    // lost and reconnecting
    uint64_t reconnections = 0;
    // The attempts of the loss being won back, counted from 1 for each loss, and how many the
    // session makes for it: all of them, or what is left of the last loss's when this one
    // came soon after that connection came back (the session then goes on with its count).
    bool attempting = false;  // from a loss's first attempt until a connection comes back
    uint64_t attempt = 0;
    uint64_t attempts = 0;
    // Video tags sent over the whole run when each connection came up.
    std::vector<uint64_t> videoSentAtConnect;
    std::function<void(const std::string&)> lines;
    std::optional<Clock::time_point> sourcesStarted;
    std::atomic<uint64_t> rawFrames{0};
    std::weak_ptr<RVMediaStreamingSession> facade;
    // The camera; the video-file camera (null for the synthetic one), and whether its
    // pictures that failed to decode have been told.
    platform::CaptureDevicePtr camera;
    std::shared_ptr<platform::MediaFileCamera> fileCamera;
    std::string cameraFile;
    bool toldFailedPictures = false;

    void noteLoss(const platform::ErrorPtr& e) {
        if (!firstError) firstError = e;
        lastError = e;
    }
    std::shared_ptr<RVRTMPSession> rtmpSession() const {
        auto f = facade.lock();
        auto core = f ? f->streamingSession() : nullptr;
        return core ? core->rtmpSession() : nullptr;
    }
    void mediaStreamingSessionStreamStateDidChange(const std::shared_ptr<RVMediaStreamingSession>&, uint64_t s) override {
        // Asked before taking the lock: the session may call here with its own locks held.
        std::optional<uint64_t> videoSent;
        if (s == RVStreamStateConnected) {
            if (auto rtmp = rtmpSession()) videoSent = rtmp->totalVideoSendCount();
        }
        // What the coming attempt follows: the loss for the first, the failed attempt before
        // it for the others.
        platform::ErrorPtr reason;
        uint64_t sessionCount = 0;  // the attempts the session has counted, this one included
        if (s == RVStreamStateAutoReconnecting) {
            const auto f = facade.lock();
            if (const auto core = f ? f->streamingSession() : nullptr) {
                reason = core->lastConnectionError();
                sessionCount = static_cast<uint64_t>(std::max(core->reconnectCount(), 1));
            }
        }
        std::string event;
        double elapsed = 0;
        std::function<void(const std::string&)> sink;
        {
            std::lock_guard<std::mutex> lock(mutex);
            state = s;
            if (s == RVStreamStateConnected) {
                videoSentAtConnect.push_back(videoSent.value_or(0));
                attempting = false;
                attempt = 0;
                if (lost) {
                    lost = false;
                    ++reconnections;
                    event = fmt::format("connected again (connection {})", videoSentAtConnect.size());
                }
            }
            if (s == RVStreamStateAutoReconnecting) {
                // A new loss: its first attempt. (Not told by `lost`: the interruption handler
                // set that when the loss was reported, before this state.)
                if (!attempting) {
                    attempting = true;
                    attempt = 0;
                    const uint64_t all = RVStreamingSession::kReconnectAttempts;
                    attempts = all - std::min(all, sessionCount - 1);
                }
                lost = true;
                ++attempt;
                if (reason) noteLoss(reason);
                event = reconnectingName(attempt, std::max(attempts, attempt)) +
                        (lastError ? ": " + describeError(lastError) : std::string());
            }
            changed.notify_all();
            if (!event.empty() && sourcesStarted && lines) {
                sink = lines;
                elapsed = std::chrono::duration<double>(Clock::now() - *sourcesStarted).count();
            }
        }
        if (sink) sink(fmt::format("[{:4.0f}s] {}", elapsed, event));
    }
    void mediaStreamingSessionDidDisconnectWithError(const std::shared_ptr<RVMediaStreamingSession>&,
                                                     const platform::ErrorPtr& e) override {
        std::lock_guard<std::mutex> lock(mutex);
        noteLoss(e);
        failed = true;
        state = RVStreamStateError;
        changed.notify_all();
    }
    // Asked on the main queue at each loss while reconnection is on: yes, and remember why.
    bool connectionInterrupted(const platform::ErrorPtr& e) {
        std::lock_guard<std::mutex> lock(mutex);
        noteLoss(e);
        lost = true;
        changed.notify_all();
        return true;
    }
    void mediaStreamingSessionStreamStatusDidUpdate(const std::shared_ptr<RVMediaStreamingSession>&,
                                                    const RVStreamStatus& status) override {
        StatusSample sample;
        std::function<void(const std::string&)> sink;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!sourcesStarted || !lines) return;
            sample.elapsedSeconds = std::chrono::duration<double>(Clock::now() - *sourcesStarted).count();
            sample.state = state;
            sample.reconnectAttempt = lost ? attempt : 0;
            sample.reconnectAttempts = std::max(attempts, attempt);
            sink = lines;
        }
        sample.status = status;
        if (auto warning = failedPicturesWarning())
            sink(fmt::format("[{:4.0f}s] warning: {}", sample.elapsedSeconds, *warning));
        if (auto rtmp = rtmpSession()) {
            const auto& buffer = rtmp->sendingBuffer();
            sample.bufferCount = buffer->currentCount();
            sample.bufferMax = buffer->maxCount();
            sample.droppedVideo = buffer->totalDroppedVideoFrameCount();
            sample.droppedAudio = buffer->totalDroppedAudioFrameCount();
        }
        sink(statusLine(sample));
    }
    // Once, when the camera's file has pictures that could not be decoded: how many.
    std::optional<std::string> failedPicturesWarning() {
        if (!fileCamera || fileCamera->failedPictureCount() == 0) return std::nullopt;
        std::lock_guard<std::mutex> lock(mutex);
        if (toldFailedPictures) return std::nullopt;
        toldFailedPictures = true;
        return fmt::format("{} of the {} pictures of {} could not be decoded", fileCamera->failedPictureCount(),
                           fileCamera->filePictureCount(), cameraFile);
    }
    // Counts the camera's frames; the frame goes on unchanged.
    std::optional<platform::PixelBufferPtr> mediaStreamingSessionCameraSourceDidGetPixelBufferTimingInfo(
        const std::shared_ptr<RVMediaStreamingSession>&, const platform::PixelBufferPtr&,
        const platform::SampleTimingInfo&) override {
        ++rawFrames;
        return std::nullopt;
    }

    // The facade made in run(), and whatever it made, readable from any thread.
    std::mutex facadeMutex;
    std::shared_ptr<RVMediaStreamingSession> strongFacade;
};

namespace {

std::optional<RVVideoStreamingConfiguration> videoConfiguration(const PublishOptions& o, std::string* error) {
    try {
        return RVVideoStreamingConfiguration(RVSize{static_cast<double>(o.width), static_cast<double>(o.height)},
                                             static_cast<uint64_t>(o.fps), static_cast<uint64_t>(2 * o.fps),
                                             o.effectiveVideoBitrate(), AVVideoProfileLevelH264MainAutoLevel,
                                             o.videoEncoderType);
    } catch (const platform::Exception& e) {
        *error = std::string("the video settings are not valid: ") + e.what();
    } catch (const std::exception& e) {
        *error = std::string("the video settings are not valid: ") + e.what();
    }
    return std::nullopt;
}

RVAudioStreamingConfiguration audioConfiguration(const PublishOptions& o) {
    return RVAudioStreamingConfiguration(PublishPipeline::kAudioSampleRate, PublishPipeline::kAudioChannels,
                                         o.audioEncoderType, PublishPipeline::kAudioBitrate, {kRVAudioChannelDefault});
}

// Publishes every URL as given, over QUIC to one port: what a dispatch service answering
// "QUIC always, on this port" would say. The session asks it at each start.
class FixedQuicDispatch : public RVPublishDispatch {
public:
    explicit FixedQuicDispatch(uint16_t port) : port_(port) {}
    bool enable() const override { return true; }
    std::optional<platform::URL> query(const platform::URL& url) override { return url; }
    std::optional<RVPublishQuicConfig> quicConfigForURL(const platform::URL&) override {
        return RVPublishQuicConfig{RVPublishQuicConfig::kModeAlways, port_, 1};
    }
    void setDns(const std::shared_ptr<ZMDnsManager>&) override {}

private:
    uint16_t port_;
};

// The camera the capture session will find (kept in *device): the synthetic pattern in
// exactly the picture size and rate asked for, or a video file whose pictures are at most
// that size (kept in *fileCamera too).
std::string setUpCamera(const PublishOptions& o, platform::CaptureDevicePtr* device,
                        std::shared_ptr<platform::MediaFileCamera>* fileCamera) {
    platform::CaptureDevicePtr camera;
    platform::CaptureDeviceCapabilities caps;
    caps.formats = {platform::CaptureDeviceFormat::create(
        o.width, o.height, {platform::FrameRateRange{1, static_cast<double>(std::max(o.fps, 1))}})};
    if (o.cameraFile.empty()) {
        camera = platform::SyntheticCamera::create(platform::kCaptureDevicePositionBack, caps, "synthetic camera");
    } else {
        platform::ErrorPtr error;
        auto file = platform::MediaFileCamera::create(o.cameraFile, platform::kCaptureDevicePositionBack, caps, &error);
        if (!file) return "--camera: " + o.cameraFile + " cannot be opened (" + describeError(error) + ")";
        *fileCamera = file;
        camera = file;
    }
    *device = camera;
    platform::CaptureDeviceRegistry::shared().setDevices({camera});
    platform::CaptureAuthorization::setRequestAnswer(true);
    return "";
}

void setUpMicrophone(const PublishOptions& o) {
    if (o.soundFile.empty())
        platform::AudioHardware::setInputDevice(std::make_shared<platform::ToneInput>(440.0, 0.25, PublishPipeline::kAudioChannels));
    else
        platform::AudioHardware::setInputDevice(std::make_shared<platform::SoundFileInput>(o.soundFile, true));
    platform::AudioHardware::setOutputDevice(std::make_shared<platform::NullSink>());
    platform::AudioSession::sharedInstance()->setRecordPermissionAnswer(true);
}

// Waits until `done` (asked with the observer's lock held) or the time is up.
template <class Pred>
bool waitUntil(PublishPipeline::Observer& obs, Pred done, std::chrono::milliseconds bound) {
    const auto until = Clock::now() + bound;
    std::unique_lock<std::mutex> lock(obs.mutex);
    while (!done()) {
        if (Clock::now() >= until) return false;
        obs.changed.wait_for(lock, std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

PublishPipeline::PublishPipeline(PublishOptions options, PipelineHooks hooks)
    : options_(std::move(options)), hooks_(hooks), observer_(std::make_shared<Observer>()) {}

PublishPipeline::~PublishPipeline() { shutDown(); }

RVRTMPStopEnding PublishPipeline::shutDown() {
    std::shared_ptr<RVMediaStreamingSession> f;
    {
        std::lock_guard<std::mutex> lock(observer_->facadeMutex);
        f = std::move(observer_->strongFacade);
        observer_->strongFacade = nullptr;
    }
    RVRTMPStopEnding ending = RVRTMPStopEnding::kNone;
    if (f) {
        // Stopped, destroyed and let go; the wait ends when the session's queued work has
        // released it, so none of it runs on into the process's exit.
        // The sources too: a frame still being delivered holds the camera, whose GPU work must
        // end before the process takes the GPU layer down.
        std::weak_ptr<RVStreamingSession> core = f->streamingSession();
        std::weak_ptr<RVCameraSource> camera = f->cameraSource();
        std::weak_ptr<RVMicrophoneSource> microphone = f->microphoneSource();
        // Held until the core session is gone, so that how its stop went can be read after it.
        std::shared_ptr<RVRTMPSession> rtmp;
        if (const auto c = core.lock()) rtmp = c->rtmpSession();
        f->stopStreaming();
        f->destroy();
        f->setDelegate(nullptr);
        f.reset();
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (!(core.expired() && camera.expired() && microphone.expired()) && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (rtmp && core.expired()) ending = rtmp->lastStopEnding();
    }
    if (options_.quicPort) {
        KELPCLIENT_Terminate();
        RVPublishDispatch::setShared(nullptr);
    }
    return ending;
}

std::shared_ptr<RVMediaStreamingSession> PublishPipeline::facade() const {
    std::lock_guard<std::mutex> lock(observer_->facadeMutex);
    return observer_->strongFacade;
}

std::shared_ptr<RVRTMPSession> PublishPipeline::session() const {
    auto f = facade();
    auto core = f ? f->streamingSession() : nullptr;
    return core ? core->rtmpSession() : nullptr;
}

uint64_t PublishPipeline::tagsQueued() const {
    auto rtmp = session();
    if (!rtmp) return 0;
    const auto& b = rtmp->sendingBuffer();
    return rtmp->videoSendCount() + rtmp->audioSendCount() + b->currentCount() + b->droppedVideoFrameCount() +
           b->droppedAudioFrameCount();
}

int PublishPipeline::encodedWidth() const {
    std::string ignored;
    const auto v = videoConfiguration(options_, &ignored);
    return v ? static_cast<int>(v->videoSize().width) : options_.width;
}

int PublishPipeline::encodedHeight() const {
    std::string ignored;
    const auto v = videoConfiguration(options_, &ignored);
    return v ? static_cast<int>(v->videoSize().height) : options_.height;
}

std::string PublishPipeline::describe() const {
    const std::string transport =
        options_.quicPort ? "QUIC (UDP port " + std::to_string(*options_.quicPort) + ")" : std::string("TCP");
    std::string extras;
    if (options_.beauty) extras += ", beauty on";
    if (!options_.watermarkFile.empty()) extras += ", watermark";
    extras += options_.adaptive ? ", adaptive quality" : ", fixed quality";
    extras += options_.autoReconnect ? ", auto-reconnect" : ", no reconnect";
    return fmt::format("publishing {:g} s to {} over {}: camera {} -> video {}x{} {} fps {} kbit/s ({}), "
                       "microphone {} -> audio AAC {} Hz {} {} kbit/s ({}){}",
                       options_.seconds, shownURL(options_.url), transport,
                       options_.cameraFile.empty() ? std::string("synthetic") : "file", encodedWidth(), encodedHeight(),
                       options_.fps, options_.effectiveVideoBitrate() / 1000,
                       options_.videoEncoderType ? "compression session" : "asset writer",
                       options_.soundFile.empty() ? std::string("tone") : "file", kEncodedAudioSampleRate,
                       kAudioChannels == 1 ? "mono" : "stereo", kAudioBitrate / 1000,
                       options_.audioEncoderType ? "software encoder" : "platform encoder", extras);
}

PublishOutcome PublishPipeline::run(const std::function<void(const std::string&)>& statusLines) {
    PublishOutcome outcome;
    std::string invalid;
    const auto video = videoConfiguration(options_, &invalid);
    if (!video) {
        outcome.exitCode = 2;
        outcome.message = invalid;
        return outcome;
    }
    const auto url = platform::URL::parse(options_.url);
    if (!url) {
        outcome.exitCode = 2;
        outcome.message = "not a valid URL: " + shownURL(options_.url);
        return outcome;
    }
    platform::gpu::ImagePtr watermark;
    if (!options_.watermarkFile.empty()) {
        platform::ErrorPtr error;
        watermark = platform::gpu::Image::createFromPNGFile(options_.watermarkFile, 1.0, &error);
        if (!watermark) {
            outcome.exitCode = 2;
            outcome.message = "--watermark: " + describeError(error);
            return outcome;
        }
    }
    if (std::string why = setUpCamera(options_, &observer_->camera, &observer_->fileCamera); !why.empty()) {
        outcome.exitCode = 2;
        outcome.message = why;
        return outcome;
    }
    observer_->cameraFile = options_.cameraFile;
    setUpMicrophone(options_);
    RVStreamingEnv::initEnv();
    if (options_.quicPort) {
        if (!options_.quicCaFile.empty()) {
            platform::quic::QuicSettings s = platform::quic::quicSettings();
            s.extraCaFile = options_.quicCaFile;
            platform::quic::setQuicSettings(s);
        }
        RVPublishDispatch::setShared(std::make_shared<FixedQuicDispatch>(*options_.quicPort));
    }

    // The camera as a landscape picture of the stream's size, at the stream's rate.
    RVVideoCaptureConfiguration capture = RVVideoCaptureConfiguration::defaultConfiguration();
    capture.setVideoFrameRate(static_cast<uint64_t>(options_.fps));
    capture.setSessionPreset(std::string(platform::kCaptureSessionPresetInputPriority));
    capture.setPosition(platform::kCaptureDevicePositionBack);
    capture.setVideoOrientation(platform::ui::kVideoOrientationLandscapeRight);
    RVAudioCaptureConfiguration microphone = RVAudioCaptureConfiguration::defaultConfiguration();
    microphone.setChannelsPerFrame(kAudioChannels);

    auto& obs = *observer_;
    std::shared_ptr<RVMediaStreamingSession> facade;
    try {
        facade = RVMediaStreamingSession::create(capture, microphone, video, audioConfiguration(options_), std::nullopt);
    } catch (const std::exception& e) {
        outcome.exitCode = 2;
        outcome.message = std::string("the session could not be made: ") + e.what();
        return outcome;
    }
    {
        std::lock_guard<std::mutex> lock(obs.facadeMutex);
        obs.strongFacade = facade;
    }
    obs.facade = facade;
    {
        std::lock_guard<std::mutex> lock(obs.mutex);
        obs.lines = statusLines;
    }
    facade->setDelegate(observer_);
    // The run's own handle goes before the shut-down waits for the core session to go.
    auto finish = [&] {
        facade.reset();
        return shutDown();
    };
    const std::string where = shownURL(options_.url);
    // The camera's own failure, told as the stream's error: its file has nothing to show.
    auto cameraFailure = [&](const platform::ErrorPtr& e) -> std::optional<std::string> {
        if (!e || e->domain != platform::kCaptureErrorDomain) return std::nullopt;
        const char* what = e->code == platform::kCaptureErrorNoPicture ? " has no picture it can decode ("
                                                                       : " stopped showing (";
        return "--camera: " + options_.cameraFile + what + describeError(e) + ")";
    };
    // The permission answers come on the main queue; the core session follows the second.
    if (!waitUntil(obs, [&] { return facade->streamingSession() != nullptr || obs.failed; }, std::chrono::seconds(60)) ||
        !facade->streamingSession()) {
        outcome.exitCode = 1;
        {
            std::lock_guard<std::mutex> lock(obs.mutex);
            outcome.message = "could not publish to " + where + ": the camera and the microphone were not granted (" +
                              describeError(obs.firstError) + ")";
        }
        finish();
        return outcome;
    }
    if (options_.beauty) facade->setBeautifyModeOn(true);
    if (watermark) facade->setWaterMarkWithImage(watermark, platform::Point{kWatermarkX, kWatermarkY});
    // On air once the camera delivers: its second picture comes after the first has been
    // through the whole GPU pipeline (set up with that first one), so the stream starts with
    // pictures on a slow machine too. A camera that never delivers does not hold the start.
    waitUntil(obs, [&] { return obs.rawFrames.load() >= 2 || obs.failed; }, std::chrono::seconds(60));
    {
        // A camera that failed before going on air (a file without a picture to show).
        std::unique_lock<std::mutex> lock(obs.mutex);
        if (obs.failed) {
            outcome.exitCode = 1;
            outcome.message = cameraFailure(obs.firstError).value_or("could not publish to " + where + ": " +
                                                                      describeError(obs.firstError));
            lock.unlock();
            finish();
            return outcome;
        }
    }
    facade->setStatusUpdateInterval(1);
    if (hooks_.sendingBufferMaxCount) facade->setMaxCount(hooks_.sendingBufferMaxCount);
    if (hooks_.sendTimeoutSeconds) facade->setSendTimeout(hooks_.sendTimeoutSeconds);
    if (options_.quicPort) facade->setQuicEnable(true);
    if (options_.adaptive) {
        facade->enableAdaptiveBitrateControlWithMinVideoBitRate(std::max<uint64_t>(options_.effectiveVideoBitrate() / 4, 50000));
        facade->setDynamicFrameEnable(true);
    }

    // What the camera delivers, and what was left out on the way because the part a picture
    // went to was still busy with the one before (a machine that cannot keep up). What is
    // left out is counted from before the connection, as what is sent is: a picture left out
    // as the stream began is one the stream lacks.
    struct PictureCounts {
        uint64_t delivered = 0, leftOutBusySource = 0, refusedBusyEncoder = 0;
    };
    const auto pictureCounts = [&] {
        PictureCounts n;
        if (obs.camera) n.delivered = obs.camera->producedFrameCount();
        if (const auto source = facade->cameraSource()) {
            if (const auto output = source->captureVideoDataOutput()) n.leftOutBusySource = output->droppedFrameCount();
        }
        if (const auto core = facade->streamingSession()) n.refusedBusyEncoder = core->busyEncoderRefusedPictureCount();
        return n;
    };
    const PictureCounts picturesBeforeConnecting = pictureCounts();

    // Connect. The answer may come after an interrupted wait, so what it fills is shared.
    struct Answer {
        std::mutex mutex;
        std::condition_variable answered;
        std::optional<int> code;
    };
    auto answer = std::make_shared<Answer>();
    facade->startStreamingWithPushURL(url, [answer](int c) {
        std::lock_guard<std::mutex> lock(answer->mutex);
        answer->code = c;
        answer->answered.notify_all();
    });
    std::optional<int> code;
    {
        // The connection attempt is bounded by the session's receive timeout; the deadline
        // only guards against a hang.
        const auto deadline = Clock::now() + std::chrono::minutes(3);
        std::unique_lock<std::mutex> lock(answer->mutex);
        while (!answer->code && Clock::now() < deadline && !(hooks_.interrupt && hooks_.interrupt->load()))
            answer->answered.wait_for(lock, std::chrono::milliseconds(100));
        code = answer->code;
    }
    if (!code && hooks_.interrupt && hooks_.interrupt->load()) {
        finish();
        outcome.message = "interrupted while connecting";
        return outcome;
    }
    if (!code || *code != 0) {
        // The reason arrives through the delegate, just before or after the answer.
        std::unique_lock<std::mutex> lock(obs.mutex);
        obs.changed.wait_for(lock, std::chrono::seconds(5), [&] { return obs.failed; });
        outcome.exitCode = 1;
        outcome.message = "could not publish to " + where + ": " +
                          (obs.firstError ? describeError(obs.firstError)
                                          : code ? "connecting failed (answer " + std::to_string(*code) + ")"
                                                 : std::string("no answer"));
        lock.unlock();
        finish();
        return outcome;
    }
    // From here on a lost stream is reconnected (a refused start is reported as it is).
    if (options_.autoReconnect) {
        std::weak_ptr<Observer> weakObserver = observer_;
        facade->setConnectionInterruptionHandler([weakObserver](const platform::ErrorPtr& e) {
            auto o = weakObserver.lock();
            return o ? o->connectionInterrupted(e) : false;
        });
        facade->setAutoReconnectEnable(true);
    }

    const Clock::time_point start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.seconds));
    {
        std::lock_guard<std::mutex> lock(obs.mutex);
        obs.sourcesStarted = start;
    }
    const uint64_t framesAtStart = obs.rawFrames;
    const PictureCounts picturesAtStart = pictureCounts();

    // Until the time is up, the stream fails for good or a stop is asked for. The wait ends
    // on the delegate's news; a stop request (a flag a signal handler sets) is looked at
    // every 200 ms. The sending buffer keeps its own high-water marks.
    bool interrupted = false;
    for (;;) {
        const auto next = hooks_.interrupt ? std::min(end, Clock::now() + std::chrono::milliseconds(200)) : end;
        std::unique_lock<std::mutex> lock(obs.mutex);
        obs.changed.wait_until(lock, next, [&] { return obs.failed; });
        if (obs.failed || Clock::now() >= end) break;
        if (hooks_.interrupt && hooks_.interrupt->load()) {
            interrupted = true;
            break;
        }
    }
    // The sources stop first, so what they made can leave before the stream stops.
    if (auto m = facade->microphoneSource()) m->stopRunning();
    facade->stopCaptureSession();
    outcome.summary.seconds = std::chrono::duration<double>(Clock::now() - start).count();

    // What is queued goes out before the stop while it keeps going out: a link that takes
    // nothing (a dead one) does not hold the stop, which then ends the write waiting on it.
    bool failed = false, lost = false;
    {
        std::lock_guard<std::mutex> lock(obs.mutex);
        failed = obs.failed;
        lost = obs.lost;
    }
    auto rtmp = session();
    if (!failed && !lost && rtmp) {
        const auto sent = [&] { return rtmp->totalVideoSendCount() + rtmp->totalAudioSendCount(); };
        uint64_t lastSent = sent();
        auto lastProgress = Clock::now();
        const auto drainUntil = lastProgress + std::chrono::seconds(30);
        while (Clock::now() < drainUntil && rtmp->isRunning() &&
               !(rtmp->sendingBuffer()->isEmpty() && !rtmp->isSending())) {
            if (const uint64_t now = sent(); now != lastSent) {
                lastSent = now;
                lastProgress = Clock::now();
            } else if (Clock::now() - lastProgress >= kDrainStall) {
                break;
            }
            std::unique_lock<std::mutex> lock(obs.mutex);
            if (obs.changed.wait_for(lock, std::chrono::milliseconds(10), [&] { return obs.failed || obs.lost; })) break;
        }
    }
    if (!failed && !lost && (!rtmp || !rtmp->isRunning())) {
        // The connection ended by itself before the stop (a server's failure status, a lost
        // link): its error is on its way to the delegate, and the run must report it, never
        // end as "stopped cleanly" because the shut-down came first.
        std::unique_lock<std::mutex> lock(obs.mutex);
        obs.changed.wait_for(lock, std::chrono::seconds(30), [&] { return obs.failed || obs.lost; });
    }
    auto& sum = outcome.summary;
    const PictureCounts picturesAtEnd = pictureCounts();
    sum.cameraPictures = picturesAtEnd.delivered - picturesAtStart.delivered;
    sum.picturesLeftOutBusySource = picturesAtEnd.leftOutBusySource - picturesBeforeConnecting.leftOutBusySource;
    sum.picturesRefusedBusyEncoder = picturesAtEnd.refusedBusyEncoder - picturesBeforeConnecting.refusedBusyEncoder;
    if (rtmp) {
        // The whole run: every connection's tags and every drop (the adaptation's samples
        // restart the buffer's own dropped counts every two seconds).
        const auto& buffer = rtmp->sendingBuffer();
        sum.leftInBuffer = buffer->currentCount();
        sum.videoTagsSent = rtmp->totalVideoSendCount();
        sum.audioTagsSent = rtmp->totalAudioSendCount();
        sum.droppedVideo = buffer->totalDroppedVideoFrameCount();
        sum.droppedAudio = buffer->totalDroppedAudioFrameCount();
        sum.peakBufferCount = buffer->highestCount();
        sum.peakBufferBytes = buffer->highestBytes();
    }
    rtmp.reset();
    const RVRTMPStopEnding ending = finish();
    sum.picturesCaptured = obs.rawFrames - framesAtStart;

    std::lock_guard<std::mutex> lock(obs.mutex);
    obs.lines = nullptr;  // no status line after the run
    sum.reconnections = obs.reconnections;
    sum.connections = obs.videoSentAtConnect.size();
    for (size_t i = 0; i < obs.videoSentAtConnect.size(); ++i) {
        const uint64_t until = i + 1 < obs.videoSentAtConnect.size() ? obs.videoSentAtConnect[i + 1] : sum.videoTagsSent;
        sum.videoTagsPerConnection.push_back(until - std::min(until, obs.videoSentAtConnect[i]));
    }
    if (auto camera = cameraFailure(obs.firstError)) {
        outcome.exitCode = 1;
        outcome.message = *camera;
    } else if (obs.failed || obs.lost) {
        outcome.exitCode = 1;
        outcome.message = "publishing to " + where + " failed: " + describeError(obs.firstError);
        if (obs.lastError && obs.lastError != obs.firstError)
            outcome.message += "; then " + describeError(obs.lastError);
        // Still being won back when the run ended: by the user's interrupt or at the end of
        // its time. Either way the stream was lost, which a script must tell from a clean stop.
        if (obs.lost && !obs.failed) {
            outcome.message += interrupted ? " (interrupted while the connection was being won back)"
                                           : " (still reconnecting when the time was up)";
        }
    } else {
        std::string counts = fmt::format("{} camera pictures; sent {} video and {} audio tags; dropped {} video and "
                                         "{} audio frames",
                                         sum.cameraPictures, sum.videoTagsSent, sum.audioTagsSent, sum.droppedVideo,
                                         sum.droppedAudio);
        if (sum.connections > 1) {
            counts += fmt::format(" over {} connections ({} video tags)", sum.connections,
                                  fmt::join(sum.videoTagsPerConnection, " + "));
        }
        std::string more;
        // Said only when there are any: a machine that keeps up has none.
        if (sum.picturesLeftOutBusySource || sum.picturesRefusedBusyEncoder) {
            more += fmt::format("; pictures left out while busy: {} by the camera source, {} by the video encoder",
                                sum.picturesLeftOutBusySource, sum.picturesRefusedBusyEncoder);
        }
        if (obs.fileCamera && obs.fileCamera->failedPictureCount() > 0) {
            more += fmt::format("; {} of the {} pictures of {} could not be decoded",
                                obs.fileCamera->failedPictureCount(), obs.fileCamera->filePictureCount(),
                                options_.cameraFile);
        }
        // A stop that could not tell the server the stream ended is no clean end: the server saw
        // the connection vanish, and what was still queued is lost.
        if (const char* why = uncleanStopReason(ending)) {
            outcome.exitCode = 1;
            outcome.message = fmt::format("publishing to {} did not end cleanly: {}: the server got no closing commands",
                                          where, why);
            if (sum.leftInBuffer) outcome.message += fmt::format(", and {} queued tags were lost", sum.leftInBuffer);
            outcome.message += fmt::format(" ({} after {:.1f} s: {}{})",
                                           interrupted ? "interrupted" : "stopped at the end of its time", sum.seconds,
                                           counts, more);
        } else {
            outcome.message = fmt::format("{} after {:.1f} s: {}",
                                          interrupted ? "interrupted, stopped cleanly" : "stopped cleanly",
                                          sum.seconds, counts);
            if (sum.leftInBuffer)
                outcome.message += fmt::format(" ({} tags were still queued at the stop)", sum.leftInBuffer);
            outcome.message += more;
        }
    }
    return outcome;
}

}  // namespace publishexample
