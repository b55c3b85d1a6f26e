#include <tidecast/core/session/RVStreamingSession.h>
#include "core/session/RVStreamingSessionInternal.h"

#include <syslog.h>

#include <exception>
#include <utility>

#include "Common/RVInstallEncoderCompositor.h"
#include "adapt/RVStreamDataCollector.h"
#include <tidecast/core/env/RVStreamingEnv.h>
#include "core/rova_device.h"
#include "platform/runtime/RVDispatch.h"
#include "platform/runtime/LogTags.h"
#include "platform/runtime/RVUptime.h"
#include "platform/dns/ZMDnspodFree.h"
#include "platform/dns/ZMResolver.h"
#include <tidecast/platform/foundation/Application.h>
#include "platform/runtime/Clock.h"
#include "platform/runtime/Log.h"
#include "platform/runtime/ProcessExit.h"
#include <tidecast/platform/runtime/NotificationCenter.h>
#include "publish/RVVersionInfo.h"
#include "report/RVDeviceInfo.h"
#include "report/RVQosCollector.h"
#include "report/RVStreamReportInfo.h"

namespace {

void count(RVQosCounter counter) { RVQosCollector::shareInstance().increment(counter); }

}  // namespace

// ---- creation ----------------------------------------------------------------------------------

const void* RVStreamingSession::audioHandleQueueKey() {
    static const char key = 0;
    return &key;
}

std::string RVStreamingSession::versionInfo() { return kRVBuildIdentifier; }

std::string RVStreamingSession::flashVersion() {
    return fmt::sprintf("FMLE/3.0 (compatible; %s; %s %s; %s)", RVComponentsVersionText(),
                        RVDeviceInfo::rv_systemName(), RVDeviceInfo::rv_systemVersion(), RovaGetDeviceName());
}

std::shared_ptr<RVStreamingSession> RVStreamingSession::create(std::optional<RVVideoStreamingConfiguration> video,
                                                               std::optional<RVAudioStreamingConfiguration> audio,
                                                               std::optional<RVStream> stream,
                                                               std::shared_ptr<ZMDnsManager> dns) {
    // The version goes to the system log whatever the library's own log level.
    ::syslog(LOG_INFO, "streaming version:%s", versionInfo().c_str());
    // Facts, not failures: at info level, so a clean run logs no error.
    RVLogInfo(kRVLogTagStreaming, "init:steaming version:%s", versionInfo());
    RVLogInfo(kRVLogTagStreaming, "init:device info:%s:%s %s", RovaGetDeviceName(), RVDeviceInfo::rv_systemName(),
              RVDeviceInfo::rv_systemVersion());
    count(RVQosCounter::streamInit);
    if (!RVStreamingEnv::isInited()) {
        throw platform::Exception(RVInvalidArgumentException, "Please call [RVStreamingEnv initEnv] when app start");
    }
    // Encoders crop with the camera pipeline's compositors (GPU, or CPU on a software renderer).
    RVInstallEncoderCompositor();
    if (!video && !audio) {
        throw platform::Exception(RVInvalidArgumentException,
                                  "videoStreamingConfiguration and audioStreamingConfiguration can not be both nil");
    }

    std::shared_ptr<RVStreamingSession> self(new RVStreamingSession(std::move(video), std::move(audio)));
    self->relay_ = std::make_shared<Relay>(self);
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->stream_ = std::move(stream);
    }
    self->reloadStream();
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (self->stream_) {
            const auto text = self->stream_->pushURLWithHost(self->rtmpPublishHost_);
            if (text) self->pushURL_ = platform::URL::parse(*text);
        }
    }

    // Adaptation watches the collector that the RTMP session feeds; the collector asks the
    // application whether it is in the background at every brief.
    const auto collector = RVStreamDataCollector::sharedCollector();
    collector->setBackgroundStateProvider([] { return platform::Application::shared()->isInBackground(); });
    self->adaptiveQualityManager_ = RVStreamAdaptiveQualityManager::create(
        std::weak_ptr<RVAdaptiveStreamingSessionProtocol>(self->relay_), self->sessionQueue_, collector,
        nullptr, nullptr);

    self->setupDiagnosis();
    self->setupUserDiagnosis();
    self->setupScreenshotEnv();
    self->initQoS();
    self->initNetworkMonitor();
    self->addApplicationStateObservers();
    self->setupRTMPSession();
    self->setupAutoReconnectStrategy();
    self->addQosEventObserver();
    self->disableAdaptiveBitrateControl();

    if (dns) {
        self->dns_ = std::move(dns);
    } else {
        // The settings' fixed server (when one is set), the system's resolver, the settings'
        // HTTP-DNS service (off without one).
        ZMDnsManager::Resolvers resolvers;
        if (auto fixed = ZMResolver::fixedServer()) resolvers.push_back(std::move(fixed));
        resolvers.push_back(ZMResolver::systemResolver());
        resolvers.push_back(ZMDnspodFree::create());
        self->dns_ = ZMDnsManager::create(std::move(resolvers), ZMNetworkInfo::normal());
    }

    std::weak_ptr<RVStreamingSession> weak = self;
    self->rtmpSessionObserver_ = self->addObserver("rtmpSession", [weak](const std::string&) {
        auto s = weak.lock();
        if (s && !s->rtmpSession()) RVLogInfo(kRVLogTagStreaming, "rtmpSession is destroy");
    });
    RVPublishDispatch::shared()->setDns(self->dns_);
    // The process-wide parts a session uses are set up by now (the environment, the counters,
    // the dispatch slot, ...), and their statics go at exit: the library's threads wind down
    // before that, not after.
    platform::ProcessExit::armAfterLibraryInit();
    return self;
}

