#pragma once
// A DNS manager asks its resolvers in the given order and takes the first non-empty answer.
//  - query(): the addresses of a host, best first: IPv4 before IPv6 on a dual-stack network
//    (and when there is no network), only IPv6 on an IPv6-only one, only IPv4 on an
//    IPv4-only one (the network description decides, see ZMNetworkInfo). An IP literal
//    answers itself. Empty when nothing resolves.
//  - queryAndReplaceWithIP(): the URL with its host replaced by the first address (IPv6
//    bracketed), everything else as given (the scheme in lower case); nullopt when the URL
//    does not parse, has no host, or nothing resolves.
//  - Answers with a TTL are kept until it runs out (at most 10 minutes); a network change
//    (onNetworkChange) forgets them all.
// Synchronous and safe from any thread; a query takes at most the sum of the resolvers'
// budgets.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dns/ZMNetworkInfo.h"
#include "platform/dns/ZMResolverProtocol.h"

class ZMDnsManager : public std::enable_shared_from_this<ZMDnsManager> {
public:
    using Resolvers = std::vector<std::shared_ptr<ZMResolverProtocol>>;

    // init:networkInfo:
    static std::shared_ptr<ZMDnsManager> create(Resolvers resolvers, ZMNetworkInfo networkInfo);

    std::vector<std::string> query(const std::string& host);
    std::optional<std::string> queryAndReplaceWithIP(const std::string& url);

    void onNetworkChange(ZMNetworkInfo networkInfo);
    void clearCache();

    const Resolvers& resolvers() const { return resolvers_; }
    ZMNetworkInfo networkInfo() const;

private:
    ZMDnsManager(Resolvers resolvers, ZMNetworkInfo info) : resolvers_(std::move(resolvers)), info_(info) {}

    struct Entry {
        std::vector<std::string> addresses;
        ZMNetworkInfo::Stack stack;
        uint64_t expiresMs;
    };

    const Resolvers resolvers_;
    mutable std::mutex mutex_;
    ZMNetworkInfo info_;
    uint64_t generation_ = 0;  // bumped when the cache is dropped
    std::map<std::string, Entry> cache_;
};
