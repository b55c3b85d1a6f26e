/*
 * Runs the speed measure end to end. Probe listeners sit on loopback addresses that share one
 * port, dnsmasq resolves the test names, and an HTTPS peer serves the speed service; listen then
 * installs settings that point a measure at all three. Each fixture test builds a measure for
 * kDomain with a list of lines and starts it. It then checks the query and quality bodies the
 * service received, which listeners saw probes, the order the measure stored, and how it rewrites
 * push URLs. Later tests drive the scheduler with a fake clock, run a single HTTP probe, check the
 * result's rounding and check name-to-address URL rewriting.
 */
#include "dispatch/RVSpeedMeasure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "DispatchTestSupport.h"
#include "DnsPeer.h"
#include "SpeedProbeListener.h"
#include "dispatch/RVVeskPublish.h"
#include "platform/dns/ZMDnsManager.h"
#include "platform/dns/ZMResolver.h"
#include "platform/net/NetworkInfo.h"
#include "platform/runtime/Clock.h"

using dispatchtest::jsonReply;
using testpeers::SpeedProbeListener;
using Listener = SpeedProbeListener::Options;
using Strings = std::vector<std::string>;

namespace {

const std::string kDomain = "push.example.com";

// Builds listener options for one loopback address. A nonzero delay holds the reply back, and the
// behaviour chooses between replying, closing after the body, or staying silent.
Listener probe(std::string address, std::chrono::milliseconds delay = std::chrono::milliseconds(0),
               SpeedProbeListener::Behaviour behaviour = SpeedProbeListener::Behaviour::Reply) {
    return Listener{.address = std::move(address), .behaviour = behaviour, .delay = delay};
}

using dispatchtest::url;

// Keeps the IP of each stored address in stored order, so a result can be compared with a plain
// list of strings.
Strings ips(const std::vector<RVAddress>& addresses) {
    Strings out;
    for (const auto& a : addresses) out.push_back(a.ip());
    return out;
}

// Takes its argument by value and returns it sorted, for checks where the probing order does not
// matter.
Strings sorted(Strings s) {
    std::sort(s.begin(), s.end());
    return s;
}

// Forces what the device's network looks like (its local address) for the test's lifetime.
class ForcedNetwork {
public:
    explicit ForcedNetwork(const std::string& localAddress) { set(localAddress); }
    // Drops the override, so the tests that follow see the host's real network state again.
    ~ForcedNetwork() { platform::NetworkInfo::setStateForTesting(std::nullopt); }
    // Builds a WiFi-reachable state with an IPv4 default route and the given local IPv4. Calling
    // it again mid-test is how a move to another network is made.
    void set(const std::string& localAddress) {
        platform::NetworkState s;
        s.status = platform::NetworkStatus::ReachableViaWiFi;
        s.kind = platform::InterfaceKind::Wired;
        s.interfaceName = "eth9";
        s.interfaceIndex = 9;
        s.hasIPv4DefaultRoute = true;
        s.localIPv4 = localAddress;
        platform::NetworkInfo::setStateForTesting(s);
    }
};

// The speed service on the HTTPS peer, names from dnsmasq, probe listeners on loopback
// addresses sharing one port.
class SpeedMeasureTest : public ::testing::Test {
protected:
    testpeers::Dnsmasq dnsmasq;
    testpeers::HttpsTestServer service;
    std::vector<std::unique_ptr<SpeedProbeListener>> listeners;
    std::optional<dispatchtest::ScopedSettings> settings;
    // The only resolver is dnsmasq on its own port, and the stack is dual, so a name can come back
    // with both IPv4 and IPv6 answers.
    std::shared_ptr<ZMDnsManager> dns = ZMDnsManager::create({ZMResolver::create("127.0.0.1", dnsmasq.port())},
                                                             ZMNetworkInfo::withStack(ZMNetworkInfo::Stack::Dual));

