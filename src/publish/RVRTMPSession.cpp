#include "publish/RVRTMPSession.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <cstring>
#include <iterator>
#include <limits>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "adapt/RVStreamDataCollector.h"
#include "platform/runtime/LogTags.h"
#include "platform/runtime/RVUptime.h"
#include <tidecast/platform/foundation/Application.h>
#include "platform/foundation/Utf8.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Log.h"
#include <tidecast/platform/runtime/NotificationCenter.h>
#include "publish/RVVersionInfo.h"
#include "report/RVDeviceInfo.h"
#include "report/RVStreamReportInfo.h"
#include "rtmp/rtmp.h"
#include "rtmp/rtmp_socket.h"

using platform::Clock;

namespace {

constexpr const char* kTag = kRVLogTagNetwork;
// Every tag counts as its body plus 24 bytes (FLV tag header, previous-tag-size and the
// RTMP chunk header it needs).
constexpr uint64_t kTagOverhead = 24;

// ---- onMetaData ------------------------------------------------------------------------------

using MetaValue = std::variant<double, std::string>;
using MetaEntries = std::vector<std::pair<std::string, MetaValue>>;

ROVA_Text textOf(std::string_view s) { return ROVA_Text{s.data(), static_cast<int>(s.size())}; }

// "@setDataFrame", "onMetaData" and an ECMA array whose count field is `countField` whatever
// the number of entries (readers take the entries up to the end marker). Empty when a text
// is too long for AMF.
std::vector<uint8_t> encodeOnMetaData(const MetaEntries& entries, uint32_t countField) {
    // The AMF string encoder wants room for a long string's 5-byte header whatever the form.
    auto stringRoom = [](std::string_view s) { return 5 + s.size(); };
    size_t room = stringRoom("@setDataFrame") + stringRoom("onMetaData") + 5 + 3;
    for (const auto& [key, value] : entries) {
        room += 2 + key.size();
        room += std::holds_alternative<double>(value) ? 9 : stringRoom(std::get<std::string>(value));
    }
    for (const auto& [key, value] : entries) {
        if (key.size() > 0xFFFF) return {};
        if (const auto* text = std::get_if<std::string>(&value); text && text->size() > 0x7FFFFFFF) return {};
    }
    std::vector<uint8_t> out(room);
    char* p = reinterpret_cast<char*>(out.data());
    char* const end = p + room;
    const ROVA_Text setDataFrame = ROVA_TEXT("@setDataFrame");
    const ROVA_Text onMetaData = ROVA_TEXT("onMetaData");
    p = ROVA_AMF_EncodeString(p, end, &setDataFrame);
    p = ROVA_AMF_EncodeString(p, end, &onMetaData);
    if (!p) return {};
    *p++ = static_cast<char>(ROVA_AMF_ECMA_ARRAY);
    p = ROVA_AMF_EncodeInt32(p, end, static_cast<int>(countField));
    for (const auto& [key, value] : entries) {
        if (!p) return {};
        const ROVA_Text name = textOf(key);
        if (const double* number = std::get_if<double>(&value)) {
            p = ROVA_AMF_EncodeNamedNumber(p, end, &name, *number);
        } else {
            const ROVA_Text text = textOf(std::get<std::string>(value));
            p = ROVA_AMF_EncodeNamedString(p, end, &name, &text);
        }
    }
    p = ROVA_AMF_EncodeInt24(p, end, ROVA_AMF_OBJECT_END);  // 0x00 0x00 0x09
    if (!p) return {};
    out.resize(static_cast<size_t>(p - reinterpret_cast<char*>(out.data())));
    return out;
}

std::string describe(const MetaEntries& entries) {
    std::string text = "{";
    for (const auto& [key, value] : entries) {
        text += "\n    " + key + " = ";
        if (const double* number = std::get_if<double>(&value)) {
            text += fmt::format("{}", *number);
        } else {
            text += "\"" + std::get<std::string>(value) + "\"";
        }
        text += ";";
    }
    return text + "\n}";
}

// ---- the RTMP library's log ------------------------------------------------------------------

// The RTMP library's lines (already formatted and redacted) as lines of the library's log,
// at the matching level; the level word decides what shows, as for every other line.
void rtmpLibraryLine(int level, const char* format, va_list args) {
    unsigned flag = platform::log::kVerbose;
    if (level <= ROVA_RTMP_LOGERROR) flag = platform::log::kError;
    else if (level == ROVA_RTMP_LOGWARNING) flag = platform::log::kWarning;
    else if (level == ROVA_RTMP_LOGINFO) flag = platform::log::kInfo;
    else if (level == ROVA_RTMP_LOGDEBUG) flag = platform::log::kDebug;
    const unsigned word = rvStreamDDLogLevel.load(std::memory_order_relaxed);
    if (!(word & flag)) return;
    char line[2048];
    std::vsnprintf(line, sizeof line, format, args);
    platform::log::write(flag == platform::log::kError, word, flag, __FILE__, "rtmp", __LINE__, kTag, line);
}

// Once the library publishes, the RTMP library logs through it instead of straight to
// standard error (where an application that turned the log off would still see its lines).
// A sink an application installed itself stays.
void routeRtmpLibraryLog() {
    static std::once_flag routed;
    std::call_once(routed, [] {
        if (ROVA_RTMP_LogGetCallback() == ROVA_rtmp_log_default) ROVA_RTMP_LogSetCallback(&rtmpLibraryLine);
    });
}

// ---- errors ----------------------------------------------------------------------------------

// The push layer's error as an error value: the message as its description, "Unknown error"
// without one, and no description when the message is not UTF-8.
platform::ErrorPtr makeError(rova_error_p error) {
    if (!error) return platform::Error::make(RVRTMPSessionErrorDomain, 0, "Unknown error");
    if (!error->message) return platform::Error::make(RVRTMPSessionErrorDomain, error->code, "Unknown error");
    const std::string_view message(error->message);
    return platform::Error::make(RVRTMPSessionErrorDomain, error->code,
                                 platform::isValidUtf8(message) ? std::string(message) : std::string());
}

}  // namespace

