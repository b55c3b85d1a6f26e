#pragma once
// One-shot and repeating timers that run their handler on a dispatch queue.
// - start() (re)arms the timer: the first fire comes `interval` (or `firstDelay`) later;
//   a restart supersedes every fire of the earlier arming, so it never fires twice;
// - cancel() from any thread: no handler call starts after it returns (a call already
//   running on the queue finishes);
// - the timer holds its queue; the scheduler holds the timer only weakly, so dropping the
//   last reference cancels it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <tidecast/platform/runtime/DispatchQueue.h>

namespace platform {

class Timer : public std::enable_shared_from_this<Timer> {
public:
    using Handler = std::function<void()>;

    static std::shared_ptr<Timer> create(DispatchQueuePtr queue, std::chrono::nanoseconds interval,
                                         bool repeats, Handler handler);
    static std::shared_ptr<Timer> createMs(DispatchQueuePtr queue, uint64_t intervalMs, bool repeats,
                                           Handler handler) {
        return create(std::move(queue), std::chrono::milliseconds(intervalMs), repeats, std::move(handler));
    }
    ~Timer();

    void start();
    void start(std::chrono::nanoseconds firstDelay);
    void cancel();
    // Armed and not cancelled; a one-shot timer stops being valid once its handler ran.
    bool isValid() const;
    std::chrono::nanoseconds interval() const;
    void setInterval(std::chrono::nanoseconds interval);  // takes effect at the next start()
    uint64_t fireCount() const;

    struct Impl;

private:
    explicit Timer(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

using TimerPtr = std::shared_ptr<Timer>;

}  // namespace platform
