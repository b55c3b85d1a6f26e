/*
 * Runs every deadline callback of the process from one timer thread created on first use. Entries
 * sit in a map ordered by (deadline, id), with a second map from id to deadline so cancel can
 * rebuild an entry's key. The thread sleeps until the earliest deadline, takes that entry out
 * under the mutex and calls it with the mutex released. While a fake clock is installed the thread
 * only waits, and fakeAdvance fires due entries on its caller's thread instead.
 */
#include "platform/runtime/Scheduler.h"

#include "platform/runtime/ProcessExit.h"

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace platform::detail {

namespace {

// Monotonic nanoseconds from an arbitrary start; for example 2 s and 5 ns give 2000000005.
uint64_t realNowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

struct Impl {
    std::mutex mutex;
    std::condition_variable cv;
    // Ordered by (due, id) so equal deadlines fire in scheduling order.
    std::map<std::pair<uint64_t, uint64_t>, std::function<void(uint64_t)>> items;
    std::map<uint64_t, uint64_t> dueById;
    // Starts at 1, so 0 is never an id.
    uint64_t nextId = 1;
    std::atomic<bool> fake{false};
    std::atomic<uint64_t> fakeNow{0};
    std::mutex advanceMutex;  // one advance at a time
    std::thread thread;  // lives until the wind-down at exit joins it
    bool stopping = false;

    Impl() {
        ProcessExit::armForLibraryThreads();
        thread = std::thread([this] { run(); });
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            // Every wake-up comes back here, so a switch to fake mode, a new earliest entry or
            // stopping is seen before anything fires.
            if (fake.load() || items.empty()) {
                cv.wait(lock);
                continue;
            }
            auto it = items.begin();
            uint64_t due = it->first.first;
            uint64_t now = realNowNs();
            if (due > now) {
                cv.wait_for(lock, std::chrono::nanoseconds(due - now));
                continue;
            }
            // The entry is taken out before unlocking, so the callback may schedule or cancel
            // freely. It receives its deadline, not the time it actually ran.
            auto fire = std::move(it->second);
            dueById.erase(it->first.second);
            items.erase(it);
            lock.unlock();
            fire(due);
            lock.lock();
        }
    }
};

Impl& impl() {
    static Impl* i = new Impl();  // never destroyed: timers may fire during exit
    return *i;
}

}  // namespace

void Scheduler::stopThread() {
    auto& i = impl();
    {
        std::lock_guard<std::mutex> lock(i.mutex);
        // A repeated call returns at once.
        if (i.stopping) return;
        i.stopping = true;
        i.cv.notify_all();
    }
    // Not joined from the timer thread itself, as when a callback calls this, because that thread
    // would wait on itself.
    if (i.thread.joinable() && i.thread.get_id() != std::this_thread::get_id()) i.thread.join();
}

Scheduler& Scheduler::shared() {
    static Scheduler s;
    impl();
    return s;
}

uint64_t Scheduler::schedule(uint64_t dueNs, std::function<void(uint64_t)> fire) {
    auto& i = impl();
    uint64_t id = 0;
    bool earliest = false;
    {
        std::lock_guard<std::mutex> lock(i.mutex);
        id = i.nextId++;
        const auto it = i.items.emplace(std::make_pair(dueNs, id), std::move(fire)).first;
        i.dueById.emplace(id, dueNs);
        earliest = it == i.items.begin();
    }
    // The timer thread sleeps until the earliest deadline; a later one needs no wake-up.
    if (earliest) i.cv.notify_all();
    return id;
}

void Scheduler::cancel(uint64_t id) {
    auto& i = impl();
    // Declared before the lock guard, so the dropped callback is destroyed after the mutex is
    // released.
    std::function<void(uint64_t)> dropped;  // destroyed outside the lock
    std::lock_guard<std::mutex> lock(i.mutex);
    auto d = i.dueById.find(id);
    // An unknown id, or one already fired or cancelled, does nothing.
    if (d == i.dueById.end()) return;
    auto it = i.items.find({d->second, id});
    if (it != i.items.end()) {
        dropped = std::move(it->second);
        i.items.erase(it);
    }
    i.dueById.erase(d);
}

void Scheduler::fakeInstall(uint64_t startNs) {
    auto& i = impl();
    std::lock_guard<std::mutex> lock(i.mutex);
    i.fakeNow = startNs;
    i.fake = true;
    // Wakes run() so it stops waiting on a real deadline.
    i.cv.notify_all();
}

void Scheduler::fakeUninstall() {
    auto& i = impl();
    std::lock_guard<std::mutex> lock(i.mutex);
    // Deadlines were taken on the fake time line; move them onto the real one.
    uint64_t fakeNow = i.fakeNow.load();
    uint64_t realNow = realNowNs();
    std::map<std::pair<uint64_t, uint64_t>, std::function<void(uint64_t)>> moved;
    for (auto& [k, f] : i.items) {
        // Example: fakeNow 1000 and due 1500 leave 500, so the entry becomes due at realNow + 500.
        // Overdue entries leave 0 and fire at once. Ids are kept, so existing handles still
        // cancel.
        uint64_t left = k.first > fakeNow ? k.first - fakeNow : 0;
        moved.emplace(std::make_pair(realNow + left, k.second), std::move(f));
        i.dueById[k.second] = realNow + left;
    }
    i.items = std::move(moved);
    i.fake = false;
    i.cv.notify_all();
}

void Scheduler::fakeAdvance(uint64_t stepNs) {
    auto& i = impl();
    std::lock_guard<std::mutex> advancing(i.advanceMutex);
    uint64_t target;
    {
        std::lock_guard<std::mutex> lock(i.mutex);
        // Fixed once: callbacks that schedule at or before the target are fired in this same
        // advance.
        target = i.fakeNow.load() + stepNs;
    }
    for (;;) {
        std::function<void(uint64_t)> fire;
        uint64_t due = 0;
        {
            std::lock_guard<std::mutex> lock(i.mutex);
            // Example: fakeNow 0, step 100, entries at 30 and 150. The entry at 30 fires with
            // fakeNow 30, the loop stops at 150, and fakeNow ends at 100.
            if (i.items.empty() || i.items.begin()->first.first > target) break;
            auto it = i.items.begin();
            due = it->first.first;
            fire = std::move(it->second);
            i.dueById.erase(it->first.second);
            i.items.erase(it);
            if (due > i.fakeNow.load()) i.fakeNow = due;
        }
        fire(due);
    }
    std::lock_guard<std::mutex> lock(i.mutex);
    i.fakeNow = target;
}

bool Scheduler::fakeActive() const { return impl().fake.load(); }
uint64_t Scheduler::fakeNow() const { return impl().fakeNow.load(); }

}  // namespace platform::detail