    // Starts the listeners and sets the settings a measure made afterwards reads.
    void listen(std::vector<Listener> each, bool withService = true, std::string probeHost = "probe.test") {
        listeners.clear();
        listeners = SpeedProbeListener::startOn(std::move(each));
        // The old scoped settings are destroyed before the new ones are built. An empty
        // speedQueryURL leaves the measure with no service to ask.
        settings.reset();
        settings.emplace(platform::Settings{.speedQueryURL = withService ? service.baseURL() : "",
                                            .speedProbeHost = std::move(probeHost),
                                            .speedProbePort = port(),
                                            .extraCAFile = service.caFile()});
    }
    // Every listener shares one port, so the first one's port stands for all of them; it is only
    // meaningful after listen.
    uint16_t port() const { return listeners.front()->port(); }
    // Searches linearly by address and throws, so a test that names a listener it never started
    // fails loudly.
    SpeedProbeListener& at(const std::string& address) {
        for (auto& l : listeners)
            if (l->address() == address) return *l;
        throw std::runtime_error("no listener on " + address);
    }
    // The returned measure is enabled and wired to the fixture's DNS, but not started; each test
    // calls start itself.
    std::shared_ptr<RVSpeedMeasure> measure(const Strings& cnames) {
        auto m = RVSpeedMeasure::create();
        m->setDns(dns);
        m->setDomain(kDomain, cnames);
        m->setEnable(true);
        return m;
    }
    // Counts the captured service requests with exactly this path; each comparison adds 0 or 1.
    size_t requestsTo(const std::string& path) const {
        size_t n = 0;
        for (const auto& r : service.requests()) n += r.path == path;
        return n;
    }
};

}  // namespace

TEST_F(SpeedMeasureTest, OneLineWithFiveAddressesProbesTheSmallestAndTheLargest) {
    listen({probe("127.0.0.2"), probe("127.0.0.3"), probe("127.0.0.4"), probe("127.0.0.5"), probe("127.0.0.6")});
    auto m = measure({"five.test"});
    m->start();

    auto request = service.waitForRequest("POST", "/v2/query");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header("Content-Type"), "application/json");
    auto body = dispatchtest::body(*request);
    EXPECT_EQ(body["method"], "publish");
    // The dns field is sent empty.
    EXPECT_EQ(body["dns"], "");
    // The ip field appears only when the measure already holds a previous local address.
    if (auto ip = m->previousIp()) {
        EXPECT_EQ(body["ip"], *ip);
    } else {
        EXPECT_FALSE(body.contains("ip"));
    }
    ASSERT_TRUE(body.contains("net"));  // never a cellular link here
    EXPECT_TRUE(body["net"] == "WIFI" || body["net"] == "None") << body["net"];
    EXPECT_EQ(sorted(dispatchtest::serverIPs(body)), (Strings{"127.0.0.2", "127.0.0.6"}));
    // Every speed entry names the line it measured, reports 65536 bytes sent, and carries unsigned
    // connect and duration times.
    for (const auto& s : body["speeds"]) {
        EXPECT_EQ(s["domain"], "five.test");
        EXPECT_EQ(s["sendBytes"], 65536);
        EXPECT_TRUE(s["connect"].is_number_unsigned());
        EXPECT_TRUE(s["durationMs"].is_number_unsigned());
    }
    for (const char* idle : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) EXPECT_EQ(at(idle).connectionCount(), 0u) << idle;
    // Each probed listener got exactly one POST /ping. Its Host header is the probe host with the
    // shared port, not the address, and its all-zero body matches Content-Length at 65536 bytes.
    for (const char* probed : {"127.0.0.2", "127.0.0.6"}) {
        SCOPED_TRACE(probed);
        auto probes = at(probed).probes();
        ASSERT_EQ(probes.size(), 1u);
        EXPECT_EQ(probes[0].requestLine, "POST /ping HTTP/1.1");
        EXPECT_EQ(probes[0].host, "probe.test:" + std::to_string(port()));
        EXPECT_EQ(probes[0].contentLength, 65536u);
        EXPECT_EQ(probes[0].bodyBytes, 65536u);
        EXPECT_TRUE(probes[0].bodyAllZero);
    }
}

