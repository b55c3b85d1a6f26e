/*
 * Runs one HTTP GET as a diagnostic probe and reports it twice: as text lines written to an
 * optional output delegate, and as a ZMNHttpResult handed to the completion callback. start()
 * builds the probe and runs run() on the global dispatch queue. run() calls fetch(), which issues
 * the request asynchronously and blocks on a future until the client's callback, posted to a
 * private answer queue, fulfils it. stop() and fetch() share task_ under taskMutex_, so a stop
 * from another thread can cancel the request in flight. A stopped request's error code is replaced
 * by kZMNRequestStoped.
 */
#include <tidecast/netdiag/ZMNHttp.h>

#include <future>

#include <fmt/printf.h>

#include <tidecast/platform/foundation/URL.h>
#include "platform/net/WifiInfo.h"
#include "platform/runtime/Clock.h"
#include <tidecast/platform/runtime/DispatchQueue.h>

namespace {

// Where finished requests hand their outcome back to the waiting probe. It only fulfils
// promises, so a probe blocked on the global queue can never hold up another's answer.
platform::DispatchQueuePtr answerQueue() {
    // The pointer is allocated and never deleted, so the queue stays usable even for callbacks
    // that run during static destruction at exit.
    static auto* queue = new platform::DispatchQueuePtr(platform::DispatchQueue::create("zmn_http_answer"));
    return *queue;
}

// Text counts as UTF-8 only when toValidUtf8 returns it unchanged; any byte the conversion has to
// replace makes the comparison fail.
bool isUtf8(const std::string& text) { return platform::WifiInfo::toValidUtf8(text) == text; }

}  // namespace

// ---- result ---------------------------------------------------------------------------------

ZMNHttpResult::ZMNHttpResult(int64_t code, std::optional<std::string> ip, double duration,
                             std::optional<platform::HttpHeaders> headers, std::optional<std::vector<uint8_t>> body)
    : code_(code), ip_(std::move(ip)), duration_(duration), headers_(std::move(headers)), body_(std::move(body)) {}

std::string ZMNHttpResult::description() const {
    std::string text;
    if (body_) {
        text.assign(body_->begin(), body_->end());
        // A body that is not UTF-8 is replaced by fixed text; with no body at all, the body field
        // is printed empty.
        if (!isUtf8(text)) text = "not utf8 string body";
    }
    return fmt::sprintf("code:%ld duration:%f body:%s", code_, duration_, text);
}

// ---- probe ----------------------------------------------------------------------------------

ZMNHttp::ZMNHttp(std::string url, ZMNOutputDelegatePtr output, Complete complete)
    : url_(std::move(url)), output_(std::move(output)), complete_(std::move(complete)),
      timings_(ZMNProbeTimings::current()) {}

std::shared_ptr<ZMNHttp> ZMNHttp::create(std::string url, ZMNOutputDelegatePtr output, Complete complete) {
    return std::shared_ptr<ZMNHttp>(new ZMNHttp(std::move(url), std::move(output), std::move(complete)));
}

std::shared_ptr<ZMNHttp> ZMNHttp::start(std::string url, ZMNOutputDelegatePtr output, Complete complete) {
    auto probe = create(std::move(url), std::move(output), std::move(complete));
    platform::DispatchQueue::global()->async([probe] { probe->run(); });
    return probe;
}

void ZMNHttp::stop() {
    // Raising the flag before reading task_ pairs with fetch(), which publishes task_ before
    // checking the flag: whichever side runs second sees the other's write and cancels.
    stop_.raise();
    platform::HttpTaskPtr task;
    {
        std::lock_guard<std::mutex> lock(taskMutex_);
        task = task_;
    }
    if (task) task->cancel();
}

std::optional<std::string> ZMNHttp::reserveUrlToIp() const {
    const auto url = platform::URL::parse(url_);
    const std::string host = url ? url->host() : std::string();
    const auto address = zmn::resolveIPv4(host);
    if (!address) return std::nullopt;
    return zmn::dotted(*address);
}

platform::HttpResult ZMNHttp::fetch() {
    auto request = platform::HttpRequest::get(url_);
    request.timeout = timings_.httpTimeout;
    auto answer = std::make_shared<std::promise<platform::HttpResult>>();
    auto future = answer->get_future();
    auto task = platform::HttpClient::shared()->performAsync(
        std::move(request), [answer](platform::HttpResult result) { answer->set_value(std::move(result)); },
        answerQueue());
    {
        std::lock_guard<std::mutex> lock(taskMutex_);
        task_ = task;
    }
    // A stop() that came before the task was known could not cancel it.
    if (stop_.raised()) task->cancel();
    // Blocks the thread running run() until the request's callback fulfils the promise on
    // answerQueue().
    platform::HttpResult result = future.get();
    std::lock_guard<std::mutex> lock(taskMutex_);
    // Cleared under the lock so a later stop() finds no task left to cancel.
    task_.reset();
    return result;
}

void ZMNHttp::run() {
    auto write = [this](const std::string& line) {
        if (output_) output_->write(line);
    };
    write(fmt::sprintf("GET %s", platform::redactURL(url_)));
    const uint64_t startNs = platform::Clock::monotonicNs();
    platform::HttpResult result = fetch();
    const double duration = zmn::elapsedMs(startNs);
    if (result.error) write(result.error->toString());
    write(fmt::sprintf("complete duration:%f status %ld\n", duration, result.response.status));
    for (const auto& [name, value] : result.response.headers) write(fmt::sprintf("%s: %s\n", name, value));

    // Without a completion the probe only writes text, and the host is not looked up a second
    // time.
    if (!complete_) return;
    // The IP comes from a separate IPv4 lookup of the URL's host, not from the connection the
    // client used; an unparsable URL gives an empty host and so no IP.
    const auto ip = reserveUrlToIp();
    if (result.error) {
        // A stop turns any error, whatever its code, into kZMNRequestStoped; headers and body are
        // left empty on every error.
        const int64_t code = stopped() ? kZMNRequestStoped : static_cast<int64_t>(result.error->code);
        complete_(ZMNHttpResult(code, ip, duration, std::nullopt, std::nullopt));
    } else {
        // The completion is called on the thread that ran run(), not posted to the main queue as
        // the ping, TCP and traceroute probes do.
        complete_(ZMNHttpResult(result.response.status, ip, duration, std::move(result.response.headers),
                                std::move(result.response.body)));
    }
}
