/*
 * Runs the automatic diagnosis. Requests pass the 1800 s filter in pingAndTraceWithUrl, accepted
 * hosts wait in urlArray_, and startNextLocked hands the front host to an RVDiagnosisPass on the
 * serial queue. When the pass calls back, passFinished builds and uploads the report, then clears
 * running_ and starts the next host. mutex_ guards all mutable state, and the repeating timer asks
 * again for url() through a weak pointer.
 */
#include "netdiag/RVStreamAutoDiagnosis.h"

#include <cstdint>

#include <fmt/printf.h>

#include "platform/runtime/LogTags.h"
#include "netdiag/RVDiagnosisPass.h"
#include "netdiag/RVDiagnosisReport.h"
#include <tidecast/platform/foundation/Settings.h>
#include "platform/runtime/Clock.h"
#include "platform/runtime/Log.h"

std::shared_ptr<RVStreamAutoDiagnosis> RVStreamAutoDiagnosis::create() { return create(Options{}); }

std::shared_ptr<RVStreamAutoDiagnosis> RVStreamAutoDiagnosis::create(Options options) {
    // The timer needs weak_from_this, which works only once a shared_ptr owns the object, so the
    // timers start here rather than in the constructor.
    auto self = std::shared_ptr<RVStreamAutoDiagnosis>(new RVStreamAutoDiagnosis(std::move(options)));
    self->startTimers();
    return self;
}

RVStreamAutoDiagnosis::RVStreamAutoDiagnosis() : RVStreamAutoDiagnosis(Options{}) {}

RVStreamAutoDiagnosis::RVStreamAutoDiagnosis(Options options)
    : options_(std::move(options)),
      queue_(platform::DispatchQueue::create(kQueueLabel)),
      frameCounter_(RVUIFrameCounter::create({1.0, false})) {}

RVStreamAutoDiagnosis::~RVStreamAutoDiagnosis() {
    frameCounter_->stop();
    std::lock_guard lock(mutex_);
    if (pingTimer_) pingTimer_->cancel();
}

void RVStreamAutoDiagnosis::startTimers() {
    std::weak_ptr<RVStreamAutoDiagnosis> weak = weak_from_this();
    {
        std::lock_guard lock(mutex_);
        if (pingTimer_) pingTimer_->cancel();
        // The weak capture keeps the timer from holding the diagnosis alive. Each fire asks for
        // the last stream host without the network-change flag, so the rate limit applies: after a
        // request accepted at 100 s, the fire at 1800 s finds only 1700 s passed and is dropped.
        // While url_ is unset the request is ignored.
        pingTimer_ = platform::Timer::createMs(queue_, kIntervalMs, true, [weak] {
            if (auto self = weak.lock()) self->pingAndTraceWithUrl(self->url(), false);
        });
        pingTimer_->start();
    }
    if (options_.countUIFrames) frameCounter_->start();
}

void RVStreamAutoDiagnosis::setVersion(const std::string& version) {
    std::lock_guard lock(mutex_);
    version_ = version;
}

void RVStreamAutoDiagnosis::setStartTime(double millisecondsSince1970) {
    std::lock_guard lock(mutex_);
    startTime_ = millisecondsSince1970;
}

std::string RVStreamAutoDiagnosis::version() const {
    std::lock_guard lock(mutex_);
    return version_;
}

double RVStreamAutoDiagnosis::startTime() const {
    std::lock_guard lock(mutex_);
    return startTime_;
}

std::optional<std::string> RVStreamAutoDiagnosis::url() const {
    std::lock_guard lock(mutex_);
    return url_;
}

std::optional<std::string> RVStreamAutoDiagnosis::lastUrl() const {
    std::lock_guard lock(mutex_);
    return lastUrl_;
}

bool RVStreamAutoDiagnosis::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void RVStreamAutoDiagnosis::destroy() {
    // A pass already out is not stopped; its callback still builds and uploads its report.
    frameCounter_->stop();
    {
        std::lock_guard lock(mutex_);
        destroyed_ = true;
        urlArray_.clear();
        if (pingTimer_) pingTimer_->cancel();
        pingTimer_.reset();
    }
    RVLogDebug(kRVLogTagStat, "destroy:%#x", reinterpret_cast<uintptr_t>(this));
}