TEST_F(SpeedMeasureTest, TheServiceOrderWinsAndItsTasksAreProbedAndReported) {
    listen({probe("127.0.0.2"), probe("127.0.0.3"), probe("127.0.0.4"), probe("127.0.0.5"), probe("127.0.0.6")});
    service.reply("POST", "/v2/query", jsonReply(R"({"ttl": 1e9,
        "ips": ["127.0.0.4", "not-an-ip", 7, "127.0.0.2"],
        "tasks": ["127.0.0.5", "bogus.test", "127.0.0.6"]})"));
    service.reply("POST", "/v1/quality", jsonReply("{}"));
    const Strings lines = {"v4only.test", "127.0.0.3", "127.0.0.4"};
    auto m = measure(lines);
    m->start();

    auto quality = service.waitForRequest("POST", "/v1/quality");
    ASSERT_TRUE(quality);
    auto report = dispatchtest::body(*quality);
    // Only the two address tasks are probed and reported, each with its domain equal to its
    // serverIP.
    EXPECT_EQ(sorted(dispatchtest::serverIPs(report)), (Strings{"127.0.0.5", "127.0.0.6"}));
    for (const auto& s : report["speeds"]) EXPECT_EQ(s["domain"], s["serverIP"]);
    EXPECT_EQ(dnsmasq.log().find("bogus.test"), std::string::npos);  // only addresses are probed
    EXPECT_EQ(dnsmasq.log().find("not-an-ip"), std::string::npos);

    // B before A as the service said, C (measured, not listed) dropped.
    auto stored = m->addresses(kDomain);
    EXPECT_EQ(ips(stored), (Strings{"127.0.0.4", "127.0.0.2"}));
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].domain(), "v4only.test");
    EXPECT_EQ(m->ttl(), RVSpeedMeasure::kMaxTtl);
    // fast indexes the stored order; an index past the end or an unknown domain gives nothing.
    EXPECT_EQ(m->fast(kDomain, 0)->ip(), "127.0.0.4");
    EXPECT_EQ(m->fast(kDomain, 1)->ip(), "127.0.0.2");
    EXPECT_FALSE(m->fast(kDomain, 2));
    EXPECT_FALSE(m->fast("other.example.com", 0));

    const auto push = url("rtmp://push.example.com/live/s?key=k");
    // The host is replaced by fast(kDomain, 0), while the path and query are kept as they were.
    EXPECT_EQ(URLViaSpeedMeasure(push, m).toString(), "rtmp://127.0.0.4/live/s?key=k");

    // The dispatch client publishes to the best address once it knows the domain's lines.
    service.reply("POST", "/v2/config",
                  jsonReply(R"({"ttl": 600, "publishLines": {"push.example.com": ["v4only.test", "127.0.0.3", "127.0.0.4"]}})"));
    // The dispatch client talks to the same HTTPS peer, and its config reply lists the same three
    // lines.
    auto vesk = RVVeskPublish::create(service.baseURL());
    vesk->setSpeedMeasure(m);
    EXPECT_EQ(vesk->query(push), push);  // unknown yet: asked for
    // Waits until the config reply has been applied, so the domain's lines are known.
    ASSERT_TRUE(testsupport::waitFor([&] { return vesk->config().getLines(kDomain).has_value(); }));
    EXPECT_EQ(vesk->query(push).toString(), "rtmp://127.0.0.4/live/s?key=k");
    // queryIps gives the measure's stored order, not the order of the config lines.
    EXPECT_EQ(vesk->queryIps(kDomain), (Strings{"127.0.0.4", "127.0.0.2"}));

    m->setEnable(false);  // a disabled measure leaves every URL as it is
    EXPECT_EQ(URLViaSpeedMeasure(push, m), push);
    EXPECT_EQ(vesk->query(push), push);
}

