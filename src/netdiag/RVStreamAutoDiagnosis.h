#pragma once
// Automatic network diagnosis: on a repeating 1800 s timer, on a network change, and when the
// session's sending buffer drops items, a pass of ping and traceroute towards the diagnosis
// reference host and towards the stream's push host, reported to the diagnosis service.
// Without a reference host or a diagnosis URL in the settings record that part is off.
#include <memory>
#include <optional>
#include <string>

class RVStreamAutoDiagnosis : public std::enable_shared_from_this<RVStreamAutoDiagnosis> {
public:
    // Makes the diagnosis with its own serial queue and starts its repeating timer.
    static std::shared_ptr<RVStreamAutoDiagnosis> create();
    virtual ~RVStreamAutoDiagnosis();

    void setVersion(const std::string& version);
    void setStartTime(double millisecondsSince1970);
    // Stops the timers; nothing runs afterwards.
    void destroy();

    // Queues a pass for `host` (not a URL) when accepted: always on a network change, else when
    // no pass was accepted before or at least 1800 s have passed since the last one. Nothing
    // for a missing host. Returns at once.
    void pingAndTraceWithUrl(const std::optional<std::string>& host, bool isNetworkChange);

protected:
    RVStreamAutoDiagnosis();
};
