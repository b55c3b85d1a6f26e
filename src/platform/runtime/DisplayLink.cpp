/*
 * Drives every started DisplayLink from one repeating timer on the main queue. start() registers a
 * weak reference in the process-wide Refresh, which creates the timer when the first link arrives.
 * Each firing drops links that are gone or invalidated, cancels the timer once none remain, and
 * then calls refresh on the surviving links with the monotonic time in seconds. Each link's mutex
 * keeps its callback and invalidate() from overlapping.
 */
#include "platform/runtime/DisplayLink.h"

#include <algorithm>
#include <vector>

#include "platform/runtime/Clock.h"
#include <tidecast/platform/runtime/DispatchQueue.h>
#include "platform/runtime/Timer.h"

namespace platform {

namespace {

// The refresh every link shares: one timer while any link is active.
struct Refresh {
    std::mutex mutex;
    std::vector<std::weak_ptr<DisplayLink>> links;
    TimerPtr timer;

    void add(const std::shared_ptr<DisplayLink>& link) {
        std::lock_guard<std::mutex> lock(mutex);
        links.push_back(link);
        // A timer already runs, and the new link is served from its next firing.
        if (timer) return;
        timer = Timer::create(DispatchQueue::main(), DisplayLink::kRefreshInterval, true, [this] { fire(); });
        timer->start();
    }

    // On the main queue.
    void fire() {
        // Strong references keep links alive while their callbacks run outside the Refresh lock.
        std::vector<std::shared_ptr<DisplayLink>> live;
        TimerPtr idle;
        {
            std::lock_guard<std::mutex> lock(mutex);
            std::erase_if(links, [&](const std::weak_ptr<DisplayLink>& weak) {
                auto link = weak.lock();
                if (!link || !link->isValid()) return true;
                live.push_back(std::move(link));
                return false;
            });
            // The timer is cancelled after the lock is released; a later add() finds it null and
            // creates a new one.
            if (links.empty()) idle = std::move(timer);
        }
        if (idle) idle->cancel();
        // For example, 2,500,000,000 ns becomes 2.5 seconds.
        const double now = static_cast<double>(Clock::monotonicNs()) / 1e9;
        for (const auto& link : live) link->refresh(now);
    }
};

Refresh& sharedRefresh() {
    static Refresh* r = new Refresh();  // never destroyed: the main queue may still fire it at exit
    return *r;
}

}  // namespace

std::shared_ptr<DisplayLink> DisplayLink::create(Callback callback) {
    return std::shared_ptr<DisplayLink>(new DisplayLink(std::move(callback)));
}

DisplayLink::~DisplayLink() = default;

void DisplayLink::start() {
    // A second start, or a start after invalidate, does nothing; exchange lets only the first call
    // register.
    if (invalid_.load() || started_.exchange(true)) return;
    sharedRefresh().add(shared_from_this());
}

void DisplayLink::invalidate() {
    std::lock_guard<std::mutex> lock(mutex_);  // a callback in progress finishes first
    invalid_.store(true);
}

bool DisplayLink::isValid() const { return !invalid_.load(); }

void DisplayLink::refresh(double timestampSeconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked under mutex_, so no callback starts once invalidate() has returned.
    if (invalid_.load() || !callback_) return;
    callback_(timestampSeconds);
}

}  // namespace platform
