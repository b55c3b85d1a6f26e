/*
 * Runs a cpp-httplib server, plain or TLS, on a loopback port, whose replies tests script per
 * method and path, and records every request it receives. Every route goes through Impl::serve,
 * which copies the request into a CapturedRequest, appends it under the mutex, picks a reply (a
 * path's handler, the next entry of its sequence, or the fallback) and wakes waiters through the
 * condition variable. The constructor makes certificates, binds a port and listens on its own
 * thread. stop() sets the stopping flag, which cuts delayed replies short and releases
 * waitForRequest, then stops the server and joins the thread. Scripts, captured requests and the
 * flag are shared by worker threads and the test thread under one mutex.
 */
#include "HttpsTestServer.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "TestSupport.h"

namespace testpeers {

namespace {

// Compares in any case, byte by byte; the cast to unsigned char keeps std::tolower defined for
// bytes above 127. "content-type" matches "Content-Type"; strings of different length fail at
// once.
bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Returns the first pair whose key matches, so when a name repeats only its earliest value is
// seen; an empty list gives nullopt.
std::optional<std::string> firstValue(const HeaderList& list, std::string_view name, bool anyCase) {
    for (const auto& [k, v] : list)
        if (anyCase ? sameText(k, name) : k == name) return v;
    return std::nullopt;
}

// cpp-httplib puts the connection's addresses among the header fields; they were not sent.
bool isConnectionPseudoHeader(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

}  // namespace

// Header names match in any case, while queryValue below matches parameter names exactly.
std::optional<std::string> CapturedRequest::header(std::string_view name) const {
    return firstValue(headers, name, true);
}

std::optional<std::string> CapturedRequest::queryValue(std::string_view name) const {
    return firstValue(params, name, false);
}

// The route lambdas hold a raw pointer to this Impl; it stays valid because stop() joins the
// serving thread before impl_ is destroyed.
struct HttpsTestServer::Impl {
    struct Script {
        std::vector<HttpReply> sequence;  // used in turn, the last one repeats
        // Index of the next reply; it stops growing at sequence.size(), so the last entry keeps
        // being served.
        size_t next = 0;
        // When set, it wins over any sequence in the same script.
        Handler handler;
    };

    Options options;
    testsupport::TempDir dir{"tidecast-https"};
    TestCertificates certs;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    uint16_t port = 0;

    mutable std::mutex mutex;
    std::condition_variable changed;  // a request arrived, or the server is stopping
    std::vector<CapturedRequest> captured;
    std::map<std::pair<std::string, std::string>, Script> scripts;
    Handler fallback;
    // Set once by stop() and never cleared; delayed replies and waitForRequest both stop waiting
    // when they see it.
    bool stopping = false;

    void serve(const httplib::Request& req, httplib::Response& res);
};

void HttpsTestServer::Impl::serve(const httplib::Request& req, httplib::Response& res) {
    CapturedRequest c;
    c.method = req.method;
    c.path = req.path;
    c.target = req.target;
    // The query is the raw text after the first '?': target "/a?x=1&y" gives "x=1&y"; without '?'
    // it stays empty.
    size_t q = req.target.find('?');
    if (q != std::string::npos) c.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers)
        if (!isConnectionPseudoHeader(k)) c.headers.emplace_back(k, v);
    for (const auto& [k, v] : req.params) c.params.emplace_back(k, v);
    c.body = req.body;
    c.remoteAddress = req.remote_addr;

    // The reply is chosen under the lock but a handler runs after it is released, so a slow
    // handler blocks neither other requests nor the test thread.
    Handler handler;
    std::optional<HttpReply> fixed;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Captured before any handler or delay runs, so a test can see a request that is still
        // waiting for its reply.
        captured.push_back(c);
        auto it = scripts.find({c.method, c.path});
        // An unscripted HEAD uses the GET script of the same path.
        if (it == scripts.end() && c.method == "HEAD") it = scripts.find({"GET", c.path});
        if (it != scripts.end() && it->second.handler) {
            handler = it->second.handler;
        } else if (it != scripts.end() && !it->second.sequence.empty()) {
            Script& s = it->second;
            // With three replies, requests get entries 0, 1, 2, then 2 again: once next reaches 3,
            // min(3, 2) picks the last and next no longer grows.
            fixed = s.sequence[std::min(s.next, s.sequence.size() - 1)];
            if (s.next < s.sequence.size()) ++s.next;
        } else {
            handler = fallback;
        }
    }
    // Wakes waitForRequest and waitForRequestCount so they re-check the captured list.
    changed.notify_all();

    // Without a fixed reply, a script handler or a fallback, the request gets 404 "not scripted".
    HttpReply r = fixed ? *fixed : handler ? handler(c) : HttpReply{404, {}, "not scripted"};
    if (r.delay.count() > 0) {
        std::unique_lock<std::mutex> lock(mutex);
        // The wait drops the mutex and ends early once stopping is set, so stop() does not sit out
        // the full delay.
        changed.wait_for(lock, r.delay, [&] { return stopping; });
    }
    res.status = r.status;
    std::string type = "application/octet-stream";
    // Content-Type, matched in any case, goes to set_content rather than set_header; without one
    // the body is labelled application/octet-stream.
    for (const auto& [k, v] : r.headers) {
        if (sameText(k, "Content-Type"))
            type = v;
        else
            res.set_header(k, v);
    }
    res.set_content(r.body, type);
}

HttpsTestServer::HttpsTestServer() : HttpsTestServer(Options{}) {}

