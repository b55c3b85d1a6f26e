/*
 * Tests the publish dispatch client and its reply parser against an HTTPS peer that captures each
 * "v2/config" request. The settings trust the peer's CA, and a scoped documents directory holds
 * the cache file. The client tests cover when a request is sent and which domains it lists,
 * caching of an accepted reply and loading it into a fresh instance, bad replies that must change
 * nothing, and a client without a usable service URL. Table tests then pin how a reply becomes
 * lines, QUIC settings and a clamped ttl, and how an URL's real domain and a host's validity are
 * decided.
 */
#include "dispatch/RVVeskPublish.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>

#include "DispatchTestSupport.h"
#include <tidecast/platform/foundation/Application.h>

using dispatchtest::jsonReply;
using Lines = std::vector<std::string>;

namespace {

// The counter is atomic because the test polls it while the client calls it.
struct CountingDelegate : RVVeskPublishConfigChangeDelegate {
    std::atomic<int> changes{0};
    void onConfigChange() override { ++changes; }
};

using dispatchtest::url;

// Publish domains of a captured "v2/config" request.
Lines publishDomains(const testpeers::CapturedRequest& r) {
    // at throws when the body has no publishDomains, which fails the test instead of passing
    // silently.
    return dispatchtest::body(r).at("publishDomains").get<Lines>();
}

// True when this captured config request lists the domain.
bool lists(const testpeers::CapturedRequest& r, const std::string& domain) {
    auto d = publishDomains(r);
    return std::find(d.begin(), d.end(), domain) != d.end();
}

// Counts every captured config request that lists the domain; the bool adds 0 or 1.
size_t requestsListing(const testpeers::HttpsTestServer& server, const std::string& domain) {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == "/v2/config" && lists(r, domain);
    return n;
}

// The reply gives push.example.com two lines and own.example.com null (external), plus QUIC mode 1
// with a port pair for push.example.com.
const char* kConfigReply = R"({"ttl": 600,
  "publishLines": {"push.example.com": ["l1.cdn.example", "l2.cdn.example"], "own.example.com": null},
  "config": {"push.example.com": {"publishQuic": 1, "quicPort": [7000, 7010]}}})";

class VeskTest : public ::testing::Test {
protected:
    testpeers::HttpsTestServer server;
    // The client must trust the test server's CA to reach it over HTTPS.
    dispatchtest::ScopedSettings settings{platform::Settings{.extraCAFile = server.caFile()}};
    // Gives every test its own documents directory, so cache files do not leak from one test into
    // the next.
    dispatchtest::ScopedDocuments documents;

    std::shared_ptr<RVVeskPublish> client() { return RVVeskPublish::create(server.baseURL()); }
    // The cache lives in the documents directory under this file name.
    std::string cacheFile() const { return documents.file("rovaz.c"); }
};

}  // namespace

TEST_F(VeskTest, WithoutCacheNothingIsAskedUntilTheFirstQuery) {
    server.reply("POST", "/v2/config", jsonReply(kConfigReply));
    auto vesk = RVVeskPublish::create(server.baseURL() + "/");  // one '/' before the path all the same
    EXPECT_TRUE(vesk->enable());
    // configPath is the cache file in the scoped documents directory.
    EXPECT_EQ(vesk->configPath(), cacheFile());
    vesk->start();  // no cache, no domain: no request body at all

    const auto push = url("rtmp://new.example.com/live/s?key=secret");
    EXPECT_EQ(vesk->query(push), push);  // unknown domain: unchanged, asked in the background
    auto request = server.waitForRequest("POST", "/v2/config");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header("Content-Type"), "application/json");
    auto body = dispatchtest::body(*request);
    // Only the queried domain is listed, since the cache is empty.
    EXPECT_EQ(body["publishDomains"], nlohmann::json::array({"new.example.com"}));
    // deviceID is the application's own identifier and must be a UUID.
    EXPECT_EQ(body["deviceID"], platform::Application::shared()->deviceIdentifier());
    EXPECT_TRUE(platform::Application::isUUID(body["deviceID"].get<std::string>()));
    EXPECT_EQ(body["osPlatform"], "Linux");
    EXPECT_EQ(body["sdkName"], "rova-ios-rivulet");
    EXPECT_EQ(body["sdkVersion"], "1.2.0");
    EXPECT_FALSE(body["osVersion"].get<std::string>().empty());
    EXPECT_FALSE(body["appPackageName"].get<std::string>().empty());
    // Exactly one request went out: start sent nothing.
    EXPECT_EQ(server.requestCount(), 1u);
}

