#pragma once
// User-triggered network diagnosis: a pass of probes towards the stream's push host and the
// reference host whose report (JSON text) goes to every caller that asked for it.
#include <functional>
#include <memory>
#include <optional>
#include <string>

class RVStreamDiagnosis : public std::enable_shared_from_this<RVStreamDiagnosis> {
public:
    using Completion = std::function<void(const std::string& result)>;

    static std::shared_ptr<RVStreamDiagnosis> create();
    virtual ~RVStreamDiagnosis();

    void setVersion(const std::string& version);
    // Stops the timer and removes the notification observers.
    void destroy();

    // Runs a diagnosis of `host` (not a URL) and hands the report to `completion`; a missing
    // host is answered at once with "diagnosis error:url null". Returns at once.
    void diagnosisWithUrl(const std::optional<std::string>& host, Completion completion);

protected:
    RVStreamDiagnosis();
};
