/*
 * Runs a task on a given queue, or inline when the calling code already runs on a queue carrying a
 * specific value for the key, so a caller never waits on its own queue. Inline async tasks are
 * wrapped so that their exceptions are logged instead of thrown. A missing queue means the task is
 * dropped and an error is logged.
 */
#include "platform/runtime/RVDispatch.h"

#include <exception>

#include "platform/runtime/LogTags.h"
#include <tidecast/platform/runtime/Error.h>
#include "platform/runtime/Log.h"

namespace {

// A null key never counts as being on the queue. Otherwise the test relies on getCurrentSpecific
// returning non-null only where the current queue holds a value for the key.
bool onKeyedQueue(const void* key) { return key && platform::DispatchQueue::getCurrentSpecific(key) != nullptr; }

// Runs an async task inline with the protection a queue would give it.
void runCaught(const std::function<void()>& task) {
    try {
        task();
    } catch (const platform::Exception& e) {
        RVLogError(kRVLogTagUtils, "uncaught exception in dispatched task: %s (%s)", e.name(), e.reason());
    } catch (const std::exception& e) {
        RVLogError(kRVLogTagUtils, "uncaught exception in dispatched task: %s", e.what());
    } catch (...) {
        RVLogError(kRVLogTagUtils, "uncaught exception in dispatched task");
    }
}

}  // namespace

void RVDispatchSync(const platform::DispatchQueuePtr& queue, const void* key, const std::function<void()>& task) {
    if (!task) return;
    // The inline path calls the task directly, so its exception reaches the caller just as it
    // would through queue->sync.
    if (onKeyedQueue(key)) {
        task();
    } else if (queue) {
        queue->sync(task);
    } else {
        RVLogError(kRVLogTagUtils, "RVDispatchSync without a queue: task dropped");
    }
}

void RVDispatchAsync(const platform::DispatchQueuePtr& queue, const void* key, std::function<void()> task) {
    if (!task) return;
    if (onKeyedQueue(key)) {
        runCaught(task);
    } else if (queue) {
        queue->async(std::move(task));
    } else {
        RVLogError(kRVLogTagUtils, "RVDispatchAsync without a queue: task dropped");
    }
}

void RVDispatchMainAsync(std::function<void()> task) {
    if (!task) return;
    // On the main thread the task runs now, ahead of any tasks already queued on the main queue.
    if (platform::DispatchQueue::isMainThread()) {
        runCaught(task);
    } else {
        platform::DispatchQueue::main()->async(std::move(task));
    }
}
