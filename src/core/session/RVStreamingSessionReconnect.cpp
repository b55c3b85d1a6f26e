// What follows a lost connection (automatic reconnection or shutdown) and a change of the
// device's network. Every step runs on the session queue.
//
// A reconnection sequence is one guarded run: reconnectBusy_ is taken (atomically) by the
// step that schedules the first attempt and held until the sequence ends, so the errors that
// a failing attempt raises besides its answer, or a second report of the same loss, never
// schedule another attempt. An attempt is judged by what its connection does: state 2 is its
// success (seen on the session queue before any error of that connection), an answer other
// than 0 its failure. A stop moves stopGeneration_ on as it is asked for: the sequence it
// overtakes schedules no further attempt, one already connecting is ended with the stop, and
// an answer of the application's interruption handler or network callback that comes after
// the stop changes nothing.
#include <cmath>

#include <fmt/format.h>

#include <tidecast/core/session/RVStreamingSession.h>
#include "core/session/RVStreamingSessionInternal.h"
#include "platform/runtime/LogTags.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Log.h"
#include "report/RVQosCollector.h"

namespace {


// Milliseconds since 1970 in whole seconds.
double wholeSecondsNowMs() { return std::floor(platform::Clock::wallSeconds()) * 1000.0; }

// The transition from one reachability status to another (0 when it is none of the six).
uint64_t transitionBetween(int64_t from, int64_t to) {
    using S = platform::NetworkStatus;
    const auto f = static_cast<S>(from);
    const auto t = static_cast<S>(to);
    if (f == S::NotReachable && t == S::ReachableViaWiFi) return 1;
    if (f == S::NotReachable && t == S::ReachableViaWWAN) return 2;
    if (f == S::ReachableViaWiFi && t == S::NotReachable) return 3;
    if (f == S::ReachableViaWWAN && t == S::NotReachable) return 4;
    if (f == S::ReachableViaWiFi && t == S::ReachableViaWWAN) return 5;
    if (f == S::ReachableViaWWAN && t == S::ReachableViaWiFi) return 6;
    return 0;
}

}  // namespace

// ---- reconnection ------------------------------------------------------------------------------

void RVStreamingSession::setupAutoReconnectStrategy() {
    RVLogDebug(kRVLogTagStreaming, "setup audo reconnect strategy");
    reconnectStrategy_ = std::make_shared<RVRetryStrategy>();
    reconnectStrategy_->setNumberOfAttemptsAtRandomTimeInterval(kReconnectAttempts);
    hasTryedReconnecting_ = false;
    lastSuccessReconnectTime_ = 0;
    std::weak_ptr<RVStreamingSession> weak = shared_from_this();
    reconnectTimer_ = RVTimer::create(sessionQueue_, [weak] {
        if (auto self = weak.lock()) self->reconnectAttempt();
    });
}

void RVStreamingSession::startAutoReconnectProcess(uint64_t generation) {
    RVLogDebug(kRVLogTagStreaming, "begin auto reconnect");
    auto self = shared_from_this();
    sessionQueue_->async([self, generation] {
        if (generation != self->stopGeneration_.load()) return;  // stopped meanwhile
        if (!self->hasTryedReconnecting_) {
            // A loss soon after a successful attempt continues that sequence's count.
            if (wholeSecondsNowMs() - self->lastSuccessReconnectTime_.load() > kReconnectWindowMs) {
                self->reconnectCount_ = 0;
            }
            self->hasTryedReconnecting_ = true;
        }
        const uint64_t state = self->streamState_.load();
        if (state == RVStreamStateConnecting || state == RVStreamStateAutoReconnecting) return;
        bool idle = false;
        if (!self->reconnectBusy_.compare_exchange_strong(idle, true)) return;
        self->sequenceGeneration_ = generation;
        self->autoReconnect();
    });
}

