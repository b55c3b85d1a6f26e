#pragma once
// Runs a block once, a given time after each start, on a given queue.
//  - startWithTimeInterval arms the timer and schedules one firing; a start supersedes
//    every earlier one, so the block runs once per last start (a stop followed by a start
//    before the first firing also runs it once);
//  - the firing calls the block only while armed; it leaves the timer armed, so isRunning
//    stays true until stop;
//  - stop disarms: a pending firing then does nothing;
//  - a 0 s start fires on the queue's next turn; a scheduled firing keeps the timer alive.
// Start, stop and the firing are meant to run on the timer's queue, but any thread may call
// them: start and stop change the armed flag and the current firing together under one
// lock, so a stop racing a start leaves either a stopped timer or a running one whose
// firing is still due.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <tidecast/platform/runtime/DispatchQueue.h>

class RVTimer : public std::enable_shared_from_this<RVTimer> {
public:
    using Block = std::function<void()>;

    static std::shared_ptr<RVTimer> create(platform::DispatchQueuePtr queue, Block block);

    void startWithTimeInterval(double seconds);
    void stop();
    bool isRunning() const { return started_.load(); }

private:
    RVTimer(platform::DispatchQueuePtr queue, Block block);
    void fire(uint64_t generation);

    const platform::DispatchQueuePtr queue_;
    const Block block_;
    std::mutex mutex_;                 // guards the pair below across start, stop and firing
    std::atomic<bool> started_{false};  // atomic too, so isRunning reads it without the lock
    uint64_t generation_ = 0;          // moved on by every start and stop
};
