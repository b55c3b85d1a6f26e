// Push-URL resolution and the choice between TCP and QUIC, made at every start on the session
// queue from the push URL, the dispatch service and the session's DNS manager.
#include <limits>
#include <mutex>
#include <random>

#include <tidecast/core/session/RVStreamingSession.h>
#include "core/session/RVStreamingSessionInternal.h"
#include "platform/runtime/LogTags.h"
#include "platform/dns/ZMIP.h"
#include "platform/runtime/Log.h"

namespace {


std::optional<std::string> hostOf(const platform::URL& url) {
    if (!url.hasAuthority()) return std::nullopt;
    return url.host();
}

// The domain parameter and the DNS replacement make sense unless the device sits on an IPv6
// network that cannot reach everything over IPv6.
bool networkAllows() { return ZMIP::isIpV6FullySupported() || !ZMIP::isV6(); }

uint32_t randomNumber() {
    static std::mutex mutex;
    static std::mt19937 engine{std::random_device{}()};
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<uint32_t>(engine());
}

}  // namespace

bool RVStreamingSession::isNotIp(const std::optional<std::string>& host) {
    return !host || !ZMIP::mayBeIpV4(*host);
}

std::optional<platform::URL> RVStreamingSession::URLAddDomain(const platform::URL& url) {
    RVLogDebug(kRVLogTagStreaming, "add domain to:%s", platform::redactURL(url));
    const auto host = hostOf(url);
    if (!host || host->empty()) return std::nullopt;
    // Appended even when the URL carries one already: the RTMP library reads the first.
    const std::string item = "domain=" + platform::percentEncode(*host, platform::URLPart::QueryValue);
    const auto& query = url.percentEncodedQuery();
    platform::URL out = url;
    if (!out.setPercentEncodedQuery(query && !query->empty() ? *query + "&" + item : item)) return std::nullopt;
    return out;
}

std::optional<platform::URL> RVStreamingSession::resolvePushURL(const ResolutionInputs& in) {
    RVLogDebug(kRVLogTagStreaming, "process url:%s", platform::redactURL(in.pushURL));
    std::optional<platform::URL> working = in.pushURL;
    if (in.networkAllows && isNotIp(hostOf(*working))) working = URLAddDomain(*working);
    if (in.dispatch && in.dispatch->enable()) {
        // No answer from an enabled dispatch service ends the resolution.
        if (!working) return std::nullopt;
        working = in.dispatch->query(*working);
        if (!working) return std::nullopt;
    }
    if (in.networkAllows && working && isNotIp(hostOf(*working)) && in.dns) {
        RVLogDebug(kRVLogTagStreaming, "queryAndReplaceWithIP: %s", platform::redactURL(*working));
        const auto replaced = in.dns->queryAndReplaceWithIP(working->toString());
        working = replaced ? platform::URL::parse(*replaced) : std::nullopt;
    }
    // Nothing resolved: the push URL as it was given, without domain or dispatch answer.
    if (!working) working = in.pushURL;
    return working;
}

std::optional<platform::URL> RVStreamingSession::getRealUrl() {
    const auto url = pushURL();
    if (!url) return std::nullopt;
    return resolvePushURL(ResolutionInputs{*url, networkAllows(), RVPublishDispatch::shared(), dns_});
}

int64_t RVStreamingSession::chooseQuicPort(const platform::URL& pushURL, bool quicEnable,
                                           RVPublishDispatch& dispatch, uint32_t random) {
    if (!dispatch.enable()) {
        RVLogDebug(kRVLogTagStreaming, "vesk disabled");
        return -1;
    }
    const auto config = dispatch.quicConfigForURL(pushURL);
    if (!config) {
        RVLogDebug(kRVLogTagStreaming, "quicConfigForURL return nil");
        return -1;
    }
    RVLogDebug(kRVLogTagStreaming, "config.mode is %lu", static_cast<unsigned long>(config->mode));
    switch (config->mode) {
        case RVPublishQuicConfig::kModeAlways:
            break;
        case RVPublishQuicConfig::kModeWhenEnabled:
            if (!quicEnable) return -1;
            break;
        default:
            return -1;
    }
    const uint64_t offset = config->portLength ? random % config->portLength : 0;
    uint64_t port = 0;
    // A port that does not even fit is no port (TCP).
    if (__builtin_add_overflow(config->portFirst, offset, &port) ||
        port > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return -1;
    }
    return static_cast<int64_t>(port);
}

int64_t RVStreamingSession::determinedQuicPort() {
    const auto url = pushURL();
    if (!url) return -1;
    // The URL before resolution: the dispatch service knows its domain.
    return chooseQuicPort(*url, quicEnable_.load(), *RVPublishDispatch::shared(), randomNumber());
}