HttpsTestServer::HttpsTestServer(Options options) : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    s.options = std::move(options);
    // Certificates are made in every mode, so caFile() and certificates() also work for a plain
    // HTTP server.
    s.certs = TestCertificates::create(s.dir.path());
    switch (s.options.mode) {
        case Mode::Http: s.server = std::make_unique<httplib::Server>(); break;
        case Mode::Https:
            s.server = std::make_unique<httplib::SSLServer>(s.certs.serverCertFile.c_str(),
                                                            s.certs.serverKeyFile.c_str());
            break;
        case Mode::SelfSigned:
            s.server = std::make_unique<httplib::SSLServer>(s.certs.selfSignedCertFile.c_str(),
                                                            s.certs.selfSignedKeyFile.c_str());
            break;
    }
    if (!s.server->is_valid()) throw std::runtime_error("test server: TLS set-up failed");

    // A thread count of 0 is raised to 1.
    size_t threads = std::max<size_t>(1, s.options.threads);
    s.server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // The timeout bounds the wait for a connection's next (or first) request; an idle
    // kept-alive connection holds a thread that long and delays stop() as much.
    s.server->set_keep_alive_timeout(5);
    // A maximum of 1 means every connection carries one request and is then closed.
    s.server->set_keep_alive_max_count(s.options.keepAlive ? 100 : 1);
    Impl* raw = impl_.get();
    auto route = [raw](const httplib::Request& req, httplib::Response& res) { raw->serve(req, res); };
    const std::string any = ".*";
    // The pattern ".*" sends every path of each method to serve, which does the real matching.
    s.server->Get(any, route).Post(any, route).Put(any, route).Patch(any, route).Delete(any, route).Options(any, route);

    bool bound = false;
    // bind_to_port can fail on a picked port, so up to 20 picks are tried before giving up.
    for (int attempt = 0; attempt < 20 && !bound; ++attempt) {
        s.port = testsupport::freePort();
        bound = s.server->bind_to_port(s.options.host, s.port);
    }
    if (!bound) throw std::runtime_error("test server: no port to listen on");
    s.thread = std::thread([raw] { raw->server->listen_after_bind(); });
    // A throwing constructor never runs the destructor, so stop() here joins the thread; a
    // joinable std::thread destroyed with impl_ would terminate the program.
    if (!testsupport::waitFor([raw] { return raw->server->is_running(); })) {
        stop();
        throw std::runtime_error("test server: did not start");
    }
}

HttpsTestServer::~HttpsTestServer() { stop(); }

void HttpsTestServer::stop() {
    Impl& s = *impl_;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // A second stop(), such as the destructor's after an explicit call, returns at once.
        if (s.stopping) return;
        s.stopping = true;
    }
    // Waiters are woken before server->stop() so delayed replies finish and free their pool
    // threads.
    s.changed.notify_all();
    s.server->stop();
    if (s.thread.joinable()) s.thread.join();
}

uint16_t HttpsTestServer::port() const { return impl_->port; }

std::string HttpsTestServer::baseURL() const {
    const std::string& h = impl_->options.host;
    std::string host = h.find(':') != std::string::npos ? "[" + h + "]" : h;
    return (impl_->options.mode == Mode::Http ? "http://" : "https://") + host + ":" + std::to_string(impl_->port);
}

std::string HttpsTestServer::url(const std::string& pathAndQuery) const { return baseURL() + pathAndQuery; }
const std::string& HttpsTestServer::caFile() const { return impl_->certs.caFile; }
const TestCertificates& HttpsTestServer::certificates() const { return impl_->certs; }
const std::string& HttpsTestServer::directory() const { return impl_->dir.path(); }

void HttpsTestServer::reply(const std::string& method, const std::string& path, HttpReply reply) {
    replySequence(method, path, {std::move(reply)});
}

void HttpsTestServer::replySequence(const std::string& method, const std::string& path,
                                    std::vector<HttpReply> replies) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Replacing a script restarts its sequence at the first reply; reply() is a one-entry sequence
    // that repeats for good.
    impl_->scripts[{method, path}] = Impl::Script{std::move(replies), 0, nullptr};
}

void HttpsTestServer::handle(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->scripts[{method, path}] = Impl::Script{{}, 0, std::move(handler)};
}

void HttpsTestServer::setFallback(Handler handler) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // An empty handler brings back the 404 "not scripted" reply.
    impl_->fallback = std::move(handler);
}

std::vector<CapturedRequest> HttpsTestServer::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->captured;
}

size_t HttpsTestServer::requestCount() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->captured.size();
}

void HttpsTestServer::clearRequests() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Only the record is cleared; sequence positions keep their place.
    impl_->captured.clear();
}

std::optional<CapturedRequest> HttpsTestServer::waitForRequest(
    const std::function<bool(const CapturedRequest&)>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    std::optional<CapturedRequest> found;
    // The predicate first checks requests already captured, then re-checks on each wake-up,
    // returning the earliest match in arrival order; stopping ends the wait, possibly with
    // nullopt.
    impl_->changed.wait_for(lock, timeout, [&] {
        auto it = std::find_if(impl_->captured.begin(), impl_->captured.end(), pred);
        if (it != impl_->captured.end()) found = *it;
        return found.has_value() || impl_->stopping;
    });
    return found;
}

std::optional<CapturedRequest> HttpsTestServer::waitForRequest(const std::string& method, const std::string& path,
                                                               std::chrono::milliseconds timeout) {
    return waitForRequest([&](const CapturedRequest& r) { return r.method == method && r.path == path; }, timeout);
}

bool HttpsTestServer::waitForRequestCount(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // Counts requests since the last clearRequests(); it ignores stopping and returns false only
    // when the timeout passes first.
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->captured.size() >= count; });
}

}  // namespace testpeers
