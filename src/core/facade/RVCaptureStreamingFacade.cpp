/*
 * Builds the capture-and-stream facade in two stages. setUp() makes the camera source and reads or
 * requests the camera and microphone permissions, and a shared Creation record tracks the answers.
 * The core streaming session is made only when the last expected answer comes in. Announcements
 * that arrive before the application sets a delegate wait in untold_, and tellUntold() replays
 * them in order. Start, stop, reload and destroy act on the session once it exists, while
 * destroyed_ and the stops_ counter keep late answers and late start successes from starting
 * anything again. Source callbacks arrive through sourceRelay_ and feed frames and audio into the
 * session, and session callbacks are passed on to the delegate.
 */
#include <tidecast/core/facade/RVCaptureStreamingFacade.h>
#include "core/facade/RVCaptureStreamingFacadeInternal.h"

#include <utility>

#include "core/RVNotificationPost.h"
#include <tidecast/core/env/RVStreamingEnv.h>
#include "platform/runtime/LogTags.h"
#include <tidecast/platform/foundation/URL.h>
#include "platform/runtime/Log.h"

namespace {

// Maps a status from 0 to 3 to its log line. Any other value gives null, and the caller then logs
// nothing.
const char* facadeCameraStatusText(uint64_t status) {
    switch (status) {
        case 0: return "camera authorizeation status: not determined";
        case 1: return "camera authorizeation status: restricted";
        case 2: return "camera authorizeation status: denied";
        case 3: return "camera authorizeation status: authorized";
        default: return nullptr;
    }
}

// Same mapping as for the camera, for the microphone's status. Null for a value outside 0 to 3.
const char* facadeMicrophoneStatusText(uint64_t status) {
    switch (status) {
        case 0: return "microphone authorizeation status: not determined";
        case 1: return "microphone authorizeation status: restricted";
        case 2: return "microphone authorizeation status: denied";
        case 3: return "microphone authorizeation status: authorized";
        default: return nullptr;
    }
}

// A missing URL is shown as "(null)". A present one always goes through redactURL before it
// reaches a log line.
std::string facadeShownURL(const std::optional<platform::URL>& url) {
    return url ? platform::redactURL(*url) : std::string("(null)");
}

}  // namespace

// What the two permission answers share while the facade is being created. The answers may
// arrive on two threads (one decided on the caller's, one later on the main queue).
struct RVCaptureStreamingFacade::Creation {
    bool hasVideoCapture = false;
    bool hasAudioCapture = false;
    // Flipped by whichever of two expected answers arrives first. lastAnswer() reads it
    // atomically, so exactly one of the two answers sees it already set.
    std::atomic<bool> firstAnswer{false};
    // Guards video and audio. The camera answer may reset one while the microphone answer rewrites
    // or resets the other on another thread, and createCoreSession copies both.
    std::mutex mutex;  // the two configurations to use
    std::optional<RVVideoStreamingConfiguration> video;
    std::optional<RVAudioStreamingConfiguration> audio;
    std::optional<RVStream> stream;
    std::shared_ptr<ZMDnsManager> dns;
    // From the application's configurations, not the copies: a refused medium still gives
    // its figure and a forced encoded rate does not count.
    uint64_t expectVideoFrame = 0;
    uint64_t expectAudioFrame = 0;

    // True for the answer that must create the core session: the only one expected, or the
    // second to arrive.
    bool lastAnswer(bool otherExpected) { return !otherExpected || firstAnswer.exchange(true, std::memory_order_acq_rel); }
};

// Behaviour that differs between facade variants is read from traits_ at each use: usage counting,
// BGRA output, expected frames, failure logging, stopping the microphone on disconnect, and
// denoise notifications.
RVCaptureStreamingFacade::RVCaptureStreamingFacade(Traits traits) : traits_(traits) {}

