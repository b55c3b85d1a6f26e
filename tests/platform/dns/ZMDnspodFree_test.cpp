/*
 * Checks an HTTP DNS client that sends a name as GET query parameters to a configured HTTPS
 * service and turns the plain-text reply into A or AAAA records. Each test starts a local
 * HttpsTestServer, gives it a canned answer table with serveTable, and makes the client trust that
 * server's CA through the process-wide Settings before querying. The server records each request,
 * so the tests can inspect the query string the client built. The reply parser is also tested
 * directly on raw bodies, and a short-timeout client is combined with another one in ZMDnsManager.
 */
#include "platform/dns/ZMDnspodFree.h"

#include <gtest/gtest.h>

#include <chrono>

#include "HttpsTestServer.h"
#include "platform/dns/ZMDnsManager.h"
#include <tidecast/platform/foundation/Settings.h>

using Stack = ZMNetworkInfo::Stack;
using testpeers::CapturedRequest;
using testpeers::HttpReply;
using testpeers::HttpsTestServer;

namespace {

// The service: answers "dn" from a small table, like the real one (empty body: no answer).
void serveTable(HttpsTestServer& server) {
    // Replies are chosen by the dn parameter, and type=AAAA switches the ingest.test answer to
    // IPv6. Each other name exercises one failure: a body that is not addresses, an error status
    // with a valid-looking body, a 64 KiB body, and a reply held back 5 seconds to outlast a
    // client timeout.
    server.handle("GET", "/d", [](const CapturedRequest& r) {
        auto dn = r.queryValue("dn").value_or("");
        bool v6 = r.queryValue("type") == "AAAA";
        // Body format: addresses joined by ';', then a comma and the TTL in seconds. Here that is
        // two IPv4 addresses with TTL 120.
        if (dn == "ingest.test") return HttpReply{200, {}, v6 ? "::1,60" : "127.0.0.1;127.0.0.2,120"};
        if (dn == "garbage.test") return HttpReply{200, {}, "<html>oops</html>"};
        if (dn == "broken.test") return HttpReply{503, {}, "127.0.0.9,60"};
        if (dn == "huge.test") return HttpReply{200, {}, std::string(64 * 1024, '1')};
        if (dn == "slow.test") return HttpReply{200, {}, "127.0.0.8,60", std::chrono::seconds(5)};
        // missing.test in the first test lands here: status 200 but nothing to parse.
        return HttpReply{200, {}, ""};
    });
}

// Settings are process-wide, so this copies the current value, changes only extraCAFile and stores
// it back. Other fields, such as httpDnsURL, keep whatever an earlier step set.
void trustTestCA(const HttpsTestServer& server) {
    auto s = platform::Settings::current();
    s.extraCAFile = server.caFile();
    platform::Settings::setCurrent(s);
}

// Keeps record order, so expectations can be plain string vectors compared element by element.
std::vector<std::string> recordValues(const std::vector<ZMRecord>& records) {
    std::vector<std::string> out;
    for (auto& r : records) out.push_back(r.value);
    return out;
}

}  // namespace

