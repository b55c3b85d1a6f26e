#include "report/RVUIFrameCounter.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kShortestWindow = 0.001;

}  // namespace

std::shared_ptr<RVUIFrameCounter> RVUIFrameCounter::create(Window window) {
    return std::shared_ptr<RVUIFrameCounter>(new RVUIFrameCounter(window));
}

RVUIFrameCounter::RVUIFrameCounter(Window window)
    : window_{std::isfinite(window.seconds) ? std::max(window.seconds, kShortestWindow) : 1.0,
              window.countOpeningTick} {}

// The link holds the counter weakly and goes with it (the shared refresh drops it).
RVUIFrameCounter::~RVUIFrameCounter() = default;

void RVUIFrameCounter::start() {
    std::lock_guard lock(mutex_);
    if (link_ || stopped_) return;
    std::weak_ptr<RVUIFrameCounter> weak = weak_from_this();
    link_ = platform::DisplayLink::create([weak](double timestamp) {
        if (auto self = weak.lock()) self->tick(timestamp);
    });
    link_->start();
}

void RVUIFrameCounter::stop() {
    platform::DisplayLinkPtr link;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        link = std::move(link_);
    }
    // Outside the lock: a refresh in progress takes it.
    if (link) link->invalidate();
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