// The cache is seeded with kConfigReply, so start already knows two domains.
TEST_F(VeskTest, UnknownDomainAsksOnceForEveryKnownDomainPlusIt) {
    testsupport::writeFile(cacheFile(), kConfigReply);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    server.handle("POST", "/v2/config", [&](const testpeers::CapturedRequest& r) {
        // The request for third.example.com is held for up to 20 s until release, so the test can
        // query again while it is still open.
        if (lists(r, "third.example.com")) released.wait_for(std::chrono::seconds(20));
        return jsonReply(kConfigReply);
    });
    auto vesk = client();
    auto delegate = std::make_shared<CountingDelegate>();
    vesk->addNotifyDelegate(delegate);
    vesk->addNotifyDelegate(delegate);  // once only

    vesk->start();  // the cache names two domains: they are asked for at once
    auto first = server.waitForRequest("POST", "/v2/config");
    ASSERT_TRUE(first);
    // The first request lists both cached domains in this order.
    EXPECT_EQ(publishDomains(*first), (Lines{"own.example.com", "push.example.com"}));
    ASSERT_TRUE(testsupport::waitFor([&] { return delegate->changes == 1; }));

    const auto push = url("rtmp://third.example.com/live/s");
    EXPECT_EQ(vesk->query(push), push);
    auto asked = server.waitForRequest([](const auto& r) { return lists(r, "third.example.com"); });
    ASSERT_TRUE(asked);
    // A request for a new domain repeats every known domain and adds the new one.
    EXPECT_EQ(publishDomains(*asked), (Lines{"own.example.com", "push.example.com", "third.example.com"}));
    // While that request is out, more queries of the domain send nothing more.
    EXPECT_EQ(vesk->query(push), push);
    // An unknown domain's queryIps is just the domain itself.
    EXPECT_EQ(vesk->queryIps("third.example.com"), Lines{"third.example.com"});
    // Lets the held reply go; the delegate then counts a second change.
    release.set_value();
    ASSERT_TRUE(testsupport::waitFor([&] { return delegate->changes == 2; }));
    // Two queries while the request was open still produced a single request for that domain.
    EXPECT_EQ(requestsListing(server, "third.example.com"), 1u);

    // An external domain is answered as it is and asks for nothing.
    const auto own = url("rtmp://own.example.com/live/s");
    EXPECT_EQ(vesk->query(own), own);
    EXPECT_EQ(vesk->queryIps("own.example.com"), Lines{"own.example.com"});
    vesk->query(url("rtmp://fourth.example.com/live/s"));
    ASSERT_TRUE(server.waitForRequest([](const auto& r) { return lists(r, "fourth.example.com"); }));
    // Three requests in all: one at start, one for third and one for fourth; the external domain
    // sent none.
    EXPECT_EQ(server.requestCount(), 3u);

    vesk->removeNotifyDelegate(delegate);
}

// The inner scope ends the first client before the cache file is read back.
TEST_F(VeskTest, AcceptedReplyIsCachedAndLoadsInAFreshInstance) {
    server.reply("POST", "/v2/config", jsonReply(kConfigReply));
    {
        auto vesk = client();
        auto delegate = std::make_shared<CountingDelegate>();
        vesk->addNotifyDelegate(delegate);
        vesk->query(url("rtmp://push.example.com/live/s"));
        // One change means the reply was accepted, which is when it gets written to the cache.
        ASSERT_TRUE(testsupport::waitFor([&] { return delegate->changes == 1; }));
    }
    EXPECT_EQ(testsupport::readFile(cacheFile()), kConfigReply);  // the reply's own bytes

    auto fresh = client();
    // A new instance holds nothing until loadFromLocal reads the cache.
    EXPECT_FALSE(fresh->config().getLines("push.example.com"));
    fresh->loadFromLocal();
    auto lines = fresh->config().getLines("push.example.com");
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->lines(), (Lines{"l1.cdn.example", "l2.cdn.example"}));
    // A null line list marks the domain as external.
    EXPECT_TRUE(fresh->config().getLines("own.example.com")->isExternal());
    EXPECT_EQ(fresh->config().ttl(), 600u);
    // The QUIC settings are found through the push URL's domain, also behind an address.
    auto quic = fresh->quicConfigForURL(url("rtmp://192.0.2.7/live/s?domain=push.example.com"));
    ASSERT_TRUE(quic);
    // publishQuic 1 becomes kModeAlways.
    EXPECT_EQ(quic->mode(), RVQuicConfig::kModeAlways);
    // The port pair [7000, 7010] becomes a start of 7000 and a count of 10.
    EXPECT_EQ(quic->portRange(), (RVRange{7000, 10}));
    EXPECT_FALSE(fresh->quicConfigForURL(url("rtmp://own.example.com/live/s")));
    // Without a speed measure a known domain's URL stays as it is, and asks for nothing.
    const auto push = url("rtmp://push.example.com/live/s");
    EXPECT_EQ(fresh->query(push), push);
    EXPECT_EQ(fresh->queryIps("push.example.com"), Lines{"push.example.com"});
}

