#pragma once
// The probes a diagnosis runs, behind one small interface so that tests can put probes of
// their own in their place. The standard probes are the library's: ping of size 100 (ten
// exchanges), traceroute to a time-to-live of 30, TCP connect to port 80 (three attempts)
// and HTTP GET; each gets a new RVZMNAutoDiagLogger as output and calls its completion as
// the probe does (ping, traceroute and TCP connect on the main queue, HTTP on the probe's own
// thread).
#include <functional>
#include <memory>
#include <string>

#include <tidecast/netdiag/ZMNHttp.h>
#include <tidecast/netdiag/ZMNPing.h>
#include <tidecast/netdiag/ZMNProbe.h>
#include <tidecast/netdiag/ZMNTcpPing.h>
#include <tidecast/netdiag/ZMNTraceRoute.h>
#include <tidecast/platform/foundation/HttpClient.h>

// The output every diagnosis probe writes to: the progress lines are not kept.
class RVZMNAutoDiagLogger : public ZMNOutputDelegate {
public:
    void write(const std::string&) override {}
};

class RVDiagnosisProbes {
public:
    static constexpr uint64_t kPingSize = 100;

    virtual ~RVDiagnosisProbes() = default;

    virtual void ping(const std::string& host, ZMNPing::Complete done);
    virtual void traceRoute(const std::string& host, ZMNTraceRoute::Complete done);
    virtual void tcpPing(const std::string& host, ZMNTcpPing::Complete done);
    virtual void httpGet(const std::string& url, ZMNHttp::Complete done);

    // The library's probes.
    static std::shared_ptr<RVDiagnosisProbes> standard();
};
using RVDiagnosisProbesPtr = std::shared_ptr<RVDiagnosisProbes>;

// What a diagnosis is made with; the defaults are the library's own.
struct RVDiagnosisOptions {
    RVDiagnosisProbesPtr probes;         // null: the library's probes
    platform::HttpClientPtr httpClient;  // null: the shared client
    bool countUIFrames = true;           // false: "ui_fps" stays 0 and no refresh timer runs
};
