// The automatic diagnosis with probes that answer fixed results: which requests start a
// pass, the probes of a pass, the report it uploads to the HTTPS test peer, and the timer on
// the fake clock.
#include <gtest/gtest.h>

#include "DiagnosisTestSupport.h"
#include "HttpsTestServer.h"
#include "TestSupport.h"
#include "netdiag/RVStreamAutoDiagnosis.h"
#include "platform/runtime/Clock.h"

namespace {

using diagtest::FakeProbes;
using diagtest::Json;
using diagtest::ProbeCall;

// Reference host that each pass probes before the stream host; the first entry of each block in
// the report is keyed by it.
constexpr const char* kRef = "ref.test";
// The uploads are read back from the test server under this path.
constexpr const char* kPath = RVStreamAutoDiagnosis::kUploadPath;
// An automatic pass runs only these two kinds, each on the reference host and then the stream
// host, which gives the four probe calls per pass that passHosts steps over.
const std::vector<RVDiagProbeKind> kKinds = {RVDiagProbeKind::Ping, RVDiagProbeKind::TraceRoute};

class AutoDiagnosis : public ::testing::Test {
protected:
    // With hold set, the fake probes keep their answers until the test releases them through
    // answerHeld, so a pass can be kept running. The start time of 1000 is what the first report
    // shows as begain_at.
    std::shared_ptr<RVStreamAutoDiagnosis> make(bool hold = false) {
        probes_ = std::make_shared<FakeProbes>(hold);
        // The second and third fields of the create argument are left as nullptr and false in
        // every test here.
        auto diag = RVStreamAutoDiagnosis::create({probes_, nullptr, false});
        diag->setVersion("rivulet-1.0;librtmp-3");
        diag->setStartTime(1000);
        return diag;
    }
    // The stream host of each pass so far (its second probe).
    std::vector<std::string> passHosts() const {
        std::vector<std::string> hosts;
        const auto calls = probes_->calls();
        // The loop assumes four calls per pass with the stream host at position 1 of each group.
        // For example, with eight calls it reads indices 1 and 5 and so yields one host for each
        // of two passes.
        for (size_t i = 1; i < calls.size(); i += 4) hosts.push_back(calls[i].target);
        return hosts;
    }
    // Runs an empty task synchronously on the diagnosis queue. It returns only after the tasks
    // queued before it, so every request made so far has been accepted or dropped before the test
    // checks.
    void settle(const std::shared_ptr<RVStreamAutoDiagnosis>& diag) { diag->autoDiagQueue()->sync([] {}); }

