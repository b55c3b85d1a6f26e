// A "v2/config" reply (or cache file) of any bytes, then the publish domain of a push URL
// made from the same bytes: neither may crash, and a refused reply keeps the configuration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dispatch/RVVeskPublish.h"
#include "dispatch/RVVeskPublishConifg.h"
#include "platform/runtime/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rvStreamDDLogLevel.store(0);  // refused replies log an error line each
    if (size > 65536) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    RVVeskPublishConifg config;
    config.update(R"({"ttl": 600, "publishLines": {"seed.com": ["s1"]}})");
    if (!config.update(text) && !config.getLines("seed.com")) std::abort();
    for (const auto& domain : config.allDomains()) {
        if (auto quic = config.getQuicConfig(domain); quic && quic->mode() != RVQuicConfig::kModeNever) {
            const auto r = quic->portRange();
            if (r.location < 1 || r.location + r.length > RVVeskPublishConifg::kMaxQuicPort) std::abort();
        }
    }
    if (config.ttl() < RVVeskPublishConifg::kMinTtl || config.ttl() > RVVeskPublishConifg::kMaxTtl) std::abort();

    if (auto url = platform::URL::parse("rtmp://192.0.2.7/live/s?" + std::string(text))) {
        RVVeskPublish::realDomain(*url);
    }
    return 0;
}
