#pragma once
// User-triggered network diagnosis: eight probes (ping, traceroute, TCP connect to port 80
// and HTTPS GET, each of the diagnosis reference host and of the stream's push host), one
// JSON report whose text goes to the caller that asked and which is uploaded (gzip) to the
// diagnosis service's "/v1/self-diagnosis". There is no rate limit: every request is
// diagnosed.
//
//  - Every caller gets its own answer: requests wait in order, each with its own completion,
//    and each pass answers the request it was started for, exactly once. Passes run one at
//    a time; the next starts right after the previous report.
//  - The answer comes on the thread of the probe that finished the pass last (the main
//    queue, or an HTTP probe's thread), before the upload; a missing host is answered at
//    once, on the caller's thread, with "diagnosis error:url null".
//  - The settings record gives the reference host and the service's address, read when a
//    pass starts and when its report is sent. Without a reference host only the stream host
//    is probed (four probes); without a diagnosis URL the report goes only to the caller.
//  - A diagnosis that is destroyed or let go still finishes the requests it has taken and
//    answers them.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "netdiag/RVDiagnosisProbes.h"
#include <tidecast/platform/foundation/HttpClient.h>
#include <tidecast/platform/runtime/DispatchQueue.h>
#include "report/RVUIFrameCounter.h"

class RVDiagnosisPass;

class RVStreamDiagnosis : public std::enable_shared_from_this<RVStreamDiagnosis> {
public:
    using Completion = std::function<void(const std::string& result)>;

    static constexpr const char* kQueueLabel = "com.rova.auto.diagnosis.queue";
    static constexpr const char* kUploadPath = "/v1/self-diagnosis";
    static constexpr const char* kNoHostAnswer = "diagnosis error:url null";

    using Options = RVDiagnosisOptions;

    static std::shared_ptr<RVStreamDiagnosis> create();
    static std::shared_ptr<RVStreamDiagnosis> create(Options options);
    virtual ~RVStreamDiagnosis();

    void setVersion(const std::string& version);
    // Stops the frame-rate timer; requests already taken still run and are answered.
    void destroy();

    // Runs a diagnosis of `host` (not a URL) and hands the report to `completion` (when
    // given). Returns at once; any thread.
    void diagnosisWithUrl(const std::optional<std::string>& host, Completion completion);

    std::string version() const;
    // The last stream host a pass started on, and the last one whose pass reported.
    std::optional<std::string> url() const;
    std::optional<std::string> lastUrl() const;
    // The diagnosis's serial queue: passes start on it.
    const platform::DispatchQueuePtr& autoDiagQueue() const { return queue_; }

protected:
    RVStreamDiagnosis();
    explicit RVStreamDiagnosis(Options options);

private:
    struct Request {
        std::string host;
        Completion completion;
    };
    void startNextLocked();
    void passFinished(const RVDiagnosisPass& pass, int64_t startMs, const Completion& completion);

    const Options options_;
    const platform::DispatchQueuePtr queue_;
    const std::shared_ptr<RVUIFrameCounter> frameCounter_;

    mutable std::mutex mutex_;
    std::string version_;
    std::optional<std::string> url_, lastUrl_;
    std::deque<Request> urlArray_;  // requests waiting, oldest first
    bool running_ = false;          // a pass is out (until it has answered)
};
