#pragma once
// Runs one delayed task at a time: delayRun() while a task is pending drops the new one.
// The task runs on the global queue after the delay (platform::Clock time, so a FakeClock
// drives it); the pending mark is cleared just before it runs.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class Scheduler : public std::enable_shared_from_this<Scheduler> {
public:
    static std::shared_ptr<Scheduler> create() { return std::shared_ptr<Scheduler>(new Scheduler()); }

    bool hasTask() const { return hasTask_.load(); }
    // False when a task was already pending (the new one is dropped).
    bool delayRun(uint64_t seconds, std::function<void()> task);

private:
    Scheduler() = default;
    std::atomic<bool> hasTask_{false};
};
