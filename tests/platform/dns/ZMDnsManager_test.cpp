#include "platform/dns/ZMDnsManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stdexcept>

#include "DnsPeer.h"
#include "platform/dns/ZMResolver.h"
#include "platform/runtime/Clock.h"

using Stack = ZMNetworkInfo::Stack;
using V = std::vector<std::string>;

namespace {

// A resolver with a fixed table; counts the questions it gets.
class TableResolver : public ZMResolverProtocol {
public:
    explicit TableResolver(std::map<std::string, std::vector<ZMRecord>> table, bool throws = false)
        : table_(std::move(table)), throws_(throws) {}
    std::vector<ZMRecord> query(const std::string& domain, const ZMNetworkInfo& net) override {
        ++asked;
        lastStack = net.stack;
        if (throws_) throw std::runtime_error("resolver broke");
        auto it = table_.find(domain);
        return it == table_.end() ? std::vector<ZMRecord>{} : it->second;
    }
    std::atomic<int> asked{0};
    Stack lastStack = Stack::Auto;

private:
    std::map<std::string, std::vector<ZMRecord>> table_;
    bool throws_;
};

ZMRecord a(std::string v, uint32_t ttl = 0) { return {std::move(v), ZMRecord::A, ttl}; }
ZMRecord aaaa(std::string v, uint32_t ttl = 0) { return {std::move(v), ZMRecord::AAAA, ttl}; }

}  // namespace

TEST(ZMDnsManager, AsksResolversInOrderAndTakesTheFirstAnswer) {
    auto broken = std::make_shared<TableResolver>(std::map<std::string, std::vector<ZMRecord>>{}, true);
    auto empty = std::make_shared<TableResolver>(std::map<std::string, std::vector<ZMRecord>>{
        {"junk.test", {a("999.0.0.1"), a("host.example"), aaaa("1.2.3.4")}}});  // nothing usable
    auto second = std::make_shared<TableResolver>(std::map<std::string, std::vector<ZMRecord>>{
        {"ingest.test", {aaaa("2001:db8::1"), a("10.0.0.1"), a("10.0.0.2"), a("10.0.0.1")}},
        {"junk.test", {a("10.0.0.9")}}});
    auto third = std::make_shared<TableResolver>(std::map<std::string, std::vector<ZMRecord>>{
        {"ingest.test", {a("10.9.9.9")}}, {"late.test", {a("10.0.0.7")}}});
    auto m = ZMDnsManager::create({broken, nullptr, empty, second, third}, ZMNetworkInfo::withStack(Stack::Dual));
    EXPECT_EQ(m->resolvers().size(), 4u);  // a missing resolver is left out

    EXPECT_EQ(m->query("ingest.test"), (V{"10.0.0.1", "10.0.0.2", "2001:db8::1"}));  // IPv4 first, no duplicates
    EXPECT_EQ(third->asked, 0);
    EXPECT_EQ(second->lastStack, Stack::Dual);
    EXPECT_EQ(m->query("junk.test"), V{"10.0.0.9"});  // unusable answers count as none
    EXPECT_EQ(m->query("late.test"), V{"10.0.0.7"});
    EXPECT_EQ(third->asked, 1);
    EXPECT_TRUE(m->query("nowhere.test").empty());
    EXPECT_TRUE(m->query("").empty());

    // Literals answer themselves without a question.
    int before = second->asked;
    EXPECT_EQ(m->query("192.0.2.7"), V{"192.0.2.7"});
    EXPECT_EQ(m->query("[2001:db8::7]"), V{"2001:db8::7"});
    EXPECT_EQ(second->asked, before);
}

TEST(ZMDnsManager, NetworkStackDecidesFamiliesAndOrder) {
    auto r = std::make_shared<TableResolver>(std::map<std::string, std::vector<ZMRecord>>{
        {"both.test", {aaaa("2001:db8::1"), a("10.0.0.1")}}, {"v6.test", {aaaa("2001:db8::2")}}});
    struct Case {
        Stack stack;
        const char* host;
        V expected;
    } cases[] = {
        {Stack::Dual, "both.test", V{"10.0.0.1", "2001:db8::1"}},
        {Stack::IPv4, "both.test", V{"10.0.0.1"}},
        {Stack::IPv6, "both.test", V{"2001:db8::1"}},
        {Stack::IPv4, "v6.test", V{}},
        {Stack::Dual, "v6.test", V{"2001:db8::2"}},
    };
    for (auto& c : cases) {
        auto m = ZMDnsManager::create({r}, ZMNetworkInfo::withStack(c.stack));
        EXPECT_EQ(m->query(c.host), c.expected) << c.host << " stack " << static_cast<int>(c.stack);
    }
    // The normal description asks with the stack of the network the device is on.
    auto m = ZMDnsManager::create({r}, ZMNetworkInfo::normal());
    m->query("both.test");
    EXPECT_NE(r->lastStack, Stack::Auto);
}

