#pragma once
// Posts a notification through the default centre from the main queue; the caller returns
// at once. Callable from any thread.
#include <memory>
#include <string>

#include <tidecast/platform/runtime/NotificationCenter.h>

void postOnMainQueueWithNotificationName(std::string name, std::shared_ptr<void> object = nullptr,
                                         platform::UserInfo userInfo = {});
