#include "core/session/RVPublishDispatch.h"

#include <mutex>

namespace {

// Dispatch off: nothing is asked, every URL stays as it is.
class RVDisabledPublishDispatch : public RVPublishDispatch {
public:
    bool enable() const override { return false; }
    std::optional<platform::URL> query(const platform::URL& url) override { return url; }
    std::optional<RVPublishQuicConfig> quicConfigForURL(const platform::URL&) override { return std::nullopt; }
    void setDns(const std::shared_ptr<ZMDnsManager>&) override {}
};

std::mutex& sharedMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<RVPublishDispatch>& sharedSlot() {
    static std::shared_ptr<RVPublishDispatch> slot = std::make_shared<RVDisabledPublishDispatch>();
    return slot;
}

}  // namespace

std::shared_ptr<RVPublishDispatch> RVPublishDispatch::shared() {
    std::lock_guard<std::mutex> lock(sharedMutex());
    return sharedSlot();
}

void RVPublishDispatch::setShared(std::shared_ptr<RVPublishDispatch> dispatch) {
    std::lock_guard<std::mutex> lock(sharedMutex());
    sharedSlot() = dispatch ? std::move(dispatch) : std::make_shared<RVDisabledPublishDispatch>();
}
