#pragma once
// What a DNS manager asks of each resolver: the address records of one name. A resolver is
// synchronous, bounded by its own timeouts, safe to call from several threads at once, and
// answers with an empty list on every failure (no answer, NXDOMAIN, timeout, bad input).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/dns/ZMNetworkInfo.h"

struct ZMRecord {
    enum Type : uint16_t { A = 1, CNAME = 5, AAAA = 28 };
    std::string value;  // the address text
    uint16_t type = A;
    uint32_t ttl = 0;   // seconds; 0 when the source gives none (never cached)

    bool operator==(const ZMRecord&) const = default;
};

class ZMResolverProtocol {
public:
    virtual ~ZMResolverProtocol() = default;
    // `network` has a concrete stack: ask only for the families it wants.
    virtual std::vector<ZMRecord> query(const std::string& domain, const ZMNetworkInfo& network) = 0;

    // A name a resolver is willing to put on the wire: 1..253 characters of letters, digits,
    // '-' and '_' in dot-separated labels of 1..63 (one trailing dot allowed).
    static bool isQueryableName(const std::string& domain);
};
