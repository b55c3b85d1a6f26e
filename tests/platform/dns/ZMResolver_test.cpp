/*
 * Exercises a DNS resolver that queries one server, given as a literal address and port. It asks
 * for A, AAAA or both as the ZMNetworkInfo stack demands and returns records with value, type and
 * TTL. Servers come from test peers: a Dnsmasq instance serving fixed test names, or a
 * FakeDnsServer whose callback chooses the replies and counts the queries. Further cases cover
 * names that are never sent, bad server addresses, timeouts, stray replies, resolv.conf parsing,
 * the system resolver inside a private namespace, and a resolver built from Settings.
 */
#include "platform/dns/ZMResolver.h"

#include <gtest/gtest.h>

#include <chrono>

#include "DnsPeer.h"
#include "PrivateNetwork.h"
#include "TestSupport.h"
#include <tidecast/platform/foundation/Settings.h>

using Stack = ZMNetworkInfo::Stack;
using testpeers::dnsmsg::answer;
using testpeers::FakeDnsServer;

namespace {

// Keeps records in the order returned, so Dual expectations can check that A answers precede AAAA
// ones.
std::vector<std::string> values(const std::vector<ZMRecord>& records) {
    std::vector<std::string> out;
    for (auto& r : records) out.push_back(r.value);
    return out;
}

// Options are a per-try timeout and a try count. The silent-server test calls 300 ms with 2 tries
// a 600 ms budget, so these options give 2 s.
ZMResolver::Options quick() { return {std::chrono::milliseconds(1000), 2}; }

}  // namespace

// Dnsmasq is told to give local names a TTL of 30, which the loop checks on every returned record.
TEST(ZMResolver, AsksOneServerForTheFamiliesTheNetworkWants) {
    testpeers::Dnsmasq dns({.localTtl = 30});
    auto r = ZMResolver::create(dns.address(), dns.port(), quick());
    ASSERT_TRUE(r->isValid());

    using V = std::vector<std::string>;
    struct Case {
        const char* name;
        Stack stack;
        V expected;
    } cases[] = {
        {"ingest.test", Stack::Dual, V{"127.0.0.1", "::1"}},  // A first
        {"ingest.test", Stack::IPv4, V{"127.0.0.1"}},
        {"ingest.test", Stack::IPv6, V{"::1"}},
        {"INGEST.test.", Stack::IPv4, V{"127.0.0.1"}},  // case and the root dot do not matter
        {"v4only.test", Stack::Dual, V{"127.0.0.2"}},
        {"v6only.test", Stack::Dual, V{"::2"}},
        {"v6only.test", Stack::IPv4, V{}},
        {"multi.test", Stack::IPv4, V{"127.0.0.3", "127.0.0.4", "127.0.0.5"}},
        {"alias.test", Stack::IPv4, V{"127.0.0.1"}},  // through the CNAME
        {"missing.test", Stack::Dual, V{}},           // NXDOMAIN
        {"example.com", Stack::Dual, V{}},            // refused: nothing is forwarded
    };
    for (auto& c : cases) {
        auto got = r->query(c.name, ZMNetworkInfo::withStack(c.stack));
        auto v = values(got);
        // multi.test returns three A records in whatever order the server picks, so only that case
        // is sorted before comparing.
        if (std::string(c.name) == "multi.test") std::sort(v.begin(), v.end());  // the server's order
        EXPECT_EQ(v, c.expected) << c.name;
        for (auto& rec : got) EXPECT_EQ(rec.ttl, 30u) << c.name;
    }
    EXPECT_EQ(r->query("ingest.test", ZMNetworkInfo::withStack(Stack::Dual)).front().type, ZMRecord::A);
}

