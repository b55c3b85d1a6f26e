// HTTP GET timing against the HTTPS test server: replies, a time-out, an untrusted
// certificate and stop.
#include <gtest/gtest.h>

#include "HttpsTestServer.h"
#include "ProbeTestSupport.h"
#include <tidecast/netdiag/ZMNHttp.h>
#include <tidecast/platform/foundation/HttpClient.h>

using probetest::Awaited;
using probetest::Lines;
using testpeers::HttpsTestServer;

namespace {

// The library trusts the server's test CA for the length of one test.
struct TrustServer {
    // Installs the server's CA file as the HTTP client's extra trust source. The destructor resets
    // it to the empty string, so the next test starts without it.
    explicit TrustServer(const HttpsTestServer& server) { platform::HttpClient::setDefaultExtraCAFile(server.caFile()); }
    ~TrustServer() { platform::HttpClient::setDefaultExtraCAFile(""); }
};

std::string text(const std::optional<std::vector<uint8_t>>& body) {
    return body ? std::string(body->begin(), body->end()) : "<none>";
}

}  // namespace

TEST(ZMNHttp, RepliesOfAnyStatusCarryHeadersAndBody) {
    probetest::ScopedTimings timings(probetest::quickTimings());
    HttpsTestServer server;
    TrustServer trust(server);
    // Only /probe is scripted. The test expects the server to answer /missing with 404 and the
    // body "not scripted".
    server.reply("GET", "/probe", {200, {{"Content-Type", "text/plain"}, {"X-Probe", "yes"}}, "hello"});
    struct Case {
        const char* path;
        int64_t code;
        std::string body;
    };
    // The query value of the first case must not appear in any output line.
    const Case cases[] = {{"/probe?key=s3cr3t", 200, "hello"}, {"/missing", 404, "not scripted"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto lines = std::make_shared<Lines>();
        Awaited<ZMNHttpResult> done;
        ZMNHttp::start(server.url(c.path), lines, done.handler());
        auto r = done.wait();
        ASSERT_TRUE(r);
        // The completion runs on the probe's own thread, not the main queue.
        EXPECT_FALSE(done.onMainQueue());  // called on the probe's own thread
        EXPECT_EQ(r->code(), c.code) << lines->joined();
        EXPECT_EQ(r->ip(), "127.0.0.1");
        EXPECT_GT(r->duration(), 0);
        EXPECT_EQ(text(r->body()), c.body);
        ASSERT_TRUE(r->headers());
        EXPECT_TRUE(platform::httpHeaderValue(*r->headers(), "Content-Length"));
        EXPECT_EQ(r->description().rfind("code:" + std::to_string(c.code) + " duration:", 0), 0u);
        EXPECT_NE(r->description().find(" body:" + c.body), std::string::npos);

        const auto all = lines->all();
        ASSERT_GE(all.size(), 3u);
        // Output lines: the GET line with the URL first, then the completion line with duration
        // and status, then one line for each header field.
        EXPECT_EQ(all[0].rfind("GET " + server.baseURL(), 0), 0u) << all[0];
        EXPECT_EQ(all[1].rfind("complete duration:", 0), 0u) << all[1];
        EXPECT_NE(all[1].find(" status " + std::to_string(c.code) + "\n"), std::string::npos) << all[1];
        EXPECT_EQ(all.size(), 2 + r->headers()->size());  // one line per header field
        EXPECT_FALSE(lines->contains("s3cr3t")) << "a key value reached the output";
    }
    auto lines = std::make_shared<Lines>();
    Awaited<ZMNHttpResult> done;
    ZMNHttp::start(server.url("/probe"), lines, done.handler());
    ASSERT_TRUE(done.wait());
    EXPECT_TRUE(lines->contains("X-Probe: yes\n"));
}

TEST(ZMNHttp, FailuresCarryTheClientErrorCode) {
    struct Case {
        const char* name;
        HttpsTestServer::Mode mode;
        std::chrono::milliseconds delay;
        std::chrono::milliseconds timeout;
        int64_t code;
    };
    // Only the time-out case has a short bound: a slow handshake must not pass for it.
    const Case cases[] = {
        {"time-out", HttpsTestServer::Mode::Https, probetest::kForever, std::chrono::milliseconds(500),
         platform::HttpError::TimedOut},
        {"untrusted certificate", HttpsTestServer::Mode::SelfSigned, std::chrono::milliseconds(0),
         std::chrono::seconds(30), platform::HttpError::ServerCertificateUntrusted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = probetest::quickTimings();
        // Each case sets its own HTTP time-out within the scoped timings.
        t.httpTimeout = c.timeout;
        probetest::ScopedTimings timings(t);
        // In SelfSigned mode the client rejects the certificate even though TrustServer installs
        // this server's CA file.
        HttpsTestServer server({.mode = c.mode});
        TrustServer trust(server);
        // In the time-out case the reply is delayed forever, so only the 500 ms client time-out
        // can end the request.
        server.reply("GET", "/slow", {200, {}, "late", c.delay});
        auto lines = std::make_shared<Lines>();
        Awaited<ZMNHttpResult> done;
        ZMNHttp::start(server.url("/slow"), lines, done.handler());
        auto r = done.wait();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->code(), c.code) << lines->joined();
        EXPECT_EQ(r->ip(), "127.0.0.1");
        // A failed request has neither headers nor body.
        EXPECT_FALSE(r->headers());
        EXPECT_FALSE(r->body());
        EXPECT_EQ(r->description().rfind("code:" + std::to_string(c.code) + " duration:", 0), 0u);
        const auto all = lines->all();
        // A failure writes exactly three lines: the GET line, an error line carrying Code= and the
        // client error number, and a completion line with status 0.
        ASSERT_EQ(all.size(), 3u) << lines->joined();
        EXPECT_NE(all[1].find("Code=" + std::to_string(c.code)), std::string::npos) << all[1];
        EXPECT_NE(all[2].find(" status 0\n"), std::string::npos) << all[2];
    }
}

TEST(ZMNHttp, StopCancelsTheRequest) {
    auto t = probetest::quickTimings();
    // With no time-out and a reply that never comes, only stop can end the request.
    t.httpTimeout = probetest::kForever;
    probetest::ScopedTimings timings(t);
    HttpsTestServer server;
    TrustServer trust(server);
    server.reply("GET", "/hang", {200, {}, "never", probetest::kForever});
    auto lines = std::make_shared<Lines>();
    Awaited<ZMNHttpResult> done;
    auto probe = ZMNHttp::start(server.url("/hang"), lines, done.handler());
    // Waits until the server has the request, so stop cancels a request that is already in flight.
    ASSERT_TRUE(server.waitForRequest("GET", "/hang"));
    probe->stop();
    auto r = done.wait();
    ASSERT_TRUE(r) << "the request did not end after stop";
    EXPECT_EQ(r->code(), kZMNRequestStoped);
    EXPECT_FALSE(r->headers());
    EXPECT_FALSE(r->body());
}