// ---- creation ----------------------------------------------------------------------------------

std::shared_ptr<RVRTMPSession> RVRTMPSession::create(std::optional<RVVideoStreamingConfiguration> video,
                                                     std::optional<RVAudioStreamingConfiguration> audio,
                                                     std::shared_ptr<RVStreamDataFeed> dataFeed) {
    std::shared_ptr<RVRTMPSession> session(new RVRTMPSession(std::move(video), std::move(audio), std::move(dataFeed)));
    // A stream still live when the process exits ends as a stop ends it, not when the
    // process is gone (a connect in progress then ends at once, as at any stop).
    std::weak_ptr<RVRTMPSession> weak = session;
    auto atExit = platform::ProcessExit::endAtExit([weak] {
        if (auto self = weak.lock()) self->stop(false);
    });
    std::lock_guard<std::mutex> lock(session->stateMutex_);
    session->stopAtExit_ = std::move(atExit);
    return session;
}

RVRTMPSession::RVRTMPSession(std::optional<RVVideoStreamingConfiguration> video,
                             std::optional<RVAudioStreamingConfiguration> audio,
                             std::shared_ptr<RVStreamDataFeed> dataFeed)
    : video_(std::move(video)),
      audio_(std::move(audio)),
      feed_(dataFeed ? std::move(dataFeed) : RVStreamDataCollector::sharedCollector()),
      sendingBuffer_(RVSendingBuffer::create()),
      sendQueue_(platform::DispatchQueue::create(kSendQueueLabel)) {
    if (video_) videoBitRate_ = video_->averageVideoBitRate();
    routeRtmpLibraryLog();
    ctx_ = rova_create_stream_context();
    if (!ctx_) throw std::bad_alloc();
    rova_init_stream_context(ctx_, this, &RVRTMPSession::StreamStateCallback);
    ctx_->connect_cb = &RVRTMPSession::StreamConnectCallback;
    RVLogDebug(kTag, "init:%#x", reinterpret_cast<uintptr_t>(this));
}

RVRTMPSession::~RVRTMPSession() {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        invalidateTimerLocked();
    }
    {
        std::lock_guard<RtmpLock> lock(rtmpLock_);
        ctx_->state_cb = &RVRTMPSession::DummyStreamStateCallback;
        running_ = false;
        rova_release_stream_context(ctx_);
        ctx_ = nullptr;
    }
    RVLogDebug(kTag, "dealloc:%#x", reinterpret_cast<uintptr_t>(this));
}

std::string RVRTMPSession::description() const {
    return fmt::format("<RVRTMPSession: {}>", static_cast<const void*>(this));
}

// ---- start and stop ----------------------------------------------------------------------------

void RVRTMPSession::startWithPushURL(std::optional<platform::URL> url, Feedback feedback) {
    RVLogDebug(kTag, "start");
    if (url) RVLogInfo(kTag, "[rtmp] Start broadcasting to : %s", platform::redactURL(*url));
    uint64_t epoch = 0;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        epoch = stopEpoch_;
    }
    auto self = shared_from_this();
    sendQueue_->barrierAsync([self, url = std::move(url), feedback = std::move(feedback), epoch] {
        const int code = self->runStart(url, epoch);
        if (feedback) feedback(code);
    });
    std::lock_guard<std::recursive_mutex> lock(statusLock_);
    videoSendCount_ = 0;
    audioSendCount_ = 0;
    streamSendBytes_ = 0;
}

void RVRTMPSession::restartWithPushURL(std::optional<platform::URL> url, Feedback feedback) {
    RVLogDebug(kTag, "restart:");
    stop(false);
    startWithPushURL(std::move(url), std::move(feedback));
}

