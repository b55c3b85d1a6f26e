#include "core/session/RVVeskPublishDispatch.h"

#include "dispatch/RVVeskPublish.h"

// The client is looked up at every call: it is made once, on first use, from the settings of
// that moment.
bool RVVeskPublishDispatch::enable() const { return RVVeskPublish::sharedInstance()->enable(); }

std::optional<platform::URL> RVVeskPublishDispatch::query(const platform::URL& url) {
    return RVVeskPublish::sharedInstance()->query(url);
}

std::optional<RVPublishQuicConfig> RVVeskPublishDispatch::quicConfigForURL(const platform::URL& url) {
    const auto config = RVVeskPublish::sharedInstance()->quicConfigForURL(url);
    if (!config) return std::nullopt;
    return RVPublishQuicConfig{config->mode(), config->portRange().location, config->portRange().length};
}

void RVVeskPublishDispatch::setDns(const std::shared_ptr<ZMDnsManager>& dns) {
    RVVeskPublish::sharedInstance()->setDns(dns);
}