// Names are checked before sending. Empty names, a bare dot, empty labels, spaces, '/', a newline
// and '%' are refused, as are a 64-character label and a 254-character string, while letters,
// digits, '-' and '_' pass. queriesSeen staying 0 proves no packet left for any bad name.
TEST(ZMResolver, NamesThatCannotBeQueriedAreNotSent) {
    FakeDnsServer server([](const testpeers::dnsmsg::Question& q) {
        return std::vector<FakeDnsServer::Reply>{{answer(q, {"127.0.0.1"})}};
    });
    auto r = ZMResolver::create("127.0.0.1", server.port(), quick());
    const std::string longLabel(64, 'a');
    for (std::string bad : std::vector<std::string>{"", ".", "a..b", "bad name.test", "x/y.test", "a\nb.test", "100%.test",
                            longLabel + ".test", std::string(254, 'a')}) {
        EXPECT_TRUE(r->query(bad, ZMNetworkInfo::withStack(Stack::IPv4)).empty()) << bad;
    }
    EXPECT_EQ(server.queriesSeen(), 0);
    EXPECT_EQ(values(r->query("good-name_1.test", ZMNetworkInfo::withStack(Stack::IPv4))),
              std::vector<std::string>{"127.0.0.1"});
}

// create refuses hostnames, partial IPv4, scoped IPv6, an unclosed bracket and port 0. An invalid
// resolver still answers queries, with an empty list. A bracketed IPv6 literal is accepted and
// stored without its brackets.
TEST(ZMResolver, ServerAddressMustBeALiteral) {
    for (std::string bad : {"dns.example", "", "1.2.3", "fe80::1%eth0", "[::1"}) {
        auto r = ZMResolver::create(bad, 53);
        EXPECT_FALSE(r->isValid()) << bad;
        EXPECT_TRUE(r->query("ingest.test", ZMNetworkInfo::withStack(Stack::Dual)).empty());
    }
    EXPECT_FALSE(ZMResolver::create("127.0.0.1", 0)->isValid());
    auto v6 = ZMResolver::create("[::1]", 5353);
    EXPECT_TRUE(v6->isValid());
    EXPECT_EQ(v6->address(), "::1");
}

// The server listens on IPv6 loopback, and a Dual query still finds the single A record of
// v4only.test.
TEST(ZMResolver, ServerOnIPv6Loopback) {
    testpeers::Dnsmasq dns({.address = "::1"});
    auto r = ZMResolver::create("::1", dns.port(), quick());
    EXPECT_EQ(values(r->query("v4only.test", ZMNetworkInfo::withStack(Stack::Dual))),
              std::vector<std::string>{"127.0.0.2"});
}

TEST(ZMResolver, SilentServerTimesOutWithinItsBudget) {
    // Returning no replies makes every try time out, so the query ends only when its budget runs
    // out.
    FakeDnsServer server([](const testpeers::dnsmsg::Question&) { return std::vector<FakeDnsServer::Reply>{}; });
    auto r = ZMResolver::create("127.0.0.1", server.port(), {std::chrono::milliseconds(300), 2});
    auto start = std::chrono::steady_clock::now();
    auto got = r->query("ingest.test", ZMNetworkInfo::withStack(Stack::Dual));
    auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(got.empty());
    EXPECT_GE(server.queriesSeen(), 2);  // both families asked; retried within the budget
    // The budget is 600 ms; the bound only proves the query cannot hang.
    EXPECT_LT(spent, std::chrono::seconds(10));
}

TEST(ZMResolver, StrayAndForgedRepliesAreIgnored) {
    FakeDnsServer server([](const testpeers::dnsmsg::Question& q) {
        std::vector<FakeDnsServer::Reply> out;
        if (q.type != testpeers::dnsmsg::kTypeA) {
            out.push_back({answer(q, {})});
            return out;
        }
        auto wrongId = q;
        wrongId.id = static_cast<uint16_t>(q.id + 1);
        auto wrongName = q;
        wrongName.name = "evil.test";
        auto wrongType = q;
        wrongType.type = testpeers::dnsmsg::kTypeAAAA;
        out.push_back({answer(wrongId, {"127.66.0.1"})});
        out.push_back({answer(wrongName, {"127.66.0.2"})});
        out.push_back({answer(wrongType, {"::66"})});
        out.push_back({answer(q, {"127.66.0.3"}), /*fromOther=*/true});  // right reply, wrong source port
        out.push_back({answer(q, {"127.0.0.42"})});
        return out;
    });
    auto r = ZMResolver::create("127.0.0.1", server.port(), quick());
    EXPECT_EQ(values(r->query("ingest.test", ZMNetworkInfo::withStack(Stack::Dual))),
              std::vector<std::string>{"127.0.0.42"});
}