int RVRTMPSession::runStart(const std::optional<platform::URL>& url, uint64_t epoch) {
    if (!url) {
        RVLogWarn(kTag, "[rtmp] URL is nill");
        return 1;
    }
    if (running_) {
        RVLogError(kTag, "error:[rtmp] unknown error occurred! rtmp session: %s, isRunning: %s", description(), "YES");
        return 1;
    }
    RVLogInfo(kTag, "[rtmp] Will connect stream");
    std::map<std::string, std::string> options;
    bool quic = false;
    uint16_t port = 0;
    {
        std::lock_guard<std::mutex> lock(fieldsMutex_);
        pushURL_ = url;
        requestId_.clear();
        remoteIp_.clear();
        options = options_;
        quic = determinedQuicEnable_;
        port = quicPort_ >= 1 && quicPort_ <= 65535 ? static_cast<uint16_t>(quicPort_) : 0;
    }
    // A stop either comes before this (nothing connects) or sees the session running and
    // ends the connect below. The process's exit stops the session the same way; a session
    // made once the exit began is not stopped by it, and does not connect.
    auto abort = std::make_shared<ROVA_RTMPConnectAbort>();
    {
        // Each connection's timestamps start afresh, however the last one ended (a stop, or
        // an error that stopped the session before its owner did).
        std::lock_guard<std::recursive_mutex> status(statusLock_);
        lastVideoTimeStamp_ = 0;
        lastAudioTimeStamp_ = 0;
        firstTimeStamp_.reset();
        firstVideoTimeStamp_.reset();
        audioFrameSent_ = false;
        audioWaitsForPicture_ = video_.has_value();
        heldAudio_.clear();
        releasedAudio_.clear();
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (stopEpoch_ != epoch || !stopAtExit_) {
            RVLogInfo(kTag, "[rtmp] Stopped before connecting");
            return 4;
        }
        running_ = true;
        connectionAbort_ = abort;
        connecting_ = true;
    }

    int opened = -1;
    {
        std::lock_guard<RtmpLock> lock(rtmpLock_);
        if (rova_stream_setup(ctx_) == 0) {
            for (const auto& [name, value] : options) rova_stream_set_opt(ctx_, name.c_str(), value.c_str());
            appliedUnsentLimit_ = -1;
            applyUnsentLimitLocked();
            ROVA_RTMP_SetConnectAbort(ctx_->rtmp, abort);
        }
        opened = rova_stream_push_open(ctx_, url->toString().c_str(), quic ? 1 : 0, port);
    }
    bool stopped = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        connecting_ = false;
        stopped = stopEpoch_ != epoch;
    }
    if (stopped) {
        // The stop ended the connect, or closes what connected meanwhile; nothing is sent on it.
        RVLogInfo(kTag, "[rtmp] Stopped while connecting");
        return 4;
    }
    if (opened != 0) {
        RVLogError(kTag, "error:[rtmp] Fail to connect stream");
        running_ = false;
        return 4;
    }

    RVLogInfo(kTag, "[rtmp] Did connect stream");
    announcedAudio_.reset();
    sendMetaData();
    {
        // A stop that came in while connecting leaves nothing running behind it.
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (running_) {
            {
                std::lock_guard<std::recursive_mutex> status(statusLock_);
                resetPeriodCounters();
            }
            const uint64_t generation = ++timerGeneration_;
            std::weak_ptr<RVRTMPSession> weak = weak_from_this();
            platform::DispatchQueue::main()->async([weak, generation] {
                if (auto self = weak.lock()) self->fireTimer(generation);
            });
            feed_->setSendingBuffer(sendingBuffer_);
            feed_->start();
        }
    }
    // Tags left from before the connection go out now, behind onMetaData.
    if (!sendingBuffer_->isEmpty()) scheduleDrain();
    return 0;
}

void RVRTMPSession::stop(bool destroy) {
    RVLogDebug(kTag, "stop:");
    bool wasRunning = false;
    bool connecting = false;
    std::shared_ptr<ROVA_RTMPConnectAbort> abort;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        ++stopEpoch_;
        abort = connectionAbort_;
        connecting = connecting_;
        wasRunning = running_.exchange(false);
        if (wasRunning) {
            feed_->stop();
            invalidateTimerLocked();
            {
                std::lock_guard<std::recursive_mutex> status(statusLock_);
                resetPeriodCounters();
            }
            if (destroy) feed_->destroy();
        }
    }
    // A connect in progress ends now rather than when a silent server's timeout runs out.
    if (abort && connecting) abort->abort();
    if (!wasRunning) {
        // Stopped already (after an error, or never started): nothing is reported, but a
        // connection an error left open does not outlive the stop. (Not under stateMutex_:
        // the state callbacks take it with the RTMP lock held.)
        std::lock_guard<RtmpLock> lock(rtmpLock_);
        if (ctx_->rtmp && !running_) ROVA_RTMP_Close(ctx_->rtmp, nullptr);
        return;
    }
    closeAfterStop(abort, destroy);
}

