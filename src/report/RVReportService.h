#pragma once
// What the two report uploaders (statistics lines and feature-usage counters) share: service
// addresses from the settings record and the reading of a report reply.
#include <optional>
#include <string>
#include <string_view>

#include <tidecast/platform/foundation/HttpClient.h>
#include "platform/foundation/Json.h"

// `base` followed by `path` ("/raw/log/stream-v5"), without doubling the '/' between them.
// Empty when `base` is empty: the service is off and nothing is sent.
std::string RVReportServiceURL(std::string_view base, std::string_view path);

// The JSON object of a successful reply (no transport error, HTTP status 200, a body that is
// a JSON object), or nullopt after logging why not with the report's messages.
std::optional<platform::json::Json> RVReportReplyObject(const platform::HttpResult& result);

// `value` when it lies in [low, high], else `fallback`; an absent member reads 0.
uint64_t RVReportClampedInterval(const platform::json::Json& reply, std::string_view key, int64_t low, int64_t high,
                                 uint64_t fallback);