RVStreamingSession::RVStreamingSession(std::optional<RVVideoStreamingConfiguration> video,
                                       std::optional<RVAudioStreamingConfiguration> audio)
    : sessionQueue_(platform::DispatchQueue::create(kSessionQueueLabel)),
      audioQueue_(platform::DispatchQueue::create(kAudioQueueLabel)),
      timeBase_(getUptimeInMilliseconds()),
      video_(std::move(video)),
      audio_(std::move(audio)),
      in_(std::make_unique<Internals>()) {
    RVLogDebug(kRVLogTagStreaming, "init:%#x", reinterpret_cast<uintptr_t>(this));
    static char context[] = "context";
    audioQueue_->setSpecific(audioHandleQueueKey(), context);
    if (video_) {
        RVLogInfo(kRVLogTagStreaming, "config:%s", video_->description());
        count(RVQosCounter::encodeConfig);
    }
    if (audio_) {
        RVLogInfo(kRVLogTagStreaming, "config:%s", audio_->description());
        count(RVQosCounter::encodeConfig);
    }
    uint64_t gopSeconds = 0;
    if (video_ && video_->expectedSourceVideoFrameRate() != 0) {
        gopSeconds = video_->videoMaxKeyframeInterval() / video_->expectedSourceVideoFrameRate();
    }
    RVStreamReportInfo::shareInstance().setGopTime(static_cast<double>(gopSeconds * 1000));
}

RVStreamingSession::~RVStreamingSession() {
    rtmpSessionObserver_.remove();
    observers_.clear();
    invalidateStreamTimer();
    if (qos_) qos_->stop();
    // Nothing feeds the encoders any more; the compression session lets its threads go.
    if (h264Encoder_) {
        h264Encoder_->setOutput(nullptr);
        h264Encoder_->teardown();
    }
    RVLogDebug(kRVLogTagStreaming, "dealloc:%#x", reinterpret_cast<uintptr_t>(this));
}

void RVStreamingSession::setupRTMPSession() {
    RVLogDebug(kRVLogTagStreaming, "setup RTMP");
    auto rtmp = RVRTMPSession::create(videoStreamingConfiguration(), audioStreamingConfiguration(), adaptationFeed());
    rtmp->sendingBuffer()->setDelegate(relay_);
    rtmp->setDelegate(relay_);
    rtmp->setTimeBase(timeBase_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rtmpSession_ = rtmp;
    }
    setThreshold(kDefaultThreshold);
    setMaxCount(kDefaultMaxCount);
    rtmp->addOptions("flashver", flashVersion());
}

void RVStreamingSession::addApplicationStateObservers() {
    auto& center = platform::NotificationCenter::defaultCenter();
    const auto app = platform::Application::shared();
    std::weak_ptr<RVStreamingSession> weak = shared_from_this();
    std::vector<platform::Subscription> subs;
    subs.push_back(center.addObserver(platform::kApplicationDidEnterBackgroundNotification, app.get(), nullptr,
                                      [weak](const platform::Notification&) {
                                          if (auto s = weak.lock()) s->handleApplicationDidEnterBackground();
                                      }));
    subs.push_back(center.addObserver(platform::kApplicationDidBecomeActiveNotification, app.get(), nullptr,
                                      [weak](const platform::Notification&) {
                                          if (auto s = weak.lock()) s->handleApplicationDidBecomeActive();
                                      }));
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& s : subs) observers_.push_back(std::move(s));
}

// The encoder facade picks the encoder that suits the application's state when it is made,
// so a change of state rebuilds it (on the session queue, between frames).
void RVStreamingSession::handleApplicationDidEnterBackground() {
    RVLogInfo(kRVLogTagStreaming, "handleApplicationDidEnterBackground");
    const auto video = videoStreamingConfiguration();
    if (!video || video->videoEncoderType() != RVVideoStreamingConfiguration::kEncoderTypeCompressionSession) return;
    auto self = shared_from_this();
    sessionQueue_->async([self] { self->setupH264EncoderAndPacketizer(); });
}

void RVStreamingSession::handleApplicationDidBecomeActive() {
    RVLogInfo(kRVLogTagStreaming, "handleApplicationDidBecomeActive");
    const auto video = videoStreamingConfiguration();
    if (!video || video->videoEncoderType() != RVVideoStreamingConfiguration::kEncoderTypeCompressionSession) return;
    auto self = shared_from_this();
    sessionQueue_->async([self] { self->setupH264EncoderAndPacketizer(); });
}

// ---- start -------------------------------------------------------------------------------------
//
// Every start remembers the stops counted when it was asked for (stopGeneration_, moved on by
// each stop() call on the caller's thread): a stop asked for after the start, before its
// answer, cancels it at whatever step it has reached.

void RVStreamingSession::startWithPushURL(std::optional<platform::URL> url, Feedback feedback) {
    RVLogDebug(kRVLogTagStreaming, "start:%s", RVRedactedURLText(url));
    queueStart(std::move(url), std::move(feedback), false, stopGeneration_.load());
}

