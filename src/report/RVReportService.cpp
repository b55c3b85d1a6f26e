/*
 * Helpers shared by the report uploaders: joining a service base address with a path, turning an
 * HTTP result into a reply object while logging one reason for each failure, and reading a bounded
 * interval from such a reply.
 */
#include "report/RVReportService.h"

#include "platform/runtime/LogTags.h"
#include "platform/runtime/Log.h"

std::string RVReportServiceURL(std::string_view base, std::string_view path) {
    if (base.empty()) return {};
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string url(base);
    if (!path.empty() && path.front() != '/') url += '/';
    url += path;
    return url;
}

std::optional<platform::json::Json> RVReportReplyObject(const platform::HttpResult& result) {
    if (result.error || result.response.status != 200) {
        // With a transport error the status is logged as "(null)"; with a bad status the error
        // text is.
        const std::string status = result.error ? "(null)" : std::to_string(result.response.status);
        const std::string error = result.error ? result.error->toString() : "(null)";
        RVLogError(kRVLogTagStat, "qos send failure, statusCode: %s, error: %s", status, error);
        return std::nullopt;
    }
    if (result.response.body.empty()) {
        RVLogError(kRVLogTagStat, "responseData is nil");
        return std::nullopt;
    }
    platform::ErrorPtr parseError;
    auto reply = platform::json::parseObject(result.response.bodyText(), &parseError);
    if (!reply) {
        RVLogError(kRVLogTagStat, "error: %s", parseError ? parseError->toString() : std::string("(null)"));
        return std::nullopt;
    }
    return reply;
}

uint64_t RVReportClampedInterval(const platform::json::Json& reply, std::string_view key, int64_t low, int64_t high,
                                 uint64_t fallback) {
    // An absent member reads 0, which passes only when low is at most 0; with low 5, high 60 and
    // no member, the fallback is returned.
    const int64_t value = platform::json::intOr(reply, key, 0);
    return value >= low && value <= high ? static_cast<uint64_t>(value) : fallback;
}
