// TCP connect timing: an open and a closed port, an unreachable host, names, stop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "ProbeTestSupport.h"
#include <tidecast/netdiag/ZMNTcpPing.h>

using probetest::Awaited;
using probetest::Lines;
using testpeers::RoutedNetwork;

namespace {

// A loopback listener (the kernel completes the connects; nobody accepts).
class Listener {
public:
    // Binding to port 0 lets the kernel pick a free loopback port, and getsockname reads the
    // chosen port back. The backlog of 16 is well above the three completed connects each case
    // leaves queued without accepting. Any failing step throws.
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace

// Each case asks for three attempts. The closed port ends the run at its first refusal, so count
// and loss are both 1. The output is the case's heading lines followed by one line per counted
// attempt. For example, "open port by name" expects 2 heading lines (host, then the resolved ip)
// plus 3 attempt lines, 5 in all.
TEST(ZMNTcpPing, OpenAndClosedPorts) {
    probetest::ScopedTimings timings(probetest::quickTimings());
    Listener open;
    // Nothing listens on this port, so every connect to it is expected to be refused with
    // ECONNREFUSED.
    const uint16_t closed = testsupport::freePort();
    struct Case {
        const char* name;
        std::string host;
        uint16_t port;
        int64_t code, count, loss;
        std::vector<std::string> firstLines;
        std::string attemptLine;  // pattern of every attempt's line
    };
    const std::string openPort = std::to_string(open.port());
    const std::string closedPort = std::to_string(closed);
    const std::vector<Case> cases{
        {"open port", "127.0.0.1", open.port(), 0, 3, 0, {"connect to host 127.0.0.1:" + openPort + " ...\n"},
         R"(connected to 127\.0\.0\.1:)" + openPort + R"(, \d+\.\d{6} ms\n)"},
        {"closed port", "127.0.0.1", closed, ECONNREFUSED, 1, 1, {"connect to host 127.0.0.1:" + closedPort + " ...\n"},
         R"(connect failed to 127\.0\.0\.1:)" + closedPort + R"(, \d+\.\d{6} ms, error 111\n)"},
        {"open port by name", "localhost", open.port(), 0, 3, 0,
         {"connect to host localhost:" + openPort + " ...\n", "connect to ip 127.0.0.1:" + openPort + " ...\n"},
         R"(connected to 127\.0\.0\.1:)" + openPort + R"(, \d+\.\d{6} ms\n)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lines = std::make_shared<Lines>();
        Awaited<ZMNTcpPingResult> done;
        // The third argument is the attempt count: the two open-port cases expect count 3.
        ZMNTcpPing::start(c.host, c.port, 3, lines, done.handler());
        auto r = done.wait();
        ASSERT_TRUE(r);
        // The completion handler must run on the main queue, not on the probe's own thread.
        EXPECT_TRUE(done.onMainQueue());
        EXPECT_EQ(r->code(), c.code) << lines->joined();
        EXPECT_EQ(r->ip(), "127.0.0.1");
        EXPECT_EQ(r->count(), c.count);
        EXPECT_EQ(r->loss(), c.loss);
        // On success the timings must be positive and ordered min <= avg <= max. On failure
        // maxTime stays 0 and the description carries the error code.
        if (c.code == 0) {
            EXPECT_GT(r->minTime(), 0);
            EXPECT_LE(r->minTime(), r->avgTime());
            EXPECT_LE(r->avgTime(), r->maxTime());
            EXPECT_EQ(r->description().rfind("tcp connect min/avg/max = ", 0), 0u);
        } else {
            EXPECT_EQ(r->maxTime(), 0);
            EXPECT_EQ(r->description(), "tcp connect failed " + std::to_string(c.code));
        }
        auto all = lines->all();
        // Size check first, so the slicing below never runs past the end. For the closed port it
        // expects 1 + 1 = 2 lines.
        ASSERT_EQ(all.size(), c.firstLines.size() + static_cast<size_t>(c.count)) << lines->joined();
        EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(c.firstLines.size())),
                  c.firstLines);
        for (size_t i = c.firstLines.size(); i < all.size(); ++i) {
            // Every attempt line must show the time with exactly six decimals in milliseconds.
            EXPECT_TRUE(std::regex_match(all[i], std::regex(c.attemptLine))) << all[i];
        }
    }
}

// The short start form (no port, no attempt count) still runs a whole probe; the unknown-name
// heading shows it defaults to port 80.
TEST(ZMNTcpPing, UnreachableHostAndUnknownName) {
    REQUIRE_ROUTED_NETWORK(net);
    probetest::ScopedTimings timings(probetest::quickTimings());
    {
        Awaited<ZMNTcpPingResult> done;
        ZMNTcpPing::start(RoutedNetwork::kUnreachableAddress, std::make_shared<Lines>(), done.handler());
        auto r = done.wait();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->code(), EHOSTUNREACH);  // the router refuses it
        EXPECT_EQ(r->count(), 1);
        EXPECT_EQ(r->loss(), 1);
    }
    {
        auto lines = std::make_shared<Lines>();
        Awaited<ZMNTcpPingResult> done;
        ZMNTcpPing::start("nothing.invalid", lines, done.handler());
        auto r = done.wait();
        ASSERT_TRUE(r);
        // A failed lookup leaves ip unset and counts as one lost attempt. The DNS message is
        // appended without a trailing newline.
        EXPECT_EQ(r->code(), -1006);
        EXPECT_FALSE(r->ip());
        EXPECT_EQ(r->count(), 1);
        EXPECT_EQ(r->loss(), 1);
        EXPECT_EQ(lines->all(),
                  (std::vector<std::string>{"connect to host nothing.invalid:80 ...\n", "Problem accessing the DNS"}));
    }
}

// With an unbounded connect timeout, only stop() can end this run, so reaching done.wait() proves
// that stop works.
TEST(ZMNTcpPing, StopEndsAConnectThatHangs) {
    REQUIRE_ROUTED_NETWORK(net);
    auto t = probetest::quickTimings();
    t.tcpConnectTimeout = probetest::kForever;
    probetest::ScopedTimings timings(t);
    auto lines = std::make_shared<Lines>();
    Awaited<ZMNTcpPingResult> done;
    // The router drops everything for this address: the connect would wait for its timeout.
    auto probe = ZMNTcpPing::start(RoutedNetwork::kSilentAddress, 80, 3, lines, done.handler());
    // Waiting for the heading line makes sure the run has begun before stop() is called.
    ASSERT_TRUE(testsupport::waitFor([&] { return lines->count() >= 1; }));
    probe->stop();
    auto r = done.wait();
    ASSERT_TRUE(r) << "the run did not end after stop";
    EXPECT_EQ(r->code(), kZMNRequestStoped);
    EXPECT_EQ(r->count(), 0);  // the attempt cut short is not counted
    EXPECT_EQ(r->loss(), 0);
    // With no counted attempts, all three timings print as zero with three decimals.
    EXPECT_EQ(r->description(), "tcp connect min/avg/max = 0.000/0.000/0.000ms");
}