RVCaptureStreamingFacade::~RVCaptureStreamingFacade() {
    // The cast to unsigned keeps only the low 32 bits of the address on a 64-bit build, so the
    // same value appears in the init and destroy lines for matching.
    RVLogDebug(kRVLogTagInterface, "dealloc:%#x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
}

// ---- class operations ---------------------------------------------------------------------

uint64_t RVCaptureStreamingFacade::cameraAuthorizationStatus() { return RVCaptureAccess::shared()->cameraAuthorizationStatus(); }

void RVCaptureStreamingFacade::requestCameraAccessWithCompletionHandler(AccessHandler handler) {
    RVLogDebug(kRVLogTagInterface, "request camera access");
    // Goes through the installed RVCaptureAccess, so an access installed with setShared() answers
    // here and in setupCamera alike.
    RVCaptureAccess::shared()->requestCameraAccess(std::move(handler));
}

uint64_t RVCaptureStreamingFacade::microphoneAuthorizationStatus() {
    return RVCaptureAccess::shared()->microphoneAuthorizationStatus();
}

void RVCaptureStreamingFacade::requestMicrophoneAccessWithCompletionHandler(AccessHandler handler) {
    RVLogDebug(kRVLogTagInterface, "request microphone access");
    RVCaptureAccess::shared()->requestMicrophoneAccess(std::move(handler));
}

// ---- creation -----------------------------------------------------------------------------

void RVCaptureStreamingFacade::setUp(std::optional<RVVideoCaptureConfiguration> videoCapture,
                                     std::optional<RVAudioCaptureConfiguration> audioCapture,
                                     std::optional<RVVideoStreamingConfiguration> videoStreaming,
                                     std::optional<RVAudioStreamingConfiguration> audioStreaming,
                                     std::optional<RVStream> stream, std::shared_ptr<ZMDnsManager> dns,
                                     std::shared_ptr<platform::gpu::Context> context) {
    // The relay is made before any source, since both sources take it as their delegate, and it is
    // given only a weak reference to the facade. weak_from_this() and the later shared_from_this()
    // need the facade to be owned by a shared_ptr already, so setUp must run after the facade is
    // made through one.
    sourceRelay_ = std::make_shared<SourceRelay>(weak_from_this());
    RVLogDebug(kRVLogTagInterface, "init:%#x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
    // Enables the process-wide usage collector as a side effect of creation, only with the
    // countsUsage trait.
    if (traits_.countsUsage) RVQosCollector::shareInstance().setEnabled(true);
    // At least one capture medium is required. Both checks throw before any source is made or any
    // permission is read, so a failed setUp has started nothing.
    if (!videoCapture && !audioCapture)
        throw platform::Exception(RVInvalidArgumentException,
                                  "audioCaptureConfiguration and videoCaptureConfiguration can not be both nil");
    // The core session is made inside an answer handler, where its misuse exception could
    // only be reported; the one misuse an application can fix is raised here instead.
    if (!RVStreamingEnv::isInited())
        throw platform::Exception(RVInvalidArgumentException, "Please call [RVStreamingEnv initEnv] when app start");
    // Each configuration is logged as the application passed it, before streaming configurations
    // without their capture medium are dropped below.
    if (videoCapture) RVLogInfo(kRVLogTagInterface, "config:%s", videoCapture->description().c_str());
    if (videoStreaming) RVLogInfo(kRVLogTagInterface, "config:%s", videoStreaming->description().c_str());
    if (audioCapture) RVLogInfo(kRVLogTagInterface, "config:%s", audioCapture->description().c_str());
    if (audioStreaming) RVLogInfo(kRVLogTagInterface, "config:%s", audioStreaming->description().c_str());
    // A streaming configuration is dropped when its capture medium is missing, so the core session
    // is never given a medium that nothing will feed.
    if (!audioCapture) audioStreaming.reset();
    if (!videoCapture) videoStreaming.reset();

    auto creation = std::make_shared<Creation>();
    creation->hasVideoCapture = videoCapture.has_value();
    creation->hasAudioCapture = audioCapture.has_value();
    creation->video = videoStreaming;
    creation->audio = audioStreaming;
    creation->stream = std::move(stream);
    creation->dns = std::move(dns);
    // Read from the streaming configuration as given here, before microphoneAnswer overwrites the
    // encoded rate on the stored copy. A refused medium keeps its figure.
    creation->expectVideoFrame = videoStreaming ? videoStreaming->expectedSourceVideoFrameRate() : 0;
    // Integer division in thousands: an encoded rate of 44100 gives 44, and 48000 gives 48.
    creation->expectAudioFrame = audioStreaming ? audioStreaming->encodedAudioSampleRate() / 1000 : 0;

    // The camera goes first. When both statuses are already decided, the camera answer is the
    // first to arrive, and the microphone answer, as the second, creates the core session
    // synchronously before setUp returns.
    if (videoCapture) setupCamera(creation, *videoCapture, context);
    if (audioCapture) setupMicrophone(creation, audioCapture);
}

void RVCaptureStreamingFacade::postStatus(const char* notification, uint64_t status) {
    // Posted on the main queue with no object and the status under kRVAuthorizationStatusKey,
    // whether or not a delegate is set.
    postOnMainQueueWithNotificationName(notification, nullptr, {{kRVAuthorizationStatusKey, status}});
}

// Queued once the answer has been handled: when it was the last one, the core session exists
// by the time the delegate hears it, so a start made from the callback is not lost.
void RVCaptureStreamingFacade::tellStatusLater(uint64_t status, bool camera, bool ofCreation) {
    // ofCreation becomes keepUntilHeard. Answers outside a creation, from the microphone reset
    // path, go straight to tell() without waiting for a delegate.
    announce({camera ? Announcement::Kind::camera : Announcement::Kind::microphone, status, nullptr}, ofCreation);
}

// What the creation has to tell (its two answers, or that nothing can stream), and a camera's
// failure, reach the application's delegate whenever it is set: answers decided inside
// create() are handled before the application could set one. Kept in order until a delegate
// hears them.
void RVCaptureStreamingFacade::announce(Announcement announcement, bool keepUntilHeard) {
    // The queued block holds a strong reference, so the facade stays alive until the announcement
    // is handled.
    auto self = shared_from_this();
    getRealDelegateQueue()->async([self, announcement = std::move(announcement), keepUntilHeard] {
        // Only kept announcements can wait. The check runs on the delegate queue under mutex_, the
        // lock tellUntold() also takes to drain the list. If untold_ holds the camera answer, a
        // microphone answer queues behind it even when a delegate now exists, and both are told in
        // order by the next tellUntold().
        if (keepUntilHeard) {
            std::lock_guard<std::mutex> lock(self->mutex_);
            // Behind those still kept, so the delegate hears them in the order they came.
            if (!self->hasDelegate() || !self->untold_.empty()) {
                self->untold_.push_back(announcement);
                return;
            }
        }
        self->tell(announcement);
    });
}

void RVCaptureStreamingFacade::tellUntold() {
    auto self = shared_from_this();
    // Runs through the same delegate queue as announce(). With no delegate the list is left in
    // place, so it survives until a delegate is set and this runs again.
    getRealDelegateQueue()->async([self] {
        std::vector<Announcement> untold;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            if (!self->hasDelegate()) return;  // kept for the next delegate set
            // Swapped out under the lock, so announcements kept from now on start a new list.
            untold.swap(self->untold_);
        }
        // Told after mutex_ is released. Any facade getter the delegate calls from its callback
        // takes the same non-recursive lock.
        for (const auto& announcement : untold) self->tell(announcement);
    });
}

void RVCaptureStreamingFacade::tell(const Announcement& announcement) {
    // Both failure kinds reach the delegate as a disconnect carrying their error. A creation
    // failure carries the session-creation error, and a camera failure carries the camera's own
    // error.
    switch (announcement.kind) {
        case Announcement::Kind::camera: tellCameraStatus(announcement.status); break;
        case Announcement::Kind::microphone: tellMicrophoneStatus(announcement.status); break;
        case Announcement::Kind::creationFailure:
        case Announcement::Kind::cameraFailure: tellDisconnect(announcement.error); break;
    }
}

void RVCaptureStreamingFacade::setupCamera(const std::shared_ptr<Creation>& creation,
                                           const RVVideoCaptureConfiguration& configuration,
                                           const std::shared_ptr<platform::gpu::Context>& context) {
    // A null source is allowed. The permission is still read and answered, so the creation
    // completes and an audio-only or video-configured session can still be made.
    auto camera = RVCaptureAccess::shared()->makeCameraSource(configuration, context);
    if (camera) {
        camera->setDelegate(std::weak_ptr<RVCameraSourceDelegate>(sourceRelay_));
        if (traits_.setsBGRAOutput) camera->setOutputFormat(2);
    }
    {
        // Stored under mutex_ before any answer can run, because cameraAnswer reads it back
        // through cameraSource() to start it.
        std::lock_guard<std::mutex> lock(mutex_);
        cameraSource_ = camera;
    }
    const uint64_t status = cameraAuthorizationStatus();
    if (const char* text = facadeCameraStatusText(status)) RVLogInfo(kRVLogTagInterface, "%s", text);
    auto self = shared_from_this();
    switch (status) {
        // Already authorized: the answer runs synchronously inside setUp, before the application
        // has had a chance to set a delegate. Its announcement is therefore kept.
        case RVAuthorizationStatusAuthorized: cameraAnswer(creation, true, 3); break;
        case RVAuthorizationStatusNotDetermined:
            // The handler holds self and creation strongly until the platform answers. A refusal
            // is reported as status 2, denied.
            requestCameraAccessWithCompletionHandler(
                [self, creation](bool granted) { self->cameraAnswer(creation, granted, granted ? 3 : 2); });
            break;
        // Restricted, denied or any other value is answered as a refusal, and that status is
        // passed through unchanged.
        default: cameraAnswer(creation, false, status); break;
    }
}

void RVCaptureStreamingFacade::cameraAnswer(const std::shared_ptr<Creation>& creation, bool granted, uint64_t status) {
    // The notification goes out before anything else, whether or not a camera source exists.
    postStatus(RVCameraAuthorizationStatusDidGetNotificaiton, status);
    if (granted) {
        // A source released by destroy() meanwhile is not started again.
        if (auto camera = cameraSource(); camera && !destroyed_) {
            // The capture session is set up before it starts. Both happen only on a grant, with a
            // source, before destroy().
            camera->setupCaptureSession();
            camera->startRunning();
            postOnMainQueueWithNotificationName(RVCameraDidStartRunningNotificaiton);
        }
    }
    // The answer handler.
    if (!granted) {
        // A refused camera drops the video configuration, so the core session is made audio-only.
        // The reset is done under creation->mutex because the microphone answer may touch the
        // record on another thread.
        std::lock_guard<std::mutex> lock(creation->mutex);
        creation->video.reset();
    }
    // lastAnswer is told whether a microphone answer is also expected. Without audio capture, this
    // answer always creates the session, and it does so before tellStatusLater queues the delegate
    // call.
    if (creation->lastAnswer(creation->hasAudioCapture)) createCoreSession(creation);
    tellStatusLater(status, true, true);
    if (granted) count(RVQosCounter::cameraConfig);
}

void RVCaptureStreamingFacade::setupMicrophone(const std::shared_ptr<Creation>& creation,
                                               std::optional<RVAudioCaptureConfiguration> configuration) {
    // Also reached with a null creation from microphoneSourceMediaServicesWereReset. Every
    // creation step is then skipped, and the answer is told without being kept.
    const uint64_t status = microphoneAuthorizationStatus();
    if (const char* text = facadeMicrophoneStatusText(status)) RVLogInfo(kRVLogTagInterface, "%s", text);
    auto self = shared_from_this();
    switch (status) {
        case RVAuthorizationStatusAuthorized:
            // Authorized: the notification, the source and the creation answer all happen
            // synchronously in the caller's call.
            postStatus(RVMicrophoneAuthorizationStatusDidGetNotificaiton, 3);
            microphoneGranted(creation, configuration);
            tellStatusLater(3, false, creation != nullptr);
            break;
        case RVAuthorizationStatusNotDetermined:
            requestMicrophoneAccessWithCompletionHandler([self, creation, configuration](bool granted) {
                self->postStatus(RVMicrophoneAuthorizationStatusDidGetNotificaiton, granted ? 3 : 2);
                // A grant goes through microphoneGranted, which settles the creation itself. Only
                // a refusal calls microphoneAnswer directly, with status 2.
                if (granted) self->microphoneGranted(creation, configuration);
                else if (creation) self->microphoneAnswer(creation, false, 2);
                self->tellStatusLater(granted ? 3 : 2, false, creation != nullptr);
            });
            break;
        default:
            postStatus(RVMicrophoneAuthorizationStatusDidGetNotificaiton, status);
            // Refused or restricted: the creation, if any, is settled as a refusal, so the audio
            // configuration is dropped and the session can still be made with video.
            if (creation) microphoneAnswer(creation, false, status);
            tellStatusLater(status, false, creation != nullptr);
            break;
    }
}

void RVCaptureStreamingFacade::microphoneGranted(const std::shared_ptr<Creation>& creation,
                                                 const std::optional<RVAudioCaptureConfiguration>& configuration) {
    if (!configuration) return;
    // destroyed_ is checked before a source is made, so a grant that arrives after destroy() makes
    // nothing. createCoreSession returns early in that state too.
    if (destroyed_) {
        // Too late for a source; the answer still settles the creation.
        if (creation) microphoneAnswer(creation, true, 3);
        return;
    }
    // Replaces any earlier microphone source. On the reset path the old one has already been
    // stopped, and it is released once its last reference goes.
    auto microphone = RVCaptureAccess::shared()->makeMicrophoneSource(*configuration);
    if (microphone)
        microphone->setDelegate(std::weak_ptr<RVMicrophoneSourceDelegate>(sourceRelay_));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        microphoneSource_ = microphone;
    }
    // Runs after microphoneSource_ is stored, since microphoneAnswer reads the source to choose
    // the encoded sample rate.
    if (creation) microphoneAnswer(creation, true, 3);
    // The source itself is not started here. The microphone starts on a successful stream start,
    // through startMicrophoneOnSuccess, or directly on the media-services reset path.
    postOnMainQueueWithNotificationName(RVMicrophoneDidStartRunningNotificaiton);
}