void RVStreamingSession::queueStart(std::optional<platform::URL> url, Feedback feedback, bool fromRecord,
                                    uint64_t generation) {
    auto self = shared_from_this();
    sessionQueue_->async([self, url = std::move(url), feedback = std::move(feedback), fromRecord, generation]() mutable {
        self->innerStartWithPushURL(std::move(url), std::move(feedback), fromRecord, generation);
    });
}

void RVStreamingSession::startWithPushURL(const std::string& url, Feedback feedback) {
    startWithPushURL(platform::URL::parse(url), std::move(feedback));
}

void RVStreamingSession::startWithFeedback(Feedback feedback) { startWithChosenURL(false, std::move(feedback)); }

void RVStreamingSession::startAgainWithFeedback(Feedback feedback) { startWithChosenURL(true, std::move(feedback)); }

void RVStreamingSession::startWithChosenURL(bool asLastStart, Feedback feedback) {
    RVLogDebug(kRVLogTagStreaming, "start:%s", RVRedactedURLText(pushURL()));
    const uint64_t generation = stopGeneration_.load();
    auto self = shared_from_this();
    // The URL is chosen on the session queue, behind the starts and stops queued before.
    sessionQueue_->async([self, asLastStart, feedback = std::move(feedback), generation]() mutable {
        bool fromRecord = false;
        auto url = asLastStart ? self->urlForRestart(&fromRecord) : self->urlForStart(&fromRecord);
        self->innerStartWithPushURL(std::move(url), std::move(feedback), fromRecord, generation);
    });
}

void RVStreamingSession::startWithCompleted(Completed completed) {
    Feedback feedback;
    if (completed) feedback = [completed = std::move(completed)](int code) { completed(code == 0); };
    startWithFeedback(std::move(feedback));
}

std::optional<platform::URL> RVStreamingSession::urlForStart(bool* fromRecord) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fromRecord) *fromRecord = stream_.has_value();
    if (!stream_) return pushURL_;
    // A dynamic record signs the URL afresh at every start.
    const auto text = stream_->pushURLWithHost(rtmpPublishHost_);
    return text ? platform::URL::parse(*text) : std::nullopt;
}

std::optional<platform::URL> RVStreamingSession::urlForRestart(bool* fromRecord) const {
    // The stream stays where the application put it: its own URL is never swapped for the
    // record's, and a URL from the record is signed afresh (a dynamic key expires).
    if (lastStartFromRecord_) return urlForStart(fromRecord);
    *fromRecord = false;
    return pushURL();
}

bool RVStreamingSession::cancelledSince(uint64_t generation, const Feedback& feedback) const {
    if (generation == stopGeneration_.load()) return false;
    RVLogInfo(kRVLogTagStreaming, "start cancelled by a stop");
    answer(feedback, destroyed_ ? RVStreamStartFeedbackRTMPSessionRefused : RVStreamStartFeedbackConnectFailed);
    return true;
}

void RVStreamingSession::innerStartWithPushURL(std::optional<platform::URL> url, Feedback feedback, bool fromRecord,
                                               uint64_t generation) {
    RVLogDebug(kRVLogTagStreaming, "start:%s", RVRedactedURLText(url));
    count(RVQosCounter::mediaStreamingStart);
    // Behind whatever is queued already (a stop queued before this start runs first).
    auto self = shared_from_this();
    sessionQueue_->async([self, url = std::move(url), feedback = std::move(feedback), generation, fromRecord] {
        self->runStart(url, feedback, generation, fromRecord);
    });
}

void RVStreamingSession::runStart(const std::optional<platform::URL>& url, const Feedback& feedback,
                                  uint64_t generation, bool fromRecord) {
    try {
        runStartSteps(url, feedback, generation, fromRecord);
    } catch (const std::exception& e) {
        // Whatever went wrong, the caller gets an answer and the session is not left running.
        RVLogError(kRVLogTagStreaming, "start failed: %s", e.what());
        isRunning_ = false;
        startInFlight_ = false;
        answer(feedback, RVStreamStartFeedbackConnectFailed);
    }
}

void RVStreamingSession::answer(const Feedback& feedback, int code) const {
    if (!feedback) return;
    innerDelegateQueue()->async([feedback, code] { feedback(code); });
}