void RVRTMPSession::closeAfterStop(const std::shared_ptr<ROVA_RTMPConnectAbort>& abort, bool destroy) {
    using std::chrono::milliseconds;
    // A drain that is writing holds the RTMP lock: its tag goes out first while the link
    // takes it, then the closing commands, which wait for room behind it. The watch, armed
    // for both, ends them on a dead link or at the limit (TCP); its abort fails the write,
    // which closes the connection before the close below, or leaves the closing commands out.
    const auto stopAt = std::chrono::steady_clock::now();
    ROVA_RTMPStallWatch watch(abort, kStopWriteStall, kStopWriteLimit);
    std::unique_lock<RtmpLock> lock(rtmpLock_, std::try_to_lock);
    const bool waitedForWrite = !lock.owns_lock();
    if (waitedForWrite) lock.lock();
    ROVA_RTMP* rtmp = ctx_->rtmp;
    const bool quic = rtmp && ROVA_GetProtocolType(rtmp) == 1;
    // A write the watch ended failed and closed the connection with it.
    const bool writeEnded = waitedForWrite && watch.outcome() != ROVA_RTMPStallWatch::Outcome::Disarmed &&
                            !(rtmp && ROVA_RTMP_IsConnected(rtmp));
    rova_stream_push_close(ctx_);
    const auto closing = static_cast<ROVA_RTMPClosing>(ctx_->last_close);
    if (destroy) ctx_->state_cb = &RVRTMPSession::DummyStreamStateCallback;
    const auto outcome = watch.disarm();
    lastStopEnding_ = stopEnding(closing, outcome);
    const auto limit = static_cast<long long>(kStopWriteLimit.count());
    switch (outcome) {
        case ROVA_RTMPStallWatch::Outcome::Stalled:
            RVLogInfo(kTag, "[rtmp] the link answered nothing for %lld ms: %s",
                      static_cast<long long>(watch.silence().count()),
                      writeEnded ? "a write in progress was ended by the stop, and the connection closed without "
                                   "its closing commands"
                                 : "the connection closed without its closing commands");
            break;
        case ROVA_RTMPStallWatch::Outcome::TimedOut:
            if (quic) {
                // The abort reaches no QUIC send: the stop waited for it.
                RVLogInfo(kTag,
                          "[rtmp] the stop waited %lld ms for the QUIC connection's last write and close, which "
                          "cannot be cut short (the send timeout bounds them)",
                          static_cast<long long>(std::chrono::duration_cast<milliseconds>(
                                                     std::chrono::steady_clock::now() - stopAt)
                                                     .count()));
            } else if (writeEnded) {
                RVLogInfo(kTag,
                          "[rtmp] a write still going %lld ms after the stop was ended by it, and the connection "
                          "closed without its closing commands",
                          limit);
            } else {
                RVLogInfo(kTag, "[rtmp] the closing commands still waited for the link %lld ms after the stop and "
                          "were left out", limit);
            }
            break;
        case ROVA_RTMPStallWatch::Outcome::Disarmed:
            // The close itself may have left its commands out (its own dead-link check, its
            // deadline, a failed send): the stop lost what was queued, so it is said.
            if (closing != ROVA_RTMP_CLOSING_NONE && closing != ROVA_RTMP_CLOSING_SENT) {
                RVLogInfo(kTag, "[rtmp] the connection closed without its closing commands: %s",
                          closing == ROVA_RTMP_CLOSING_LINK_SILENT ? "the link answered nothing"
                          : closing == ROVA_RTMP_CLOSING_TIME_UP   ? "the link took nothing more in time"
                                                                   : "a send failed");
            }
            break;
    }
}

// The stop's ending from how the close went and what the stall watch did: a watch that fired
// ended the write or the closing commands, so its reason stands for theirs.
RVRTMPStopEnding RVRTMPSession::stopEnding(ROVA_RTMPClosing closing, ROVA_RTMPStallWatch::Outcome watch) {
    switch (closing) {
        case ROVA_RTMP_CLOSING_NONE: return RVRTMPStopEnding::kNone;
        case ROVA_RTMP_CLOSING_SENT: return RVRTMPStopEnding::kClosed;
        default: break;
    }
    if (watch == ROVA_RTMPStallWatch::Outcome::Stalled) return RVRTMPStopEnding::kLinkAnsweredNothing;
    if (watch == ROVA_RTMPStallWatch::Outcome::TimedOut) return RVRTMPStopEnding::kTimeLimit;
    switch (closing) {
        case ROVA_RTMP_CLOSING_LINK_SILENT: return RVRTMPStopEnding::kLinkAnsweredNothing;
        case ROVA_RTMP_CLOSING_TIME_UP: return RVRTMPStopEnding::kTimeLimit;
        default: return RVRTMPStopEnding::kConnectionFailed;
    }
}

// ---- push and drain ----------------------------------------------------------------------------

void RVRTMPSession::pushBuffer(FlvTagPtr tag, const RVMetaData&) {
    if (!tag) return;
    if (!running_) {
        RVLogVerbose(kTag, "[rtmp] Ignore packet for not activity");
        return;  // the tag is released here
    }
    RVLogVerbose(kTag, "[rtmp] Will enqueue a packet");
    feed_->updateIncomingDataSize(tag->size);
    {
        std::lock_guard<std::mutex> lock(pushMutex_);
        sendingBuffer_->pushBuffer(std::move(tag), {});
        feed_->collectBufferSize(sendingBuffer_->currentCount());
    }
    scheduleDrain();
}

void RVRTMPSession::scheduleDrain() {
    if (!running_) return;
    bool expected = false;
    if (!sending_.compare_exchange_strong(expected, true)) return;  // a drain will see the tag
    RVLogVerbose(kTag, "[rtmp] will enque sendpacket task");
    std::weak_ptr<RVRTMPSession> weak = weak_from_this();
    sendQueue_->async([weak] {
        if (auto self = weak.lock()) self->sendPacket();
    });
    RVLogVerbose(kTag, "[rtmp] did enque sendpacket task");
}