void RVCaptureStreamingFacade::microphoneAnswer(const std::shared_ptr<Creation>& creation, bool granted, uint64_t) {
    {
        std::lock_guard<std::mutex> lock(creation->mutex);
        if (granted && creation->audio) {
            auto microphone = microphoneSource();
            // On a grant, the stored audio configuration takes the rate encodedSampleRateFor gives
            // for this source. Without a source it takes 48000.
            creation->audio->setEncodedAudioSampleRate(microphone ? encodedSampleRateFor(*microphone) : 48000);
        } else if (!granted) {
            // A refusal drops the audio configuration, so the core session is made video-only.
            creation->audio.reset();
        }
    }
    // Mirrors the camera side. Without video capture this answer always creates the session, and
    // with both media only the second answer to arrive does.
    if (creation->lastAnswer(creation->hasVideoCapture)) createCoreSession(creation);
    if (granted) count(RVQosCounter::microphoneConfig);
}

void RVCaptureStreamingFacade::createCoreSession(const std::shared_ptr<Creation>& creation) {
    // After destroy() no session is made. streamingSession() then stays null and later starts only
    // log a warning.
    if (destroyed_) return;
    std::optional<RVVideoStreamingConfiguration> video;
    std::optional<RVAudioStreamingConfiguration> audio;
    {
        std::lock_guard<std::mutex> lock(creation->mutex);
        video = creation->video;
        audio = creation->audio;
    }
    std::shared_ptr<RVStreamingSession> session;
    // Nothing may be thrown from here, because this runs inside a permission handler. A failure
    // becomes a kept creationFailure announcement, and no session is stored.
    try {
        session = RVStreamingSession::create(video, audio, creation->stream, creation->dns);
    } catch (const platform::Exception& e) {
        reportCreationFailure(e.reason());
        return;
    } catch (const std::exception& e) {
        reportCreationFailure(e.what());
        return;
    }
    // The facade itself is the session's delegate. The session's state, disconnect and status
    // callbacks below are passed on from there.
    session->setDelegate(std::static_pointer_cast<RVStreamingSessionDelegate>(shared_from_this()));
    // The figures are the ones setUp took from the application's configurations, so a refused
    // medium still gives its expected rate.
    if (traits_.setsExpectedFrames) {
        session->setExpectAudioFrame(creation->expectAudioFrame);
        session->setExpectVideoFrame(creation->expectVideoFrame);
    }
    // The lock is held to the end of the method, so the session and the delegate queue are
    // published together.
    std::lock_guard<std::mutex> lock(mutex_);
    streamingSession_ = session;
    // Under the lock, so a queue set meanwhile is neither lost nor overtaken.
    if (delegateQueue_) session->setDelegateQueue(delegateQueue_);
}