// The client must send dn and ttl=1, keep the parameters already in the service URL, and add a
// type parameter only for the IPv6 lookup. A Dual stack gets the A records here.
TEST(ZMDnspodFree, AsksTheServiceOverVerifiedHttps) {
    HttpsTestServer server;
    serveTable(server);
    trustTestCA(server);
    // The second argument holds client options; the slow-service test passes a timeout through it.
    auto r = ZMDnspodFree::create(server.url("/d?client=7"), {});
    ASSERT_TRUE(r->isValid());

    auto dual = r->query("ingest.test", ZMNetworkInfo::withStack(Stack::Dual));
    EXPECT_EQ(recordValues(dual), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
    // The TTL comes from the text after the comma (120).
    EXPECT_EQ(dual.front().ttl, 120u);
    auto req = server.waitForRequest("GET", "/d");
    ASSERT_TRUE(req);
    EXPECT_EQ(req->queryValue("dn"), "ingest.test");
    EXPECT_EQ(req->queryValue("ttl"), "1");
    EXPECT_EQ(req->queryValue("client"), "7");  // the service URL's own query stays
    // Without type the service answers with IPv4. The IPv6 query below is sent with type=AAAA,
    // which serveTable checks.
    EXPECT_EQ(req->queryValue("type"), std::nullopt);

    auto v6 = r->query("ingest.test", ZMNetworkInfo::withStack(Stack::IPv6));
    EXPECT_EQ(recordValues(v6), std::vector<std::string>{"::1"});
    EXPECT_EQ(v6.front().type, ZMRecord::AAAA);

    // Each of these gives an empty result: no body, HTML instead of addresses, status 503 despite
    // a valid body, and a 64 KiB body.
    for (const char* none : {"missing.test", "garbage.test", "broken.test", "huge.test"}) {
        EXPECT_TRUE(r->query(none, ZMNetworkInfo::withStack(Stack::IPv4)).empty()) << none;
    }
    // Counting requests before and after shows that a name holding a space and '&' is refused
    // before anything is sent, so it cannot add a second dn parameter to the query string.
    size_t seen = server.requestCount();
    EXPECT_TRUE(r->query("bad name&dn=evil.test", ZMNetworkInfo::withStack(Stack::IPv4)).empty());
    EXPECT_EQ(server.requestCount(), seen);  // never sent
}

// A client is valid only with an https URL, and an invalid one answers empty without sending a
// request. A client whose server certificate fails verification stays valid, but its queries fail
// before any request reaches the handler.
TEST(ZMDnspodFree, OnlyVerifiedHttpsAndOnlyWhenConfigured) {
    EXPECT_FALSE(ZMDnspodFree::create()->isValid());  // no URL in the settings: off

    HttpsTestServer plain({.mode = HttpsTestServer::Mode::Http});
    serveTable(plain);
    auto http = ZMDnspodFree::create(plain.url("/d"), {});
    EXPECT_FALSE(http->isValid());
    EXPECT_TRUE(http->query("ingest.test", ZMNetworkInfo::withStack(Stack::IPv4)).empty());
    EXPECT_EQ(plain.requestCount(), 0u);
    // Text that is not a URL also yields an invalid client instead of failing.
    EXPECT_FALSE(ZMDnspodFree::create("not a url", {})->isValid());

    // A certificate the test CA did not sign is refused.
    HttpsTestServer untrusted({.mode = HttpsTestServer::Mode::SelfSigned});
    serveTable(untrusted);
    trustTestCA(untrusted);
    auto r = ZMDnspodFree::create(untrusted.url("/d"), {});
    // Validity depends on the URL alone, so this client is valid even though its link cannot be
    // verified.
    EXPECT_TRUE(r->isValid());
    EXPECT_TRUE(r->query("ingest.test", ZMNetworkInfo::withStack(Stack::IPv4)).empty());
    EXPECT_EQ(untrusted.requestCount(), 0u);  // nothing was asked over the unverified link

    // The settings' URL is used by the plain constructor.
    HttpsTestServer server;
    serveTable(server);
    trustTestCA(server);
    // This comes after the argument-less create at the top, so that call still saw no URL. The
    // create below reads httpDnsURL from these settings.
    auto s = platform::Settings::current();
    s.httpDnsURL = server.url("/d");
    platform::Settings::setCurrent(s);
    EXPECT_EQ(recordValues(ZMDnspodFree::create()->query("ingest.test", ZMNetworkInfo::withStack(Stack::IPv4))),
              (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
}

// The 300 ms timeout option must cut the 5-second reply short. The manager takes a list of clients
// plus the network info and returns plain address strings; this list starts with the short-timeout
// client.
TEST(ZMDnspodFree, SlowServiceIsAbandonedAndTheManagerFallsBack) {
    HttpsTestServer server;
    serveTable(server);
    trustTestCA(server);
    auto slow = ZMDnspodFree::create(server.url("/d"), {std::chrono::milliseconds(300)});
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(slow->query("slow.test", ZMNetworkInfo::withStack(Stack::IPv4)).empty());
    // The 4 s bound sits between the 300 ms timeout and the 5 s delay, so a client that waited for
    // the reply fails this check.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));  // not the 5 s reply

    auto m = ZMDnsManager::create({slow, ZMDnspodFree::create(server.url("/d"), {})},
                                  ZMNetworkInfo::withStack(Stack::IPv4));
    EXPECT_EQ(m->query("ingest.test"), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
}

TEST(ZMDnspodFree, ReplyParser) {
    using V = std::vector<std::string>;
    struct Case {
        const char* body;
        uint16_t type;
        V expected;
        uint32_t ttl;
    } cases[] = {
        {"1.2.3.4;5.6.7.8,600", ZMRecord::A, V{"1.2.3.4", "5.6.7.8"}, 600},
        {" 1.2.3.4 ; 1.2.3.4 \n", ZMRecord::A, V{"1.2.3.4"}, 0},  // no TTL: never cached
        {"1.2.3.4;evil.example;999.1.1.1;::1,60", ZMRecord::A, V{"1.2.3.4"}, 60},
        {"2001:db8::1;1.2.3.4,30", ZMRecord::AAAA, V{"2001:db8::1"}, 30},
        {"fe80::1%eth0,30", ZMRecord::AAAA, V{}, 0},
        {"1.2.3.4,soon", ZMRecord::A, V{"1.2.3.4"}, 0},
        {"1.2.3.4,9999999999", ZMRecord::A, V{"1.2.3.4"}, 0},
        {"1.2.3.4,999999", ZMRecord::A, V{"1.2.3.4"}, 86400},
        {"", ZMRecord::A, V{}, 0},
        {",,,;;;", ZMRecord::A, V{}, 0},
        {"<html><body>error</body></html>", ZMRecord::A, V{}, 0},
    };
    // Every returned record must carry the case's ttl and type, so the one TTL after the comma
    // applies to all addresses in the body.
    for (auto& c : cases) {
        auto got = ZMDnspodFree::parseReply(c.body, c.type);
        EXPECT_EQ(recordValues(got), c.expected) << c.body;
        for (auto& r : got) {
            EXPECT_EQ(r.ttl, c.ttl) << c.body;
            EXPECT_EQ(r.type, c.type);
        }
    }
}