void RVRTMPSession::sendPacket() {
    RVLogVerbose(kTag, "[rtmp] sendPacket invoked");
    auto& report = RVStreamReportInfo::shareInstance();
    for (;;) {
        while (running_) {
            // Audio the first picture let go comes before anything queued after that picture.
            FlvTagPtr tag = takeReleasedAudio();
            if (!tag) {
                auto item = sendingBuffer_->popFirstItem();
                if (!item) break;
                tag = std::move(item->data);
            }
            if (!running_) break;  // popped after a stop or an error: released unsent
            if (!tag) continue;
            if (waitsForFirstPicture(tag)) continue;  // held, or released unsent
            if (tag->type == kFlvTagTypeAudio && audio_) announceAudioOf(*tag);
            RVLogVerbose(kTag, "[rtmp] sendPacket will send flv tag");
            countSentTag(*tag);
            RVLogVerbose(kTag, "[rtmp] Will send packet type: %d", tag->type);
            double ms = 0;
            {
                std::lock_guard<RtmpLock> lock(rtmpLock_);
                applyUnsentLimitLocked();
                const uint64_t t0 = Clock::monotonicNs();
                // A failed write reports itself through the state callback, which stops the session.
                if (tag->data) rova_write_flv_tag(ctx_, tag.get());
                ms = static_cast<double>(Clock::monotonicNs() - t0) / 1e6;
            }
            RVLogVerbose(kTag, "[rtmp] Did send packet type: %d", tag->type);
            feed_->updateTcpSendTimeWithInterval(ms);
            report.addTotalTcpSendTime(ms);
            RVLogVerbose(kTag, "[rtmp] sendPacket did send flv tag");
        }
        // Hand-over: a producer that queued a tag while `sending_` was still set did not
        // schedule a drain, so look again after clearing it and keep going when there is
        // work and no newer drain took over.
        sending_ = false;
        if (!running_ || sendingBuffer_->isEmpty()) break;
        bool expected = false;
        if (!sending_.compare_exchange_strong(expected, true)) break;
    }
    RVLogVerbose(kTag, "[rtmp] sendPacket end");
}

// A connection starts with its first picture, whichever encoder brings its first tag sooner:
// a video encoder may take a while for its first picture (the asset writer's first movie),
// while the AAC encoder's first frames come at once; sent first, they would start the stream
// with audio alone. Until the first picture went out, audio waits (sequence headers too, so
// they go out after the picture and never stamp the connection's start before it); the
// picture lets it go, and of it, as of audio that comes later though stamped earlier (the
// AAC encoder's delay), the frames stamped before the picture are not sent, until one went
// out. Audio that waited kFirstPictureWaitMs of its own time goes out as it is: that stream's
// pictures are not coming.
bool RVRTMPSession::waitsForFirstPicture(FlvTagPtr& tag) {
    std::lock_guard<std::recursive_mutex> lock(statusLock_);
    const bool sequenceHeader = tag->size >= 2 && tag->data && tag->data[1] == 0;
    if (tag->type == kFlvTagTypeVideo) {
        // The picture's time from the first video tag (its sequence header carries it too).
        if (!firstVideoTimeStamp_) firstVideoTimeStamp_ = tag->timestamp;
        if (audioWaitsForPicture_ && !sequenceHeader) {
            audioWaitsForPicture_ = false;
            std::move(heldAudio_.begin(), heldAudio_.end(), std::back_inserter(releasedAudio_));
            heldAudio_.clear();
        }
        return false;
    }
    if (tag->type != kFlvTagTypeAudio || audioFrameSent_) return false;
    if (audioWaitsForPicture_) {
        // By the stamps' distance, which 32-bit wrap-around keeps.
        const auto waited =
            heldAudio_.empty() ? 0 : static_cast<int32_t>(tag->timestamp - heldAudio_.front()->timestamp);
        heldAudio_.push_back(std::move(tag));
        if (waited >= static_cast<int32_t>(kFirstPictureWaitMs)) {
            RVLogInfo(kTag, "[rtmp] no picture within %d ms of audio: the audio goes out without one", waited);
            audioWaitsForPicture_ = false;
            std::move(heldAudio_.begin(), heldAudio_.end(), std::back_inserter(releasedAudio_));
            heldAudio_.clear();
        }
        return true;
    }
    if (sequenceHeader) return false;
    if (firstVideoTimeStamp_ && tag->timestamp < *firstVideoTimeStamp_) {
        RVLogDebug(kTag, "[rtmp] audio stamped %u, before the first picture (%u), is not sent", tag->timestamp,
                   *firstVideoTimeStamp_);
        return true;
    }
    audioFrameSent_ = true;
    return false;
}

FlvTagPtr RVRTMPSession::takeReleasedAudio() {
    std::lock_guard<std::recursive_mutex> lock(statusLock_);
    if (releasedAudio_.empty()) return nullptr;
    FlvTagPtr tag = std::move(releasedAudio_.front());
    releasedAudio_.pop_front();
    return tag;
}

void RVRTMPSession::countSentTag(flv_tag& tag) {
    auto& report = RVStreamReportInfo::shareInstance();
    const uint64_t bytes = uint64_t{tag.size} + kTagOverhead;
    std::lock_guard<std::recursive_mutex> lock(statusLock_);
    // A recorder counts the connection from its first tag and stamps anything earlier 0, so
    // nothing goes out stamped before that tag (a picture the video encoder brings after
    // audio stamped later goes out at that audio's time); each track strictly increases.
    auto forceIncreasing = [this, &tag](uint64_t& last) {
        if (!firstTimeStamp_) firstTimeStamp_ = tag.timestamp;
        tag.timestamp = std::max(tag.timestamp, *firstTimeStamp_);
        if (last >= tag.timestamp) tag.timestamp = static_cast<uint32_t>(last + 1);
        last = tag.timestamp;
    };
    if (tag.type == kFlvTagTypeAudio) {
        ++audioTagCount_;
        ++audioSendCount_;
        ++totalAudioSendCount_;
        totalAudioSizeInBytes_ += bytes;
        streamSendBytes_ += bytes;
        report.setAudioBufferSendFrames(audioSendCount_);
        forceIncreasing(lastAudioTimeStamp_);
        feed_->updateAudioTagCount(audioTagCount_, totalAudioSizeInBytes_);
    } else if (tag.type == kFlvTagTypeVideo) {
        ++videoTagCount_;
        ++videoSendCount_;
        ++totalVideoSendCount_;
        totalVideoSizeInBytes_ += bytes;
        streamSendBytes_ += bytes;
        report.setVideoBufferSendFrames(videoSendCount_);
        forceIncreasing(lastVideoTimeStamp_);
        feed_->updateVideoTagCount(videoTagCount_, totalVideoSizeInBytes_);
    }
    // Bytes of the whole stream since its start (the period totals restart every status tick).
    report.setTotalSendBytes(streamSendBytes_);
    feed_->collectSentBytesCount(bytes);
}

