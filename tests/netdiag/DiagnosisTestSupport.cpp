/*
 * Fake probes log each call under a mutex and build one fixed result per probe kind: success
 * figures carrying kProbeIP, or kZMNHostNotResolved with no IP when the target is the unresolved
 * host. add() runs the answer inside the probe call, or, when the fake was built holding, queues
 * it until answerHeld() or answerHeldConcurrently() drains the queue. calls() and waitForCalls()
 * let a test check the order in which probes started, and passCalls() builds that expected order.
 * ScopedSettings installs the global settings for one test and clears them afterwards, and
 * uploads() and waitForUpload() read the gzip-compressed JSON POSTs the test server received.
 */
#include "DiagnosisTestSupport.h"

#include <gtest/gtest.h>

#include <thread>

#include "ReportTestSupport.h"
#include "TestSupport.h"

namespace diagtest {

namespace {

std::optional<std::string> ipOf(const std::string& host) {
    if (host == FakeProbes::kUnresolved || host == std::string("https://") + FakeProbes::kUnresolved)
        return std::nullopt;
    return FakeProbes::kProbeIP;
}

}  // namespace

void FakeProbes::ping(const std::string& host, ZMNPing::Complete done) {
    const auto ip = ipOf(host);
    // These are the same figures the report test feeds to its ping entry, so the resulting entry
    // is known in advance. The unresolved branch has no IP, so its entry's ip is empty.
    const ZMNPingResult r = ip ? ZMNPingResult(0, ip, 108, 3.9, 1.2, 2.5, 0, 10, 1234.56, 0.7)
                               : ZMNPingResult(kZMNHostNotResolved, std::nullopt, 100, 0, 0, 0, 1, 1, 0, 0);
    // The result is captured by value, so a held answer stays valid after this call returns.
    add(RVDiagProbeKind::Ping, host, [done, r] { done(r); });
}

void FakeProbes::traceRoute(const std::string& host, ZMNTraceRoute::Complete done) {
    const auto ip = ipOf(host);
    const ZMNTraceRouteResult r = ip ? ZMNTraceRouteResult(0, ip, std::string(kTraceContent))
                                     : ZMNTraceRouteResult(kZMNHostNotResolved, std::nullopt, std::nullopt);
    add(RVDiagProbeKind::TraceRoute, host, [done, r] { done(r); });
}

void FakeProbes::tcpPing(const std::string& host, ZMNTcpPing::Complete done) {
    const auto ip = ipOf(host);
    const ZMNTcpPingResult r = ip ? ZMNTcpPingResult(0, ip, 5.9, 4.1, 5.0, 0, 3, 321.9, 0.8)
                                  : ZMNTcpPingResult(kZMNHostNotResolved, std::nullopt, 0, 0, 0, 1, 1, 0, 0);
    add(RVDiagProbeKind::TcpPing, host, [done, r] { done(r); });
}

void FakeProbes::httpGet(const std::string& url, ZMNHttp::Complete done) {
    const auto ip = ipOf(url);
    const ZMNHttpResult r = ip ? ZMNHttpResult(200, ip, 87.6, platform::HttpHeaders{}, std::vector<uint8_t>{})
                               : ZMNHttpResult(-1003, std::nullopt, 3.2, std::nullopt, std::nullopt);
    add(RVDiagProbeKind::Http, url, [done, r] { done(r); });
}

void FakeProbes::add(RVDiagProbeKind kind, const std::string& target, std::function<void()> answer) {
    {
        std::lock_guard lock(mutex_);
        // The call is recorded before the hold check, so calls() lists every started probe,
        // including those still waiting for their answer.
        calls_.push_back({kind, target});
        if (hold_) {
            held_.push_back(std::move(answer));
            return;
        }
    }
    // The answer runs outside the lock: done may start the next probe, which re-enters add() and
    // would block on the non-recursive mutex if it were still held.
    answer();
}

std::vector<ProbeCall> FakeProbes::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

bool FakeProbes::waitForCalls(size_t count) const {
    return testsupport::waitFor([&] { return calls().size() >= count; });
}

std::vector<std::function<void()>> FakeProbes::takeHeld() {
    std::lock_guard lock(mutex_);
    // The queue is emptied under the lock, so answers queued while this batch runs are left for
    // the next drain.
    return std::exchange(held_, {});
}

size_t FakeProbes::answerHeld() {
    auto held = takeHeld();
    // Answers run without the lock for the same reason as in add(), and in start order.
    for (auto& answer : held) answer();
    return held.size();
}

size_t FakeProbes::answerHeldConcurrently() {
    auto held = takeHeld();
    std::vector<std::thread> threads;
    // Every answer starts on its own thread, and all are joined before the count is returned. This
    // exercises how the diagnosis handles completions arriving at the same time.
    for (auto& answer : held) threads.emplace_back(answer);
    for (auto& t : threads) t.join();
    return held.size();
}

std::vector<ProbeCall> passCalls(const std::string& reference, const std::string& host,
                                 const std::vector<RVDiagProbeKind>& kinds) {
    std::vector<ProbeCall> calls;
    for (auto kind : kinds) {
        const std::string prefix = kind == RVDiagProbeKind::Http ? "https://" : "";
        if (!reference.empty()) calls.push_back({kind, prefix + reference});
        calls.push_back({kind, prefix + host});
    }
    return calls;
}

ScopedSettings::ScopedSettings(const std::string& diagnosisURL, const std::string& referenceHost,
                               const std::string& caFile) {
    platform::Settings settings;
    settings.diagnosisURL = diagnosisURL;
    settings.diagnosisReferenceHost = referenceHost;
    settings.extraCAFile = caFile;
    platform::Settings::setCurrent(settings);
}

// A default-constructed record replaces the test's settings, so the next test does not inherit
// this server's URL or CA.
ScopedSettings::~ScopedSettings() { platform::Settings::setCurrent({}); }

std::vector<Json> uploads(const testpeers::HttpsTestServer& server, const std::string& path) {
    std::vector<Json> out;
    for (const auto& r : server.requests()) {
        if (r.method != "POST" || r.path != path) continue;
        // A wrong header fails the test but does not stop the collection, so the remaining uploads
        // are still parsed.
        EXPECT_EQ(r.header("Content-type"), "application/x-gzip");
        auto report = platform::json::parseObject(reporttest::gunzipText(r.body));
        EXPECT_TRUE(report) << "not a JSON object";
        // A failed parse still adds a null entry, so positions keep matching the order of the
        // requests.
        out.push_back(report ? *report : Json());
    }
    return out;
}

Json waitForUpload(testpeers::HttpsTestServer& server, const std::string& path, size_t count) {
    testsupport::waitFor([&] {
        size_t n = 0;
        // Matching requests are counted directly instead of calling uploads(), so polling does not
        // raise its EXPECT failures again on every round.
        for (const auto& r : server.requests()) n += r.method == "POST" && r.path == path;
        return n >= count;
    });
    auto all = uploads(server, path);
    // count is 1-based: count 1 returns the first upload. If the wait timed out with fewer
    // uploads, null JSON is returned.
    return all.size() >= count ? all[count - 1] : Json();
}

}  // namespace diagtest
