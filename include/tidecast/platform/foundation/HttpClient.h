#pragma once
// HTTP and HTTPS requests on libcurl, synchronous or asynchronous.
//
//  - A request names a method, URL (http:// or https:// only), header fields, a body and two
//    time bounds: `timeout` for the whole exchange and `connectTimeout` for reaching the server.
//  - Any HTTP reply counts as success, whatever its status; `HttpResult::error` is set only when
//    no reply arrived (or it broke the client's bounds), with domain "platform.http" and one of
//    the `HttpError` codes. Those follow the URL-loading system's numbering (negative), so
//    callers that report "the platform's error code" can pass them on unchanged.
//  - HTTPS certificates are always verified against the system trust store plus an optional
//    extra CA file (a process-wide default, or the client's own `Config::extraCAFile`). There
//    is no switch that turns verification off.
//  - Asynchronous requests run on one process-wide worker thread that drives a curl multi
//    handle; connections are reused across requests and clients with the same TLS settings,
//    at most six at a time per host. Every asynchronous request completes exactly once, on
//    the queue given (the global queue by default): with its reply, its error, or, when
//    cancelled first, the `HttpError::Cancelled` error. A request runs to its end even when
//    the client that started it goes away.
//  - Requests go straight to the server: proxy settings in the environment are not used.
//    Redirects are followed (at most 10) unless the request says otherwise; an https request
//    is never redirected to plain http. Compressed replies (gzip, deflate, br) are decoded.
//  - A request that failed on a reused kept-alive connection before anything came back (the
//    server closed it as the request went out) is sent once more on a new connection, within
//    what is left of its timeout.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tidecast/Export.h>
#include <tidecast/platform/runtime/DispatchQueue.h>
#include <tidecast/platform/runtime/Error.h>

namespace platform {

// Header fields in the order they are sent or were received; names keep their spelling.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of the first field named `name` (compared without regard to case).
TIDECAST_API std::optional<std::string> httpHeaderValue(const HttpHeaders& headers, std::string_view name);

namespace HttpError {
inline constexpr const char* kDomain = "platform.http";
enum Code : long {
    Unknown = -1,
    Cancelled = -999,
    BadURL = -1000,             // the URL does not parse, or has no host
    TimedOut = -1001,           // `timeout` or `connectTimeout` ran out
    UnsupportedURL = -1002,     // a scheme other than http/https (also on redirect)
    CannotFindHost = -1003,     // the name did not resolve
    CannotConnectToHost = -1004,  // refused or unreachable
    NetworkConnectionLost = -1005,  // the connection broke during the exchange
    TooManyRedirects = -1007,
    BadServerResponse = -1011,  // not HTTP, or a body that does not decode
    ResponseTooLarge = -1103,   // the body grew beyond `Config::maxResponseBytes`
    SecureConnectionFailed = -1200,  // TLS failed for another reason (or the CA file is unreadable)
    ServerCertificateUntrusted = -1202,  // the chain or the name did not verify
    InvalidRequest = -3000,     // a method or header field that cannot be sent as given
};
}  // namespace HttpError

struct TIDECAST_API HttpRequest {
    static constexpr std::chrono::milliseconds kDefaultTimeout{60000};

    std::string method = "GET";  // sent as given ("GET", "POST", "PUT", "HEAD", ...)
    std::string url;
    HttpHeaders headers;         // a field named like one curl adds by itself replaces it
    std::vector<uint8_t> body;   // sent with Content-Length; no Content-Type unless given
    std::chrono::milliseconds timeout = kDefaultTimeout;  // whole exchange; <= 0: the default
    std::chrono::milliseconds connectTimeout{0};          // <= 0: bounded by `timeout` only
    bool followRedirects = true;

    static HttpRequest get(std::string url, HttpHeaders headers = {});
    static HttpRequest post(std::string url, std::vector<uint8_t> body, HttpHeaders headers = {});
    void setBody(std::string_view bytes) { body.assign(bytes.begin(), bytes.end()); }
};

struct TIDECAST_API HttpResponse {
    long status = 0;
    HttpHeaders headers;  // of the final reply (after redirects)
    std::vector<uint8_t> body;

    std::optional<std::string> header(std::string_view name) const { return httpHeaderValue(headers, name); }
    std::string bodyText() const { return std::string(body.begin(), body.end()); }
};

struct TIDECAST_API HttpResult {
    ErrorPtr error;         // null when a reply arrived
    HttpResponse response;  // empty (status 0) when `error` is set
    bool ok() const { return !error; }
};

// Handle of one asynchronous request.
class TIDECAST_API HttpTask {
public:
    virtual ~HttpTask() = default;
    // Stops the request. Returns true when this call ended it: its completion then runs once
    // with `HttpError::Cancelled`, posted to its queue (never inside cancel() itself).
    // Returns false when the request had already finished or been cancelled; its one
    // completion is unaffected.
    virtual bool cancel() = 0;
    // True once the request's outcome is decided (the completion may still be queued).
    virtual bool isFinished() const = 0;
};
using HttpTaskPtr = std::shared_ptr<HttpTask>;

class TIDECAST_API HttpClient : public std::enable_shared_from_this<HttpClient> {
public:
    using Completion = std::function<void(HttpResult)>;

    struct Config {
        // PEM file with CA certificates trusted in addition to the system's; empty: the
        // process-wide default (setDefaultExtraCAFile).
        std::string extraCAFile;
        // Replies with a larger (decoded) body fail with `HttpError::ResponseTooLarge`.
        size_t maxResponseBytes = 32u * 1024u * 1024u;
        // Sent as User-Agent when not empty and the request has none of its own.
        std::string userAgent;
    };

    static std::shared_ptr<HttpClient> create(Config config);
    static std::shared_ptr<HttpClient> create() { return create(Config{}); }
    // One client with the default configuration for the whole process.
    static std::shared_ptr<HttpClient> shared();

    // The extra CA file used by clients that name none of their own; read per request, so a
    // change applies to requests started afterwards. When none was set here, the settings
    // record's extraCAFile serves. Empty: system trust store only.
    static void setDefaultExtraCAFile(std::string path);
    static std::string defaultExtraCAFile();

    const Config& config() const { return *config_; }

    // Blocks the caller until the request ends (within its timeout).
    HttpResult perform(HttpRequest request);
    HttpResult get(std::string url, HttpHeaders headers = {},
                   std::chrono::milliseconds timeout = HttpRequest::kDefaultTimeout);
    HttpResult post(std::string url, std::vector<uint8_t> body, HttpHeaders headers = {},
                    std::chrono::milliseconds timeout = HttpRequest::kDefaultTimeout);

    // Starts the request and returns at once; `completion` runs once on `queue` (null: the
    // global queue). Invalid requests complete with their error the same way.
    HttpTaskPtr performAsync(HttpRequest request, Completion completion, DispatchQueuePtr queue = nullptr);
    HttpTaskPtr getAsync(std::string url, HttpHeaders headers, Completion completion,
                         DispatchQueuePtr queue = nullptr,
                         std::chrono::milliseconds timeout = HttpRequest::kDefaultTimeout);
    HttpTaskPtr postAsync(std::string url, std::vector<uint8_t> body, HttpHeaders headers, Completion completion,
                          DispatchQueuePtr queue = nullptr,
                          std::chrono::milliseconds timeout = HttpRequest::kDefaultTimeout);

    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

private:
    explicit HttpClient(Config config);
    std::shared_ptr<const Config> config_;
};

using HttpClientPtr = std::shared_ptr<HttpClient>;

}  // namespace platform
