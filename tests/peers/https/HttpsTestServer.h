#pragma once
// A scripted HTTPS (or plain HTTP) server on loopback for tests, on cpp-httplib.
//
//   testpeers::HttpsTestServer server;                       // HTTPS on 127.0.0.1, started
//   server.reply("POST", "/v2/config", {200, {{"Content-Type", "application/json"}}, "{}"});
//   auto client = platform::HttpClient::create({.extraCAFile = server.caFile()});
//   auto result = client->post(server.url("/v2/config"), body);
//   auto seen = server.waitForRequest("POST", "/v2/config");  // what the client sent
//
//  - Each server makes its own test CA and certificates in a private folder (see
//    TestCertificates.h); clients trust it through `caFile()`. Mode::SelfSigned serves a
//    certificate that CA did not sign; Mode::Http speaks plain HTTP.
//  - Replies are scripted by method and exact path (the query is not part of the match):
//    a fixed reply, a sequence (the last one repeats) or a function of the request. Anything
//    unscripted gets the fallback: 404 "not scripted" unless set otherwise. A reply can wait
//    `delay` before it is sent; stop() cuts such waits short.
//  - Every request is captured as it arrives (before any delay), so a test can wait for a
//    request to be in flight. Bodies are the bytes received, except that cpp-httplib decodes
//    a body sent with "Content-Encoding: gzip" (a gzip body labelled only by its
//    Content-Type arrives as sent).
//  - The port is a free loopback port picked at start; stop() (or the destructor) ends the
//    server and joins its threads.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TestCertificates.h"

namespace testpeers {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
    int status = 200;
    HeaderList headers;  // a "Content-Type" here labels the body (default application/octet-stream)
    std::string body;
    std::chrono::milliseconds delay{0};
};

struct CapturedRequest {
    std::string method;
    std::string path;    // decoded, without the query
    std::string target;  // as written on the request line
    std::string query;   // the raw text after '?', "" when none
    HeaderList params;   // the query's items, decoded (ordered by name)
    HeaderList headers;  // as received
    std::string body;
    std::string remoteAddress;

    std::optional<std::string> header(std::string_view name) const;       // first match, any case
    std::optional<std::string> queryValue(std::string_view name) const;   // first match, decoded
};

class HttpsTestServer {
public:
    enum class Mode { Https, SelfSigned, Http };
    struct Options {
        Mode mode = Mode::Https;
        std::string host = "127.0.0.1";  // a loopback address to listen on ("::1" works too)
        size_t threads = 16;             // requests served at once (delayed replies hold one each)
        // false: one request per connection ("Connection: close"), so stop() never waits on
        // idle connections; true: connections serve many requests, idle ones close after 5 s.
        bool keepAlive = false;
    };
    using Handler = std::function<HttpReply(const CapturedRequest&)>;

    HttpsTestServer();
    explicit HttpsTestServer(Options options);  // starts serving; throws when it cannot
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    void stop();

    uint16_t port() const;
    std::string baseURL() const;                           // "https://127.0.0.1:<port>"
    std::string url(const std::string& pathAndQuery) const;  // baseURL() + pathAndQuery
    const std::string& caFile() const;                     // the test CA a client must add
    const TestCertificates& certificates() const;
    const std::string& directory() const;                  // private folder of this server

    void reply(const std::string& method, const std::string& path, HttpReply reply);
    void replySequence(const std::string& method, const std::string& path, std::vector<HttpReply> replies);
    void handle(const std::string& method, const std::string& path, Handler handler);
    void setFallback(Handler handler);

    std::vector<CapturedRequest> requests() const;
    size_t requestCount() const;
    void clearRequests();
    // The first captured request (earlier ones included) that satisfies `pred`, waiting for it
    // up to `timeout`; nullopt when none came.
    std::optional<CapturedRequest> waitForRequest(const std::function<bool(const CapturedRequest&)>& pred,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::optional<CapturedRequest> waitForRequest(const std::string& method, const std::string& path,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool waitForRequestCount(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace testpeers
