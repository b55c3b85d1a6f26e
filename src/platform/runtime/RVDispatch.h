#pragma once
// Queue helpers that never make code wait on itself.
//  - RVDispatchSync: when the calling code runs on a queue that holds a queue-specific
//    value for `key`, the task runs at once on the caller's thread; otherwise it runs on
//    `queue` and the caller waits. An exception thrown by the task reaches the caller.
//  - RVDispatchAsync: the same test; otherwise the task is queued on `queue` and the
//    caller goes on.
//  - RVDispatchMainAsync: on the main thread the task runs at once; otherwise it is queued
//    on the main queue.
// A task run at once by an async helper behaves as a queued one would: an exception it
// throws is caught and logged, not passed to the caller.
#include <functional>

#include <tidecast/platform/runtime/DispatchQueue.h>

void RVDispatchSync(const platform::DispatchQueuePtr& queue, const void* key, const std::function<void()>& task);
void RVDispatchAsync(const platform::DispatchQueuePtr& queue, const void* key, std::function<void()> task);
void RVDispatchMainAsync(std::function<void()> task);