// Replies the client must not take: the configuration, the cache file and the delegates
// keep what they had.
TEST_F(VeskTest, RefusedRepliesChangeNothing) {
    struct Case {
        const char* name;
        testpeers::HttpReply reply;
    };
    const std::vector<Case> cases = {
        {"HTTP 500", jsonReply(kConfigReply, 500)},
        {"garbage with 200", {200, {{"Content-Type", "text/html"}}, "<html>busy</html>"}},
        {"no ttl", jsonReply(R"({"publishLines": {"other.example.com": ["x.cdn"]}})")},
        {"ttl of another type", jsonReply(R"({"ttl": "600", "publishLines": {}})")},
        {"lines of another type", jsonReply(R"({"ttl": 600, "publishLines": ["x.cdn"]})")},
        {"empty body", jsonReply("")},
    };
    // The seed is what every case must leave in place, both in the cache file and in memory.
    const std::string seed = R"({"ttl": 900, "publishLines": {"seed.example.com": ["s.cdn"]}})";
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string domain = "other" + std::to_string(i) + ".example.com";  // this case's requests only
        testsupport::writeFile(cacheFile(), seed);
        server.clearRequests();
        server.reply("POST", "/v2/config", c.reply);
        auto vesk = client();
        auto delegate = std::make_shared<CountingDelegate>();
        vesk->addNotifyDelegate(delegate);
        // Loads the seed first, so its ttl of 900 and its domain are known before the bad reply
        // arrives.
        vesk->loadFromLocal();
        // Asking again for the same domain is possible only once the earlier answer was
        // handled: two requests mean the first reply went through the client.
        ASSERT_TRUE(testsupport::waitFor([&] {
            vesk->query(url("rtmp://" + domain + "/live/s"));
            return requestsListing(server, domain) >= 2;
        }));
        // The cache file still holds exactly the seed bytes.
        EXPECT_EQ(testsupport::readFile(cacheFile()), seed);
        EXPECT_TRUE(vesk->config().getLines("seed.example.com"));
        EXPECT_FALSE(vesk->config().getLines("other.example.com"));
        EXPECT_FALSE(vesk->config().getLines(domain));
        EXPECT_EQ(vesk->config().ttl(), 900u);
        // A refused reply notifies no delegate.
        EXPECT_EQ(delegate->changes, 0);
    }
}

// Covers an empty URL, a plain http URL and text that is no URL at all; enable is false for each
// of them.
TEST(VeskOff, WithoutAServiceURLNothingIsReadOrSent) {
    dispatchtest::ScopedDocuments documents;
    testsupport::writeFile(documents.file("rovaz.c"), kConfigReply);
    for (const char* server : {"", "http://127.0.0.1:1/plain", "not a url"}) {
        SCOPED_TRACE(server);
        auto vesk = RVVeskPublish::create(server);
        EXPECT_FALSE(vesk->enable());
        vesk->start();
        EXPECT_TRUE(vesk->config().allDomains().empty());  // the cache is not even read
        const auto push = url("rtmp://push.example.com/live/s");
        EXPECT_EQ(vesk->query(push), push);
    }
}

