/*
 * Turns a "v2/config" reply into two tables keyed by domain, publish lines and QUIC settings, plus
 * a ttl. update() validates the whole reply and builds the new tables before taking lock_. It then
 * swaps all three values under a single lock, so a reader never sees lines from one reply paired
 * with QUIC settings from another. The getters return copies taken under the lock. syncMeasure()
 * pushes the dispatched domains into a speed measure.
 */
#include "dispatch/RVVeskPublishConifg.h"

#include <algorithm>
#include <cmath>

#include "platform/runtime/LogTags.h"
#include "dispatch/RVSpeedMeasure.h"
#include "platform/foundation/Json.h"
#include "platform/runtime/Log.h"

namespace json = platform::json;

namespace {

// A port range the session may pick a UDP port from: [first, first + length] within
// 1..kMaxQuicPort.
bool validPortRange(RVRange r) {
    // The length is compared with kMaxQuicPort - location instead of summing, so the check cannot
    // overflow. For example, {6935, 0} passes, while {30000, 5000} fails because 5000 > 2767.
    return r.location >= 1 && r.location <= RVVeskPublishConifg::kMaxQuicPort &&
           r.length <= RVVeskPublishConifg::kMaxQuicPort - r.location;
}

RVQuicConfig quicConfigFrom(const json::Json& entry, const std::string& domain) {
    RVQuicConfig config;
    // A missing or non-numeric publishQuic falls back to kModeWhenEnabled.
    config.setMode(json::unsignedOr(entry, "publishQuic", RVQuicConfig::kModeWhenEnabled));
    RVRange range{RVVeskPublishConifg::kDefaultQuicPort, 0};
    bool valid = true;
    if (const json::Json* ports = json::getArray(entry, "quicPort"); ports && ports->size() >= 2) {
        auto low = json::asUnsigned((*ports)[0]);
        auto high = json::asUnsigned((*ports)[1]);
        if (low && high) {
            // Reversed ports collapse to a single port: [7000, 6900] gives {7000, 0}.
            range = {*low, std::max(*low, *high) - *low};
            valid = validPortRange(range);
        } else {
            valid = false;
        }
    }
    if (!valid) {
        RVLogWarn(kRVLogTagNetwork, "vesk: the QUIC ports of %s are no usable range; it publishes over TCP", domain);
        // A bad range disables QUIC for the domain rather than keeping the default port.
        return RVQuicConfig(RVQuicConfig::kModeNever, RVRange{});
    }
    config.setPortRange(range);
    return config;
}

}  // namespace

bool RVVeskPublishConifg::update(std::string_view reply) {
    platform::ErrorPtr error;
    auto root = json::parseObject(reply, &error);
    if (!root) {
        RVLogError(kRVLogTagNetwork, "error:vesk error %s", error ? error->description : std::string("no reply"));
        return false;
    }
    auto ttl = json::getDouble(*root, "ttl");
    if (!ttl) {
        RVLogError(kRVLogTagNetwork, "error:vesk error %s", "the reply has no numeric ttl");
        return false;
    }
    const json::Json* publishLines = json::find(*root, "publishLines");
    const json::Json* quic = json::find(*root, "config");
    // A present-but-null table counts as absent. A table of any other non-object type refuses the
    // whole reply.
    if ((publishLines && !publishLines->is_null() && !publishLines->is_object()) ||
        (quic && !quic->is_null() && !quic->is_object())) {
        RVLogError(kRVLogTagNetwork, "error:vesk error %s", "publishLines or config is no object");
        return false;
    }

    std::map<std::string, RVVeskPublishLines> lines;
    if (publishLines && publishLines->is_object()) {
        for (const auto& [domain, value] : publishLines->items()) {
            if (value.is_null()) {
                // An empty line list is what isExternal() tests for.
                lines[domain] = RVVeskPublishLines();  // external
            } else if (value.is_array()) {
                std::vector<std::string> names;
                for (const auto& v : value) {
                    // Non-string and empty names are dropped. An array such as [""] therefore ends
                    // up empty and makes the domain external.
                    if (auto s = json::asString(v); s && !s->empty()) names.push_back(*s);
                }
                lines[domain] = RVVeskPublishLines(std::move(names));
            }
        }
    }
    std::map<std::string, RVQuicConfig> quicConfig;
    if (quic && quic->is_object()) {
        for (const auto& [domain, value] : quic->items()) {
            if (value.is_object()) quicConfig[domain] = quicConfigFrom(value, domain);
        }
    }
    // The ttl is floored before clamping: 30.7 gives 30, which becomes 60; 100000 becomes 86400.
    const double seconds = std::clamp(std::floor(*ttl), static_cast<double>(kMinTtl), static_cast<double>(kMaxTtl));

    std::lock_guard lock(lock_);
    lines_ = std::move(lines);
    quicConfig_ = std::move(quicConfig);
    ttl_ = static_cast<uint64_t>(seconds);
    return true;
}

std::vector<std::string> RVVeskPublishConifg::allDomains() const {
    std::lock_guard lock(lock_);
    std::vector<std::string> out;
    for (const auto& [domain, _] : lines_) out.push_back(domain);
    return out;
}

std::optional<RVVeskPublishLines> RVVeskPublishConifg::getLines(const std::string& domain) const {
    std::lock_guard lock(lock_);
    auto it = lines_.find(domain);
    if (it == lines_.end()) return std::nullopt;
    return it->second;
}

std::optional<RVQuicConfig> RVVeskPublishConifg::getQuicConfig(const std::string& domain) const {
    std::lock_guard lock(lock_);
    auto it = quicConfig_.find(domain);
    if (it == quicConfig_.end()) return std::nullopt;
    return it->second;
}

uint64_t RVVeskPublishConifg::ttl() const {
    std::lock_guard lock(lock_);
    return ttl_;
}

void RVVeskPublishConifg::syncMeasure(const std::shared_ptr<RVSpeedMeasure>& measure) const {
    if (!measure) return;
    std::map<std::string, RVVeskPublishLines> snapshot;
    {
        std::lock_guard lock(lock_);
        // The copy lets setDomain be called on the measure without lock_ held.
        snapshot = lines_;
    }
    for (const auto& [domain, lines] : snapshot) {
        if (!lines.isExternal()) measure->setDomain(domain, lines.lines());
    }
}