void RVStreamingSession::runStartSteps(const std::optional<platform::URL>& url, const Feedback& feedback,
                                       uint64_t generation, bool fromRecord) {
    if (destroyed_) {
        RVLogError(kRVLogTagStreaming, "streaming session is destroyed.");
        answer(feedback, RVStreamStartFeedbackRTMPSessionRefused);
        return;
    }
    if (cancelledSince(generation, feedback)) return;
    // One still being set up counts: state 1 clears isRunning_ while it connects. The
    // application's mistake, not the session's failure: a warning.
    if (isRunning_ || startInFlight_) {
        RVLogWarn(kRVLogTagStreaming, "streaming session is still running.");
        answer(feedback, RVStreamStartFeedbackAlreadyRunning);
        return;
    }
    // A push URL must be a whole (absolute) URL.
    if (!url || !url->isAbsolute() || url->toString().empty()) {
        RVLogError(kRVLogTagStreaming, "the pushURL: %s is invalid.", RVRedactedURLText(url));
        answer(feedback, RVStreamStartFeedbackInvalidURL);
        return;
    }
    // RTMP has no place for a name or password before the host: the RTMP library would take
    // the name for the host. Refused rather than sent anywhere (the log line leaves them out).
    if (url->user()) {
        RVLogError(kRVLogTagStreaming, "the pushURL: %s is invalid: it carries user information.",
                   RVRedactedURLText(url));
        answer(feedback, RVStreamStartFeedbackInvalidURL);
        return;
    }
    isRunning_ = true;
    startInFlight_ = true;
    setPushURL(url);
    lastStartFromRecord_ = fromRecord;

    const uint64_t t0 = platform::Clock::monotonicNs();
    const auto realURL = getRealUrl();
    const uint64_t t1 = platform::Clock::monotonicNs();
    // The resolution may have waited for a dispatch service or a DNS server.
    if (cancelledSince(generation, feedback)) {
        isRunning_ = false;
        startInFlight_ = false;
        return;
    }
    if (!realURL) {
        isRunning_ = false;
        startInFlight_ = false;
        RVLogWarn(kRVLogTagStreaming, "stream URL is invalid");
        answer(feedback, RVStreamStartFeedbackResolutionFailed);
        return;
    }
    dnsTime_ = static_cast<uint32_t>((t1 - t0) / 1'000'000);

    const auto rtmp = rtmpSession();
    if (!rtmp) {
        // Released by a stop with destroy: this session cannot publish any more.
        isRunning_ = false;
        startInFlight_ = false;
        RVLogError(kRVLogTagStreaming, "error:[rtmp] the RTMP session is gone");
        answer(feedback, RVStreamStartFeedbackRTMPSessionRefused);
        return;
    }
    if (videoStreamingConfiguration()) setupH264EncoderAndPacketizer();
    if (audioStreamingConfiguration()) setupAACEncoderAndPacketizer();
    makeIdleTimerDisableEffect();
    RVLogDebug(kRVLogTagStreaming, "prepare encoder end");

    rtmp->sendingBuffer()->clean();

    const int64_t port = determinedQuicPort();
    RVLogDebug(kRVLogTagStreaming, "determinedQuicPort: %ld", static_cast<long>(port));
    if (port < 1 || port > kMaxQuicPort) {
        rtmp->setDeterminedQuicEnable(false);
        statisticTransport(false);
    } else {
        rtmp->setDeterminedQuicEnable(true);
        statisticTransport(true);
        rtmp->setQuicPort(port);
        count(RVQosCounter::quic);
    }

    // The answer is settled on the session queue, in order with the stops: a stop that
    // comes first has ended this start, whatever the connection answers.
    auto self = shared_from_this();
    rtmp->startWithPushURL(realURL, [self, feedback, generation](int code) {
        self->sessionQueue_->async([self, feedback, generation, code] { self->startAnswered(generation, code, feedback); });
    });
}

void RVStreamingSession::startAnswered(uint64_t generation, int code, const Feedback& feedback) {
    // The stop closes what connected (now, or when its body runs) and settles the flags.
    if (cancelledSince(generation, feedback)) return;
    // The flag is settled before the caller hears the code, so a handler that stops or
    // restarts on it sees the state that goes with it.
    startInFlight_ = false;
    if (code != RVStreamStartFeedbackSuccess) {
        RVLogWarn(kRVLogTagStreaming, "RTMP session failed to start, feedback: %d", code);
        isRunning_ = false;
        // Nothing publishes: the idle timer may run again.
        restoreIdleTimerDisable();
    } else {
        isRunning_ = true;
        resetStatisticTimerAndState();
    }
    answer(feedback, code);
}

void RVStreamingSession::setupH264EncoderAndPacketizer() {
    RVLogDebug(kRVLogTagStreaming, "setup h264 encoder");
    std::shared_ptr<RVH264Encoder> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old = std::move(h264Encoder_);
    }
    if (old) {
        old->setOutput(nullptr);
        old->teardown();
    }
    auto encoder = RVH264Encoder::create(videoStreamingConfiguration());
    encoder->setEncoderDelegate(std::weak_ptr<RVEncoderDelegate>(relay_));
    encoder->setOutput(rtmpSession());
    std::lock_guard<std::mutex> lock(mutex_);
    h264Encoder_ = std::move(encoder);
}

void RVStreamingSession::setupAACEncoderAndPacketizer() {
    RVLogDebug(kRVLogTagStreaming, "setup aac encoder");
    std::shared_ptr<RVAACEncoder> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old = std::move(aacEncoder_);
    }
    if (old) old->setOutput(nullptr);
    const auto audio = audioStreamingConfiguration();
    std::shared_ptr<RVAACEncoder> encoder;
    if (audio) encoder = RVAACEncoder::AACEncoderWithAudioStreamingConfiguration(*audio);
    if (encoder) {
        encoder->setDelegate(std::weak_ptr<RVAACEncoderDelegate>(relay_));
        encoder->setOutput(rtmpSession());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    aacEncoder_ = std::move(encoder);
}

// ---- restart, stop, destroy ----------------------------------------------------------------------

void RVStreamingSession::restartWithPushURL(std::optional<platform::URL> url, Feedback feedback) {
    RVLogDebug(kRVLogTagStreaming, "restart:%s", RVRedactedURLText(url));
    const uint64_t generation = stopGeneration_.load();
    auto self = shared_from_this();
    sessionQueue_->async([self, url = std::move(url), feedback = std::move(feedback), generation]() mutable {
        self->innerRestartWithPushURL(std::move(url), std::move(feedback), false, generation);
    });
}