void RVCaptureStreamingFacade::reportCreationFailure(const std::string& reason) {
    RVLogError(kRVLogTagInterface, "streaming session not created: %s", reason.c_str());
    auto error = platform::Error::make(kRVFacadeErrorDomain, kRVFacadeSessionCreationError,
                                       "the streaming session could not be created: " + reason);
    // Kept until heard, so a delegate set after create() still learns why nothing can stream. The
    // status field is 0 and unused for this kind.
    announce({Announcement::Kind::creationFailure, 0, std::move(error)}, true);
}

// ---- delegate queue -----------------------------------------------------------------------

platform::DispatchQueuePtr RVCaptureStreamingFacade::delegateQueue() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delegateQueue_;
}

void RVCaptureStreamingFacade::setDelegateQueue(platform::DispatchQueuePtr queue) {
    // The assignment and the forwarding to an existing session happen under one lock. This matches
    // createCoreSession, so a session made concurrently ends up with the latest queue.
    changing("delegateQueue", [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        delegateQueue_ = queue;
        if (streamingSession_) streamingSession_->setDelegateQueue(queue);
    });
}

// Every delegate-bound block in this file uses this queue, which falls back to the main queue
// while none is set.
platform::DispatchQueuePtr RVCaptureStreamingFacade::getRealDelegateQueue() const {
    auto queue = delegateQueue();
    return queue ? queue : platform::DispatchQueue::main();
}

