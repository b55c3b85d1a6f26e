#pragma once
// One of the dispatch services as the dispatch client and the speed measurement reach it:
// a JSON object POSTed to "<base>/<path>" (one '/' between them, as the report services
// join theirs) with "Content-Type: application/json".
//  - The base URL comes from the settings record. Empty, or anything but an https URL with a
//    host, turns the service off: nothing is sent and every completion gets nothing.
//  - Requests are verified (the system trust store plus the settings' extra CA file) and
//    bounded: 5 s to connect, 10 s for the whole exchange, 1 MiB of reply.
//  - The completion gets the reply body only when a reply came with status 200 and a
//    non-empty body; any other outcome gives nullopt. It runs once, on the given queue.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <tidecast/platform/foundation/HttpClient.h>
#include <tidecast/platform/runtime/DispatchQueue.h>

class RVDispatchService {
public:
    using Completion = std::function<void(std::optional<std::string> body)>;

    static constexpr std::chrono::milliseconds kTimeout{10000};
    static constexpr std::chrono::milliseconds kConnectTimeout{5000};
    static constexpr size_t kMaxReplyBytes = 1024 * 1024;

    // `what` names the service in log lines.
    RVDispatchService(std::string baseURL, std::string what);

    bool isOn() const { return client_ != nullptr; }
    const std::string& baseURL() const { return base_; }

    // The serialised body, or nullopt when `object` is no JSON object.
    static std::optional<std::string> HTTPBody(const nlohmann::json& object);

    // Returns false, without calling `completion`, when the body is no JSON object; true when
    // the exchange was started or the service is off (the completion then gets nullopt).
    bool post(const std::string& path, const nlohmann::json& object, Completion completion,
              platform::DispatchQueuePtr queue);

private:
    std::string base_;
    std::string what_;
    platform::HttpClientPtr client_;
};
