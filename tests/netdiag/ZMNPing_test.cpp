// Ping across the routed test network: a live destination, a silent one, names, stop.
#include <gtest/gtest.h>

#include <regex>

#include "ProbeTestSupport.h"
#include <tidecast/netdiag/ZMNPing.h>

using probetest::Awaited;
using probetest::Lines;
using testpeers::RoutedNetwork;

TEST(ZMNPing, LiveDestinationAnswersEveryExchange) {
    REQUIRE_ROUTED_NETWORK(net);
    probetest::ScopedTimings timings(probetest::quickTimings());
    auto lines = std::make_shared<Lines>();
    Awaited<ZMNPingResult> done;
    // Size 50 is raised to the smallest datagram, 100 bytes.
    auto probe = ZMNPing::start(RoutedNetwork::kDestination, 50, lines, done.handler(), 200, 3);
    auto r = done.wait();
    ASSERT_TRUE(r) << lines->joined();
    EXPECT_TRUE(done.onMainQueue());
    EXPECT_EQ(r->code(), 0) << lines->joined();
    EXPECT_EQ(r->ip(), RoutedNetwork::kDestination);
    EXPECT_EQ(r->size(), 100u);
    EXPECT_EQ(probe->size(), 100u);
    EXPECT_EQ(r->count(), 3);
    EXPECT_EQ(r->loss(), 0);
    EXPECT_GT(r->minRtt(), 0);
    EXPECT_LE(r->minRtt(), r->avgRtt());
    EXPECT_LE(r->avgRtt(), r->maxRtt());
    EXPECT_GE(r->totalTime(), r->maxRtt());

    // A literal address is not looked up: no "ping to ip" line. The destination is two
    // routers away (TTL 64 - 2); 100 bytes of ICMP plus a 20-byte IPv4 header.
    const auto all = lines->all();
    ASSERT_EQ(all.size(), 4u) << lines->joined();
    const std::regex reply(R"(120 bytes from 198\.18\.3\.2: icmp_seq=(\d) ttl=62 time=\d+\.\d{6} ms\n)");
    for (int i = 0; i < 3; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(all[static_cast<size_t>(i)], m, reply)) << all[static_cast<size_t>(i)];
        EXPECT_EQ(m[1], std::to_string(i));
    }
    EXPECT_EQ(all[3], r->description());
    EXPECT_EQ(all[3].rfind("3 packets transmitted, 3 packets received, 0.000000 packet loss time ", 0), 0u);
}

TEST(ZMNPing, SilentDestinationTimesOutAndEndsTheRun) {
    REQUIRE_ROUTED_NETWORK(net);
    probetest::ScopedTimings timings(probetest::quickTimings());
    auto lines = std::make_shared<Lines>();
    Awaited<ZMNPingResult> done;
    ZMNPing::start(RoutedNetwork::kSilentAddress, 1000, lines, done.handler(), 200, 5);
    auto r = done.wait();
    ASSERT_TRUE(r);
    // The first lost exchange ends the run with the receive time-out's error number.
    EXPECT_EQ(r->code(), EAGAIN);
    EXPECT_EQ(r->ip(), RoutedNetwork::kSilentAddress);
    EXPECT_EQ(r->size(), 1000u);
    EXPECT_EQ(r->loss(), 1);
    EXPECT_EQ(r->count(), 1);
    EXPECT_EQ(r->maxRtt(), 0);
    EXPECT_EQ(r->minRtt(), 0);
    EXPECT_EQ(r->avgRtt(), 0);
    EXPECT_EQ(r->stddev(), 0);
    EXPECT_EQ(lines->all(), (std::vector<std::string>{"Request timeout for icmp_seq 0\n", "ping failed 11"}));
}

// The destination stops answering right after its first reply: the lost second exchange
// ends the run, and the result keeps the failure figures, not the first reply's.
TEST(ZMNPing, FirstLostExchangeEndsTheRun) {
    REQUIRE_ROUTED_NETWORK(net);
    probetest::ScopedTimings timings(probetest::quickTimings());
    struct Restore {
        testpeers::RoutedNetwork* net;
        ~Restore() { net->sysctl(RoutedNetwork::Node::Destination, "net/ipv4/icmp_echo_ignore_all", "0"); }
    } restore{net};
    class MuteAfterFirstReply : public Lines {
    public:
        explicit MuteAfterFirstReply(testpeers::RoutedNetwork* net) : net_(net) {}
        void write(const std::string& line) override {
            Lines::write(line);
            if (line.find("icmp_seq=0 ") != std::string::npos) {
                net_->sysctl(RoutedNetwork::Node::Destination, "net/ipv4/icmp_echo_ignore_all", "1");
            }
        }

    private:
        testpeers::RoutedNetwork* net_;
    };
    auto lines = std::make_shared<MuteAfterFirstReply>(net);
    Awaited<ZMNPingResult> done;
    ZMNPing::start(RoutedNetwork::kDestination, 100, lines, done.handler(), 200, 10);
    auto r = done.wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code(), EAGAIN);
    EXPECT_EQ(r->loss(), 1);
    EXPECT_EQ(r->count(), 1);
    EXPECT_EQ(r->maxRtt(), 0);
    EXPECT_EQ(r->avgRtt(), 0);
    const auto all = lines->all();
    ASSERT_EQ(all.size(), 3u) << lines->joined();
    EXPECT_NE(all[0].find("icmp_seq=0 "), std::string::npos);
    EXPECT_EQ(all[1], "Request timeout for icmp_seq 1\n");
    EXPECT_EQ(all[2], "ping failed 11");
}

