/*
 * Resolves a host name to addresses by asking each resolver in turn and caching the first usable
 * answer under a case-folded key. query() strips brackets, returns IP literals as they are, and
 * checks the cache under the mutex. It then asks the resolvers with the lock released, and
 * usable() filters and orders each answer for the resolved stack. A generation counter, bumped
 * whenever the cache is dropped, stops an answer fetched before the drop from being stored after
 * it. queryAndReplaceWithIP() builds on query() to put the first address into a URL's host.
 */
#include "platform/dns/ZMDnsManager.h"

#include <algorithm>
#include <cctype>

#include "platform/dns/ZMIP.h"
#include <tidecast/platform/foundation/URL.h>
#include "platform/runtime/Clock.h"
#include "platform/runtime/Log.h"

namespace {

// Upper bound on how long an answer is kept, whatever TTL a resolver reports: 600 s.
constexpr uint32_t kMaxCacheSeconds = 600;
// When the map reaches this size, expired entries are swept first; if it is still full, the whole
// cache is cleared.
constexpr size_t kMaxCacheEntries = 512;

// Cache key form: every byte case-folded and one trailing dot removed, so "Example.COM." and
// "example.com" share an entry.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

// Keeps the addresses the stack can use, best first; returns the smallest TTL among them.
std::vector<std::string> usable(const std::vector<ZMRecord>& records, const ZMNetworkInfo& net, uint32_t& ttl) {
    std::vector<std::string> v4, v6;
    // Starts at UINT32_MAX so the first kept record sets it; records with TTLs 300 and 60 give 60.
    ttl = UINT32_MAX;
    for (auto& r : records) {
        std::vector<std::string>* into = nullptr;
        if (r.type == ZMRecord::A && net.wantsIPv4() && ZMIP::isIPv4Literal(r.value)) into = &v4;
        if (r.type == ZMRecord::AAAA && net.wantsIPv6() && ZMIP::isIPv6Literal(r.value)) into = &v6;
        // Skips records of a family the network does not want, values that are not literals of
        // their type, and repeats. A repeated address does not lower the TTL.
        if (!into || std::find(into->begin(), into->end(), r.value) != into->end()) continue;
        into->push_back(r.value);
        ttl = std::min(ttl, r.ttl);
    }
    // IPv4 and Dual start from the IPv4 list and IPv6 from the IPv6 one; Dual then appends IPv6,
    // so A addresses come first.
    std::vector<std::string> out = net.stack == ZMNetworkInfo::Stack::IPv6 ? v6 : v4;
    if (net.stack == ZMNetworkInfo::Stack::Dual) out.insert(out.end(), v6.begin(), v6.end());
    // An empty result reports TTL 0, which keeps query() from caching it.
    if (out.empty()) ttl = 0;
    return out;
}

}  // namespace

// Null resolvers are dropped here, so query() can call every entry without a check; the
// constructor is private, so this is the only way to build one.
std::shared_ptr<ZMDnsManager> ZMDnsManager::create(Resolvers resolvers, ZMNetworkInfo networkInfo) {
    Resolvers kept;
    for (auto& r : resolvers) {
        if (r) kept.push_back(std::move(r));
    }
    return std::shared_ptr<ZMDnsManager>(new ZMDnsManager(std::move(kept), networkInfo));
}

ZMNetworkInfo ZMDnsManager::networkInfo() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return info_;
}

void ZMDnsManager::onNetworkChange(ZMNetworkInfo networkInfo) {
    std::lock_guard<std::mutex> lock(mutex_);
    info_ = networkInfo;
    // Answers may not fit the new network; the generation bump also keeps queries already in
    // flight from storing their results.
    cache_.clear();
    ++generation_;
}

void ZMDnsManager::clearCache() {
    std::lock_guard<std::mutex> lock(mutex_);
    cache_.clear();
    ++generation_;
}

std::vector<std::string> ZMDnsManager::query(const std::string& host) {
    std::string h = host;
    // "[::1]" becomes "::1"; a two-character "[]" is left as it is.
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (h.empty()) return {};
    // A literal is its own answer and never touches the cache or the resolvers.
    if (ZMIP::isIPLiteral(h)) return {h};

    const std::string key = lower(h);
    // The stack is resolved once here, so the cache check, the resolvers and the stored entry all
    // use the same concrete stack.
    const ZMNetworkInfo net = networkInfo().resolved();
    const uint64_t now = platform::Clock::monotonicMs();
    // Captured under the same lock as the cache lookup; compared again before storing.
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        generation = generation_;
        auto it = cache_.find(key);
        if (it != cache_.end()) {
            // An entry is served only if it was stored for the same stack and has not expired;
            // otherwise it is erased.
            if (it->second.stack == net.stack && it->second.expiresMs > now) return it->second.addresses;
            cache_.erase(it);
        }
    }
    // The resolvers run without the mutex, so a slow lookup does not block other threads. They are
    // tried in order until one yields a usable address.
    for (auto& resolver : resolvers_) {
        uint32_t ttl = 0;
        std::vector<ZMRecord> records;
        // A throwing resolver is logged and treated like an empty answer, so the next one is
        // tried.
        try {
            records = resolver->query(h, net);
        } catch (const std::exception& e) {
            RVLogError("Rova-Network", "dns: a resolver failed for %s: %s", h, e.what());
        }
        auto addresses = usable(records, net, ttl);
        if (addresses.empty()) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        // A zero TTL, as on the getaddrinfo records, returns without caching. So does a cache
        // dropped since the lookup began.
        if (ttl > 0 && generation == generation_) {
            if (cache_.size() >= kMaxCacheEntries) {
                std::erase_if(cache_, [&](const auto& e) { return e.second.expiresMs <= now; });
                if (cache_.size() >= kMaxCacheEntries) cache_.clear();
            }
            // A TTL of 900 s is capped to 600, giving expiry now + 600000 ms.
            cache_[key] = Entry{addresses, net.stack, now + 1000ull * std::min(ttl, kMaxCacheSeconds)};
        }
        return addresses;
    }
    RVLogDebug("Rova-Network", "dns: no address for %s", h);
    return {};
}

// Relative URLs, URLs without a host, unresolvable hosts and a failed host replacement all give
// nullopt.
std::optional<std::string> ZMDnsManager::queryAndReplaceWithIP(const std::string& url) {
    auto parsed = platform::URL::parse(url);
    if (!parsed || !parsed->isAbsolute() || parsed->host().empty()) return std::nullopt;
    auto addresses = query(parsed->host());
    if (addresses.empty()) return std::nullopt;
    auto replaced = parsed->withHost(addresses.front());
    if (!replaced) return std::nullopt;
    return replaced->toString();
}