// parseResolvConf keeps only nameserver lines whose value is an IPv4 or IPv6 literal, with a zone
// allowed, in file order. It skips '#' and ';' comment lines, trailing comments, hostnames, bad
// octets and empty values.
TEST(ZMResolver, ResolvConfParser) {
    const char* text =
        "# written by hand\n"
        "search corp.example\n"
        "nameserver 10.0.0.53\n"
        "  nameserver\t2001:db8::53   # trailing comment\n"
        "; nameserver 10.9.9.9\n"
        "#nameserver 10.8.8.8\n"
        "nameserver dns.example\n"
        "nameserver 999.1.1.1\n"
        "nameserver\n"
        "nameserver fe80::1%eth0\n"
        "options timeout:1 attempts:1\n";
    EXPECT_EQ(ZMResolver::parseResolvConf(text),
              (std::vector<std::string>{"10.0.0.53", "2001:db8::53", "fe80::1%eth0"}));
    EXPECT_TRUE(ZMResolver::parseResolvConf("").empty());
    // The explicit length of 20 keeps the NUL inside the text; a NUL in the value yields no server
    // even with an address after it.
    EXPECT_TRUE(ZMResolver::parseResolvConf(std::string("nameserver \0 1.2.3.4", 20)).empty());

    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("resolv.conf"), text);
    // systemDnsServers reads the given file and gives the same three servers; an absent file gives
    // none.
    EXPECT_EQ(ZMResolver::systemDnsServers(dir.file("resolv.conf")).size(), 3u);
    EXPECT_TRUE(ZMResolver::systemDnsServers(dir.file("absent")).empty());
}

// Needs a private namespace in which a file can be bound over /etc/resolv.conf, so the system
// lookup reaches the local dnsmasq; the test is skipped otherwise.
TEST(ZMResolverNamespace, SystemResolverUsesTheSystemServers) {
    std::string why;
    auto net = testpeers::PrivateNetwork::enter(true, &why);
    if (!net) GTEST_SKIP() << "network namespace test skipped: " << why;
    // Port 53 is free in the private namespace; glibc can only ask servers on port 53.
    testpeers::Dnsmasq dns({.port = 53});
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("resolv.conf"), "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    ASSERT_TRUE(net->bindFile(dir.file("resolv.conf"), "/etc/resolv.conf"));

    // The only listed server is returned. The system resolver reports isSystem and, like the
    // direct one, puts IPv4 answers first for Dual.
    EXPECT_EQ(ZMResolver::systemDnsServer(), "127.0.0.1");
    auto r = ZMResolver::systemResolver(quick());
    EXPECT_TRUE(r->isSystem());
    auto dual = values(r->query("ingest.test", ZMNetworkInfo::withStack(Stack::Dual)));
    EXPECT_EQ(dual, (std::vector<std::string>{"127.0.0.1", "::1"}));  // IPv4 first
    EXPECT_EQ(values(r->query("multi.test", ZMNetworkInfo::withStack(Stack::IPv4))).size(), 3u);
    EXPECT_EQ(values(r->query("v6only.test", ZMNetworkInfo::withStack(Stack::IPv6))), std::vector<std::string>{"::2"});
    EXPECT_TRUE(r->query("missing.test", ZMNetworkInfo::withStack(Stack::Dual)).empty());

    // Without a server the lookup fails, within the budget.
    dns.stop();
    auto start = std::chrono::steady_clock::now();
    // Options of 300 ms and a single try keep the failing system lookup short.
    EXPECT_TRUE(ZMResolver::systemResolver({std::chrono::milliseconds(300), 1})
                    ->query("gone.test", ZMNetworkInfo::withStack(Stack::Dual))
                    .empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// fixedServer builds a resolver from Settings::dnsServerAddress and dnsServerPort and gives null
// while they are unset. The settings change is process-wide, so it follows the null check.
TEST(ZMResolver, FixedServerComesFromTheSettings) {
    EXPECT_EQ(ZMResolver::fixedServer(), nullptr);  // nothing set: the service is off
    testpeers::Dnsmasq dns;
    auto settings = platform::Settings::current();
    settings.dnsServerAddress = dns.address();
    settings.dnsServerPort = dns.port();
    platform::Settings::setCurrent(settings);
    auto r = ZMResolver::fixedServer();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(values(r->query("v4only.test", ZMNetworkInfo::withStack(Stack::Dual))),
              std::vector<std::string>{"127.0.0.2"});
}
