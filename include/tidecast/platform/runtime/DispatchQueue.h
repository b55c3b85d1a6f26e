#pragma once
// Serial work queues, the main queue and a small global pool.
//  - async runs tasks in order on the queue's own thread;
//  - sync waits for the task, running it inline when already on that queue, and on the
//    caller's thread (as the queue's task, holding the queue) when a serial queue other than
//    the main queue is idle, so an uncontended sync wakes no thread; an exception thrown by
//    a sync task reaches the caller, one thrown by any other task is caught, logged at error
//    level and the queue goes on;
//  - asyncAfter waits on platform::Clock (a FakeClock drives it in tests);
//  - queue-specific keys mark a queue so code can tell where it runs.
// A queue outlives its last owner until its pending tasks have run. When the process exits,
// the queues wind down before any exit handler of another library runs (the library hooks
// the process's exit for that): tasks that did not start by then never do (a queue that
// drains at exit runs them all), running ones finish, and the workers are joined.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>

#include <tidecast/Export.h>

namespace platform {

class TIDECAST_API DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
public:
    using Task = std::function<void()>;
    struct State;

    // A new serial queue with its own thread (started on first use).
    static std::shared_ptr<DispatchQueue> create(std::string label);
    // The process's main queue: a library-owned thread, unless useManualMainQueue() was
    // called before its first use, in which case a test thread drives it with runUntil().
    static std::shared_ptr<DispatchQueue> main();
    static void useManualMainQueue();
    // A small concurrent pool (tasks may run in parallel and out of order).
    static std::shared_ptr<DispatchQueue> global();
    // The queue whose thread is running the caller, or null.
    static std::shared_ptr<DispatchQueue> current();
    static bool isMainThread();

    ~DispatchQueue();
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    const std::string& label() const;
    bool isConcurrent() const;

    void async(Task task);
    // Same as async on a serial queue; named for the places that ask for a barrier.
    void barrierAsync(Task task) { async(std::move(task)); }
    void sync(const Task& task);
    template <class F>
    auto syncValue(F&& f) -> decltype(f()) {
        using R = decltype(f());
        if constexpr (std::is_void_v<R>) {
            sync(std::forward<F>(f));
        } else {
            std::optional<R> out;
            sync([&] { out.emplace(f()); });
            return std::move(*out);
        }
    }
    void asyncAfter(std::chrono::nanoseconds delay, Task task);
    void asyncAfterMs(uint64_t ms, Task task) { asyncAfter(std::chrono::milliseconds(ms), std::move(task)); }

    bool isCurrent() const;
    // Its queued tasks still run while the process winds down (the log's writer).
    void setDrainsAtExit(bool drains);

    // Queue-specific values, keyed by the address of a static object of the caller's.
    void setSpecific(const void* key, void* value);
    void* getSpecific(const void* key) const;
    // The value for `key` on the queue running the caller (null when none).
    static void* getCurrentSpecific(const void* key);

    // Manual main queue only: runs queued main-queue work on the calling thread until
    // `until` holds (checked after every task and while idle) or `timeout` passes.
    // Returns the final value of `until`.
    bool runUntil(const std::function<bool()>& until,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Runs what is queued right now (manual main queue only); returns the count run.
    size_t drain();

    // Number of tasks waiting (not counting the one running); for tests and statistics.
    size_t pendingCount() const;

private:
    explicit DispatchQueue(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

using DispatchQueuePtr = std::shared_ptr<DispatchQueue>;

namespace detail {
// The queues' part of ProcessExit::windDown(): first no task starts any more (but those a
// sync caller waits for, and those of queues that drain at exit), then, up to `bound`, the
// running tasks end and every idle worker is joined.
TIDECAST_API void holdDispatchQueues();
TIDECAST_API void joinDispatchQueues(std::chrono::milliseconds bound);
}  // namespace detail

}  // namespace platform