TEST(ZMNPing, UnreachableDestinationIsALoss) {
    REQUIRE_ROUTED_NETWORK(net);
    probetest::ScopedTimings timings(probetest::quickTimings());
    Awaited<ZMNPingResult> done;
    ZMNPing::start(RoutedNetwork::kUnreachableAddress, 100, std::make_shared<Lines>(), done.handler(), 200, 2);
    auto r = done.wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code(), EAGAIN);  // the router's ICMP error is no echo reply
    EXPECT_EQ(r->loss(), 1);
}

TEST(ZMNPing, NamesAreResolved) {
    REQUIRE_ROUTED_NETWORK(net);
    probetest::ScopedTimings timings(probetest::quickTimings());
    {
        auto lines = std::make_shared<Lines>();
        Awaited<ZMNPingResult> done;
        ZMNPing::start("localhost", 1000, lines, done.handler(), 200, 1);
        auto r = done.wait();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->code(), 0) << lines->joined();
        EXPECT_EQ(r->ip(), "127.0.0.1");
        const auto all = lines->all();
        ASSERT_GE(all.size(), 2u);
        EXPECT_EQ(all[0], "ping to ip 127.0.0.1 ...\n");
        // The whole 108-byte packet goes out for any size above it.
        EXPECT_EQ(all[1].rfind("128 bytes from 127.0.0.1: icmp_seq=0 ttl=64 time=", 0), 0u) << all[1];
    }
    {
        // The namespace has no DNS server: the lookup fails at once.
        auto lines = std::make_shared<Lines>();
        Awaited<ZMNPingResult> done;
        ZMNPing::start("nothing.invalid", 50, lines, done.handler());
        auto r = done.wait();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->code(), -1006);
        EXPECT_FALSE(r->ip());
        EXPECT_EQ(r->size(), 50u);  // the requested size: nothing was sent
        EXPECT_EQ(r->loss(), 0);
        EXPECT_EQ(r->count(), 0);
        EXPECT_EQ(lines->all(), std::vector<std::string>{"Problem accessing the DNS"});
    }
}

TEST(ZMNPing, WithoutCompletionNoSummaryIsWritten) {
    REQUIRE_ROUTED_NETWORK(net);
    probetest::ScopedTimings timings(probetest::quickTimings());
    auto lines = std::make_shared<Lines>();
    auto probe = ZMNPing::create(RoutedNetwork::kDestination, 100, lines, nullptr, 200, 2);
    probe->run();
    const auto all = lines->all();
    ASSERT_EQ(all.size(), 2u) << lines->joined();
    EXPECT_NE(all[1].find("icmp_seq=1"), std::string::npos);
}

// stop() ends a run promptly whether it waits for a reply or pauses between exchanges;
// neither wait would end by itself while the test lasts.
TEST(ZMNPing, StopEndsTheRunPromptly) {
    REQUIRE_ROUTED_NETWORK(net);
    struct Case {
        const char* name;
        const char* host;
        size_t linesBeforeStop;
        int64_t count;
    };
    const Case cases[] = {
        {"waiting for a reply", RoutedNetwork::kSilentAddress, 0, 0},
        {"pausing after a reply", RoutedNetwork::kDestination, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = probetest::quickTimings();
        t.pingReplyTimeout = probetest::kForever;
        t.pingPause = probetest::kForever;
        probetest::ScopedTimings timings(t);
        auto lines = std::make_shared<Lines>();
        Awaited<ZMNPingResult> done;
        auto probe = ZMNPing::start(c.host, 100, lines, done.handler(), 200, 1000);
        ASSERT_TRUE(testsupport::waitFor([&] { return lines->count() >= c.linesBeforeStop; }));
        probe->stop();
        auto r = done.wait();
        ASSERT_TRUE(r) << "the run did not end after stop";
        EXPECT_TRUE(probe->stopped());
        EXPECT_EQ(r->code(), kZMNRequestStoped);
        EXPECT_EQ(r->count(), c.count);
        EXPECT_EQ(r->loss(), 0);  // the exchange cut short is not a loss
        EXPECT_EQ(done.calls(), 1);
        EXPECT_EQ(lines->all().back(), r->description());
    }
}
