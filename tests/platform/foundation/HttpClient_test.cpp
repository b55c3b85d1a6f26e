#include <tidecast/platform/foundation/HttpClient.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

#include "TestSupport.h"
#include <tidecast/platform/foundation/Settings.h>
#include "peers/https/HttpsTestServer.h"

using platform::DispatchQueue;
using platform::HttpClient;
using platform::HttpRequest;
using platform::HttpResult;
using testpeers::CapturedRequest;
using testpeers::HttpReply;
using testpeers::HttpsTestServer;
namespace HttpError = platform::HttpError;
using namespace std::chrono_literals;

namespace {

std::vector<uint8_t> gzip(const std::vector<uint8_t>& in) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<uint8_t> out(deflateBound(&z, in.size()));
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// Collects asynchronous completions and lets the test wait for them.
struct Completions {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<HttpResult> results;

    HttpClient::Completion add() {
        return [this](HttpResult r) {
            std::lock_guard<std::mutex> lock(mutex);
            results.push_back(std::move(r));
            cv.notify_all();
        };
    }
    bool waitFor(size_t n, std::chrono::milliseconds timeout = 30s) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return results.size() >= n; });
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return results.size();
    }
};

void expectError(const HttpResult& r, long code) {
    ASSERT_TRUE(r.error) << "expected error " << code << ", got status " << r.response.status;
    EXPECT_EQ(r.error->domain, HttpError::kDomain);
    EXPECT_EQ(r.error->code, code) << r.error->description;
    EXPECT_EQ(r.response.status, 0);
    EXPECT_TRUE(r.response.body.empty());
}

class HttpClientTest : public ::testing::Test {
protected:
    HttpsTestServer server;
    std::shared_ptr<HttpClient> client = HttpClient::create({.extraCAFile = server.caFile()});
};

}  // namespace

TEST_F(HttpClientTest, StatusBodyAndHeadersBothWays) {
    server.reply("GET", "/hello",
                 {201, {{"Content-Type", "text/plain"}, {"X-Reply", "one"}, {"X-Multi", "a"}, {"X-Multi", "b"}},
                  "hello body"});
    auto r = client->get(server.url("/hello?a=1&b=two%20words"),
                         {{"X-Request-Id", "abc 123"}, {"Accept", "text/plain"}});
    ASSERT_TRUE(r.ok()) << r.error->toString();
    EXPECT_EQ(r.response.status, 201);
    EXPECT_EQ(r.response.bodyText(), "hello body");
    EXPECT_EQ(r.response.header("x-reply"), "one");
    EXPECT_EQ(r.response.header("content-type"), "text/plain");
    std::vector<std::string> multi;
    for (const auto& [k, v] : r.response.headers)
        if (k == "X-Multi") multi.push_back(v);
    EXPECT_EQ(multi, (std::vector<std::string>{"a", "b"}));

    auto seen = server.waitForRequest("GET", "/hello");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->query, "a=1&b=two%20words");
    EXPECT_EQ(seen->queryValue("b"), "two words");
    EXPECT_EQ(seen->header("x-request-id"), "abc 123");
    EXPECT_EQ(seen->header("Accept"), "text/plain");  // replaces curl's own
    EXPECT_TRUE(seen->body.empty());
}

TEST_F(HttpClientTest, AnyHttpStatusIsAReplyNotAnError) {
    for (int status : {200, 204, 301, 404, 500, 503}) {
        SCOPED_TRACE(status);
        server.reply("GET", "/status", {status, {}, status == 204 ? "" : "text"});
        HttpRequest req = HttpRequest::get(server.url("/status"));
        req.followRedirects = false;
        auto r = client->perform(req);
        ASSERT_TRUE(r.ok()) << r.error->toString();
        EXPECT_EQ(r.response.status, status);
    }
}