// ---- targets ------------------------------------------------------------------------------

std::shared_ptr<RVStreamingSession> RVCaptureStreamingFacade::streamingSession() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return streamingSession_;
}

std::shared_ptr<RVCameraSource> RVCaptureStreamingFacade::cameraSource() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cameraSource_;
}

std::shared_ptr<RVMicrophoneSource> RVCaptureStreamingFacade::microphoneSource() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return microphoneSource_;
}

void RVCaptureStreamingFacade::count(RVQosCounter counter) const {
    // Counts only with the countsUsage trait, which is also the trait under which setUp enabled
    // the collector.
    if (traits_.countsUsage) RVQosCollector::shareInstance().increment(counter);
}

// ---- lifecycle ----------------------------------------------------------------------------

RVCaptureStreamingFacade::Feedback RVCaptureStreamingFacade::startMicrophoneOnSuccess(Feedback feedback) {
    // A weak reference, so a pending start does not keep the facade alive. A success that arrives
    // after the facade is gone starts nothing but still reaches the feedback.
    std::weak_ptr<RVCaptureStreamingFacade> weak = weak_from_this();
    // A success that reaches the application after it stopped starts nothing.
    const uint64_t stops = stops_.load();
    return [weak, feedback = std::move(feedback), stops](int code) {
        if (code == RVStreamStartFeedbackSuccess) {
            // If stops_ is 3 when the start is made and stopStreaming() raises it to 4, a later
            // success sees 4 != 3 and leaves the microphone off.
            if (auto self = weak.lock(); self && self->stops_.load() == stops) {
                if (auto microphone = self->microphoneSource(); microphone && !microphone->isRunning())
                    microphone->startRunning();
            }
        }
        // The application's feedback is called for every code, after any microphone start.
        if (feedback) feedback(code);
    };
}