void RVStreamingSession::restartWithFeedback(Feedback feedback) {
    RVLogDebug(kRVLogTagStreaming, "restart:%s", RVRedactedURLText(pushURL()));
    const uint64_t generation = stopGeneration_.load();
    auto self = shared_from_this();
    sessionQueue_->async([self, feedback = std::move(feedback), generation]() mutable {
        bool fromRecord = false;
        auto url = self->urlForStart(&fromRecord);
        self->innerRestartWithPushURL(std::move(url), std::move(feedback), fromRecord, generation);
    });
}

void RVStreamingSession::restartWithCompleted(Completed completed) {
    Feedback feedback;
    if (completed) feedback = [completed = std::move(completed)](int code) { completed(code == 0); };
    restartWithFeedback(std::move(feedback));
}

void RVStreamingSession::innerRestartWithPushURL(std::optional<platform::URL> url, Feedback feedback,
                                                 bool fromRecord, uint64_t generation) {
    RVLogDebug(kRVLogTagStreaming, "restart:%s", RVRedactedURLText(url));
    // A restart overtaken by a stop restarts nothing.
    if (cancelledSince(generation, feedback)) return;
    // Both queue their bodies on the session queue: the stop's runs first. The start belongs
    // to the stops counted with this one.
    const uint64_t restarted = requestStop(false);
    RVLogDebug(kRVLogTagStreaming, "stop:%s", RVRedactedURLText(pushURL()));
    RVLogDebug(kRVLogTagStreaming, "start:%s", RVRedactedURLText(url));
    queueStart(std::move(url), std::move(feedback), fromRecord, restarted);
}

void RVStreamingSession::restartUnlessStoppedSince(uint64_t generation, Completed completed) {
    auto self = shared_from_this();
    sessionQueue_->async([self, generation, completed = std::move(completed)]() mutable {
        bool fromRecord = false;
        auto url = self->urlForRestart(&fromRecord);
        Feedback feedback;
        if (completed) feedback = [completed = std::move(completed)](int code) { completed(code == 0); };
        self->innerRestartWithPushURL(std::move(url), std::move(feedback), fromRecord, generation);
    });
}

void RVStreamingSession::stop() {
    stop(false);
    RVLogDebug(kRVLogTagStreaming, "stop:%s", RVRedactedURLText(pushURL()));
}

void RVStreamingSession::stop(bool destroy) { requestStop(destroy); }

uint64_t RVStreamingSession::requestStop(bool destroy) {
    RVLogDebug(kRVLogTagStreaming, "stop:destroy(%d):%s", destroy ? 1 : 0, RVRedactedURLText(pushURL()));
    count(RVQosCounter::mediaStreamingStop);
    // At once, on the caller's thread: whatever began before this stop is void from here on
    // (a start at any step, a pending reconnection, an answer on its way).
    const uint64_t generation = ++stopGeneration_;
    auto self = shared_from_this();
    sessionQueue_->async([self, destroy] {
        // A pending reconnection goes with any stop, running or not.
        self->cancelReconnection();
        self->runStop(destroy);
    });
    return generation;
}

void RVStreamingSession::runStop(bool destroy) {
    // A start being set up counts as running: its connection is ended here.
    const bool settingUp = startInFlight_.exchange(false);
    if (!isRunning_ && !settingUp) {
        // Nothing publishes; encoders a failed start left behind go now, not at the next start.
        releaseEncoders();
        return;
    }
    isRunning_ = false;
    restoreIdleTimerDisable();
    releaseEncoders();
    if (const auto rtmp = rtmpSession()) {
        rtmp->stop(destroy);
        rtmp->sendingBuffer()->clean();
    }
    if (destroy) {
        RVLogInfo(kRVLogTagStreaming, "RTMP session will be destroyed");
        setRtmpSession(nullptr);
    }
    RVLogInfo(kRVLogTagStreaming, "streaming session stoped");
    // The states a closed connection reports reach this queue before the task below. A
    // connection lost before the stop (the interruption handler still deciding, or the loss
    // not yet handled) reports none: the state would stay 2, so the stop reports 4 itself.
    auto self = shared_from_this();
    sessionQueue_->async([self] {
        if (self->streamState_.load() == RVStreamStateConnected && !self->isRunning_ && !self->startInFlight_)
            self->enterState(RVStreamStateDisconnected);
    });
}

void RVStreamingSession::enterState(uint64_t state) {
    streamState_ = state;
    tellState(state);
}

void RVStreamingSession::tellState(uint64_t state) {
    auto self = shared_from_this();
    innerDelegateQueue()->async([self, state] {
        if (auto d = self->delegate()) d->streamingSessionStreamStateDidChange(self, state);
    });
}

void RVStreamingSession::releaseEncoders() {
    std::shared_ptr<RVH264Encoder> video;
    std::shared_ptr<RVAACEncoder> audio;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        video = std::move(h264Encoder_);
        audio = std::move(aacEncoder_);
    }
    if (video) video->teardown();
    audio.reset();
}

