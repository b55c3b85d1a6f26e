#pragma once
// The application-state hook of the GPU objects. GPU processors that must stop while the
// application is in the background observe these two notifications on the default
// notification centre; whatever learns of the application's state (platform::Application,
// or a test) posts them through the two functions below, on the thread that sees the change.
#include <string>

namespace platform::gpu {

inline constexpr const char* kApplicationDidEnterBackgroundNotification = "UIApplicationDidEnterBackgroundNotification";
inline constexpr const char* kApplicationDidBecomeActiveNotification = "UIApplicationDidBecomeActiveNotification";

// Post the notifications synchronously on the caller's thread.
void applicationDidEnterBackground();
void applicationDidBecomeActive();

}  // namespace platform::gpu
