// What the session tells its statistics record builder (RVStreamQoS) and its diagnosis
// services, in one place: the facts it knows (versions, expected frame rates, encoder names),
// its events (connection, state, status, disconnection, audio interruptions, filter time,
// network changes), and the sample timer that makes the builder post a record every sample
// interval while connected.
//
// Threads: the connected notification comes on the RTMP layer's thread (with its lock held),
// network changes and the sample timer on the main queue, counts on the pushing threads. The
// builder locks its own counters; the session's timer, monitor and diagnosis objects are
// guarded by servicesMutex_, which is never held while calling out.
#include <chrono>
#include <utility>

#include <tidecast/core/env/RVStreamingEnv.h>
#include <tidecast/core/session/RVStreamingSession.h>
#include "core/session/RVStreamingSessionInternal.h"
#include "platform/runtime/LogTags.h"
#include <tidecast/platform/audio/AudioSession.h>
#include "platform/runtime/Clock.h"
#include "platform/runtime/Log.h"
#include "publish/RVVersionInfo.h"
#include "report/RVStreamReportManager.h"
#include "rtmp/rtmp.h"

namespace {


// A number from a notification's user information, whatever integer or floating type the
// poster used.
std::optional<double> numberIn(const platform::Notification& note, const std::string& key) {
    if (const auto* v = note.info<double>(key)) return *v;
    if (const auto* v = note.info<float>(key)) return *v;
    if (const auto* v = note.info<uint64_t>(key)) return static_cast<double>(*v);
    if (const auto* v = note.info<int64_t>(key)) return static_cast<double>(*v);
    if (const auto* v = note.info<unsigned>(key)) return static_cast<double>(*v);
    if (const auto* v = note.info<int>(key)) return static_cast<double>(*v);
    return std::nullopt;
}

std::string videoEncoderName(const std::optional<RVVideoStreamingConfiguration>& video) {
    if (!video) return "-";
    switch (video->videoEncoderType()) {
        case RVVideoStreamingConfiguration::kEncoderTypeAssetWriter: return "iosavh264";
        case RVVideoStreamingConfiguration::kEncoderTypeCompressionSession: return "iosvth264";
        default: return "-";
    }
}

std::string audioEncoderName(const std::optional<RVAudioStreamingConfiguration>& audio) {
    if (!audio) return "-";
    switch (audio->audioEncoderType()) {
        case RVAudioStreamingConfiguration::kEncoderTypePlatformAAC: return "iosaac";
        case RVAudioStreamingConfiguration::kEncoderTypeSoftwareAACLC:
        case RVAudioStreamingConfiguration::kEncoderTypeSoftwareHEAAC: return "fdkaac";
        default: return "-";
    }
}

}  // namespace

// ---- creation (the creating thread, before the session is shared) -------------------------------

// The automatic diagnosis (the user-triggered one belongs to the push paths).
void RVStreamingSession::setupDiagnosis() {
    auto autoDiagnosis = RVStreamAutoDiagnosis::create();
    autoDiagnosis->setVersion(RVComponentsVersionText());
    autoDiagnosis->setStartTime(static_cast<double>(platform::Clock::wallMs()));
    std::lock_guard<std::mutex> lock(servicesMutex_);
    autoDiagnosis_ = std::move(autoDiagnosis);
}

void RVStreamingSession::initQoS() {
    qos_ = RVStreamQoS::create();
    qos_->setSdkVersion(versionInfo());
    qos_->setRtmpVersion(std::to_string(ROVA_RTMP_Version()));
    statisticConfigurationChanged();
    qos_->start();
    streamSampleInterval_ = RVStreamingEnv::getSampleInterval();
    if (qos_->expectVideoFrame() == 0) return;
    std::weak_ptr<RVStreamingSession> weak = shared_from_this();
    addSessionObserver(platform::NotificationCenter::defaultCenter().addObserver(
        RVQosStreamSampleIntevalNotification, nullptr, nullptr, [weak](const platform::Notification& note) {
            if (auto self = weak.lock()) self->updateStreamTimer(note);
        }));
}

// The monitor watches the network of the thread that creates the session (the application's)
// from the start, so the first change the session hears is measured against the network it
// was created on.
void RVStreamingSession::initNetworkMonitor() {
    auto monitor = platform::Reachability::reachabilityForInternetConnection();
    if (!monitor->startNotifier()) RVLogWarn(kRVLogTagStreaming, "network changes cannot be followed");
    auto state = monitor->currentNetworkState();
    state.status = monitor->currentReachabilityStatus();
    previousNetworkStatus_ = static_cast<int64_t>(state.status);
    {
        std::lock_guard<std::mutex> lock(servicesMutex_);
        internetReachability_ = std::move(monitor);
        in_->previousNetworkState = state;
    }
    // The network the session starts on is a record of its own.
    qos_->postNetworkChange();
}