void RVStreamingSession::destroy() {
    destroyed_ = true;
    stop(true);
    count(RVQosCounter::mediaStreamingDestroy);
    std::vector<platform::Subscription> observers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        observers.swap(observers_);
        delegateQueue_.reset();
    }
    observers.clear();
    destroyDiagnosis();
    destroyUserDiagnosis();
    invalidateStreamTimer();
    RVLogDebug(kRVLogTagStreaming, "destroy:%#x", reinterpret_cast<uintptr_t>(this));
}

void RVStreamingSession::setRtmpSession(std::shared_ptr<RVRTMPSession> session) {
    willChangeValueForKey("rtmpSession");
    std::shared_ptr<RVRTMPSession> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old = std::exchange(rtmpSession_, std::move(session));
    }
    didChangeValueForKey("rtmpSession");
}

// ---- idle timer ----------------------------------------------------------------------------------

void RVStreamingSession::makeIdleTimerDisableEffect() {
    std::weak_ptr<RVStreamingSession> weak = shared_from_this();
    RVDispatchMainAsync([weak] {
        auto self = weak.lock();
        if (!self) return;
        // A new hold is taken before the old one goes, so the idle timer never flickers on.
        auto hold = self->idleTimerDisable_ ? platform::IdleTimer::disable() : nullptr;
        std::lock_guard<std::mutex> lock(self->idleMutex_);
        std::swap(self->in_->idleHold, hold);
    });
}

void RVStreamingSession::restoreIdleTimerDisable() {
    std::weak_ptr<RVStreamingSession> weak = shared_from_this();
    RVDispatchMainAsync([weak] {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<platform::IdleTimer::Hold> hold;
        std::lock_guard<std::mutex> lock(self->idleMutex_);
        std::swap(self->in_->idleHold, hold);
    });
}

// ---- callbacks of the RTMP session -----------------------------------------------------------------

void RVStreamingSession::rtmpSessionStateDidChange(const std::shared_ptr<RVRTMPSession>&, uint64_t state) {
    RVLogInfo(kRVLogTagStreaming, "state:change from %llu to %llu", static_cast<unsigned long long>(streamState_.load()),
              static_cast<unsigned long long>(state));
    auto self = shared_from_this();
    sessionQueue_->async([self, state] {
        self->postStreamStateChangedNotify(state);
        if (state == RVStreamStateConnected) ++self->in_->connections;
        self->streamState_ = state;
        self->isRunning_ = state == RVStreamStateConnected;
        if (state == RVStreamStateConnected) self->reconnectAttemptConnected();
        self->tellState(state);
    });
}

void RVStreamingSession::rtmpSessionDidDisconnectWithError(const std::shared_ptr<RVRTMPSession>&,
                                                           const platform::ErrorPtr& error) {
    // A stop made after this report wins over it.
    reportDisconnection(error, stopGeneration_.load());
}

void RVStreamingSession::reportDisconnection(const platform::ErrorPtr& error, uint64_t generation) {
    RVLogInfo(kRVLogTagStreaming, "disconnect error:%s", error ? error->description : std::string("(null)"));
    auto self = shared_from_this();
    sessionQueue_->async([self, error, generation] { self->handleDisconnection(error, generation); });
    postStreamEndWithError(error);
}

void RVStreamingSession::handleDisconnection(const platform::ErrorPtr& error, uint64_t generation) {
    if (generation != stopGeneration_.load()) {
        RVLogInfo(kRVLogTagStreaming, "disconnected after a stop: nothing to do");
        return;
    }
    setLastConnectionError(error);
    // A reconnection attempt that fails reports it in its answer, which drives the sequence.
    if (attemptGeneration_.load() != 0) {
        attemptFailureHeard_ = true;
        RVLogInfo(kRVLogTagStreaming, "reconnect attempt failed: %s", error ? error->toString() : std::string("(null)"));
        return;
    }
    if (!autoReconnectEnable_) {
        shutdownStreamWithError(error);
        return;
    }
    const auto handler = connectionInterruptionHandler();
    if (!handler) {
        startAutoReconnectProcess(generation);
        return;
    }
    auto self = shared_from_this();
    platform::DispatchQueue::main()->async([self, handler, error, generation] {
        const bool reconnect = handler(error);
        if (reconnect) {
            RVLogInfo(kRVLogTagStreaming, "auto reconnect with error: %s, remote ip: %s, path: %s",
                      error ? error->toString() : std::string("(null)"), self->remoteIp(), self->pushPath());
        } else {
            RVLogInfo(kRVLogTagStreaming, "user doesn't allow auto reconnect in this situation");
        }
        // The answer acts on the session queue, and only when no stop came while it was asked.
        self->sessionQueue_->async([self, error, generation, reconnect] {
            if (generation != self->stopGeneration_.load()) {
                RVLogInfo(kRVLogTagStreaming, "the interruption handler answered after a stop: nothing changes");
                return;
            }
            if (reconnect) {
                self->startAutoReconnectProcess(generation);
            } else {
                self->shutdownStreamWithError(error);
            }
        });
    });
}

