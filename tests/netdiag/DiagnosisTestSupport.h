#pragma once
// What the diagnosis tests share: probes that answer with fixed results (at once or when the
// test says), the settings record for one test, and the report an upload carried.
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HttpsTestServer.h"
#include "netdiag/RVDiagnosisProbes.h"
#include "netdiag/RVDiagnosisReport.h"
#include <tidecast/platform/foundation/Settings.h>

namespace diagtest {

using Json = platform::json::Json;

struct ProbeCall {
    RVDiagProbeKind kind;
    std::string target;  // host, or the URL of an HTTP GET
    bool operator==(const ProbeCall&) const = default;
};

// Every probe succeeds with the figures below, except that a host named "unresolved.test"
// does not resolve. The IP of every other host is kProbeIP.
class FakeProbes : public RVDiagnosisProbes {
public:
    static constexpr const char* kProbeIP = "192.0.2.1";
    static constexpr const char* kUnresolved = "unresolved.test";
    static constexpr const char* kTraceContent = "1\t192.0.2.254\t0.412 ms\t*\t*\t\n2\t192.0.2.1\t0.900 ms\t\n";

    // `hold`: probes answer only when answerHeld() says so; otherwise at once, inside the call.
    explicit FakeProbes(bool hold = false) : hold_(hold) {}

    void ping(const std::string& host, ZMNPing::Complete done) override;
    void traceRoute(const std::string& host, ZMNTraceRoute::Complete done) override;
    void tcpPing(const std::string& host, ZMNTcpPing::Complete done) override;
    void httpGet(const std::string& url, ZMNHttp::Complete done) override;

    std::vector<ProbeCall> calls() const;
    bool waitForCalls(size_t count) const;
    // Answers the probes held so far, in the order they were started, on this thread; or
    // each from a thread of its own, all at once. The number answered.
    size_t answerHeld();
    size_t answerHeldConcurrently();

private:
    void add(RVDiagProbeKind kind, const std::string& target, std::function<void()> answer);
    std::vector<std::function<void()>> takeHeld();

    const bool hold_;
    mutable std::mutex mutex_;
    std::vector<ProbeCall> calls_;
    std::vector<std::function<void()>> held_;
};

// The four calls of one kind-ordered pass without a reference host, or the eight / four with.
std::vector<ProbeCall> passCalls(const std::string& reference, const std::string& host,
                                 const std::vector<RVDiagProbeKind>& kinds);

// Installs a settings record for one test (the diagnosis URL, reference host and the
// server's CA) and clears it afterwards.
class ScopedSettings {
public:
    ScopedSettings(const std::string& diagnosisURL, const std::string& referenceHost, const std::string& caFile);
    ~ScopedSettings();
};

// The uploads the server got on `path`, each inflated and parsed (a failure fails the test).
std::vector<Json> uploads(const testpeers::HttpsTestServer& server, const std::string& path);
// Waits for the `count`-th upload on `path` and returns it parsed (null JSON when none came).
Json waitForUpload(testpeers::HttpsTestServer& server, const std::string& path, size_t count);

}  // namespace diagtest