void RVStreamingSession::addQosEventObserver() {
    auto& center = platform::NotificationCenter::defaultCenter();
    std::weak_ptr<RVStreamingSession> weak = shared_from_this();
    // Only this session's own monitor and its own RTMP session are heard.
    const auto monitor = internetReachability();
    addSessionObserver(center.addObserver(platform::Reachability::kReachabilityChangedNotification, monitor.get(),
                                          nullptr, [weak](const platform::Notification&) {
                                              auto self = weak.lock();
                                              if (!self) return;
                                              self->sessionQueue_->async([self] { self->handleNetworkStateChange(); });
                                          }));
    addSessionObserver(center.addObserver(platform::kAudioSessionInterruptionNotification, nullptr, nullptr,
                                          [weak](const platform::Notification& note) {
                                              if (auto self = weak.lock()) self->onAudioSessionInterruption(note);
                                          }));
    addSessionObserver(center.addObserver(RVQoSVideoFilterTimeNotification, nullptr, nullptr,
                                          [weak](const platform::Notification& note) {
                                              if (auto self = weak.lock()) self->onQoSVideoFilterTime(note);
                                          }));
    const auto rtmp = rtmpSession();
    addSessionObserver(center.addObserver(RVStreamSendConnectedNotification, rtmp.get(), nullptr,
                                          [weak](const platform::Notification&) {
                                              if (auto self = weak.lock()) self->onStreamStateConnectedNotify();
                                          }));
}

void RVStreamingSession::addSessionObserver(platform::Subscription subscription) {
    std::lock_guard<std::mutex> lock(mutex_);
    observers_.push_back(std::move(subscription));
}

// ---- facts -------------------------------------------------------------------------------------

std::string RVStreamingSession::getVideoEncoderType() const { return videoEncoderName(videoStreamingConfiguration()); }

std::string RVStreamingSession::getAudioEncoderType() const { return audioEncoderName(audioStreamingConfiguration()); }

void RVStreamingSession::setExpectVideoFrame(uint64_t framesPerSecond) { qos_->setExpectVideoFrame(framesPerSecond); }

void RVStreamingSession::setExpectAudioFrame(uint64_t framesPerSecond) { qos_->setExpectAudioFrame(framesPerSecond); }

// The reloading thread: a new video or audio configuration.
void RVStreamingSession::statisticConfigurationChanged() {
    const auto video = videoStreamingConfiguration();
    const auto audio = audioStreamingConfiguration();
    qos_->setExpectAudioFrame(audio ? audio->encodedAudioSampleRate() / 1000 : 0);
    qos_->setExpectVideoFrame(video ? video->expectedSourceVideoFrameRate() : 0);
    qos_->setAudioEncoder(audioEncoderName(audio));
    qos_->setVideoEncoder(videoEncoderName(video));
}

std::shared_ptr<RVStreamAutoDiagnosis> RVStreamingSession::autoDiagnosis() const {
    std::lock_guard<std::mutex> lock(servicesMutex_);
    return autoDiagnosis_;
}

// ---- connection events ---------------------------------------------------------------------------

// The RTMP layer's thread, when this session's connection is open: the facts of this
// connection (its own request id and address), the stream-start record, and the sample
// timer when video is expected.
void RVStreamingSession::onStreamStateConnectedNotify() {
    qos_->setPushURL(pushURL());
    if (const auto rtmp = rtmpSession()) {
        qos_->setReqID(rtmp->requestId());
        qos_->setRemoteIP(rtmp->remoteIp());
        if (const auto report = rtmp->connectionReport()) {
            qos_->setTcpConnect(report->connectTime());
            qos_->setRtmpConnect(report->handshakeTime());
        }
    }
    qos_->postStreamStart();
    if (qos_->expectVideoFrame() != 0) setupStreamTimer();
}

// Session queue: every state the RTMP layer reports (state 4 ends the stream record).
void RVStreamingSession::postStreamStateChangedNotify(uint64_t state) {
    if (state == RVStreamStateDisconnected) postStreamEndWithError(nullptr);
}

// The RTMP layer's thread, right after a lost connection was handed to the session queue.
void RVStreamingSession::postStreamEndWithError(const platform::ErrorPtr& error) {
    qos_->postStreamEndWithError(error);
    invalidateStreamTimer();
}

// The RTMP session's send queue, when a start succeeded.
void RVStreamingSession::resetStatisticTimerAndState() { qos_->resetStatisticTimerAndState(); }

// Session queue: the transport a start chose.
void RVStreamingSession::statisticTransport(bool quic) { qos_->setQuicEnable(quic); }

// Session queue: every status period of the RTMP session (rates in bits per second).
void RVStreamingSession::statisticStatus(const RVStreamStatus& status, double audioBps, double videoBps) {
    qos_->setLastVideoFps(status.videoFPS());
    qos_->setLastVideoBps(videoBps);
    qos_->setLastAudioFps(status.audioFPS());
    qos_->setLastAudioBps(audioBps);
}

// ---- the sample timer (main queue) -------------------------------------------------------------