void RVStreamingSession::shutdownStreamWithError(const platform::ErrorPtr& error) {
    streamState_ = RVStreamStateError;
    isRunning_ = false;
    // Nothing publishes any more: the idle timer may run again.
    restoreIdleTimerDisable();
    if (error) RVLogError(kRVLogTagStreaming, "error:error:%s", error->toString());
    RVLogError(kRVLogTagStreaming, "error:**RTMP session shutdown with remote ip: %s, path: %s **", remoteIp(), pushPath());
    if (const auto rtmp = rtmpSession()) rtmp->sendingBuffer()->clean();
    auto self = shared_from_this();
    innerDelegateQueue()->async([self, error] {
        if (auto d = self->delegate()) d->streamingSessionDidDisconnectWithError(self, error);
    });
}

platform::ErrorPtr RVStreamingSession::lastConnectionError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastConnectionError_;
}

void RVStreamingSession::setLastConnectionError(platform::ErrorPtr error) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastConnectionError_ = std::move(error);
}

std::string RVStreamingSession::remoteIp() const {
    const auto rtmp = rtmpSession();
    return rtmp ? rtmp->remoteIp() : std::string();
}

// The push path as log lines show it: the stream name after the application (often the
// stream key) shortened, as in every logged URL.
std::string RVStreamingSession::pushPath() const {
    const auto url = pushURL();
    return url ? platform::shortenedPath(url->percentEncodedPath()) : std::string();
}

void RVStreamingSession::rtmpSessionStreamStatusDidUpdateAudioBpsVideoBps(const std::shared_ptr<RVRTMPSession>&,
                                                                         const RVStreamStatus& status,
                                                                         double audioBps, double videoBps) {
    RVLogVerbose(kRVLogTagStreaming, "status:%s, audioBps:%lf(B/s), videoBps:%lf(B/s)", status.description(), audioBps, videoBps);
    auto self = shared_from_this();
    sessionQueue_->async([self, status, audioBps, videoBps] {
        self->statisticStatus(status, audioBps, videoBps);
        RVLogInfo(kRVLogTagStreaming, "stream status updated: %s", status.description());
        self->innerDelegateQueue()->async([self, status] {
            // A status that arrives after a stop is not delivered.
            if (!self->isRunning_) return;
            if (auto d = self->delegate()) d->streamingSessionStreamStatusDidUpdate(self, status);
        });
    });
}

// ---- callbacks of the sending buffer -----------------------------------------------------------------

void RVStreamingSession::sendingBufferDidEmpty(const std::shared_ptr<RVSendingBuffer>& buffer) {
    RVLogVerbose(kRVLogTagStreaming, "empty buffer size:%llu", static_cast<unsigned long long>(buffer->currentCount()));
    std::weak_ptr<RVStreamingSession> weak = shared_from_this();
    sessionQueue_->async([weak] {
        auto self = weak.lock();
        if (!self || !self->bufferDelegate()) return;
        self->innerDelegateQueue()->async([self] {
            if (auto d = self->bufferDelegate()) d->streamingSessionSendingBufferDidEmpty(self);
        });
    });
}

void RVStreamingSession::sendingBufferDidFull(const std::shared_ptr<RVSendingBuffer>& buffer) {
    RVLogDebug(kRVLogTagStreaming, "full buffer size:%llu", static_cast<unsigned long long>(buffer->currentCount()));
    std::weak_ptr<RVStreamingSession> weak = shared_from_this();
    sessionQueue_->async([weak] {
        auto self = weak.lock();
        if (!self || !self->bufferDelegate()) return;
        self->innerDelegateQueue()->async([self] {
            if (auto d = self->bufferDelegate()) d->streamingSessionSendingBufferDidFull(self);
        });
    });
}

// ---- settings ------------------------------------------------------------------------------------

std::shared_ptr<RVStreamingSessionDelegate> RVStreamingSession::delegate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delegate_.lock();
}

void RVStreamingSession::setDelegate(const std::shared_ptr<RVStreamingSessionDelegate>& delegate) {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = delegate;
}

platform::DispatchQueuePtr RVStreamingSession::delegateQueue() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delegateQueue_;
}

void RVStreamingSession::setDelegateQueue(platform::DispatchQueuePtr queue) {
    std::lock_guard<std::mutex> lock(mutex_);
    delegateQueue_ = std::move(queue);
}

platform::DispatchQueuePtr RVStreamingSession::innerDelegateQueue() const {
    auto queue = delegateQueue();
    return queue ? queue : platform::DispatchQueue::main();
}

std::shared_ptr<RVStreamingSendingBufferDelegate> RVStreamingSession::bufferDelegate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bufferDelegate_.lock();
}

void RVStreamingSession::setBufferDelegate(const std::shared_ptr<RVStreamingSendingBufferDelegate>& delegate) {
    std::lock_guard<std::mutex> lock(mutex_);
    bufferDelegate_ = delegate;
}

std::optional<RVStream> RVStreamingSession::stream() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stream_;
}

void RVStreamingSession::setStream(std::optional<RVStream> stream) {
    willChangeValueForKey("stream");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stream_ = std::move(stream);
    }
    reloadStream();
    didChangeValueForKey("stream");
}

void RVStreamingSession::reloadStream() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stream_ || !stream_->hosts()) return;
    const auto& hosts = *stream_->hosts();
    if (!hosts.is_object()) return;
    const auto publish = hosts.find("publish");
    if (publish == hosts.end() || !publish->is_object()) return;
    const auto rtmp = publish->find("rtmp");
    if (rtmp == publish->end() || !rtmp->is_string()) return;
    rtmpPublishHost_ = rtmp->get<std::string>();
}