void RVStreamAutoDiagnosis::pingAndTraceWithUrl(const std::optional<std::string>& host, bool isNetworkChange) {
    if (!host || host->empty()) return;
    // Without the service there is nobody to report to: nothing is probed.
    if (platform::Settings::current().diagnosisURL.empty()) return;
    std::lock_guard lock(mutex_);
    if (destroyed_) return;
    const uint64_t now = platform::Clock::monotonicMs();
    // The first request always passes because pingDateMs_ starts empty; a network change is
    // accepted regardless and also restarts the 1800 s window.
    if (!isNetworkChange && pingDateMs_ && now - *pingDateMs_ < kIntervalMs) return;
    pingDateMs_ = now;
    urlArray_.push_back(*host);
    startNextLocked();
}

void RVStreamAutoDiagnosis::startNextLocked() {
    // Called with mutex_ held. running_ keeps passes to one at a time, and destroyed_ stops
    // waiting hosts from starting.
    if (running_ || destroyed_ || urlArray_.empty()) return;
    std::string host = std::move(urlArray_.front());
    urlArray_.pop_front();
    std::string reference = platform::Settings::current().diagnosisReferenceHost;
    // The reference host is never stored as the stream host, so the timer never diagnoses it on
    // its own.
    if (host != reference) url_ = host;
    running_ = true;
    // The pass keeps this diagnosis alive until its report is out.
    auto self = shared_from_this();
    auto pass = RVDiagnosisPass::create(std::move(host), std::move(reference),
                                        {RVDiagProbeKind::Ping, RVDiagProbeKind::TraceRoute}, options_.probes,
                                        [self](const RVDiagnosisPass& p) { self->passFinished(p); });
    // The pass runs on the diagnosis's own serial queue, while its probes report back on their own
    // threads.
    queue_->async([pass] { pass->run(); });
}

void RVStreamAutoDiagnosis::passFinished(const RVDiagnosisPass& pass) {
    double begin = 0, end = 0;
    std::string version, lastPublish;
    {
        std::lock_guard lock(mutex_);
        // Only stream-host passes update lastUrl_, so a pass started for the reference host keeps
        // the previous lastpublish.
        if (pass.host() != pass.referenceHost()) lastUrl_ = pass.host();
        begin = startTime_;
        end = static_cast<double>(platform::Clock::wallMs());
        startTime_ = end;  // the next report covers the time from here
        version = version_;
        // lastpublish prefers the host of the last pass that reported, then the last one started,
        // else "".
        lastPublish = lastUrl_ ? *lastUrl_ : url_.value_or("");
    }
    // The report is built outside the lock because the network and device facts are read at this
    // point.
    RVDiagJson network = RVDiagNetworkBlock(RVDiagNetworkFacts::current(), "dns");
    // With keepEmpty true, the ping and traceroute blocks always hold two objects, even when there
    // is no reference host.
    network["ping"] = RVDiagProbeBlock(pass.entries(RVDiagProbeKind::Ping), pass.referenceHost(), true);
    network["traceroute"] = RVDiagProbeBlock(pass.entries(RVDiagProbeKind::TraceRoute), pass.referenceHost(), true);
    RVDiagJson report = RVDiagReport(version, frameCounter_->fps(), std::move(network), lastPublish);
    // "%.0f" writes the milliseconds as integer text, rounded: 1234.6 gives "1235".
    report["begain_at"] = fmt::sprintf("%.0f", begin);
    report["end_at"] = fmt::sprintf("%.0f", end);
    RVDiagUpload(options_.httpClient, kUploadPath, platform::json::dump(report));

    std::lock_guard lock(mutex_);
    // Cleared only after the upload is queued, so any request that arrives in the meantime waits
    // in urlArray_; after destroy() startNextLocked starts nothing.
    running_ = false;
    startNextLocked();
}