void RVStreamingSession::setupStreamTimer() {
    const uint64_t seconds = streamSampleInterval_.load();
    platform::TimerPtr timer;
    if (seconds > 0) {
        std::weak_ptr<RVStreamingSession> weak = shared_from_this();
        timer = platform::Timer::create(platform::DispatchQueue::main(), std::chrono::seconds(seconds), true, [weak] {
            if (auto self = weak.lock()) self->postStreamNotify();
        });
    }
    platform::TimerPtr old;
    {
        std::lock_guard<std::mutex> lock(servicesMutex_);
        old = std::exchange(streamTimer_, timer);
        if (timer) timer->start();
    }
    if (old) old->cancel();
}

void RVStreamingSession::postStreamNotify() { qos_->postStreaming(); }

// A new interval from the report service: a running timer takes it at once, otherwise the
// next connection does.
void RVStreamingSession::updateStreamTimer(const platform::Notification& note) {
    const auto value = numberIn(note, kRVQosSampleIntervalKey);
    if (!value || !(*value >= 1) || *value > 86400) return;
    const auto seconds = static_cast<uint64_t>(*value);
    if (streamSampleInterval_.exchange(seconds) == seconds) return;
    bool running = false;
    {
        std::lock_guard<std::mutex> lock(servicesMutex_);
        running = streamTimer_ != nullptr;
    }
    if (running) setupStreamTimer();
}

void RVStreamingSession::invalidateStreamTimer() {
    platform::TimerPtr old;
    {
        std::lock_guard<std::mutex> lock(servicesMutex_);
        old = std::move(streamTimer_);
    }
    if (old) old->cancel();
}

// ---- other events --------------------------------------------------------------------------------

// 1 is the start of an interruption; anything else, a missing type included, its end.
void RVStreamingSession::onAudioSessionInterruption(const platform::Notification& note) {
    const auto type = numberIn(note, platform::kAudioSessionInterruptionTypeKey);
    if (type && *type == 1) {
        qos_->postAudioInterruptBegan();
    } else {
        qos_->postAudioInterruptEnd();
    }
}

void RVStreamingSession::onQoSVideoFilterTime(const platform::Notification& note) {
    if (const auto ms = numberIn(note, kRVQoSVideoFilterTimeKey)) qos_->setVideoFilterTime(*ms);
}

// The pushing thread, for every non-null picture or PCM buffer offered.
void RVStreamingSession::statisticAddVideo(const platform::PixelBufferPtr& pixelBuffer) {
    qos_->statisticAddVideo(pixelBuffer ? pixelBuffer->dataSize() : 0);
}

void RVStreamingSession::statisticAddAudio(const platform::AudioBuffer& buffer) {
    qos_->statisticAddAudio(buffer.mDataByteSize);
}

// The pushing thread, for a picture the frame-rate controller dropped.
void RVStreamingSession::statisticDropVideoSource(uint64_t count) { qos_->statisticDropVideoSource(count); }

// Destroy: the automatic diagnosis goes.
void RVStreamingSession::destroyDiagnosis() {
    std::shared_ptr<RVStreamAutoDiagnosis> autoDiagnosis;
    {
        std::lock_guard<std::mutex> lock(servicesMutex_);
        autoDiagnosis = std::move(autoDiagnosis_);
    }
    if (autoDiagnosis) autoDiagnosis->destroy();
}

// ---- the sending buffer's drops and the encoders' frames ------------------------------------------

// The producing thread, while the buffer still holds the items. The first item's kind picks
// the buffer counter; every drop counts as dropped video and asks the automatic diagnosis to
// look at the stream's host.
void RVStreamingSession::sendingBufferDidDropItems(const std::shared_ptr<RVSendingBuffer>& buffer,
                                                   const std::vector<RVSendingBufferItem>& items) {
    RVLogDebug(kRVLogTagStreaming, "buffer size:%llu, drop item size:%llu", static_cast<unsigned long long>(buffer->currentCount()),
               static_cast<unsigned long long>(items.size()));
    if (items.empty()) return;
    const uint64_t n = items.size();
    const uint8_t type = items.front().data ? items.front().data->type : 0;
    if (type == 8) qos_->setAudioBufferDroppedFrames(qos_->audioBufferDroppedFrames() + n);
    if (type == 9) qos_->setVideoBufferDroppedFrames(qos_->videoBufferDroppedFrames() + n);
    qos_->statisticDropVideo(n);
    if (const auto d = autoDiagnosis()) {
        const auto url = pushURL();
        d->pingAndTraceWithUrl(url && url->hasAuthority() ? std::optional(url->host()) : std::nullopt, false);
    }
}

void RVStreamingSession::didEncodeAFrameSize(const std::shared_ptr<RVEncoderProtocol>&, uint64_t size) {
    qos_->statisticAddEncodedVideo(size);
}

void RVStreamingSession::didAACEncodeAFrameSize(RVAACEncoder&, uint64_t size) { qos_->statisticAddEncodedAudio(size); }
