/*
 * Keeps at most one delayed task pending per instance. The task captures the instance, which stays
 * alive until the task has run.
 */
#include "dispatch/Scheduler.h"

#include <chrono>

#include <tidecast/platform/runtime/DispatchQueue.h>

bool Scheduler::delayRun(uint64_t seconds, std::function<void()> task) {
    bool expected = false;
    // Only the caller that flips the mark from false to true schedules; concurrent callers get
    // false.
    if (!hasTask_.compare_exchange_strong(expected, true)) return false;
    platform::DispatchQueue::global()->asyncAfter(
        std::chrono::seconds(seconds), [self = shared_from_this(), task = std::move(task)] {
            self->hasTask_.store(false);
            task();
        });
    return true;
}