TEST_F(SpeedMeasureTest, WithoutAnAnswerTheMeasuredOrderIsKept) {
    const std::chrono::milliseconds slow(300);
    // Two rounds: the service answers 500, then no service URL is set at all. Either way the
    // measured order must stand.
    for (bool withService : {true, false}) {
        SCOPED_TRACE(withService ? "the service fails" : "no speed service");
        service.clearRequests();
        // The reply is set in both rounds; in the second the measure has no URL and never asks.
        service.reply("POST", "/v2/query", jsonReply(R"({"ttl": 600, "ips": ["127.0.0.2"]})", 500));
        listen({probe("127.0.0.2"), probe("127.0.0.3", slow), probe("127.0.0.4")}, withService);
        auto m = measure({"127.0.0.2", "127.0.0.3", "127.0.0.4"});
        m->start();
        // Waits for all three results. The empty synchronous task then drains the work the measure
        // queued after storing them.
        ASSERT_TRUE(testsupport::waitFor([&] { return m->addresses(kDomain).size() == 3; }));
        m->queue()->sync([] {});

        auto stored = m->addresses(kDomain);
        // With no accepted answer, the stored list is ordered by measured time, fastest first.
        EXPECT_TRUE(std::is_sorted(stored.begin(), stored.end(),
                                   [](const auto& a, const auto& b) { return a.time() < b.time(); }));
        auto delayed = std::find_if(stored.begin(), stored.end(), [](const auto& a) { return a.ip() == "127.0.0.3"; });
        ASSERT_NE(delayed, stored.end());
        EXPECT_GE(delayed->time(), static_cast<uint64_t>(slow.count()));  // it cannot be faster than its delay
        // No answer was accepted, so the default ttl applies and no quality report goes out.
        EXPECT_EQ(m->ttl(), RVSpeedMeasure::kDefaultTtl);
        EXPECT_EQ(requestsTo("/v1/quality"), 0u);
        if (withService) {
            auto request = service.waitForRequest("POST", "/v2/query");
            ASSERT_TRUE(request);
            // When a service is set, the query lists the addresses in the order they were
            // measured.
            EXPECT_EQ(dispatchtest::serverIPs(dispatchtest::body(*request)), ips(stored));
        } else {
            EXPECT_EQ(service.requestCount(), 0u);
        }
    }
}

TEST_F(SpeedMeasureTest, ALocalAddressChangeForgetsTheResultsAndMeasuresAgain) {
    // The local address seen during the first pass is 192.0.2.10.
    ForcedNetwork network("192.0.2.10");
    listen({probe("127.0.0.2"), probe("127.0.0.3")});
    // A 503 answer keeps the measured order but still records the pass.
    service.reply("POST", "/v2/query", jsonReply("{}", 503));
    auto m = measure({"127.0.0.2", "127.0.0.3"});
    m->start();
    ASSERT_TRUE(testsupport::waitFor([&] { return m->addresses(kDomain).size() == 2; }));
    // previousIp records the local address the results were measured from.
    EXPECT_EQ(m->previousIp(), "192.0.2.10");
    EXPECT_TRUE(m->fast(kDomain, 0));
    // The forced WiFi state is reported as "WIFI".
    EXPECT_EQ(dispatchtest::body(*service.waitForRequest("POST", "/v2/query"))["net"], "WIFI");

    // Moving to another local address makes the stored results stale.
    network.set("192.0.2.20");
    // Measured elsewhere: not used, and a pass starts.
    EXPECT_EQ(URLViaSpeedMeasure(url("rtmp://push.example.com/live/s"), m).host(), kDomain);
    // A second query request is proof that a new pass ran.
    ASSERT_TRUE(service.waitForRequestCount(2));
    // previousIp follows the new address once that pass completes.
    ASSERT_TRUE(testsupport::waitFor([&] { return m->previousIp() == "192.0.2.20"; }));
    EXPECT_GE(at("127.0.0.2").probes().size(), 2u);
    auto best = m->fast(kDomain, 0);
    ASSERT_TRUE(best);
    // After the new pass, URLs use the new best address again.
    EXPECT_EQ(URLViaSpeedMeasure(url("rtmp://push.example.com/live/s"), m).host(), best->ip());
}

