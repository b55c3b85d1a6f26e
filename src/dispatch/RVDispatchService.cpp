/*
 * Sends JSON objects to one dispatch service over HTTPS and hands the reply body to a completion.
 * The constructor decides once whether the service is on: only then does it hold an HTTP client.
 * post() either starts a request with that client or, when the service is off, queues a completion
 * with nullopt. A reply counts only when its status is 200 and its body is not empty.
 */
#include "dispatch/RVDispatchService.h"

#include "platform/runtime/LogTags.h"
#include "platform/foundation/Json.h"
#include <tidecast/platform/foundation/URL.h>
#include "platform/runtime/Log.h"
#include "report/RVReportService.h"

RVDispatchService::RVDispatchService(std::string baseURL, std::string what) : what_(std::move(what)) {
    if (baseURL.empty()) return;  // the service is off
    auto parsed = platform::URL::parse(baseURL);
    if (!parsed || parsed->scheme() != "https" || parsed->host().empty()) {
        RVLogError(kRVLogTagNetwork, "%s: the service URL %s is not an https URL; the service is off", what_,
                   platform::redactURL(baseURL));
        return;
    }
    // base_ is kept only for an accepted URL, so baseURL() stays empty while the service is off.
    base_ = std::move(baseURL);
    platform::HttpClient::Config config;
    config.maxResponseBytes = kMaxReplyBytes;
    client_ = platform::HttpClient::create(config);
}

std::optional<std::string> RVDispatchService::HTTPBody(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    return platform::json::dump(object);
}

bool RVDispatchService::post(const std::string& path, const nlohmann::json& object, Completion completion,
                             platform::DispatchQueuePtr queue) {
    auto body = HTTPBody(object);
    if (!body) return false;
    if (!queue) queue = platform::DispatchQueue::global();
    if (!client_) {
        // When off, the completion still runs once and asynchronously on the queue, so callers see
        // the same flow as a failed exchange.
        queue->async([completion = std::move(completion)] { completion(std::nullopt); });
        return true;
    }
    platform::HttpRequest request =
        platform::HttpRequest::post(RVReportServiceURL(base_, path), std::vector<uint8_t>(body->begin(), body->end()),
                                    {{"Content-Type", "application/json"}});
    request.timeout = kTimeout;
    request.connectTimeout = kConnectTimeout;
    // The URL is redacted once here and copied into the callback, so log lines never carry the raw
    // URL.
    const std::string logged = platform::redactURL(request.url);
    client_->performAsync(
        std::move(request),
        [completion = std::move(completion), logged, what = what_](platform::HttpResult result) {
            if (!result.ok()) {
                RVLogWarn(kRVLogTagNetwork, "%s: %s failed: %s", what, logged, result.error->description);
                completion(std::nullopt);
            } else if (result.response.status != 200 || result.response.body.empty()) {
                RVLogWarn(kRVLogTagNetwork, "%s: %s answered %ld with %zu bytes", what, logged,
                          result.response.status, result.response.body.size());
                completion(std::nullopt);
            } else {
                completion(result.response.bodyText());
            }
        },
        queue);
    return true;
}
