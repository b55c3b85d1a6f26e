#include "report/RVUIFrameCounter.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/runtime/Clock.h"
#include "platform/runtime/DispatchQueue.h"

namespace {

// Sixty refreshes a second, the display rate the frame rate is measured against.
constexpr std::chrono::nanoseconds kRefreshInterval{16'666'667};
constexpr double kShortestWindow = 0.001;

}  // namespace

std::shared_ptr<RVUIFrameCounter> RVUIFrameCounter::create(Window window) {
    return std::shared_ptr<RVUIFrameCounter>(new RVUIFrameCounter(window));
}

RVUIFrameCounter::RVUIFrameCounter(Window window)
    : window_{std::isfinite(window.seconds) ? std::max(window.seconds, kShortestWindow) : 1.0,
              window.countOpeningTick} {}

RVUIFrameCounter::~RVUIFrameCounter() {
    std::lock_guard lock(mutex_);
    if (timer_) timer_->cancel();
}

void RVUIFrameCounter::start() {
    std::lock_guard lock(mutex_);
    if (timer_ || stopped_) return;
    std::weak_ptr<RVUIFrameCounter> weak = weak_from_this();
    timer_ = platform::Timer::create(platform::DispatchQueue::main(), kRefreshInterval, true, [weak] {
        if (auto self = weak.lock()) self->tick(static_cast<double>(platform::Clock::monotonicNs()) / 1e9);
    });
    timer_->start();
}

void RVUIFrameCounter::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
}

void RVUIFrameCounter::tick(double timestampSeconds) {
    std::lock_guard lock(mutex_);
    if (!opened_) {
        opened_ = true;
        windowStart_ = timestampSeconds;
        if (window_.countOpeningTick) ++count_;
        return;
    }
    ++count_;
    const double elapsed = timestampSeconds - windowStart_;
    // The window's length is never below its positive minimum, so the division is sound.
    if (!(elapsed >= window_.seconds)) return;
    fps_ = static_cast<uint64_t>(static_cast<double>(count_) / elapsed);
    count_ = 0;
    windowStart_ = timestampSeconds;
}

uint64_t RVUIFrameCounter::fps() const {
    std::lock_guard lock(mutex_);
    return fps_;
}
