#pragma once
// All time in the library comes from here: a monotonic clock (ms / ns since an arbitrary
// origin) and the wall clock. A test can install a FakeClock; while it is installed, the
// monotonic and wall readings follow it and timers / asyncAfter fire only when it advances.
#include <chrono>
#include <cstdint>

namespace platform {

class Clock {
public:
    static uint64_t monotonicNs();
    static uint64_t monotonicMs() { return monotonicNs() / 1'000'000ull; }
    static int64_t wallMs();
    static double wallSeconds() { return static_cast<double>(wallMs()) / 1000.0; }
    static bool isFake();
};

// Installs itself on construction and uninstalls on destruction; one at a time.
// advance() fires, in deadline order and on the calling thread, every timer and delayed
// task that falls due, posting their work to their queues; a repeating timer due N times
// within the step fires N times. Wait on the target queue (queue->sync) to see the effects.
class FakeClock {
public:
    FakeClock();
    ~FakeClock();
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    void advance(std::chrono::nanoseconds step);
    void advanceMs(uint64_t ms) { advance(std::chrono::milliseconds(ms)); }
    uint64_t nowNs() const;
    uint64_t nowMs() const { return nowNs() / 1'000'000ull; }
};

}  // namespace platform