TEST_F(SpeedMeasureTest, ADomainIsMeasuredAgainOnlyOnceItsTimeToLiveRanOut) {
    // A fake clock controls both the ttl check in start and the scheduler's waiting task.
    platform::FakeClock clock;
    listen({probe("127.0.0.2")});
    // A ttl of 5 seconds lies below kMinTtl and is raised to it.
    service.reply("POST", "/v2/query", jsonReply(R"({"ttl": 5, "ips": ["127.0.0.2"]})"));
    service.reply("POST", "/v1/quality", jsonReply("{}"));
    auto m = measure({"127.0.0.2"});
    m->start();
    ASSERT_TRUE(service.waitForRequest("POST", "/v1/quality"));  // the answer was handled
    m->queue()->sync([] {});
    EXPECT_EQ(m->ttl(), RVSpeedMeasure::kMinTtl);  // 5 s is raised to the floor
    // Once the answer is handled, a follow-up pass waits in the scheduler.
    EXPECT_TRUE(m->scheduler()->hasTask());

    auto passes = [&] { return at("127.0.0.2").probes().size(); };
    // Moves the clock to one second short of kMinTtl; start at that point must not probe again.
    clock.advanceMs((RVSpeedMeasure::kMinTtl - 1) * 1000);
    m->start();  // within the time to live, same local address: skipped
    m->queue()->sync([] {});
    EXPECT_EQ(passes(), 1u);

    // Two more seconds put the clock one second past kMinTtl since the first pass, so start
    // measures again.
    clock.advanceMs(2000);
    m->start();
    ASSERT_TRUE(at("127.0.0.2").waitForProbes(2));
    ASSERT_TRUE(service.waitForRequestCount(4));  // a second query and its quality report

    // The pass the scheduler keeps waiting comes after the time to live of its own pass.
    m->queue()->sync([] {});
    // Advancing by kDefaultTtl seconds must be enough to fire the waiting task, which probes a
    // third time.
    clock.advanceMs(RVSpeedMeasure::kDefaultTtl * 1000);
    ASSERT_TRUE(at("127.0.0.2").waitForProbes(3));
}

