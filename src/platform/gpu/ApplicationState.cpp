/*
 * Forwards application state changes to GPU observers: each function posts one fixed notification
 * name on the default notification centre.
 */
#include "platform/gpu/ApplicationState.h"

#include "platform/runtime/NotificationCenter.h"

namespace platform::gpu {

void applicationDidEnterBackground() {
    NotificationCenter::defaultCenter().post(kApplicationDidEnterBackgroundNotification);
}

void applicationDidBecomeActive() { NotificationCenter::defaultCenter().post(kApplicationDidBecomeActiveNotification); }

}  // namespace platform::gpu