    platform::FakeClock clock_;
    testpeers::HttpsTestServer server_;
    // Points the diagnosis service at the test server, trusting its CA, with kRef as the reference
    // host. It is declared after server_ so that it is built from a running server.
    diagtest::ScopedSettings settings_{server_.baseURL(), kRef, server_.caFile()};
    std::shared_ptr<FakeProbes> probes_;
};

TEST_F(AutoDiagnosis, PassProbesBothHostsAndUploadsOneReport) {
    auto diag = make();
    // The second argument marks a network change. It is false here, yet the very first request is
    // still accepted.
    diag->pingAndTraceWithUrl("stream.test", false);
    const Json report = diagtest::waitForUpload(server_, kPath, 1);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(probes_->calls(), diagtest::passCalls(kRef, "stream.test", kKinds));

    EXPECT_EQ(report["begain_at"], "1000");
    // The fake clock is never advanced in this test, so end_at is the current wall time, written
    // as a string; begain_at is the start time set in make.
    EXPECT_EQ(report["end_at"], std::to_string(platform::Clock::wallMs()));
    EXPECT_EQ(report["version"], "rivulet-1.0;librtmp-3");
    EXPECT_EQ(report["media"], Json::parse(R"({"lastpublish":"stream.test"})"));
    EXPECT_EQ(report["os"]["platform"], "Linux");
    const Json& network = report["network"];
    EXPECT_TRUE(network.contains("dns"));
    // An automatic report has a "dns" block and no "dnshost" block; the user-triggered report has
    // the reverse.
    EXPECT_FALSE(network.contains("dnshost"));
    ASSERT_EQ(network["ping"].size(), 2u);
    EXPECT_EQ(network["ping"][0][kRef]["sent"], 10);
    EXPECT_EQ(network["ping"][1]["stream.test"]["ip"], FakeProbes::kProbeIP);
    EXPECT_FALSE(network["ping"][1]["stream.test"].contains("url"));
    EXPECT_EQ(network["traceroute"][1]["stream.test"]["content"], "1 192.0.2.254 0.412 ms * * \n2 192.0.2.1 0.900 ms \n");
    EXPECT_EQ(diag->url(), "stream.test");
    EXPECT_EQ(diag->lastUrl(), "stream.test");
    // After a pass the start time equals the pass's end, and the interval to the next accepted
    // request counts from there.
    EXPECT_EQ(diag->startTime(), static_cast<double>(platform::Clock::wallMs()));
}

TEST_F(AutoDiagnosis, UnresolvedStreamHostStillReports) {
    auto diag = make();
    // The fake probes do not resolve this host. The pass still uploads a report, giving ping one
    // sent and one dropped with an empty ip and zero figures, and traceroute an empty ip and empty
    // content.
    diag->pingAndTraceWithUrl(FakeProbes::kUnresolved, false);
    const Json report = diagtest::waitForUpload(server_, kPath, 1);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["network"]["ping"][1][FakeProbes::kUnresolved],
              Json::parse(R"({"ip":"","size":100,"sent":1,"drop":1,"interval":0,"max":0,"min":0,"avg":0,"stddev":0})"));
    EXPECT_EQ(report["network"]["traceroute"][1][FakeProbes::kUnresolved], Json::parse(R"({"ip":"","content":""})"));
}

// Accepted: a network change always; anything else only once 1800 s have passed since the
// last accepted request. The timer asks again about the last stream host every 1800 s.
TEST_F(AutoDiagnosis, RequestsAreAcceptedByNetworkChangeOrAfterTheInterval) {
    auto diag = make();
    size_t reports = 0;
    // Takes the stream host of every pass so far, in order. It settles the queue, waits for that
    // many uploads and compares the hosts, and it keeps the total in reports for the final
    // request-count check.
    auto expectPasses = [&](std::vector<std::string> hosts) {
        settle(diag);
        reports = hosts.size();
        ASSERT_TRUE(diagtest::waitForUpload(server_, kPath, reports).is_object());
        EXPECT_EQ(passHosts(), hosts);
    };
    // A missing host is ignored even when it comes with a network change, and the empty string is
    // treated the same way.
    diag->pingAndTraceWithUrl(std::nullopt, true);  // no host: nothing
    diag->pingAndTraceWithUrl("", true);
    diag->pingAndTraceWithUrl("a.test", false);    // the first request
    diag->pingAndTraceWithUrl("b.test", false);    // within the interval: dropped
    diag->pingAndTraceWithUrl("c.test", true);     // network change
    expectPasses({"a.test", "c.test"});

    clock_.advanceMs(1000 * 1000);
    diag->pingAndTraceWithUrl("d.test", false);  // 1000 s after the last: dropped
    clock_.advanceMs(800 * 1000);                // the timer, 1800 s after the last: c again
    expectPasses({"a.test", "c.test", "c.test"});
    diag->pingAndTraceWithUrl("e.test", false);  // just after the timer's: dropped

    clock_.advanceMs(200 * 1000);
    diag->pingAndTraceWithUrl("f.test", true);
    expectPasses({"a.test", "c.test", "c.test", "f.test"});
    clock_.advanceMs(1600 * 1000);  // the timer, 1600 s after f: dropped
    // Lets the timer's request be accepted or dropped before the clock moves again; otherwise the
    // next advance could overtake it.
    settle(diag);
    clock_.advanceMs(200 * 1000);
    diag->pingAndTraceWithUrl("g.test", false);  // 1800 s after f
    expectPasses({"a.test", "c.test", "c.test", "f.test", "g.test"});
    // Each accepted pass made exactly one upload, and no dropped request reached the server.
    EXPECT_EQ(server_.requestCount(), reports);
}

