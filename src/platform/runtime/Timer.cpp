/*
 * Wraps a deadline in the shared scheduler and delivers each fire to a dispatch queue. Every start
 * and cancel bumps a generation number. Scheduler callbacks and queued calls carry the generation
 * of their arming and do nothing once it is stale or the timer is disarmed. Both hold the timer
 * only weakly, so a dropped timer simply stops.
 */
#include "platform/runtime/Timer.h"

#include <atomic>
#include <mutex>

#include "platform/runtime/Clock.h"
#include "platform/runtime/Scheduler.h"

namespace platform {

struct Timer::Impl : std::enable_shared_from_this<Timer::Impl> {
    DispatchQueuePtr queue;
    Handler handler;
    bool repeats = false;

    mutable std::mutex mutex;
    std::chrono::nanoseconds interval{0};
    uint64_t generation = 0;   // bumped by every start and cancel
    bool armed = false;
    uint64_t scheduledId = 0;  // the scheduler entry of the current arming
    std::atomic<uint64_t> fires{0};

    void arm(uint64_t gen, uint64_t dueNs) {
        std::weak_ptr<Impl> weak = weak_from_this();
        scheduledId = detail::Scheduler::shared().schedule(dueNs, [weak, gen](uint64_t due) {
            if (auto self = weak.lock()) self->onDue(gen, due);
        });
    }

    // On the scheduler's thread: re-arm a repeating timer and post the handler call.
    void onDue(uint64_t gen, uint64_t dueNs) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (gen != generation || !armed) return;
            if (repeats) {
                // A zero or negative interval repeats every 1 ms.
                uint64_t step = interval.count() > 0 ? static_cast<uint64_t>(interval.count()) : 1'000'000ull;
                uint64_t next = dueNs + step;
                uint64_t now = Clock::monotonicNs();
                // Example: interval 10 ms, due 100 ms, now 125 ms. The next fire would be 110 ms,
                // and 110 plus a step is 120 < 125, so the next fire moves to 135 ms instead of
                // catching up with several fires.
                if (next + step < now) next = now + step;  // fell far behind: don't burst
                // Re-armed before the handler is queued, so a slow handler does not push back the
                // next deadline.
                arm(gen, next);
            }
        }
        std::weak_ptr<Impl> weak = weak_from_this();
        queue->async([weak, gen] {
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard<std::mutex> lock(self->mutex);
                // Checked again on the queue: a cancel or restart after the post but before this
                // runs drops the call.
                if (gen != self->generation || !self->armed) return;
                // A one-shot timer disarms here, so isValid turns false as its handler runs.
                if (!self->repeats) self->armed = false;
            }
            self->fires.fetch_add(1);
            if (self->handler) self->handler();
        });
    }
};

Timer::Timer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<Timer> Timer::create(DispatchQueuePtr queue, std::chrono::nanoseconds interval, bool repeats,
                                     Handler handler) {
    auto impl = std::make_shared<Impl>();
    // A null queue means the main queue.
    impl->queue = queue ? std::move(queue) : DispatchQueue::main();
    impl->interval = interval;
    impl->repeats = repeats;
    impl->handler = std::move(handler);
    return std::shared_ptr<Timer>(new Timer(std::move(impl)));
}

Timer::~Timer() { cancel(); }

void Timer::start() {
    std::chrono::nanoseconds first;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        first = impl_->interval;
    }
    // The lock is released first, since start(firstDelay) takes it again.
    start(first);
}

void Timer::start(std::chrono::nanoseconds firstDelay) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Cancelling an id that already fired finds nothing in the scheduler and does nothing.
    if (impl_->scheduledId) detail::Scheduler::shared().cancel(impl_->scheduledId);
    uint64_t gen = ++impl_->generation;
    impl_->armed = true;
    // A negative delay fires as soon as possible.
    uint64_t delay = firstDelay.count() > 0 ? static_cast<uint64_t>(firstDelay.count()) : 0;
    impl_->arm(gen, Clock::monotonicNs() + delay);
}

void Timer::cancel() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    ++impl_->generation;
    impl_->armed = false;
    if (impl_->scheduledId) detail::Scheduler::shared().cancel(impl_->scheduledId);
    impl_->scheduledId = 0;
}

bool Timer::isValid() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->armed;
}

std::chrono::nanoseconds Timer::interval() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->interval;
}

void Timer::setInterval(std::chrono::nanoseconds interval) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->interval = interval;
}

uint64_t Timer::fireCount() const { return impl_->fires.load(); }

}  // namespace platform