// The reply table: what each "v2/config" reply makes of the configuration.
TEST(RVVeskPublishConifg, RepliesBecomeLinesQuicSettingsAndTtl) {
    using Quic = std::map<std::string, RVQuicConfig>;
    // Each row gives a reply, whether update accepts it, and the lines, QUIC settings and ttl it
    // must leave behind.
    struct Case {
        const char* name;
        const char* reply;
        bool accepted;
        std::map<std::string, Lines> lines;  // an empty list: external
        Quic quic;
        uint64_t ttl;
    };
    // The result when a port pair is out of range or not numeric: never QUIC, with an empty range.
    const RVQuicConfig tcp(RVQuicConfig::kModeNever, RVRange{});
    // Port pairs follow from the rows: [7000, 7010] becomes {7000, 10}, the reversed [7010, 7000]
    // becomes {7010, 0}, and [1, 32767] becomes {1, 32766}. A 0, a negative port or a port above
    // 32767 gives tcp. Non-object entries (5, null) are skipped, and a missing pair or mode takes
    // the default. A ttl is clamped to kMinTtl and kMaxTtl and its fraction dropped (600.9 becomes
    // 600). A missing, null or boolean ttl, a config array, a top-level array, non-JSON or
    // cut-short text is refused.
    const std::vector<Case> cases = {
        {"lines, nulls and skipped values",
         R"({"ttl": 300, "publishLines": {"a.com": ["l1", "l2", 7], "b.com": null, "c.com": "l3", "d.com": {}}})", true,
         {{"a.com", {"l1", "l2"}}, {"b.com", {}}}, {}, 300},
        {"quicPort in order", R"({"ttl": 300, "config": {"a.com": {"publishQuic": 1, "quicPort": [7000, 7010]}}})", true,
         {}, {{"a.com", RVQuicConfig(1, {7000, 10})}}, 300},
        {"quicPort reversed", R"({"ttl": 300, "config": {"a.com": {"publishQuic": 2, "quicPort": [7010, 7000]}}})", true,
         {}, {{"a.com", RVQuicConfig(2, {7010, 0})}}, 300},
        {"quicPort missing or short",
         R"({"ttl": 300, "config": {"a.com": {}, "b.com": {"quicPort": [7000]}, "c.com": 5, "d.com": null}})", true, {},
         {{"a.com", RVQuicConfig(0, {6935, 0})}, {"b.com", RVQuicConfig(0, {6935, 0})}}, 300},
        {"quicPort out of range or not numbers",
         R"({"ttl": 300, "config": {"a.com": {"publishQuic": 1, "quicPort": [0, 10]},
             "b.com": {"publishQuic": 1, "quicPort": [32760, 32800]}, "c.com": {"publishQuic": 1, "quicPort": [-5, 10]},
             "d.com": {"publishQuic": 1, "quicPort": ["7000", 7010]}, "e.com": {"publishQuic": 1, "quicPort": [1, 32767]}}})",
         true, {}, {{"a.com", tcp}, {"b.com", tcp}, {"c.com", tcp}, {"d.com", tcp}, {"e.com", RVQuicConfig(1, {1, 32766})}},
         300},
        {"a negative mode counts as missing", R"({"ttl": 300, "config": {"a.com": {"publishQuic": -1}}})", true, {},
         {{"a.com", RVQuicConfig(0, {6935, 0})}}, 300},
        {"ttl only: no lines", R"({"ttl": 300, "publishLines": null, "config": {}})", true, {}, {}, 300},
        {"short ttl raised", R"({"ttl": 1})", true, {}, {}, RVVeskPublishConifg::kMinTtl},
        {"negative ttl raised", R"({"ttl": -20})", true, {}, {}, RVVeskPublishConifg::kMinTtl},
        {"huge ttl lowered", R"({"ttl": 1e300})", true, {}, {}, RVVeskPublishConifg::kMaxTtl},
        {"fractional ttl", R"({"ttl": 600.9})", true, {}, {}, 600},
        {"no ttl", R"({"publishLines": {"a.com": ["l1"]}})", false},
        {"null ttl", R"({"ttl": null, "publishLines": {"a.com": ["l1"]}})", false},
        {"boolean ttl", R"({"ttl": true})", false},
        {"config of another type", R"({"ttl": 300, "config": []})", false},
        {"no object", R"([{"ttl": 300}])", false},
        {"no JSON", "ttl=300", false},
        {"cut short", R"({"ttl": 300, "publishLines": {"a.com": ["l1")", false},
    };
    // The seed must be accepted first, so a refused case can show its domain, its QUIC entry and
    // its ttl of 1200 surviving.
    const char* seed = R"({"ttl": 1200, "publishLines": {"seed.com": ["s1"]}, "config": {"seed.com": {"publishQuic": 1}}})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RVVeskPublishConifg config;
        ASSERT_TRUE(config.update(seed));
        // A fresh config per case keeps one row from affecting the next.
        EXPECT_EQ(config.update(c.reply), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(config.allDomains(), Lines{"seed.com"});
            EXPECT_TRUE(config.getQuicConfig("seed.com"));
            EXPECT_EQ(config.ttl(), 1200u);
            continue;
        }
        Lines domains;
        // c.lines is a std::map, so the domains are collected in key order, and allDomains must
        // match that order exactly.
        for (const auto& [domain, lines] : c.lines) {
            domains.push_back(domain);
            auto got = config.getLines(domain);
            ASSERT_TRUE(got) << domain;
            EXPECT_EQ(got->lines(), lines) << domain;
            EXPECT_EQ(got->isExternal(), lines.empty()) << domain;
        }
        EXPECT_EQ(config.allDomains(), domains);  // replaced wholesale: the seed is gone
        // Checks every domain any row uses plus the seed; an accepted reply without config drops
        // the seed's QUIC entry as well.
        for (const char* domain : {"a.com", "b.com", "c.com", "d.com", "e.com", "seed.com"}) {
            auto want = c.quic.find(domain);
            auto got = config.getQuicConfig(domain);
            ASSERT_EQ(got.has_value(), want != c.quic.end()) << domain;
            if (got) {
                EXPECT_EQ(*got, want->second) << domain;
            }
        }
        // The ttl after clamping and dropping the fraction.
        EXPECT_EQ(config.ttl(), c.ttl);
    }
}