// ---- onMetaData --------------------------------------------------------------------------------

void RVRTMPSession::sendMetaData() {
    if (!running_) return;
    RVLogDebug(kTag, "metadata");
    auto self = shared_from_this();
    platform::NotificationCenter::defaultCenter().post(RVStreamSendMetadataNotification, self);

    const bool hasVideo = video_.has_value();
    const bool hasAudio = audio_.has_value();
    if (!hasVideo && !hasAudio) return;
    const bool full = hasVideo && hasAudio;

    MetaEntries entries;
    entries.emplace_back("duration", 0.0);
    if (hasVideo) {
        const RVSize size = video_->videoSize();
        entries.emplace_back("width", size.width);
        entries.emplace_back("height", size.height);
        entries.emplace_back("videodatarate",
                             static_cast<double>(video_->averageVideoBitRate()) / (full ? 1000.0 : 1024.0));
        entries.emplace_back("framerate", static_cast<double>(video_->expectedSourceVideoFrameRate()));
        entries.emplace_back("videocodecid", 7.0);
    }
    if (hasAudio) {
        // What the encoder really produces once its config said so, the configuration before.
        const auto format = encodedAudio_.value_or(RVAACPacketizer::StreamFormat{
            static_cast<uint32_t>(audio_->encodedAudioSampleRate()), audio_->encodedNumberOfChannels()});
        announcedAudio_ = format;
        entries.emplace_back("audiodatarate", static_cast<double>(audio_->audioBitRate()) / (full ? 1000.0 : 1024.0));
        entries.emplace_back("audiosamplerate", static_cast<double>(format.sampleRate));
        entries.emplace_back("audiosamplesize", 16.0);
        entries.emplace_back("stereo", static_cast<double>(format.channels));
        entries.emplace_back("audiocodecid", 10.0);
    }

    // What describes the device, the application and this connection.
    std::string reqId;
    std::string remoteIp;
    {
        std::lock_guard<RtmpLock> lock(rtmpLock_);
        if (ctx_->rtmp) {
            reqId = ctx_->rtmp->m_reqId;
            remoteIp = ctx_->rtmp->m_remoteIp;
        }
    }
    std::string scheme;
    bool quic = false;
    {
        std::lock_guard<std::mutex> lock(fieldsMutex_);
        scheme = pushURL_ ? pushURL_->scheme() : std::string();
        quic = determinedQuicEnable_;
    }
    const auto app = platform::Application::shared();
    const std::string networkType = RVDeviceInfo::rv_networkType().value_or("");
    const bool wifi = networkType == "WIFI";
    MetaEntries extra;
    extra.emplace_back("device_model", RVDeviceInfo::rv_iphoneType());
    extra.emplace_back("os_platform", RVDeviceInfo::rv_systemName());
    extra.emplace_back("os_version", RVDeviceInfo::rv_systemVersion());
    extra.emplace_back("app_name", app->bundleIdentifier());
    extra.emplace_back("app_version", app->shortVersion());
    extra.emplace_back("components_version", RVComponentsVersionText());
    extra.emplace_back("network_type", networkType);
    extra.emplace_back("isp_name", wifi ? std::string() : RVDeviceInfo::rv_serviceProvider());
    if (wifi) extra.emplace_back("signal_level", static_cast<double>(RVDeviceInfo::rv_wifiLevel()));
    extra.emplace_back("reqid", reqId);
    extra.emplace_back("up_cdn_ip", remoteIp);
    extra.emplace_back("scheme", quic ? scheme + ".quic" : scheme);
    if (hasVideo) {
        const uint64_t fps = video_->expectedSourceVideoFrameRate();
        const uint64_t gopSeconds = fps ? video_->videoMaxKeyframeInterval() / fps : 0;
        extra.emplace_back("gop_time", static_cast<double>(gopSeconds * 1000));
        extra.emplace_back("video_encode_type", std::string("ios264"));
    }
    if (hasAudio) extra.emplace_back("audio_encode_type", std::string("iosaac"));
    RVLogInfo(kTag, "metadatainfo:%s", describe(extra));
    entries.insert(entries.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));

    const std::vector<uint8_t> body = encodeOnMetaData(entries, full ? 12 : 7);
    if (body.empty()) return;
    const auto timestamp = static_cast<uint32_t>(getUptimeInMilliseconds() - timeBase_.load());
    FlvTagPtr tag = makeFlvTag(kFlvTagTypeScriptData, timestamp, body.data(), body.size());
    if (!tag) return;
    feed_->collectSentBytesCount(body.size());
    std::lock_guard<RtmpLock> lock(rtmpLock_);
    rova_write_flv_tag(ctx_, tag.get());
}

