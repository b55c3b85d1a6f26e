// Traceroute across two routers: hop lines, a silent hop, the end conditions and stop.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "ProbeTestSupport.h"
#include <tidecast/netdiag/ZMNTraceRoute.h>

using probetest::Awaited;
using probetest::Lines;
using testpeers::RoutedNetwork;

namespace {

// Splits text on newlines, keeping no newline characters. A trailing newline adds no empty last
// element, so "a\nb\n" gives {"a", "b"}.
std::vector<std::string> hopLines(const std::string& content) {
    std::vector<std::string> out;
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Builds the pattern for a hop that answered: the hop number, a tab, the address with its dots
// escaped, then three times of three decimals, each followed by " ms" and a tab. For example,
// answered(2, "a.b") matches "2\ta\.b\t" plus three timed fields.
std::string answered(int hop, const std::string& address) {
    std::string escaped = std::regex_replace(address, std::regex(R"(\.)"), R"(\.)");
    return std::to_string(hop) + "\t" + escaped + R"(\t(\d+\.\d{3} ms\t){3})";
}

// Keeps the probe after run() returns so tests can still query contentString() and stopped(). The
// default hop limit is 30.
struct Trace {
    std::shared_ptr<Lines> lines = std::make_shared<Lines>();
    Awaited<ZMNTraceRouteResult> done;
    std::shared_ptr<ZMNTraceRoute> probe;
    std::optional<ZMNTraceRouteResult> run(const std::string& host, int64_t maxTtl = 30) {
        probe = ZMNTraceRoute::start(host, lines, done.handler(), maxTtl);
        return done.wait();
    }
};

}  // namespace

// The content holds exactly one line per hop (router 1, router 2, the destination), and the same
// three lines also reach the output stream after the heading.
TEST(ZMNTraceRoute, ListsBothRoutersAndTheDestination) {
    REQUIRE_ROUTED_NETWORK(net);
    probetest::ScopedTimings timings(probetest::quickTimings());
    Trace trace;
    auto r = trace.run(RoutedNetwork::kDestination);
    ASSERT_TRUE(r);
    EXPECT_TRUE(trace.done.onMainQueue());
    EXPECT_EQ(r->code(), 0);
    EXPECT_EQ(r->ip(), RoutedNetwork::kDestination);
    ASSERT_TRUE(r->content());
    const auto hops = hopLines(*r->content());
    ASSERT_EQ(hops.size(), 3u) << *r->content();
    EXPECT_TRUE(std::regex_match(hops[0], std::regex(answered(1, RoutedNetwork::kRouter1)))) << hops[0];
    EXPECT_TRUE(std::regex_match(hops[1], std::regex(answered(2, RoutedNetwork::kRouter2)))) << hops[1];
    EXPECT_TRUE(std::regex_match(hops[2], std::regex(answered(3, RoutedNetwork::kDestination)))) << hops[2];
    // Output: the heading (a literal address is not looked up), then the same hop lines.
    const auto all = trace.lines->all();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0], "traceroute to 198.18.3.2 ...\n");
    // The streamed hop lines, joined together, must equal the final content byte for byte.
    EXPECT_EQ(all[1] + all[2] + all[3], *r->content());
    EXPECT_EQ(trace.probe->contentString(), *r->content());
}

TEST(ZMNTraceRoute, SilentRouterShowsAsStars) {
    REQUIRE_ROUTED_NETWORK(net);
    probetest::ScopedTimings timings(probetest::quickTimings());
    net->setSilent(RoutedNetwork::Node::Router2, true);
    // The destructor clears the silence even when an ASSERT returns early, so later tests find
    // Router2 answering again.
    struct Restore {
        testpeers::RoutedNetwork* net;
        ~Restore() { net->setSilent(RoutedNetwork::Node::Router2, false); }
    } restore{net};
    Trace trace;
    auto r = trace.run(RoutedNetwork::kDestination);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code(), 0);
    const auto hops = hopLines(r->content().value_or(""));
    ASSERT_EQ(hops.size(), 3u) << r->content().value_or("");
    EXPECT_TRUE(std::regex_match(hops[0], std::regex(answered(1, RoutedNetwork::kRouter1)))) << hops[0];
    // A hop that never answers shows a blank address, then three stars, each followed by a tab.
    EXPECT_EQ(hops[1], "2\t \t*\t*\t*\t");
    EXPECT_TRUE(std::regex_match(hops[2], std::regex(answered(3, RoutedNetwork::kDestination)))) << hops[2];
}

// A run that is cut short by the hop limit or by the time budget still succeeds; it just lists
// fewer hops. With maxTtl 2 it stops at router 2.
TEST(ZMNTraceRoute, EndsAtTheHopLimitOrTheBudget) {
    REQUIRE_ROUTED_NETWORK(net);
    struct Case {
        const char* name;
        int64_t maxTtl;
        std::chrono::milliseconds budget;
        size_t hops;
    };
    const Case cases[] = {
        {"hop limit before the destination", 2, std::chrono::seconds(60), 2},
        // The budget is looked at between hops only: the first hop always runs.
        {"budget spent", 30, std::chrono::milliseconds(0), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = probetest::quickTimings();
        // A zero budget is already spent after the first hop, so exactly one hop line is expected.
        t.traceBudget = c.budget;
        probetest::ScopedTimings timings(t);
        Trace trace;
        auto r = trace.run(RoutedNetwork::kDestination, c.maxTtl);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->code(), 0);  // not reaching the destination is no failure
        EXPECT_EQ(hopLines(r->content().value_or("")).size(), c.hops) << r->content().value_or("");
    }
}

// A failed lookup ends the run before any hop: content is unset (not an empty string) and ip is
// unset.
TEST(ZMNTraceRoute, UnknownNameEndsTheRun) {
    REQUIRE_ROUTED_NETWORK(net);
    Trace trace;
    auto r = trace.run("nothing.invalid");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code(), -1006);
    EXPECT_FALSE(r->ip());
    EXPECT_FALSE(r->content());
    EXPECT_EQ(trace.lines->all(),
              (std::vector<std::string>{"traceroute to nothing.invalid ...\n", "Problem accessing the DNS"}));
}

// Each hop's wait is unbounded here, so only stop() can end the run.
TEST(ZMNTraceRoute, StopEndsTheRunPromptly) {
    REQUIRE_ROUTED_NETWORK(net);
    auto t = probetest::quickTimings();
    t.traceProbeWait = probetest::kForever;
    probetest::ScopedTimings timings(t);
    Trace trace;
    trace.probe = ZMNTraceRoute::start(RoutedNetwork::kSilentAddress, trace.lines, trace.done.handler());
    ASSERT_TRUE(testsupport::waitFor([&] { return trace.lines->count() >= 1; }));
    trace.probe->stop();
    auto r = trace.done.wait();
    ASSERT_TRUE(r) << "the run did not end after stop";
    // stop() has been recorded exactly once, and the run's ip is still reported because the
    // address was literal.
    EXPECT_EQ(trace.probe->stopped(), 1);
    EXPECT_EQ(r->code(), kZMNRequestStoped);
    EXPECT_EQ(r->ip(), RoutedNetwork::kSilentAddress);
    // The hop in progress still gets its line.
    EXPECT_EQ(r->content(), "1\t \t*\t*\t*\t\n");
}