// A host that is a domain wins over any query item. For an address host, the last valid domain or
// wsHost item in query order names it. Uppercase, empty, valueless or overlong items are skipped,
// which leaves the address itself, and an IPv6 address comes back without brackets.
TEST(RVVeskPublishRealDomain, AnAddressHostIsNamedByItsLastValidDomainItem) {
    // 100000 letters put the domain item far past the checked length.
    const std::string longName(100000, 'a');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"rtmp://push.example.com/live/s?key=k", "push.example.com"},
        {"rtmp://push.example.com/live/s?domain=other.example.com", "push.example.com"},
        {"rtmp://192.0.2.7/live/s?domain=push.example.com", "push.example.com"},
        {"rtmp://192.0.2.7:1935/live/s?domain=push.example.com&wsHost=ws.example.org", "ws.example.org"},
        {"rtmp://192.0.2.7/live/s?wsHost=ws.example.org&domain=bad_name", "ws.example.org"},
        {"rtmp://192.0.2.7/live/s?domain=Push.Example.COM", "192.0.2.7"},
        {"rtmp://192.0.2.7/live/s?domain=", "192.0.2.7"},
        {"rtmp://192.0.2.7/live/s?domain", "192.0.2.7"},
        {"rtmp://192.0.2.7/live/s?domain=" + longName + ".com", "192.0.2.7"},
        {"rtmp://[2001:db8::1]/live/s?domain=push.example.com", "2001:db8::1"},
    };
    for (const auto& [text, domain] : cases) {
        // Only the first 80 characters are traced, to keep the long case readable.
        SCOPED_TRACE(text.substr(0, 80));
        EXPECT_EQ(RVVeskPublish::realDomain(url(text)), domain);
    }
}

// An optional user, port and path around the host are accepted. A single label such as localhost,
// an underscore and an empty string are refused.
TEST(RVVeskPublishRealDomain, CheckDomainTakesHostsWithUserPortAndPath) {
    // The length cases sit on the boundary: kMaxCheckedLength minus 4 letters plus ".com" is
    // exactly kMaxCheckedLength characters and passes, while 4 letters more fails.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"push.example.com", true},
        {"a.b.example.co", true},
        {"192.0.2.7", true},
        {"user@push.example.com:1935/live", true},
        {"push.example.com/", true},
        {"localhost", false},
        {"push.example", false},  // a top-level label of 2 to 6 letters
        {"bad_name", false},
        {"", false},
        {std::string(RVVeskPublish::kMaxCheckedLength - 4, 'a') + ".com", true},
        {std::string(RVVeskPublish::kMaxCheckedLength, 'a') + ".com", false},
    };
    for (const auto& [text, valid] : cases) {
        SCOPED_TRACE(text.substr(0, 80));
        EXPECT_EQ(RVVeskPublish::checkDomain(text), valid);
    }
}