void RVRTMPSession::announceAudioOf(const flv_tag& tag) {
    const auto format = RVAACPacketizer::sequenceHeaderFormat({tag.data, tag.size});
    if (!format || format == announcedAudio_) return;
    RVLogInfo(kTag, "[rtmp] audio is encoded at %u Hz with %u channel(s), announcing it", format->sampleRate,
              format->channels);
    encodedAudio_ = format;
    sendMetaData();
}

// ---- status timer ------------------------------------------------------------------------------

void RVRTMPSession::resetPeriodCounters() {
    videoTagCount_ = 0;
    audioTagCount_ = 0;
    totalVideoSizeInBytes_ = 0;
    totalAudioSizeInBytes_ = 0;
}

void RVRTMPSession::fireTimer(uint64_t generation) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (generation != timerGeneration_) return;  // stopped since
    RVLogDebug(kTag, "create status timer");
    if (timer_) timer_->cancel();
    std::weak_ptr<RVRTMPSession> weak = weak_from_this();
    const auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(statusUpdateInterval()));
    timer_ = platform::Timer::create(platform::DispatchQueue::main(), interval, true, [weak] {
        if (auto self = weak.lock()) self->handleTimer();
    });
    timer_->start();
    std::lock_guard<std::recursive_mutex> status(statusLock_);
    periodStartNs_ = Clock::monotonicNs();
}

void RVRTMPSession::invalidateTimerLocked() {
    ++timerGeneration_;
    if (!timer_) return;
    RVLogDebug(kTag, "invalidate status timer");
    timer_->cancel();
    timer_.reset();
}

void RVRTMPSession::handleTimer() {
    if (!running_) return;
    RVStreamStatus status;
    double audioBps = 0;
    double videoBps = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(statusLock_);
        const uint64_t now = Clock::monotonicNs();
        const double t = static_cast<double>(now - periodStartNs_) / 1e9;
        periodStartNs_ = now;
        if (t <= 0) return;
        status = RVStreamStatus(static_cast<double>(videoTagCount_) / t, static_cast<double>(audioTagCount_) / t,
                                static_cast<double>(totalVideoSizeInBytes_ + totalAudioSizeInBytes_) * 8 / t);
        audioBps = static_cast<double>(totalAudioSizeInBytes_) * 8 / t;
        videoBps = static_cast<double>(totalVideoSizeInBytes_) * 8 / t;
        resetPeriodCounters();
    }
    RVLogVerbose(kTag, "status:%s", status.description());
    if (auto d = delegate()) d->rtmpSessionStreamStatusDidUpdateAudioBpsVideoBps(shared_from_this(), status, audioBps, videoBps);
}

// ---- push-layer callbacks ----------------------------------------------------------------------

void RVRTMPSession::StreamStateCallback(void* userData, uint8_t state, rova_error_p error) {
    if (auto* session = static_cast<RVRTMPSession*>(userData)) session->onState(state, error);
}

void RVRTMPSession::DummyStreamStateCallback(void*, uint8_t, rova_error_p) {}

void RVRTMPSession::StreamConnectCallback(void* userData, uint32_t connectMs, uint32_t handshakeMs) {
    auto* session = static_cast<RVRTMPSession*>(userData);
    if (!session) return;
    std::lock_guard<std::mutex> lock(session->fieldsMutex_);
    session->connectionReport_ = RVConnectionReport(std::nullopt, connectMs, handshakeMs);
}

void RVRTMPSession::onState(uint8_t state, rova_error_p error) {
    auto self = weak_from_this().lock();
    if (!self) return;  // being destroyed
    platform::ErrorPtr value;
    if (error || state == ROVA_STREAM_STATE_ERROR) {
        value = makeError(error);
        // A connection a stop ended (its connect or a write waiting on a dead link; the stop
        // cleared running_ first) failed on purpose.
        if (running_) RVLogError(kTag, "error:%s", value->toString());
        else RVLogInfo(kTag, "error:%s", value->toString());
    }
    if (state == ROVA_STREAM_STATE_CONNECTED || state == ROVA_STREAM_STATE_ERROR) {
        // What this connection (not the process's last one) was: its handle goes soon after
        // an error.
        std::lock_guard<RtmpLock> rtmp(rtmpLock_);
        if (ctx_->rtmp) {
            std::lock_guard<std::mutex> lock(fieldsMutex_);
            requestId_ = ctx_->rtmp->m_reqId;
            remoteIp_ = ctx_->rtmp->m_remoteIp;
        }
    }
    const auto d = delegate();
    switch (state) {
        case ROVA_STREAM_STATE_CONNECTED:
            // Connected just as a stop came: the stop closes it, unannounced.
            if (!running_) break;
            platform::NotificationCenter::defaultCenter().post(RVStreamSendConnectedNotification, self);
            if (d) d->rtmpSessionStateDidChange(self, state);
            break;
        case ROVA_STREAM_STATE_ERROR: {
            bool wasRunning = false;
            {
                std::lock_guard<std::mutex> lock(stateMutex_);
                wasRunning = running_.exchange(false);
                if (wasRunning) invalidateTimerLocked();
            }
            if (wasRunning && d) d->rtmpSessionDidDisconnectWithError(self, value);
            break;
        }
        default:
            if (d) d->rtmpSessionStateDidChange(self, state);
            break;
    }
}

