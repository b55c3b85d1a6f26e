/*
 * Asks an HTTP-DNS service over HTTPS and turns its plain-text reply into records. create() checks
 * the service URL once. Only an https URL with a host gets an HTTP client, capped at the reply
 * size, and is marked valid; query() does nothing otherwise. Each query builds a GET with dn, ttl
 * and, on IPv6-only networks, type parameters. A 200 body goes to parseReply(), which splits off
 * the trailing TTL and keeps distinct addresses of the asked family.
 */
#include "platform/dns/ZMDnspodFree.h"

#include <algorithm>
#include <sstream>

#include "platform/dns/ZMIP.h"
#include <tidecast/platform/foundation/HttpClient.h>
#include <tidecast/platform/foundation/Settings.h>
#include <tidecast/platform/foundation/URL.h>
#include "platform/runtime/Log.h"
#include "platform/runtime/LogTags.h"

namespace {

// Passed to the HTTP client as its response size limit.
constexpr size_t kMaxReplyBytes = 16 * 1024;  // a few dozen addresses fit many times over
// Parsing stops once this many records are kept.
constexpr size_t kMaxReplyAddresses = 64;
// One day; the DNS manager shortens it further for its cache.
constexpr uint32_t kMaxTtl = 86400;

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::shared_ptr<ZMDnspodFree> ZMDnspodFree::create() {
    return create(platform::Settings::current().httpDnsURL, Options{});
}

std::shared_ptr<ZMDnspodFree> ZMDnspodFree::create(const std::string& serviceURL, Options options) {
    std::shared_ptr<ZMDnspodFree> r(new ZMDnspodFree());
    r->url_ = serviceURL;
    r->options_ = options;
    // The object is still returned, with no client and valid_ false, so its queries answer
    // nothing.
    if (serviceURL.empty()) return r;  // the service is off
    auto parsed = platform::URL::parse(serviceURL);
    if (!parsed || parsed->scheme() != "https" || parsed->host().empty()) {
        RVLogError(kRVLogTagNetwork, "http dns: the service URL %s is not an https URL; the resolver is off",
                   platform::redactURL(serviceURL));
        return r;
    }
    platform::HttpClient::Config config;
    config.maxResponseBytes = kMaxReplyBytes;
    r->client_ = platform::HttpClient::create(config);
    r->valid_ = true;
    return r;
}

std::vector<ZMRecord> ZMDnspodFree::parseReply(const std::string& body, uint16_t type) {
    std::string text = trim(body);
    uint32_t ttl = 0;
    size_t comma = text.rfind(',');
    if (comma != std::string::npos) {
        std::string t = trim(text.substr(comma + 1));
        // At most nine digits, so stoul cannot throw or overflow uint32_t (999999999 fits).
        if (!t.empty() && t.size() <= 9 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            ttl = std::min<uint32_t>(static_cast<uint32_t>(std::stoul(t)), kMaxTtl);
        }
        text.resize(comma);
    }
    std::vector<ZMRecord> out;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ';') && out.size() < kMaxReplyAddresses;) {
        std::string a = trim(item);
        bool ok = type == ZMRecord::A ? ZMIP::isIPv4Literal(a)
                                      : (ZMIP::isIPv6Literal(a) && a.find('%') == std::string::npos);
        if (!ok) continue;
        // The first copy of a repeated address is kept, preserving the reply's order.
        if (std::none_of(out.begin(), out.end(), [&](const ZMRecord& r) { return r.value == a; })) {
            out.push_back({a, type, ttl});
        }
    }
    return out;
}

std::vector<ZMRecord> ZMDnspodFree::query(const std::string& domain, const ZMNetworkInfo& network) {
    // No request is made for an invalid resolver or an unqueryable name.
    if (!valid_ || !ZMResolverProtocol::isQueryableName(domain)) return {};
    const ZMNetworkInfo net = network.resolved();
    // One record type per request: A whenever IPv4 is wanted (IPv4-only and dual-stack), AAAA only
    // on IPv6-only networks.
    const uint16_t type = net.wantsIPv4() ? ZMRecord::A : ZMRecord::AAAA;
    // Parsed again from the stored string on every query, so the query items set below start from
    // the configured URL each time.
    auto url = platform::URL::parse(url_);
    if (!url) return {};
    url->setQueryItem("dn", domain);
    url->setQueryItem("ttl", "1");
    if (type == ZMRecord::AAAA) url->setQueryItem("type", "AAAA");
    auto request = platform::HttpRequest::get(url->toString());
    request.timeout = options_.timeout;
    auto result = client_->perform(std::move(request));
    // Transport failures and non-200 statuses both give an empty answer, which lets the DNS
    // manager try its next resolver.
    if (!result.ok()) {
        RVLogDebug(kRVLogTagNetwork, "http dns: %s failed: %s", domain, result.error->toString());
        return {};
    }
    if (result.response.status != 200) {
        RVLogDebug(kRVLogTagNetwork, "http dns: %s answered status %ld", domain, result.response.status);
        return {};
    }
    return parseReply(result.response.bodyText(), type);
}