void RVStreamingSession::autoReconnect() {
    if (reconnectCount_ > kReconnectAttempts - 1) {
        RVLogError(kRVLogTagStreaming, "error:auto reconnecting count exceeds limit number, abort retrying.");
        reconnectTimer_->stop();
        reconnectCount_ = 0;
        reconnectBusy_ = false;
        shutdownStreamWithError(
            platform::Error::make(kReconnectErrorDomain, kReconnectErrorCode, kReconnectLimitDescription));
        return;
    }
    streamState_ = RVStreamStateAutoReconnecting;
    const double interval =
        reconnectStrategy_->retryIntervalForNumberOfAttempts(static_cast<uint64_t>(reconnectCount_.load()));
    RVLogInfo(kRVLogTagStreaming, "streaming will attempt to reconnect in %lfs.", interval);
    reconnectTimer_->startWithTimeInterval(interval);
    ++reconnectCount_;
    // The delegate hears of state 5 with the attempt counted (the attempt itself runs on this
    // queue, after this step).
    tellState(RVStreamStateAutoReconnecting);
}

// The timer's task: a stop and a start in one step, so nothing can come between them. The
// URL is the last start's, signed afresh when that start took it from the stream record.
void RVStreamingSession::reconnectAttempt() {
    if (!reconnectBusy_) return;
    // A stop asked for since the sequence began: its body ends the sequence.
    const uint64_t generation = sequenceGeneration_.load();
    if (generation != stopGeneration_.load()) return;
    bool fromRecord = false;
    const auto url = urlForRestart(&fromRecord);
    RVLogDebug(kRVLogTagStreaming, "restart:%s", RVRedactedURLText(url));
    auto& usage = RVQosCollector::shareInstance();
    usage.increment(RVQosCounter::mediaStreamingStop);
    usage.increment(RVQosCounter::mediaStreamingStart);
    attemptGeneration_ = generation;
    attemptFailureHeard_ = false;
    runStop(false);
    std::weak_ptr<RVStreamingSession> weak = shared_from_this();
    const auto answered = [weak, generation](int code) {
        auto self = weak.lock();
        if (!self) return;
        self->sessionQueue_->async([self, generation, code] { self->reconnectAttemptAnswered(generation, code); });
    };
    runStart(url, answered, generation, fromRecord);
}

// State 2 while an attempt connects.
void RVStreamingSession::reconnectAttemptConnected() {
    const uint64_t generation = attemptGeneration_.exchange(0);
    if (generation == 0) return;
    if (generation != stopGeneration_.load()) {
        // The sequence was stopped while this attempt connected: it stays stopped.
        RVLogInfo(kRVLogTagStreaming, "reconnected after a stop, stopping again");
        runStop(false);
        return;
    }
    reconnectTimer_->stop();
    lastSuccessReconnectTime_ = wholeSecondsNowMs();
    hasTryedReconnecting_ = false;
    reconnectBusy_ = false;
    RVLogInfo(kRVLogTagStreaming, "reconnected with remote ip: %s", remoteIp());
}

void RVStreamingSession::reconnectAttemptAnswered(uint64_t generation, int code) {
    // Success was settled when the connection reached state 2.
    if (code == RVStreamStartFeedbackSuccess) return;
    uint64_t expected = generation;
    if (!attemptGeneration_.compare_exchange_strong(expected, 0)) return;
    if (generation != stopGeneration_.load()) return;  // stopped meanwhile
    // An attempt that ended before it connected (no address for the URL, the RTMP session
    // refused) reported no error of a connection: its answer is its failure.
    if (!attemptFailureHeard_) {
        setLastConnectionError(platform::Error::make(kReconnectErrorDomain, code,
                                                     fmt::format("The reconnection attempt could not start (answer {})", code)));
    }
    RVLogWarn(kRVLogTagStreaming, "reconnect stream failed, will retry. feedback: %ld", static_cast<long>(code));
    autoReconnect();
}

bool RVStreamingSession::endReconnection() {
    reconnectTimer_->stop();
    const bool underWay = reconnectBusy_.exchange(false) || hasTryedReconnecting_.load();
    hasTryedReconnecting_ = false;
    return underWay;
}

