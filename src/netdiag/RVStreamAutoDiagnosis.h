#pragma once
// Automatic network diagnosis: on a network change, when the session's sending buffer drops
// items, and from a repeating 1800 s timer, a pass of ping and traceroute towards the
// diagnosis reference host and towards the stream's push host, reported as one JSON document
// (gzip) to the diagnosis service's "/v1/auto-diagnosis". Nothing of it reaches the
// application.
//
//  - Requests: a network change is always accepted; any other request only when none was
//    accepted before or 1800 s or more (monotonic clock) have passed since the last accepted
//    one. Accepted hosts wait in order; passes run one at a time, the next right after the
//    previous report.
//  - A pass probes, in order: ping of the reference host, ping of the stream host, traceroute
//    of the reference host, traceroute of the stream host. Probe failures show only in their
//    entries; each report's "begain_at" is the previous report's "end_at" (the first one's is
//    the start time the session sets).
//  - The settings record gives the reference host and the service's address, read when a
//    pass starts and when a report is sent. Without a diagnosis URL no request is accepted
//    and nothing is probed or sent; without a reference host only the stream host is probed.
//  - The timer and the frame-rate counter run on the platform clock (a fake clock drives
//    them in tests).
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "netdiag/RVDiagnosisProbes.h"
#include <tidecast/platform/foundation/HttpClient.h>
#include <tidecast/platform/runtime/DispatchQueue.h>
#include "platform/runtime/Timer.h"
#include "report/RVUIFrameCounter.h"

class RVDiagnosisPass;

class RVStreamAutoDiagnosis : public std::enable_shared_from_this<RVStreamAutoDiagnosis> {
public:
    static constexpr uint64_t kIntervalMs = 1'800'000;
    static constexpr const char* kQueueLabel = "com.rova.auto.diagnosis.queue";
    static constexpr const char* kUploadPath = "/v1/auto-diagnosis";

    using Options = RVDiagnosisOptions;

    // Makes the diagnosis with its own serial queue and starts its repeating timer.
    static std::shared_ptr<RVStreamAutoDiagnosis> create();
    static std::shared_ptr<RVStreamAutoDiagnosis> create(Options options);
    virtual ~RVStreamAutoDiagnosis();

    void setVersion(const std::string& version);
    // Milliseconds since 1970: the "begain_at" of the next report.
    void setStartTime(double millisecondsSince1970);
    // Stops the timers and drops the hosts still waiting; a pass already running finishes
    // and sends its report. Later requests are ignored.
    void destroy();

    // Queues a pass for `host` (not a URL) when accepted (see above). Nothing for a missing
    // or empty host. Returns at once; any thread.
    void pingAndTraceWithUrl(const std::optional<std::string>& host, bool isNetworkChange);

    std::string version() const;
    double startTime() const;
    // The last stream host a pass started on (the timer diagnoses it again), and the last
    // one whose pass reported.
    std::optional<std::string> url() const;
    std::optional<std::string> lastUrl() const;
    bool isRunning() const;
    // The diagnosis's serial queue: passes start and the timer fires on it.
    const platform::DispatchQueuePtr& autoDiagQueue() const { return queue_; }

protected:
    RVStreamAutoDiagnosis();
    explicit RVStreamAutoDiagnosis(Options options);

private:
    void startTimers();
    void startNextLocked();
    void passFinished(const RVDiagnosisPass& pass);

    const Options options_;
    const platform::DispatchQueuePtr queue_;
    const std::shared_ptr<RVUIFrameCounter> frameCounter_;

    mutable std::mutex mutex_;
    platform::TimerPtr pingTimer_;
    std::string version_;
    double startTime_ = 0;
    std::optional<std::string> url_, lastUrl_;
    std::optional<uint64_t> pingDateMs_;  // monotonic time of the last accepted request
    std::deque<std::string> urlArray_;    // hosts waiting, oldest first
    bool running_ = false;                // a pass is out (until its report is sent)
    bool destroyed_ = false;
};
