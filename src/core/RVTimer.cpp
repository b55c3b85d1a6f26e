#include "core/RVTimer.h"

#include <chrono>
#include <limits>

std::shared_ptr<RVTimer> RVTimer::create(platform::DispatchQueuePtr queue, Block block) {
    return std::shared_ptr<RVTimer>(new RVTimer(std::move(queue), std::move(block)));
}

RVTimer::RVTimer(platform::DispatchQueuePtr queue, Block block)
    : queue_(queue ? std::move(queue) : platform::DispatchQueue::main()), block_(std::move(block)) {}

void RVTimer::startWithTimeInterval(double seconds) {
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        generation = ++generation_;
        started_ = true;
    }

    // Seconds to whole nanoseconds, truncated; a negative or undefined delay is no delay, a
    // huge one is as far away as the clock can count.
    int64_t ns = 0;
    if (seconds > 0) {  // false for NaN
        const double scaled = seconds * 1e9;
        ns = scaled >= static_cast<double>(std::numeric_limits<int64_t>::max())
                 ? std::numeric_limits<int64_t>::max()
                 : static_cast<int64_t>(scaled);
    }
    auto self = shared_from_this();
    if (ns == 0) {
        queue_->async([self, generation] { self->fire(generation); });
    } else {
        queue_->asyncAfter(std::chrono::nanoseconds(ns), [self, generation] { self->fire(generation); });
    }
}

void RVTimer::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = false;
    ++generation_;
}

void RVTimer::fire(uint64_t generation) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_.load() || generation_ != generation) return;
    }
    if (block_) block_();  // outside the lock: the block may start or stop this timer
}