// ---- settings ----------------------------------------------------------------------------------

void RVRTMPSession::addOptions(const std::string& name, std::optional<std::string> value) {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    if (value) {
        options_[name] = std::move(*value);
    } else {
        options_.erase(name);
    }
}

void RVRTMPSession::setStatusUpdateInterval(double seconds) {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    if (!(seconds >= 1 && seconds <= 30) || seconds == statusUpdateInterval_) return;
    statusUpdateInterval_ = seconds;
}

double RVRTMPSession::statusUpdateInterval() const {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    return statusUpdateInterval_;
}

void RVRTMPSession::setContextTimeout(int32_t rova_stream_context::*field, int32_t seconds) {
    if (seconds < 3) return;
    std::lock_guard<RtmpLock> lock(rtmpLock_);
    ctx_->*field = seconds;
}

int32_t RVRTMPSession::contextTimeout(int32_t rova_stream_context::*field) const {
    std::lock_guard<RtmpLock> lock(rtmpLock_);
    return ctx_->*field;
}

void RVRTMPSession::setReceiveTimeout(int32_t seconds) { setContextTimeout(&rova_stream_context::recv_timeout, seconds); }

int32_t RVRTMPSession::receiveTimeout() const { return contextTimeout(&rova_stream_context::recv_timeout); }

int RVRTMPSession::unsentLimitBytes() const {
    // About 0.1 s of the stream at its current rates: the kernel holds no more unsent than
    // that, so a congested link backs up into the sending buffer (where whole groups of
    // pictures can be dropped) and shows in the send times at once. Bounded both ways: a few
    // TCP segments at least, and never so much that a slow link hides seconds behind it.
    constexpr uint64_t kMin = 4 * 1024, kMax = 64 * 1024;
    uint64_t bitsPerSecond = std::min<uint64_t>(videoBitRate_.load(), kMax * 80);
    if (audio_) bitsPerSecond += static_cast<uint64_t>(std::max<int32_t>(audio_->audioBitRate(), 0));
    return static_cast<int>(std::clamp<uint64_t>(bitsPerSecond / 8 / 10, kMin, kMax));
}

void RVRTMPSession::setVideoBitRate(uint64_t bitsPerSecond) {
    // Only the next write applies it: a write in progress may be paced by a congested link
    // for a long time, and the caller (the bitrate controller) must not wait for it.
    videoBitRate_ = bitsPerSecond;
}

void RVRTMPSession::applyUnsentLimitLocked() {
    if (!ctx_->rtmp) return;
    const int limit = unsentLimitBytes();
    if (limit == appliedUnsentLimit_) return;
    ROVA_RTMP_SetUnsentLimit(ctx_->rtmp, limit);
    appliedUnsentLimit_ = limit;
}

void RVRTMPSession::setSendTimeout(int32_t seconds) { setContextTimeout(&rova_stream_context::send_timeout, seconds); }

int32_t RVRTMPSession::sendTimeout() const { return contextTimeout(&rova_stream_context::send_timeout); }

void RVRTMPSession::setTimeBase(uint64_t ms) {
    if (timeBase_.exchange(ms) != ms) sendingBuffer_->setTimeBase(ms);
}

uint64_t RVRTMPSession::timeBase() const { return timeBase_.load(); }

void RVRTMPSession::setDeterminedQuicEnable(bool enable) {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    determinedQuicEnable_ = enable;
}

bool RVRTMPSession::determinedQuicEnable() const {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    return determinedQuicEnable_;
}

void RVRTMPSession::setQuicPort(int64_t port) {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    quicPort_ = port;
}

int64_t RVRTMPSession::quicPort() const {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    return quicPort_;
}

void RVRTMPSession::setDelegate(const std::shared_ptr<RVRTMPSessionDelegate>& delegate) {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    delegate_ = delegate;
}

std::shared_ptr<RVRTMPSessionDelegate> RVRTMPSession::delegate() const {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    return delegate_.lock();
}

std::optional<RVConnectionReport> RVRTMPSession::connectionReport() const {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    return connectionReport_;
}

std::string RVRTMPSession::requestId() const {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    return requestId_;
}

std::string RVRTMPSession::remoteIp() const {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    return remoteIp_;
}

std::optional<platform::URL> RVRTMPSession::pushURL() const {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    return pushURL_;
}

std::shared_ptr<RVSaveAsFlv> RVRTMPSession::saveAsFlv() {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    if (!saveAsFlv_) saveAsFlv_ = RVSaveAsFlv::create(RVSaveAsFlv::kDefaultFileName, RVSaveAsFlv::kDefaultMaxLength);
    return saveAsFlv_;
}

uint64_t RVRTMPSession::videoSendCount() const {
    std::lock_guard<std::recursive_mutex> lock(statusLock_);
    return videoSendCount_;
}

uint64_t RVRTMPSession::audioSendCount() const {
    std::lock_guard<std::recursive_mutex> lock(statusLock_);
    return audioSendCount_;
}

uint64_t RVRTMPSession::totalVideoSendCount() const {
    std::lock_guard<std::recursive_mutex> lock(statusLock_);
    return totalVideoSendCount_;
}

uint64_t RVRTMPSession::totalAudioSendCount() const {
    std::lock_guard<std::recursive_mutex> lock(statusLock_);
    return totalAudioSendCount_;
}
