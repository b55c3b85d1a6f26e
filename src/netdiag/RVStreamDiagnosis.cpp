/*
 * Runs user-requested diagnoses. Each request pairs a host with its completion in urlArray_, and
 * startNextLocked hands the front one to an RVDiagnosisPass that runs all four probe kinds on the
 * serial queue. The pass callback carries the start time and the completion to passFinished, which
 * builds the report, answers the caller, uploads the same text and then starts the next request.
 * mutex_ guards the queue, running_ and the host fields, and no limit is placed on how many
 * requests are taken.
 */
#include "netdiag/RVStreamDiagnosis.h"

#include <algorithm>
#include <cctype>

#include "netdiag/RVDiagnosisPass.h"
#include "netdiag/RVDiagnosisReport.h"
#include <tidecast/platform/foundation/Application.h>
#include <tidecast/platform/foundation/Settings.h>
#include "platform/runtime/Clock.h"

namespace {

// A new random identifier for each report: 36 characters with hyphens, lower case.
std::string reportId() {
    std::string id = platform::Application::makeUUID();
    // Lowering every character makes the id lower case whatever case makeUUID returns.
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
    return id;
}

}  // namespace

std::shared_ptr<RVStreamDiagnosis> RVStreamDiagnosis::create() { return create(Options{}); }

std::shared_ptr<RVStreamDiagnosis> RVStreamDiagnosis::create(Options options) {
    auto self = std::shared_ptr<RVStreamDiagnosis>(new RVStreamDiagnosis(std::move(options)));
    // Frames are counted only when the options ask for it; otherwise "ui_fps" stays at the
    // counter's value without a running timer.
    if (self->options_.countUIFrames) self->frameCounter_->start();
    return self;
}

RVStreamDiagnosis::RVStreamDiagnosis() : RVStreamDiagnosis(Options{}) {}

RVStreamDiagnosis::RVStreamDiagnosis(Options options)
    : options_(std::move(options)),
      queue_(platform::DispatchQueue::create(kQueueLabel)),
      // Windows of ten seconds, the opening refresh counted.
      frameCounter_(RVUIFrameCounter::create({10.0, true})) {}

RVStreamDiagnosis::~RVStreamDiagnosis() { frameCounter_->stop(); }

void RVStreamDiagnosis::setVersion(const std::string& version) {
    std::lock_guard lock(mutex_);
    version_ = version;
}

std::string RVStreamDiagnosis::version() const {
    std::lock_guard lock(mutex_);
    return version_;
}

std::optional<std::string> RVStreamDiagnosis::url() const {
    std::lock_guard lock(mutex_);
    return url_;
}

std::optional<std::string> RVStreamDiagnosis::lastUrl() const {
    std::lock_guard lock(mutex_);
    return lastUrl_;
}

// Only the frame counter stops; waiting and running requests still go on to their answers.
void RVStreamDiagnosis::destroy() { frameCounter_->stop(); }

void RVStreamDiagnosis::diagnosisWithUrl(const std::optional<std::string>& host, Completion completion) {
    if (!host || host->empty()) {
        // Answered before the lock is taken, on the caller's thread, and nothing is queued.
        if (completion) completion(kNoHostAnswer);
        return;
    }
    std::lock_guard lock(mutex_);
    urlArray_.push_back({*host, std::move(completion)});
    startNextLocked();
}

void RVStreamDiagnosis::startNextLocked() {
    if (running_ || urlArray_.empty()) return;
    Request request = std::move(urlArray_.front());
    urlArray_.pop_front();
    std::string reference = platform::Settings::current().diagnosisReferenceHost;
    // The reference host is never stored as the stream host.
    if (request.host != reference) url_ = request.host;
    running_ = true;
    // Wall time at the start of the pass becomes "begain_at", so each report covers only its own
    // pass.
    const int64_t startMs = platform::Clock::wallMs();
    // The pass keeps this diagnosis alive until its caller has the answer.
    auto self = shared_from_this();
    auto pass = RVDiagnosisPass::create(
        std::move(request.host), std::move(reference),
        {RVDiagProbeKind::Ping, RVDiagProbeKind::TraceRoute, RVDiagProbeKind::TcpPing, RVDiagProbeKind::Http},
        options_.probes, [self, startMs, completion = std::move(request.completion)](const RVDiagnosisPass& p) {
            self->passFinished(p, startMs, completion);
        });
    queue_->async([pass] { pass->run(); });
}

void RVStreamDiagnosis::passFinished(const RVDiagnosisPass& pass, int64_t startMs, const Completion& completion) {
    std::string version, lastPublish;
    {
        std::lock_guard lock(mutex_);
        if (pass.host() != pass.referenceHost()) lastUrl_ = pass.host();
        version = version_;
        lastPublish = lastUrl_ ? *lastUrl_ : url_.value_or("");
    }
    const std::string& reference = pass.referenceHost();
    RVDiagJson network = RVDiagNetworkBlock(RVDiagNetworkFacts::current(), "dnshost");
    // With keepEmpty false an empty side is left out; without a reference host, for example, each
    // block is a one-element array holding the stream host.
    network["ping"] = RVDiagProbeBlock(pass.entries(RVDiagProbeKind::Ping), reference, false);
    network["traceroute"] = RVDiagProbeBlock(pass.entries(RVDiagProbeKind::TraceRoute), reference, false);
    network["tcpping"] = RVDiagProbeBlock(pass.entries(RVDiagProbeKind::TcpPing), reference, false);
    network["httpget"] = RVDiagProbeBlock(pass.entries(RVDiagProbeKind::Http), reference, false);
    RVDiagJson report = RVDiagReport(version, frameCounter_->fps(), std::move(network), lastPublish);
    report["begain_at"] = startMs;
    report["end_at"] = platform::Clock::wallMs();
    report["id"] = reportId();
    const std::string text = platform::json::dump(report);
    // The caller gets the text before the upload is queued, and the upload sends that same text;
    // with no diagnosis URL only the caller ever sees it.
    if (completion) completion(text);
    RVDiagUpload(options_.httpClient, kUploadPath, text);

    std::lock_guard lock(mutex_);
    // Cleared after the answer and the upload, so any request that arrived meanwhile starts now.
    running_ = false;
    startNextLocked();
}
