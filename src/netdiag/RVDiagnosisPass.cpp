/*
 * Runs a set of network probes against a stream host and an optional reference host, gathering one
 * entry per probe into per-kind lists and calling `finished` after the last one. create is the
 * only way to build a pass, because start needs shared_from_this and so a shared_ptr owner. run is
 * then called once to launch every probe through the probes object. Completions call record from
 * whatever thread they arrive on, and record counts outstanding_ down under the mutex.
 */
#include "netdiag/RVDiagnosisPass.h"

std::shared_ptr<RVDiagnosisPass> RVDiagnosisPass::create(std::string host, std::string referenceHost,
                                                         std::vector<RVDiagProbeKind> kinds,
                                                         RVDiagnosisProbesPtr probes, Finished finished) {
    // The constructor is private, so make_shared cannot reach it and new is wrapped directly.
    return std::shared_ptr<RVDiagnosisPass>(new RVDiagnosisPass(std::move(host), std::move(referenceHost),
                                                                std::move(kinds), std::move(probes),
                                                                std::move(finished)));
}

RVDiagnosisPass::RVDiagnosisPass(std::string host, std::string referenceHost, std::vector<RVDiagProbeKind> kinds,
                                 RVDiagnosisProbesPtr probes, Finished finished)
    : host_(std::move(host)),
      referenceHost_(std::move(referenceHost)),
      kinds_(std::move(kinds)),
      probes_(probes ? std::move(probes) : RVDiagnosisProbes::standard()),
      probeCount_(kinds_.size() * (referenceHost_.empty() ? 1 : 2)),
      finished_(std::move(finished)),
      outstanding_(probeCount_) {}

void RVDiagnosisPass::run() {
    // With no kinds nothing would ever call record, so finished runs here at once, on the caller's
    // thread.
    if (probeCount_ == 0) {
        if (finished_) finished_(*this);
        return;
    }
    for (RVDiagProbeKind kind : kinds_) {
        if (!referenceHost_.empty()) start(kind, referenceHost_);
        start(kind, host_);
    }
}

void RVDiagnosisPass::start(RVDiagProbeKind kind, const std::string& target) {
    // Each completion keeps the pass alive until its entry is in.
    auto self = shared_from_this();
    switch (kind) {
    case RVDiagProbeKind::Ping:
        probes_->ping(target, [self, target](const ZMNPingResult& r) {
            self->record(RVDiagProbeKind::Ping, RVDiagPingEntry(r, target));
        });
        break;
    case RVDiagProbeKind::TraceRoute:
        probes_->traceRoute(target, [self, target](const ZMNTraceRouteResult& r) {
            self->record(RVDiagProbeKind::TraceRoute, RVDiagTraceRouteEntry(r, target));
        });
        break;
    case RVDiagProbeKind::TcpPing:
        probes_->tcpPing(target, [self, target](const ZMNTcpPingResult& r) {
            self->record(RVDiagProbeKind::TcpPing, RVDiagTcpPingEntry(r, target));
        });
        break;
    case RVDiagProbeKind::Http:
        // The HTTP probe gets the host as an https URL; the entry keeps the bare host.
        probes_->httpGet("https://" + target, [self, target](const ZMNHttpResult& r) {
            self->record(RVDiagProbeKind::Http, RVDiagHttpEntry(r, target));
        });
        break;
    }
}

void RVDiagnosisPass::record(RVDiagProbeKind kind, RVDiagEntry entry) {
    Finished finished;
    {
        std::lock_guard lock(mutex_);
        // Nothing after the end: the count never wraps and `finished` runs once.
        if (outstanding_ == 0) return;
        // A kind listed twice appends its extra entries to the same vector.
        entries_[static_cast<size_t>(kind)].push_back(std::move(entry));
        if (--outstanding_ != 0) return;
        // The callback is taken out under the lock and run after it, so `finished` can call
        // entries(), which locks the same non-recursive mutex.
        finished = std::move(finished_);
        finished_ = nullptr;
    }
    if (finished) finished(*this);
}

std::vector<RVDiagEntry> RVDiagnosisPass::entries(RVDiagProbeKind kind) const {
    std::lock_guard lock(mutex_);
    return entries_[static_cast<size_t>(kind)];
}
