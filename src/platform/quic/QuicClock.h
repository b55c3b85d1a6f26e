#pragma once
// Time for the QUIC layer, in microseconds on the monotonic clock (uv_hrtime's clock), and
// the copy of a libuv loop's cached time that the alarms measure their delays against.
#include <uv.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace platform::quic {

class QuicClock {
public:
    virtual ~QuicClock() = default;
    // The time of the current event-loop step: cheap, and the same for everything that runs
    // in one step. Timers are started relative to it.
    virtual uint64_t ApproximateNow() const = 0;
    // A fresh reading.
    virtual uint64_t Now() const = 0;
    // Wall-clock time (microseconds since the Unix epoch).
    virtual uint64_t WallNow() const = 0;
};

// libuv keeps its loop time in milliseconds only. This is the nanosecond copy kept beside a
// loop: one object per loop, shared by everything on that loop, and refreshed together with
// libuv's own time (`refresh()` updates both) at the start of every callback that this layer
// receives from the loop, so code within one callback sees one time.
class LoopTime {
public:
    static std::shared_ptr<LoopTime> forLoop(uv_loop_t* loop);
    ~LoopTime();
    LoopTime(const LoopTime&) = delete;
    LoopTime& operator=(const LoopTime&) = delete;

    uv_loop_t* loop() const { return loop_; }
    uint64_t cachedNs() const { return cachedNs_.load(std::memory_order_relaxed); }
    void refresh();  // call on the loop's thread

private:
    explicit LoopTime(uv_loop_t* loop);
    uv_loop_t* loop_;
    std::atomic<uint64_t> cachedNs_;
};

}  // namespace platform::quic