TEST_F(HttpClientTest, BinaryBodiesArriveIntactBothWays) {
    // Half noise, half zeros: a gzip member full of NULs and high bytes, over 100 KiB.
    std::vector<uint8_t> raw(400000);
    std::mt19937 rng(7);
    for (size_t i = 0; i < raw.size() / 2; ++i) raw[i] = static_cast<uint8_t>(rng());
    const std::vector<uint8_t> body = gzip(raw);
    ASSERT_GT(body.size(), 100000u);

    server.handle("POST", "/raw/log/stream-v5", [](const CapturedRequest& req) {
        return HttpReply{200, {{"Content-Type", "application/octet-stream"}}, req.body};
    });
    auto r = client->post(server.url("/raw/log/stream-v5"), body, {{"Content-type", "application/x-gzip"}}, 10s);
    ASSERT_TRUE(r.ok()) << r.error->toString();
    EXPECT_EQ(r.response.status, 200);
    EXPECT_EQ(r.response.body, body);  // echoed back unchanged
    auto seen = server.waitForRequest("POST", "/raw/log/stream-v5");
    ASSERT_TRUE(seen);
    EXPECT_EQ(bytesOf(seen->body), body);
    EXPECT_EQ(seen->header("Content-Type"), "application/x-gzip");
    EXPECT_EQ(seen->header("Content-Length"), std::to_string(body.size()));
    EXPECT_FALSE(seen->header("Expect"));
}

TEST_F(HttpClientTest, MethodsAndBodiesAreSentAsGiven) {
    struct Case {
        std::string method;
        std::string body;
        std::string contentType;  // "" = none given
    };
    const Case cases[] = {
        {"POST", R"({"a":1})", "application/json"},
        {"POST", "", ""},  // empty POST still says Content-Length: 0
        {"PUT", "put body", ""},  // no Content-Type invented
        {"DELETE", "", ""},
        {"PATCH", "p", "text/plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " '" + c.body + "'");
        server.clearRequests();
        HttpRequest req;
        req.method = c.method;
        req.url = server.url("/m");
        req.setBody(c.body);
        if (!c.contentType.empty()) req.headers.emplace_back("Content-Type", c.contentType);
        auto r = client->perform(req);
        ASSERT_TRUE(r.ok()) << r.error->toString();
        EXPECT_EQ(r.response.status, 404);  // unscripted
        auto seen = server.waitForRequest(c.method, "/m");
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->body, c.body);
        if (c.contentType.empty()) {
            EXPECT_FALSE(seen->header("Content-Type"));
        } else {
            EXPECT_EQ(seen->header("Content-Type"), c.contentType);
        }
        if (c.method == "POST") {
            EXPECT_EQ(seen->header("Content-Length"), std::to_string(c.body.size()));
        }
    }
}

TEST_F(HttpClientTest, AsyncCompletesOnTheGivenQueueOrTheGlobalOne) {
    server.reply("GET", "/q", {200, {}, "queued"});
    auto queue = DispatchQueue::create("test.http.completion");
    std::atomic<bool> onQueue{false};
    Completions done;
    auto record = done.add();
    client->getAsync(server.url("/q"), {}, [&, record](HttpResult r) {
        onQueue = queue->isCurrent();
        record(std::move(r));
    }, queue);
    std::atomic<bool> onGlobal{false};
    client->getAsync(server.url("/q"), {}, [&, record](HttpResult r) {
        onGlobal = DispatchQueue::current() == DispatchQueue::global();
        record(std::move(r));
    });
    ASSERT_TRUE(done.waitFor(2));
    EXPECT_TRUE(onQueue);
    EXPECT_TRUE(onGlobal);
    for (const auto& r : done.results) {
        ASSERT_TRUE(r.ok()) << r.error->toString();
        EXPECT_EQ(r.response.bodyText(), "queued");
    }
}

TEST_F(HttpClientTest, TimeoutFiresWithinItsBound) {
    server.reply("GET", "/slow", {200, {}, "late", 60s});
    auto start = std::chrono::steady_clock::now();
    auto r = client->get(server.url("/slow"), {}, 300ms);
    auto elapsed = std::chrono::steady_clock::now() - start;
    expectError(r, HttpError::TimedOut);
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 15s);  // far below the server's delay

    // The same bound holds for asynchronous requests.
    Completions done;
    client->getAsync(server.url("/slow"), {}, done.add(), nullptr, 300ms);
    ASSERT_TRUE(done.waitFor(1));
    expectError(done.results[0], HttpError::TimedOut);
}