// A stop (session queue, before its body): a pending attempt is cancelled and the sequence
// ends. When the stop finds nothing to close, the state an ended sequence leaves is
// "disconnected", not "reconnecting".
void RVStreamingSession::cancelReconnection() {
    if (!endReconnection()) return;
    RVLogInfo(kRVLogTagStreaming, "auto reconnect cancelled");
    if (streamState_.load() != RVStreamStateAutoReconnecting) return;
    enterState(RVStreamStateDisconnected);
}

// ---- network changes ---------------------------------------------------------------------------

std::shared_ptr<platform::Reachability> RVStreamingSession::internetReachability() const {
    std::lock_guard<std::mutex> lock(servicesMutex_);
    return internetReachability_;
}

void RVStreamingSession::handleNetworkStateChange() {
    RVLogDebug(kRVLogTagStreaming, "Network change detected");
    const auto monitor = internetReachability();
    if (!monitor) return;
    auto state = monitor->currentNetworkState();
    state.status = monitor->currentReachabilityStatus();
    {
        // The monitor posts only what changed; a notification that shows the network the
        // session saw last is a repeat and changes nothing.
        std::lock_guard<std::mutex> lock(servicesMutex_);
        if (in_->previousNetworkState && *in_->previousNetworkState == state) {
            RVLogDebug(kRVLogTagStreaming, "network unchanged");
            return;
        }
        in_->previousNetworkState = state;
    }
    qos_->postNetworkChange();
    if (const auto d = autoDiagnosis()) {
        const auto url = pushURL();
        d->pingAndTraceWithUrl(url && url->hasAuthority() ? std::optional(url->host()) : std::nullopt, true);
    }

    const auto status = static_cast<int64_t>(state.status);
    switch (state.status) {
        case platform::NetworkStatus::ReachableViaWWAN: RVLogInfo(kRVLogTagStreaming, "reachable via WWAN"); break;
        case platform::NetworkStatus::ReachableViaWiFi: RVLogInfo(kRVLogTagStreaming, "reachable via WiFi"); break;
        default: RVLogInfo(kRVLogTagStreaming, "no network available"); break;
    }
    const int64_t previous = previousNetworkStatus_.exchange(status);
    const bool moved = previous != status;
    if (moved) currentNetworkTransition_ = transitionBetween(previous, status);
    const uint64_t transition = currentNetworkTransition_.load();
    RVLogDebug(kRVLogTagStreaming, "connection transition type: %d, monitor:%d", static_cast<int>(transition),
               monitorNetworkStateEnable_.load() ? 1 : 0);
    // Another address or interface of the same kind is no transition to act on.
    if (!moved || !monitorNetworkStateEnable_) return;

    const auto callback = connectionChangeActionCallback();
    if (!callback || !isRunning_) {
        defaultNetworkChangeAction();
        return;
    }
    // A YES that comes after a stop restarts nothing.
    const uint64_t generation = stopGeneration_.load();
    auto self = shared_from_this();
    platform::DispatchQueue::main()->async([self, callback, transition, generation] {
        if (!callback(transition)) return;
        self->restartUnlessStoppedSince(generation, [](bool success) {
            if (success) RVLogInfo(kRVLogTagStreaming, "reconnected successfully");
        });
    });
}

void RVStreamingSession::defaultNetworkChangeAction() {
    const uint64_t state = streamState_.load();
    if (!isRunning_ || state == RVStreamStateConnecting || state == RVStreamStateAutoReconnecting) return;
    switch (currentNetworkTransition_.load()) {
        case 3:
        case 4:
        case 5:
            RVLogInfo(kRVLogTagStreaming, "network change handler: transition from WiFi to WWAN, won't reconnect by default");
            stop();
            break;
        case 6:
            RVLogInfo(kRVLogTagStreaming, "restart");
            restartUnlessStoppedSince(stopGeneration_.load(), [](bool success) {
                if (success) RVLogInfo(kRVLogTagStreaming, "network change handler: reconnected successfully");
            });
            break;
        default:
            break;
    }
}