void RVCaptureStreamingFacade::answerLater(const Feedback& feedback, int code) const {
    if (!feedback) return;
    // Posted to the delegate queue rather than called now, so the feedback never runs inside the
    // caller's own start call.
    getRealDelegateQueue()->async([feedback, code] { feedback(code); });
}

void RVCaptureStreamingFacade::startWrapped(bool restart, std::optional<std::optional<platform::URL>> url,
                                            Feedback feedback) {
    auto session = streamingSession();
    // The outer optional says whether a URL was passed at all, and the inner one may be null.
    // Without one, the session's current push URL is read only for the log line.
    const std::string shown = facadeShownURL(url ? *url : (session ? session->pushURL() : std::nullopt));
    RVLogDebug(kRVLogTagInterface, restart ? "restart:%s" : "start:%s", shown.c_str());
    // After destroy(), the feedback still gets an answer, RTMPSessionRefused, posted on the
    // delegate queue.
    if (destroyed_) {
        answerLater(feedback, RVStreamStartFeedbackRTMPSessionRefused);
        return;
    }
    if (!session) {
        // Nothing starts and the feedback is never called (there is no session to answer it): say why.
        RVLogWarn(kRVLogTagInterface,
                  "%s before the camera and microphone permission answers are in: nothing starts (start from the "
                  "authorization callbacks, or once the streaming session exists)",
                  restart ? "restart" : "start");
        return;
    }
    // Every start and restart is wrapped, so the microphone begins only once the stream reports
    // success.
    auto wrapped = startMicrophoneOnSuccess(std::move(feedback));
    if (restart) {
        if (url) session->restartWithPushURL(*url, std::move(wrapped));
        else session->restartWithFeedback(std::move(wrapped));
    } else {
        if (url) session->startWithPushURL(*url, std::move(wrapped));
        else session->startWithFeedback(std::move(wrapped));
    }
}

void RVCaptureStreamingFacade::startStreamingWithFeedback(Feedback feedback) {
    startWrapped(false, std::nullopt, std::move(feedback));
}

