#pragma once
// The dispatch configuration: for each ingest domain its publish lines and QUIC settings,
// plus a time to live. update() takes a "v2/config" reply (or the cache file, which holds the
// last accepted reply) and replaces both tables wholesale when the reply is accepted:
//  - a JSON object with a numeric "ttl" (kept within [kMinTtl, kMaxTtl] seconds);
//  - "publishLines": an object (or null / missing: no lines) of domain -> array of line
//    names (a null value makes the domain external; values of other types are skipped);
//  - "config": an object (or null / missing) of domain -> {"publishQuic": mode,
//    "quicPort": [low, high]}; values that are no object are skipped. Mode 0 when missing.
//    Without two port entries the range is 6935 + 0. A range that does not fit
//    1..kMaxQuicPort (first port at least 1, first + length at most kMaxQuicPort) gives the
//    domain mode 2: it publishes over TCP.
// Anything else (no JSON object, no numeric ttl, "publishLines" or "config" of another
// type) is refused and changes nothing. Safe from any thread.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/RVQuicConfig.h"
#include "dispatch/RVVeskPublishLines.h"

class RVSpeedMeasure;

class RVVeskPublishConifg {
public:
    static constexpr uint64_t kDefaultTtl = 3600;
    static constexpr uint64_t kMinTtl = 60;
    static constexpr uint64_t kMaxTtl = 86400;
    static constexpr uint64_t kDefaultQuicPort = 6935;
    static constexpr uint64_t kMaxQuicPort = 32767;

    RVVeskPublishConifg() = default;

    // True when the reply was accepted (and replaced the configuration).
    bool update(std::string_view reply);

    std::vector<std::string> allDomains() const;
    std::optional<RVVeskPublishLines> getLines(const std::string& domain) const;
    std::optional<RVQuicConfig> getQuicConfig(const std::string& domain) const;
    uint64_t ttl() const;

    // Hands every domain with at least one line to the measure (setDomain).
    void syncMeasure(const std::shared_ptr<RVSpeedMeasure>& measure) const;

private:
    mutable std::mutex lock_;
    std::map<std::string, RVVeskPublishLines> lines_;
    std::map<std::string, RVQuicConfig> quicConfig_;
    uint64_t ttl_ = kDefaultTtl;
};
