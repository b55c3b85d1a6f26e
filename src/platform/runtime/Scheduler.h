#pragma once
// Internal: one deadline scheduler shared by timers and asyncAfter. Its callbacks only post
// work to queues; they run on the scheduler's thread, or on the thread advancing a FakeClock.
#include <cstdint>
#include <functional>

namespace platform::detail {

class Scheduler {
public:
    static Scheduler& shared();
    // Calls `fire(dueNs)` once the monotonic clock reaches `dueNs`; returns an id.
    uint64_t schedule(uint64_t dueNs, std::function<void(uint64_t dueNs)> fire);
    void cancel(uint64_t id);
    // Ends the scheduler's thread (joined): nothing fires on the real clock any more. For
    // the wind-down at exit.
    void stopThread();

    // FakeClock support.
    void fakeInstall(uint64_t startNs);
    void fakeUninstall();
    void fakeAdvance(uint64_t stepNs);
    bool fakeActive() const;
    uint64_t fakeNow() const;
};

}  // namespace platform::detail