TEST(ZMDnsManager, AnswersAreKeptForTheirTtlUntilTheNetworkChanges) {
    platform::FakeClock clock;
    auto r = std::make_shared<TableResolver>(std::map<std::string, std::vector<ZMRecord>>{
        {"cached.test", {a("10.0.0.1", 30), a("10.0.0.2", 60)}}, {"uncached.test", {a("10.0.0.3", 0)}},
        {"long.test", {a("10.0.0.4", 86400)}}});
    auto m = ZMDnsManager::create({r}, ZMNetworkInfo::withStack(Stack::IPv4));

    m->query("cached.test");
    m->query("CACHED.test.");
    EXPECT_EQ(r->asked, 1);
    clock.advanceMs(29'000);
    m->query("cached.test");
    EXPECT_EQ(r->asked, 1);
    clock.advanceMs(2'000);  // the shortest TTL (30 s) ran out
    EXPECT_EQ(m->query("cached.test"), (V{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(r->asked, 2);

    m->query("uncached.test");
    m->query("uncached.test");
    EXPECT_EQ(r->asked, 4);

    m->query("long.test");
    clock.advanceMs(601'000);  // kept at most 10 minutes
    m->query("long.test");
    EXPECT_EQ(r->asked, 6);

    m->query("cached.test");
    int n = r->asked;
    m->onNetworkChange(ZMNetworkInfo::withStack(Stack::IPv4));
    m->query("cached.test");
    EXPECT_EQ(r->asked, n + 1);
}

TEST(ZMDnsManager, QueryAndReplaceWithIP) {
    auto r = std::make_shared<TableResolver>(std::map<std::string, std::vector<ZMRecord>>{
        {"ingest.test", {a("10.0.0.1"), aaaa("2001:db8::1")}}, {"v6.test", {aaaa("2001:db8::2")}}});
    auto dual = ZMDnsManager::create({r}, ZMNetworkInfo::withStack(Stack::Dual));
    struct Case {
        const char* url;
        std::optional<std::string> expected;
    } cases[] = {
        {"rtmp://ingest.test/live/stream", "rtmp://10.0.0.1/live/stream"},
        {"rtmp://ingest.test:1935/live/s?k=v&domain=ingest.test#f", "rtmp://10.0.0.1:1935/live/s?k=v&domain=ingest.test#f"},
        {"rtmp://ingest.test", "rtmp://10.0.0.1"},
        {"rtmp://ingest.test?x=1", "rtmp://10.0.0.1?x=1"},
        {"rtmp://user:p%40ss@ingest.test:1935/a", "rtmp://user:p%40ss@10.0.0.1:1935/a"},
        {"rtmp://v6.test:1935/live?k=v", "rtmp://[2001:db8::2]:1935/live?k=v"},
        {"rtmp://192.0.2.7:1935/live", "rtmp://192.0.2.7:1935/live"},          // already an address
        {"rtmp://[2001:db8::9]:1935/live", "rtmp://[2001:db8::9]:1935/live"},
        {"rtmp://missing.test/live", std::nullopt},
        {"rtmp:///live", std::nullopt},
        {"ingest.test/live", std::nullopt},
        {"", std::nullopt},
        {"rtmp://[2001:db8::9/live", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(dual->queryAndReplaceWithIP(c.url), c.expected) << c.url;

    auto v6 = ZMDnsManager::create({r}, ZMNetworkInfo::withStack(Stack::IPv6));
    EXPECT_EQ(v6->queryAndReplaceWithIP("rtmp://ingest.test/live"), "rtmp://[2001:db8::1]/live");
}

TEST(ZMDnsManager, FallsBackFromASilentServerToAWorkingOne) {
    testpeers::Dnsmasq dns;
    testpeers::FakeDnsServer silent(
        [](const testpeers::dnsmsg::Question&) { return std::vector<testpeers::FakeDnsServer::Reply>{}; });
    auto m = ZMDnsManager::create(
        {ZMResolver::create("127.0.0.1", silent.port(), {std::chrono::milliseconds(200), 1}),
         ZMResolver::create("127.0.0.1", dns.port(), {std::chrono::milliseconds(1000), 2})},
        ZMNetworkInfo::withStack(Stack::Dual));
    EXPECT_EQ(m->query("ingest.test"), (V{"127.0.0.1", "::1"}));
    EXPECT_GE(silent.queriesSeen(), 1);
    EXPECT_EQ(m->queryAndReplaceWithIP("rtmp://alias.test:1935/live/t?k=v"), "rtmp://127.0.0.1:1935/live/t?k=v");
    EXPECT_EQ(m->queryAndReplaceWithIP("rtmp://missing.test/live"), std::nullopt);
}
