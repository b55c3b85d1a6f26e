#pragma once
// HTTP GET timer: fetches one URL with the library's HTTP client (certificates always
// verified) and times it, on the global queue.
//
//  - Progress lines: "GET <url>" (the URL redacted: no key, token or nonce values), on
//    failure the error, then "complete duration:<ms> status <status>\n" and one
//    "<name>: <value>\n" line per response header field.
//  - The result carries the HTTP status (any status counts as a reply) with the header
//    fields and the body, or, when no reply came, the client's error code (negative, the
//    URL-loading numbering: -1001 timed out, -1202 untrusted certificate, ...) and neither.
//    Its address is the URL's host resolved to IPv4 after the request.
//  - The whole GET is bounded by the HTTP timeout (60 s by default).
//  - stop() cancels the request at once; the result then carries kZMNRequestStoped.
//  - The completion handler runs on the probe's own thread, not on the main queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tidecast/Export.h>
#include <tidecast/netdiag/ZMNProbe.h>
#include <tidecast/netdiag/ZMNProbeSupport.h>
#include <tidecast/platform/foundation/HttpClient.h>

class TIDECAST_API ZMNHttpResult {
public:
    ZMNHttpResult(int64_t code, std::optional<std::string> ip, double duration,
                  std::optional<platform::HttpHeaders> headers, std::optional<std::vector<uint8_t>> body);

    int64_t code() const { return code_; }
    const std::optional<std::string>& ip() const { return ip_; }
    double duration() const { return duration_; }  // milliseconds
    const std::optional<platform::HttpHeaders>& headers() const { return headers_; }  // nullopt on failure
    const std::optional<std::vector<uint8_t>>& body() const { return body_; }         // nullopt on failure

    // "code:<code> duration:<ms> body:<text>": the body as UTF-8 text, "not utf8 string
    // body" when it is not valid UTF-8, "" without a body.
    std::string description() const;

private:
    int64_t code_;
    std::optional<std::string> ip_;
    double duration_;
    std::optional<platform::HttpHeaders> headers_;
    std::optional<std::vector<uint8_t>> body_;
};

class TIDECAST_API ZMNHttp : public ZMNStopDelegate, public std::enable_shared_from_this<ZMNHttp> {
public:
    using Complete = std::function<void(const ZMNHttpResult&)>;

    // Creates the probe, queues its run on the global queue and returns it.
    static std::shared_ptr<ZMNHttp> start(std::string url, ZMNOutputDelegatePtr output, Complete complete);
    // The probe without starting it.
    static std::shared_ptr<ZMNHttp> create(std::string url, ZMNOutputDelegatePtr output, Complete complete);

    void run();
    void stop() override;

    // The dotted IPv4 address of the URL's host (itself when it is one); nullopt when the
    // URL has no host or it does not resolve.
    std::optional<std::string> reserveUrlToIp() const;

    const std::string& url() const { return url_; }
    ZMNOutputDelegatePtr output() const { return output_; }
    const Complete& complete() const { return complete_; }
    bool stopped() const { return stop_.raised(); }

private:
    ZMNHttp(std::string url, ZMNOutputDelegatePtr output, Complete complete);
    platform::HttpResult fetch();

    const std::string url_;
    const ZMNOutputDelegatePtr output_;
    const Complete complete_;
    const ZMNProbeTimings timings_;
    zmn::StopSignal stop_;
    std::mutex taskMutex_;
    platform::HttpTaskPtr task_;
};
