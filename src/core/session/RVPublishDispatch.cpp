/*
 * Keeps one process-wide publish dispatch in a mutex-guarded slot, built on first use as an
 * RVVeskPublishDispatch; shared() hands out a reference of its own, so a later swap leaves it
 * alive.
 */
#include <tidecast/core/session/RVPublishDispatch.h>

#include <mutex>

#include "core/session/RVVeskPublishDispatch.h"

namespace {

std::mutex& sharedMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<RVPublishDispatch>& sharedSlot() {
    static std::shared_ptr<RVPublishDispatch> slot = std::make_shared<RVVeskPublishDispatch>();
    return slot;
}

}  // namespace

std::shared_ptr<RVPublishDispatch> RVPublishDispatch::shared() {
    std::lock_guard<std::mutex> lock(sharedMutex());
    return sharedSlot();
}

void RVPublishDispatch::setShared(std::shared_ptr<RVPublishDispatch> dispatch) {
    std::lock_guard<std::mutex> lock(sharedMutex());
    // A null argument puts a fresh default back, so shared() never returns null.
    sharedSlot() = dispatch ? std::move(dispatch) : std::make_shared<RVVeskPublishDispatch>();
}
