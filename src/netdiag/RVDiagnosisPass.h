#pragma once
// One diagnosis pass about a stream host: for each probe kind asked for, in order, the probe
// of the reference host (when there is one) and then the probe of the stream host. Pings and
// traceroutes run one after another on the probes' serial queue; TCP connects and HTTP GETs
// run alongside on the global queue. Every probe yields exactly one entry, whatever its
// outcome, and the pass ends when the last one is in: `finished` then runs once, on the
// thread of that last completion (the main queue, or an HTTP probe's thread).
//
// The pass holds itself alive until it has finished; recording is safe from any thread.
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "netdiag/RVDiagnosisProbes.h"
#include "netdiag/RVDiagnosisReport.h"

class RVDiagnosisPass : public std::enable_shared_from_this<RVDiagnosisPass> {
public:
    using Finished = std::function<void(const RVDiagnosisPass& pass)>;

    // `referenceHost` empty: only the stream host is probed.
    static std::shared_ptr<RVDiagnosisPass> create(std::string host, std::string referenceHost,
                                                   std::vector<RVDiagProbeKind> kinds, RVDiagnosisProbesPtr probes,
                                                   Finished finished);

    // Starts every probe; called once.
    void run();

    const std::string& host() const { return host_; }
    const std::string& referenceHost() const { return referenceHost_; }
    // The probes the pass runs in all.
    size_t probeCount() const { return probeCount_; }
    // A copy of the entries of one kind, in the order they came in.
    std::vector<RVDiagEntry> entries(RVDiagProbeKind kind) const;

private:
    RVDiagnosisPass(std::string host, std::string referenceHost, std::vector<RVDiagProbeKind> kinds,
                    RVDiagnosisProbesPtr probes, Finished finished);
    void start(RVDiagProbeKind kind, const std::string& target);
    void record(RVDiagProbeKind kind, RVDiagEntry entry);

    const std::string host_;
    const std::string referenceHost_;
    const std::vector<RVDiagProbeKind> kinds_;
    const RVDiagnosisProbesPtr probes_;
    const size_t probeCount_;

    mutable std::mutex mutex_;
    Finished finished_;  // taken by the last record
    std::array<std::vector<RVDiagEntry>, 4> entries_;
    size_t outstanding_;
};
