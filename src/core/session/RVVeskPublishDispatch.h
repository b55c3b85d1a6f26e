#pragma once
// The publish-dispatch client of the process (RVVeskPublish::sharedInstance()) seen through
// the narrow interface the streaming session asks. It is the default of the shared slot:
// without a dispatch service in the settings the client is off, and so is dispatch.
#include <tidecast/core/session/RVPublishDispatch.h>

class RVVeskPublishDispatch : public RVPublishDispatch {
public:
    bool enable() const override;
    // The client always answers: the URL on the chosen line, or the URL itself.
    std::optional<platform::URL> query(const platform::URL& url) override;
    std::optional<RVPublishQuicConfig> quicConfigForURL(const platform::URL& url) override;
    void setDns(const std::shared_ptr<ZMDnsManager>& dns) override;
};