TEST(HttpClientTls, CertificatesAreVerified) {
    enum class Trust { TestCA, ProcessDefault, SettingsRecord, None, MissingFile };
    struct Case {
        const char* name;
        HttpsTestServer::Mode mode;
        std::string listenHost;
        std::string urlHost;  // "" = as listened
        Trust trust;
        long expected;        // 0 = the reply arrives
    };
    using Mode = HttpsTestServer::Mode;
    const Case cases[] = {
        {"signed by the test CA, by address", Mode::Https, "127.0.0.1", "", Trust::TestCA, 0},
        {"signed by the test CA, by name", Mode::Https, "127.0.0.1", "localhost", Trust::TestCA, 0},
        {"test CA as the process-wide setting", Mode::Https, "127.0.0.1", "", Trust::ProcessDefault, 0},
        {"test CA from the settings record", Mode::Https, "127.0.0.1", "", Trust::SettingsRecord, 0},
        {"without the extra CA", Mode::Https, "127.0.0.1", "", Trust::None, HttpError::ServerCertificateUntrusted},
        {"not signed by the test CA", Mode::SelfSigned, "127.0.0.1", "", Trust::TestCA,
         HttpError::ServerCertificateUntrusted},
        {"name not in the certificate", Mode::Https, "127.0.0.2", "", Trust::TestCA,
         HttpError::ServerCertificateUntrusted},
        {"extra CA file missing", Mode::Https, "127.0.0.1", "", Trust::MissingFile,
         HttpError::SecureConnectionFailed},
        {"plain http needs no CA", Mode::Http, "127.0.0.1", "", Trust::MissingFile, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsTestServer server({.mode = c.mode, .host = c.listenHost});
        server.reply("GET", "/tls", {200, {}, "secret"});
        HttpClient::Config config;
        if (c.trust == Trust::TestCA) config.extraCAFile = server.caFile();
        if (c.trust == Trust::MissingFile) config.extraCAFile = server.directory() + "/no-such-ca.pem";
        if (c.trust == Trust::ProcessDefault) HttpClient::setDefaultExtraCAFile(server.caFile());
        if (c.trust == Trust::SettingsRecord) {
            platform::Settings settings;
            settings.extraCAFile = server.caFile();
            platform::Settings::setCurrent(settings);
        }
        auto client = HttpClient::create(config);
        std::string url = server.url("/tls");
        if (!c.urlHost.empty()) url = "https://" + c.urlHost + ":" + std::to_string(server.port()) + "/tls";
        auto r = client->get(url, {}, 20s);
        HttpClient::setDefaultExtraCAFile("");
        platform::Settings::setCurrent({});
        if (c.expected == 0) {
            ASSERT_TRUE(r.ok()) << r.error->toString();
            EXPECT_EQ(r.response.bodyText(), "secret");
        } else {
            expectError(r, c.expected);
            EXPECT_FALSE(server.waitForRequest("GET", "/tls", 0ms)) << "the request must not reach the server";
        }
    }
}

TEST_F(HttpClientTest, CancelGivesExactlyOneCancelledCompletion) {
    server.reply("GET", "/hang", {200, {}, "never", 60s});
    server.reply("GET", "/fast", {200, {}, "fast"});
    auto queue = DispatchQueue::create("test.http.cancel");

    // In flight: the server holds the request.
    Completions inFlight;
    auto task = client->getAsync(server.url("/hang"), {}, inFlight.add(), queue);
    ASSERT_TRUE(server.waitForRequest("GET", "/hang"));
    EXPECT_FALSE(task->isFinished());
    EXPECT_TRUE(task->cancel());
    EXPECT_TRUE(task->isFinished());
    EXPECT_FALSE(task->cancel());
    ASSERT_TRUE(inFlight.waitFor(1));
    expectError(inFlight.results[0], HttpError::Cancelled);

    // Before it could start.
    Completions early;
    auto task2 = client->getAsync(server.url("/hang"), {}, early.add(), queue);
    EXPECT_TRUE(task2->cancel());
    ASSERT_TRUE(early.waitFor(1));
    expectError(early.results[0], HttpError::Cancelled);

    // After it finished: the real result stands.
    Completions finished;
    auto task3 = client->getAsync(server.url("/fast"), {}, finished.add(), queue);
    ASSERT_TRUE(finished.waitFor(1));
    EXPECT_FALSE(task3->cancel());

    // The engine has moved on past the cancelled transfers; nothing more may arrive.
    ASSERT_TRUE(client->get(server.url("/fast")).ok());
    queue->sync([] {});
    EXPECT_EQ(inFlight.count(), 1u);
    EXPECT_EQ(early.count(), 1u);
    ASSERT_EQ(finished.count(), 1u);
    ASSERT_TRUE(finished.results[0].ok());
    EXPECT_EQ(finished.results[0].response.bodyText(), "fast");
}

TEST_F(HttpClientTest, ManyConcurrentRequestsAllComplete) {
    server.setFallback([](const CapturedRequest& req) { return HttpReply{200, {}, req.target + "|" + req.body}; });
    constexpr int kCount = 64;
    std::mutex mutex;
    std::vector<std::string> bodies(kCount);
    std::atomic<int> ok{0};
    Completions done;
    for (int i = 0; i < kCount; ++i) {
        auto record = done.add();
        auto check = [&, i, record](HttpResult r) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                bodies[i] = r.ok() ? r.response.bodyText() : r.error->toString();
                if (r.ok() && r.response.status != 200) bodies[i] += "status " + std::to_string(r.response.status);
                if (r.ok() && r.response.status == 200) ++ok;
            }
            record(std::move(r));
        };
        std::string path = "/item?i=" + std::to_string(i);
        if (i % 2)
            client->postAsync(server.url(path), bytesOf("body" + std::to_string(i)), {}, check);
        else
            client->getAsync(server.url(path), {}, check);
    }
    ASSERT_TRUE(done.waitFor(kCount, 120s));
    EXPECT_EQ(ok.load(), kCount);
    for (int i = 0; i < kCount; ++i)
        EXPECT_EQ(bodies[i], "/item?i=" + std::to_string(i) + "|" + (i % 2 ? "body" + std::to_string(i) : ""));
}

