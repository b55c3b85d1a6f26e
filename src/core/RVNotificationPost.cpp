/*
 * Moves the name, object and user info into a block queued on the main dispatch queue, and that
 * block posts them to the default notification centre later.
 */
#include "core/RVNotificationPost.h"

#include <tidecast/platform/runtime/DispatchQueue.h>

void postOnMainQueueWithNotificationName(std::string name, std::shared_ptr<void> object, platform::UserInfo userInfo) {
    platform::DispatchQueue::main()->async(
        [name = std::move(name), object = std::move(object), userInfo = std::move(userInfo)]() mutable {
            platform::NotificationCenter::defaultCenter().post(std::move(name), std::move(object),
                                                               std::move(userInfo));
        });
}
