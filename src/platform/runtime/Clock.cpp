/*
 * Reads monotonic and wall time from the system clocks or, while a FakeClock is installed, from
 * the shared scheduler's fake time. Installing one starts fake time at the real monotonic reading
 * and stores wall minus monotonic, so fake wall time carries on from the real wall clock and moves
 * only with advance().
 */
#include "platform/runtime/Clock.h"

#include <time.h>

#include <atomic>
#include <stdexcept>

#include "platform/runtime/Scheduler.h"

namespace platform {

namespace {
uint64_t realMonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}
int64_t realWallMs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}
// Wall time minus monotonic time, taken when a fake clock is installed, so the fake wall
// clock moves with the fake monotonic one.
std::atomic<int64_t> g_fakeWallOffsetMs{0};
std::atomic<bool> g_fakeInstalled{false};
}  // namespace

uint64_t Clock::monotonicNs() {
    auto& s = detail::Scheduler::shared();
    if (s.fakeActive()) return s.fakeNow();
    return realMonotonicNs();
}

int64_t Clock::wallMs() {
    auto& s = detail::Scheduler::shared();
    if (s.fakeActive()) return static_cast<int64_t>(s.fakeNow() / 1'000'000ull) + g_fakeWallOffsetMs.load();
    return realWallMs();
}

bool Clock::isFake() { return detail::Scheduler::shared().fakeActive(); }

FakeClock::FakeClock() {
    // exchange returns the previous flag, so a second FakeClock throws before it touches the
    // scheduler.
    if (g_fakeInstalled.exchange(true)) throw std::logic_error("a FakeClock is already installed");
    uint64_t now = realMonotonicNs();
    // With wall 1,000,000 ms and monotonic 400 ms the offset is 999,600; after advanceMs(50),
    // wallMs returns 450 + 999,600.
    g_fakeWallOffsetMs = realWallMs() - static_cast<int64_t>(now / 1'000'000ull);
    detail::Scheduler::shared().fakeInstall(now);
}

FakeClock::~FakeClock() {
    detail::Scheduler::shared().fakeUninstall();
    g_fakeInstalled = false;
}

void FakeClock::advance(std::chrono::nanoseconds step) {
    // Zero or negative steps do nothing, so fake time never goes back.
    if (step.count() > 0) detail::Scheduler::shared().fakeAdvance(static_cast<uint64_t>(step.count()));
}

uint64_t FakeClock::nowNs() const { return detail::Scheduler::shared().fakeNow(); }

}  // namespace platform