TEST(HttpClientErrors, ConnectionRefusedMapsToCannotConnect) {
    auto client = HttpClient::create();
    uint16_t port = testsupport::freePort();  // nothing listens there
    for (const char* scheme : {"http", "https"}) {
        SCOPED_TRACE(scheme);
        auto r = client->get(std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/", {}, 20s);
        expectError(r, HttpError::CannotConnectToHost);
        EXPECT_EQ(std::any_cast<long>(r.error->userInfo.at("curlCode")), 7L);
    }
}

TEST(HttpClientErrors, BadUrlsAndRequestsGiveErrorsNotCrashes) {
    HttpsTestServer server({.mode = HttpsTestServer::Mode::Http});
    auto client = HttpClient::create();
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string url;
        long code;
    };
    const Case urls[] = {
        {"", HttpError::BadURL},
        {"not a url", HttpError::BadURL},
        {"http://", HttpError::BadURL},
        {"http://[::1", HttpError::BadURL},
        {"http://127.0.0.1:99999/", HttpError::BadURL},
        {"http://exa mple.com/", HttpError::BadURL},
        {"http://127.0.0.1:" + port + "/a\r\nX-Injected: 1", HttpError::BadURL},
        {"ftp://127.0.0.1:" + port + "/x", HttpError::UnsupportedURL},
        {"file:///etc/passwd", HttpError::UnsupportedURL},
        {"gopher://127.0.0.1:" + port + "/", HttpError::UnsupportedURL},
    };
    for (const auto& c : urls) {
        SCOPED_TRACE(c.url);
        expectError(client->get(c.url), c.code);
    }

    struct BadRequest {
        const char* name;
        std::string method;
        platform::HttpHeaders headers;
    };
    const BadRequest requests[] = {
        {"method with a space", "GET /other", {}},
        {"empty method", "", {}},
        {"CR LF in a field value", "GET", {{"X-A", "1\r\nX-Injected: 1"}}},
        {"colon in a field name", "GET", {{"X-A: 1\r\nX-B", "2"}}},
        {"empty field name", "GET", {{"", "v"}}},
    };
    for (const auto& c : requests) {
        SCOPED_TRACE(c.name);
        HttpRequest req = HttpRequest::get(server.url("/x"), c.headers);
        req.method = c.method;
        expectError(client->perform(req), HttpError::InvalidRequest);
    }

    // Asynchronous requests report them through their completion.
    Completions done;
    auto task = client->getAsync("http://", {}, done.add());
    ASSERT_TRUE(done.waitFor(1));
    expectError(done.results[0], HttpError::BadURL);
    EXPECT_TRUE(task->isFinished());
    EXPECT_FALSE(task->cancel());

    // None of them reached the server.
    ASSERT_EQ(client->get(server.url("/after")).response.status, 404);
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(HttpClientTest, ResponseBodyIsBounded) {
    server.reply("GET", "/big", {200, {}, std::string(100000, 'x')});
    auto small = HttpClient::create({.extraCAFile = server.caFile(), .maxResponseBytes = 1000});
    expectError(small->get(server.url("/big")), HttpError::ResponseTooLarge);
    auto r = client->get(server.url("/big"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.response.body.size(), 100000u);
}

TEST_F(HttpClientTest, RedirectsAreFollowedButNeverDowngradeToPlainHttp) {
    HttpsTestServer plain({.mode = HttpsTestServer::Mode::Http});
    server.reply("GET", "/old", {302, {{"Location", "/new"}}, ""});
    server.reply("GET", "/new", {200, {{"X-Final", "yes"}}, "moved here"});
    server.reply("GET", "/down", {302, {{"Location", plain.url("/x")}}, ""});

    auto r = client->get(server.url("/old"));
    ASSERT_TRUE(r.ok()) << r.error->toString();
    EXPECT_EQ(r.response.status, 200);
    EXPECT_EQ(r.response.bodyText(), "moved here");
    EXPECT_EQ(r.response.header("X-Final"), "yes");
    EXPECT_FALSE(r.response.header("Location"));  // headers are the final reply's

    HttpRequest noFollow = HttpRequest::get(server.url("/old"));
    noFollow.followRedirects = false;
    r = client->perform(noFollow);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.response.status, 302);
    EXPECT_EQ(r.response.header("Location"), "/new");

    expectError(client->get(server.url("/down")), HttpError::UnsupportedURL);
    EXPECT_EQ(plain.requestCount(), 0u);
}

namespace httpexit {
std::atomic<bool> finished{false};
std::atomic<long> code{0};
platform::DispatchQueuePtr* queue = nullptr;
// Registered before the engine exists, so it runs after the wind-down and before OpenSSL's
// own exit handler.
void afterWindDown() {
    if (!finished) std::_Exit(2);
    if (code != HttpError::Cancelled) std::_Exit(3);
    std::fputs("cancelled at exit\n", stderr);
}
}  // namespace httpexit

// An exit while a request is in flight: the request ends as cancelled and the engine's
// thread is gone before the TLS library's exit handler frees what its connections use.
TEST_F(HttpClientTest, AnExitEndsWhatIsInFlightAsCancelledFirst) {
    testsupport::expectCleanExit(
        httpexit::afterWindDown,
        [this] {
            server.reply("GET", "/hang", {200, {}, "never", 60s});
            // Never freed: the request is under way when the exit comes.
            httpexit::queue = new platform::DispatchQueuePtr(DispatchQueue::create("test.http.exit"));
            (*httpexit::queue)->async([this] {
                const auto r = client->get(server.url("/hang"), {}, 60s);
                httpexit::code = r.error ? r.error->code : 0;
                httpexit::finished = true;
            });
            server.waitForRequest("GET", "/hang");
        },
        "cancelled at exit");
}