void RVCaptureStreamingFacade::startStreamingWithPushURL(std::optional<platform::URL> url, Feedback feedback) {
    startWrapped(false, std::optional<std::optional<platform::URL>>(std::move(url)), std::move(feedback));
}

void RVCaptureStreamingFacade::restartStreamingWithFeedback(Feedback feedback) {
    startWrapped(true, std::nullopt, std::move(feedback));
}

void RVCaptureStreamingFacade::restartStreamingWithPushURL(std::optional<platform::URL> url, Feedback feedback) {
    startWrapped(true, std::optional<std::optional<platform::URL>>(std::move(url)), std::move(feedback));
}

void RVCaptureStreamingFacade::stopStreaming() {
    auto session = streamingSession();
    RVLogDebug(kRVLogTagInterface, "stop:%s", facadeShownURL(session ? session->pushURL() : std::nullopt).c_str());
    // Raised before anything stops, so a start success still in flight sees the changed count and
    // leaves the microphone off.
    ++stops_;
    // The microphone is stopped before the session, and only if it runs.
    if (auto microphone = microphoneSource(); microphone && microphone->isRunning()) microphone->stopRunning();
    if (session) session->stop();
}

void RVCaptureStreamingFacade::reloadVideoStreamingConfiguration(
    const std::optional<RVVideoStreamingConfiguration>& configuration) {
    RVLogDebug(kRVLogTagInterface, "reload:%s", configuration ? configuration->description().c_str() : "(null)");
    auto session = streamingSession();
    // A null configuration or a missing session is ignored. A configuration equal to the session's
    // own is not reloaded.
    if (!configuration || !session) return;
    if (session->videoStreamingConfiguration() != configuration) session->reloadVideoStreamingConfiguration(*configuration);
}

void RVCaptureStreamingFacade::destroy() {
    // Set first, so answers and callbacks arriving from now on skip making sources and sessions.
    destroyed_ = true;
    ++stops_;
    std::shared_ptr<RVCameraSource> camera;
    std::shared_ptr<RVMicrophoneSource> microphone;
    std::shared_ptr<RVStreamingSession> session;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The sources are moved out of their fields, so getters return null from now on and
        // forwarded setters do nothing.
        camera = std::move(cameraSource_);
        microphone = std::move(microphoneSource_);
        session = streamingSession_;  // kept: later starts answer through it
    }
    // Stopped after mutex_ is released, each only if it runs, with the microphone before the
    // camera and both before the session.
    if (microphone && microphone->isRunning()) microphone->stopRunning();
    if (camera && camera->isRunning()) camera->stopRunning();
    if (session) session->destroy();
    RVLogDebug(kRVLogTagInterface, "destroy:%#x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
}

// ---- the sources' callbacks ---------------------------------------------------------------

std::optional<platform::PixelBufferPtr> RVCaptureStreamingFacade::cameraSourceDidGetOriginPixelBuffer(
    RVCameraSource&, const platform::PixelBufferPtr& pixelBuffer, const platform::SampleTimingInfo& timing) {
    // Without a hook the frame goes on unchanged.
    return askRawFrame(pixelBuffer, timing);
}

void RVCaptureStreamingFacade::cameraSourceDidGetResultPixelBuffer(RVCameraSource&,
                                                                   const platform::PixelBufferPtr& pixelBuffer,
                                                                   const platform::SampleTimingInfo&) {
    auto session = streamingSession();
    // Frames that arrive before the session exists are dropped.
    if (!session) return;
    // The buffer is held until the core session has taken the frame; nothing is copied.
    session->pushPixelBuffer(pixelBuffer, [held = pixelBuffer](bool) mutable { held.reset(); });
}

void RVCaptureStreamingFacade::cameraSourceDidFailWithError(RVCameraSource&, const platform::ErrorPtr& error) {
    // Off the camera's queue: stopping the stream must not wait on work that feeds it frames.
    auto self = shared_from_this();
    getRealDelegateQueue()->async([self, error] {
        // Checked again on the queue, since destroy() may have run between the failure and this
        // block.
        if (self->destroyed_) return;
        // Only a running stream is stopped, through stopStreaming(), so the microphone and stops_
        // are handled too.
        if (auto session = self->streamingSession(); session && session->isRunning()) self->stopStreaming();
        // Kept for a delegate not yet set: a camera may fail before create() has returned.
        self->announce({Announcement::Kind::cameraFailure, 0, error}, true);
    });
}