std::optional<platform::URL> RVStreamingSession::pushURL() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pushURL_;
}

void RVStreamingSession::setPushURL(std::optional<platform::URL> url) {
    std::lock_guard<std::mutex> lock(mutex_);
    pushURL_ = std::move(url);
}

RVStreamingSession::ConnectionInterruptionHandler RVStreamingSession::connectionInterruptionHandler() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connectionInterruptionHandler_;
}

void RVStreamingSession::setConnectionInterruptionHandler(ConnectionInterruptionHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    connectionInterruptionHandler_ = std::move(handler);
}

RVStreamingSession::ConnectionChangeActionCallback RVStreamingSession::connectionChangeActionCallback() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connectionChangeActionCallback_;
}

void RVStreamingSession::setConnectionChangeActionCallback(ConnectionChangeActionCallback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    connectionChangeActionCallback_ = std::move(callback);
}

// The settings the session forwards to its RTMP session or sending buffer read 0 once the RTMP
// session is gone. A new value reaches it only when acceptable and different from the current
// one, with the session's observers of `key` told around the change.
namespace {

template <class Get>
auto forwarded(const std::shared_ptr<RVRTMPSession>& rtmp, Get get) -> decltype(get(*rtmp)) {
    return rtmp ? get(*rtmp) : decltype(get(*rtmp)){};
}

template <class T, class Get, class Set>
void forward(platform::Observable& owner, const std::shared_ptr<RVRTMPSession>& rtmp, const char* key, T value,
             bool acceptable, Get get, Set set) {
    if (!rtmp || !acceptable || value == get(*rtmp)) return;
    owner.willChangeValueForKey(key);
    set(*rtmp, value);
    owner.didChangeValueForKey(key);
}

double lowThreshold(RVRTMPSession& r) { return r.sendingBuffer()->lowThreshold(); }
uint64_t bufferMaxCount(RVRTMPSession& r) { return r.sendingBuffer()->maxCount(); }
double statusInterval(RVRTMPSession& r) { return r.statusUpdateInterval(); }
int32_t receiveTimeoutOf(RVRTMPSession& r) { return r.receiveTimeout(); }
int32_t sendTimeoutOf(RVRTMPSession& r) { return r.sendTimeout(); }

}  // namespace

double RVStreamingSession::threshold() const { return forwarded(rtmpSession(), lowThreshold); }

void RVStreamingSession::setThreshold(double threshold) {
    forward(*this, rtmpSession(), "threshold", threshold, threshold >= 0 && threshold <= 1, lowThreshold,
            [](RVRTMPSession& r, double v) { r.sendingBuffer()->setLowThreshold(v); });
}

uint64_t RVStreamingSession::maxCount() const { return forwarded(rtmpSession(), bufferMaxCount); }

void RVStreamingSession::setMaxCount(uint64_t maxCount) {
    forward(*this, rtmpSession(), "maxCount", maxCount, true, bufferMaxCount,
            [](RVRTMPSession& r, uint64_t v) { r.sendingBuffer()->setMaxCount(v); });
}

uint64_t RVStreamingSession::currentCount() const {
    return forwarded(rtmpSession(), [](RVRTMPSession& r) { return r.sendingBuffer()->currentCount(); });
}

double RVStreamingSession::statusUpdateInterval() const { return forwarded(rtmpSession(), statusInterval); }

// The RTMP session checks the range itself.
void RVStreamingSession::setStatusUpdateInterval(double seconds) {
    forward(*this, rtmpSession(), "statusUpdateInterval", seconds, true, statusInterval,
            [](RVRTMPSession& r, double v) { r.setStatusUpdateInterval(v); });
}

int32_t RVStreamingSession::receiveTimeout() const { return forwarded(rtmpSession(), receiveTimeoutOf); }

void RVStreamingSession::setReceiveTimeout(int32_t seconds) {
    forward(*this, rtmpSession(), "receiveTimeout", seconds, seconds >= 3, receiveTimeoutOf,
            [](RVRTMPSession& r, int32_t v) { r.setReceiveTimeout(v); });
}

int32_t RVStreamingSession::sendTimeout() const { return forwarded(rtmpSession(), sendTimeoutOf); }

void RVStreamingSession::setSendTimeout(int32_t seconds) {
    forward(*this, rtmpSession(), "sendTimeout", seconds, seconds >= 3, sendTimeoutOf,
            [](RVRTMPSession& r, int32_t v) { r.setSendTimeout(v); });
}

bool RVStreamingSession::isDenoiseOn() const {
    const auto aac = aacEncoder();
    return aac && aac->isDenoiseOn();
}

void RVStreamingSession::setDenoiseOn(bool on) {
    if (const auto aac = aacEncoder()) aac->setDenoiseOn(on);
}

std::optional<RVVideoStreamingConfiguration> RVStreamingSession::videoStreamingConfiguration() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return video_;
}

std::optional<RVAudioStreamingConfiguration> RVStreamingSession::audioStreamingConfiguration() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return audio_;
}

std::shared_ptr<RVRTMPSession> RVStreamingSession::rtmpSession() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rtmpSession_;
}

std::shared_ptr<RVH264Encoder> RVStreamingSession::h264Encoder() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return h264Encoder_;
}

std::shared_ptr<RVAACEncoder> RVStreamingSession::aacEncoder() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return aacEncoder_;
}