TEST_F(SpeedMeasureTest, AnIPv6AddressIsBracketedInURLs) {
    // Hosts without an IPv6 loopback cannot bind ::1, so the test is skipped there.
    try {
        listen({probe("::1")});
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    auto m = measure({"::1"});
    m->start();
    ASSERT_TRUE(testsupport::waitFor([&] { return m->addresses(kDomain).size() == 1; }));
    // Even over IPv6, the Host header is the probe host name with the shared port.
    EXPECT_EQ(at("::1").probes().at(0).host, "probe.test:" + std::to_string(port()));
    // The IPv6 address is bracketed and the URL's explicit port 1935 is kept.
    EXPECT_EQ(URLViaSpeedMeasure(url("rtmp://push.example.com:1935/live/s?key=k"), m).toString(),
              "rtmp://[::1]:1935/live/s?key=k");
}

// delayRun counts in seconds: a delay of 10 fires only once the fake clock has moved 10000 ms, as
// the 9999 ms step shows.
TEST(Scheduler, RunsOneDelayedTaskAtATime) {
    platform::FakeClock clock;
    auto scheduler = Scheduler::create();
    std::atomic<int> first{0}, second{0};
    EXPECT_TRUE(scheduler->delayRun(10, [&] { ++first; }));
    EXPECT_FALSE(scheduler->delayRun(5, [&] { ++second; }));  // dropped while one waits
    EXPECT_TRUE(scheduler->hasTask());
    clock.advanceMs(9999);
    EXPECT_TRUE(scheduler->hasTask());
    clock.advanceMs(1);
    ASSERT_TRUE(testsupport::waitFor([&] { return first == 1; }));
    EXPECT_FALSE(scheduler->hasTask());
    // Once the first task has run, the slot is free and a new delayed task is accepted.
    EXPECT_TRUE(scheduler->delayRun(1, [&] { ++second; }));
    clock.advanceMs(1000);
    ASSERT_TRUE(testsupport::waitFor([&] { return second == 1; }));
    EXPECT_EQ(first, 1);
}

// ---- the HTTP probe on its own -------------------------------------------------------------

TEST_F(SpeedMeasureTest, ProbeOutcomes) {
    using B = SpeedProbeListener::Behaviour;
    // A 200 ms delay stays under the 500 ms limit given to measure, so a late reply still counts.
    const std::chrono::milliseconds delay(200), limit(500);
    listen({probe("127.0.0.2"), probe("127.0.0.3", delay), probe("127.0.0.4", {}, B::CloseAfterBody),
            probe("127.0.0.5", {}, B::Silent)});
    struct Case {
        const char* name;
        std::string host;
        std::optional<std::string> ip;  // nullopt: no result
        // A lower bound on sendDuration in milliseconds; the delayed peer cannot report less than
        // its delay.
        uint64_t minSendMs;
    };
    const std::vector<Case> cases = {
        {"a reply", "127.0.0.2", "127.0.0.2", 0},
        {"a late reply", "127.0.0.3", "127.0.0.3", static_cast<uint64_t>(delay.count())},
        {"the peer closes after the upload", "127.0.0.4", "127.0.0.4", 0},
        {"a name with an address", "v4only.test", "127.0.0.2", 0},
        {"a silent peer", "127.0.0.5", std::nullopt, 0},
        {"nobody listens", "127.0.0.6", std::nullopt, 0},
        {"a name without an address", "nx.test", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = "http://" + c.host + ":" + std::to_string(port()) + "/ping";
        // measure yields nothing for a silent peer, a refused connection or an unresolvable name.
        // Otherwise domain is the host as written and ip is the address connected to.
        auto r = RVHttpSpeedMeasure::measure(target, kRVDefaultHttpPingSize, dns, limit);
        ASSERT_EQ(r.has_value(), c.ip.has_value());
        if (!r) continue;
        EXPECT_EQ(r->domain(), c.host);
        EXPECT_EQ(r->ip(), *c.ip);
        EXPECT_GE(r->sendDuration(), c.minSendMs);
    }
    EXPECT_EQ(at("127.0.0.5").probes().size(), 1u);  // it took the upload, then said nothing
}

TEST_F(SpeedMeasureTest, ProbesNeedAProbeHostName) {
    // Covers an empty host and a host carrying CR LF and an extra header line.
    for (const char* host : {"", "bad host\r\nX-Injected: 1"}) {
        SCOPED_TRACE(host);
        listen({probe("127.0.0.2")}, true, host);
        const std::string target = "http://127.0.0.2:" + std::to_string(port()) + "/ping";
        // The probe is refused before any connection is made.
        EXPECT_FALSE(RVHttpSpeedMeasure::measure(target, kRVDefaultHttpPingSize, dns));
        auto m = measure({"127.0.0.2"});
        EXPECT_TRUE(m->probeHost().empty());  // the measure counts itself off
        m->start();
        m->queue()->sync([] {});
        // Neither the listener nor the service sees any traffic.
        EXPECT_EQ(at("127.0.0.2").connectionCount(), 0u);
        EXPECT_EQ(service.requestCount(), 0u);  // nothing measured, nothing reported
    }
}

// The constructor takes seconds as doubles and keeps whole milliseconds by cutting off the
// fraction: 0.0019 s is 1.9 ms, giving 1; 1.2345 s gives 1234. Negative times come out as 0.
TEST(RVHttpSpeedMeasureResult, KeepsWholeMilliseconds) {
    RVHttpSpeedMeasureResult r("five.test", "127.0.0.2", 0.0019, 1.2345);
    EXPECT_EQ(r.connectDuration(), 1u);
    EXPECT_EQ(r.sendDuration(), 1234u);
    RVHttpSpeedMeasureResult negative("five.test", "127.0.0.2", -0.5, -3);
    EXPECT_EQ(negative.connectDuration(), 0u);
    EXPECT_EQ(negative.sendDuration(), 0u);
}

TEST_F(SpeedMeasureTest, URLViaLumenDNSPutsTheFirstAddressInPlaceOfTheHost) {
    // Each name is swapped for its first address, with IPv4 preferred and IPv6 bracketed. An
    // unresolvable name or a host that is already an address stays as written.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"rtmp://v4only.test:1935/live/s?key=k", "rtmp://127.0.0.2:1935/live/s?key=k"},
        {"rtmp://ingest.test/live/s", "rtmp://127.0.0.1/live/s"},  // IPv4 first
        {"rtmp://v6only.test/live/s", "rtmp://[::2]/live/s"},
        {"rtmp://nx.test/live/s", "rtmp://nx.test/live/s"},
        {"rtmp://192.0.2.7/live/s", "rtmp://192.0.2.7/live/s"},
    };
    for (const auto& [from, to] : cases) {
        SCOPED_TRACE(from);
        EXPECT_EQ(URLViaLumenDNS(url(from), dns).toString(), to);
    }
    // Without a DNS manager the URL is returned unchanged.
    EXPECT_EQ(URLViaLumenDNS(url("rtmp://v4only.test/live/s"), nullptr).toString(), "rtmp://v4only.test/live/s");
}