void RVCaptureStreamingFacade::microphoneSourceDidGetAudioBuffer(RVMicrophoneSource& source,
                                                                 const platform::AudioBuffer& buffer) {
    auto session = streamingSession();
    // Audio is pushed only while the stream is connected. Earlier buffers are dropped before the
    // hook is asked.
    if (!session || session->streamState() != RVStreamStateConnected) return;
    platform::AudioBuffer toPush = buffer;
    // askAudioBuffer may return a replacement. Otherwise the original buffer is pushed.
    if (auto replaced = askAudioBuffer(buffer)) toPush = *replaced;
    const platform::AudioStreamBasicDescription* asbd = source.destASBD();
    // Without a destination format the buffer is dropped.
    if (!asbd) return;
    session->pushAudioBuffer(toPush, *asbd, nullptr);
}

void RVCaptureStreamingFacade::microphoneSourceTryRestartCaptureError(RVMicrophoneSource&,
                                                                      const platform::ErrorPtr& error) {
    if (traits_.logsFailures && error) RVLogError(kRVLogTagInterface, "error:%s", error->toString().c_str());
    // The microphone is stopped whenever it runs, even when there is no session.
    if (auto microphone = microphoneSource(); microphone && microphone->isRunning()) microphone->stopRunning();
    auto session = streamingSession();
    if (!session) return;
    // With logsFailures, the session is stopped and a disconnect told every time. Otherwise both
    // happen only when the session is running.
    if (traits_.logsFailures) {
        // The older facade stops the core session whether or not it runs.
        session->stop();
        tellDisconnect(error);
    } else if (session->isRunning()) {
        session->stop();
        tellDisconnect(error);
    }
}

void RVCaptureStreamingFacade::microphoneSourceMediaServicesWereReset(RVMicrophoneSource& source) {
    if (destroyed_) return;
    // The old source is stopped before setupMicrophone, with no creation, reads the permission
    // again, may ask for it, and on a grant makes the new source.
    if (source.isRunning()) source.stopRunning();
    // A new source with the old one's configuration; the permission is read afresh.
    setupMicrophone(nullptr, source.audioCaptureConfiguration());
    auto session = streamingSession();
    if (!session) return;
    // Only a stream that was running is restarted: one stopped on purpose stays stopped.
    const bool wasRunning = session->isRunning();
    session->stop();
    if (!wasRunning) return;
    // Started directly, because this restart's feedback is not wrapped by
    // startMicrophoneOnSuccess.
    if (auto microphone = microphoneSource(); microphone && !microphone->isRunning()) microphone->startRunning();
    std::weak_ptr<RVCaptureStreamingFacade> weak = weak_from_this();
    // Where the stream was: the application's own URL stays its URL.
    session->startAgainWithFeedback([weak](int code) {
        // Success is silent. Only a failed restart is reported, as a disconnect carrying the
        // media-services restart error.
        if (code == RVStreamStartFeedbackSuccess) return;
        auto self = weak.lock();
        if (!self) return;
        auto error = platform::Error::make(RVStreamingSession::kReconnectErrorDomain, kRVMediaServicesRestartError,
                                           kRVMediaServicesRestartDescription);
        if (self->traits_.logsFailures) RVLogError(kRVLogTagInterface, "error:%s", error->toString().c_str());
        self->tellDisconnect(error);
    });
}

// ---- the core session's callbacks -----------------------------------------------------------

void RVCaptureStreamingFacade::streamingSessionStreamStateDidChange(const std::shared_ptr<RVStreamingSession>&,
                                                                    uint64_t state) {
    tellStreamState(state);
}

void RVCaptureStreamingFacade::streamingSessionDidDisconnectWithError(const std::shared_ptr<RVStreamingSession>&,
                                                                      const platform::ErrorPtr& error) {
    // With stopsMicOnDisconnect, the error is logged and the microphone stopped before the
    // delegate hears the disconnect. Without it, only the disconnect is passed on.
    if (traits_.stopsMicOnDisconnect) {
        if (error) RVLogError(kRVLogTagInterface, "error: %s", error->toString().c_str());
        if (auto microphone = microphoneSource(); microphone && microphone->isRunning()) microphone->stopRunning();
    }
    tellDisconnect(error);
}

void RVCaptureStreamingFacade::streamingSessionStreamStatusDidUpdate(const std::shared_ptr<RVStreamingSession>&,
                                                                     const RVStreamStatus& status) {
    tellStatus(status);
}