TEST_F(AutoDiagnosis, HostQueuedDuringAPassFollowsItsReport) {
    // Answers are held, so pass a stays running until the clock advances and answerHeld releases
    // its probes.
    auto diag = make(true);
    diag->pingAndTraceWithUrl("a.test", false);
    ASSERT_TRUE(probes_->waitForCalls(4));
    // A network change during a running pass is queued rather than started: the call count stays
    // at the four probes of pass a.
    diag->pingAndTraceWithUrl("b.test", true);
    settle(diag);
    EXPECT_EQ(probes_->calls().size(), 4u) << "a second pass started while one runs";
    EXPECT_TRUE(diag->isRunning());

    // Pass a is held for 5000 ms of fake time before its four answers are released, and its report
    // is then uploaded.
    clock_.advanceMs(5000);
    EXPECT_EQ(probes_->answerHeld(), 4u);
    const Json first = diagtest::waitForUpload(server_, kPath, 1);
    ASSERT_TRUE(probes_->waitForCalls(8));
    clock_.advanceMs(7000);
    // All four probes of pass b were waiting at once, so they were released together.
    EXPECT_EQ(probes_->answerHeldConcurrently(), 4u);
    const Json second = diagtest::waitForUpload(server_, kPath, 2);
    ASSERT_TRUE(first.is_object() && second.is_object());
    EXPECT_EQ(first["begain_at"], "1000");
    // Pass b begins where pass a ended because the start time was reset to a's end. The 7000 ms
    // advance is therefore exactly the gap between the two end_at values.
    EXPECT_EQ(second["begain_at"], first["end_at"]);
    EXPECT_EQ(std::stoll(second["end_at"].get<std::string>()) - std::stoll(first["end_at"].get<std::string>()), 7000);
    EXPECT_EQ(second["media"]["lastpublish"], "b.test");
    testsupport::waitFor([&] { return !diag->isRunning(); });
    EXPECT_FALSE(diag->isRunning());
}

TEST_F(AutoDiagnosis, SettingsTurnPartsOff) {
    {
        // With an empty service URL, the request is dropped before any probe runs and url() stays
        // empty, even with a network change.
        diagtest::ScopedSettings noService("", kRef, "");
        auto diag = make();
        diag->pingAndTraceWithUrl("stream.test", true);
        settle(diag);
        EXPECT_TRUE(probes_->calls().empty()) << "probed without a diagnosis service";
        EXPECT_FALSE(diag->url());
    }
    // An empty reference host is still passed to the probes as the first target, but its ping
    // entry in the report is an empty object.
    diagtest::ScopedSettings noReference(server_.baseURL(), "", server_.caFile());
    auto diag = make();
    diag->pingAndTraceWithUrl("stream.test", true);
    const Json report = diagtest::waitForUpload(server_, kPath, 1);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(probes_->calls(), diagtest::passCalls("", "stream.test", kKinds));
    EXPECT_EQ(report["network"]["ping"][0], Json::object());
    EXPECT_TRUE(report["network"]["ping"][1].contains("stream.test"));
}

TEST_F(AutoDiagnosis, DestroyLetsTheRunningPassReportAndStopsTheRest) {
    auto diag = make(true);
    diag->pingAndTraceWithUrl("a.test", false);
    ASSERT_TRUE(probes_->waitForCalls(4));
    diag->pingAndTraceWithUrl("b.test", true);
    // Destroy comes after b was queued and before c was requested. Only pass a, which was already
    // running, uploads a report.
    diag->destroy();
    diag->pingAndTraceWithUrl("c.test", true);
    EXPECT_EQ(probes_->answerHeld(), 4u);
    const Json report = diagtest::waitForUpload(server_, kPath, 1);
    EXPECT_EQ(report["media"]["lastpublish"], "a.test");
    testsupport::waitFor([&] { return !diag->isRunning(); });

    // Two full intervals would fire the timer at least once if it were still armed.
    clock_.advanceMs(2 * RVStreamAutoDiagnosis::kIntervalMs);  // the timer is gone too
    settle(diag);
    EXPECT_EQ(probes_->calls().size(), 4u);
    EXPECT_EQ(server_.requestCount(), 1u);
}

}  // namespace
