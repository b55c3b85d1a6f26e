#include "platform/runtime/ProcessExit.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

#include <tidecast/platform/runtime/DispatchQueue.h>
#include "platform/runtime/Log.h"
#include "platform/runtime/Scheduler.h"

namespace platform::ProcessExit {

namespace {

struct Engines {
    std::mutex mutex;
    std::vector<std::function<void()>> stops;
};
Engines& engines() {
    static Engines* e = new Engines();  // never destroyed: used by the exit handler itself
    return *e;
}
// What ends the things that would hold the wind-down; closed (nothing more registers) once
// the wind-down has taken them.
struct Ends {
    std::mutex mutex;
    bool closed = false;
    uint64_t nextId = 0;
    std::map<uint64_t, std::function<void()>> ends;
};
Ends& ends() {
    static Ends* e = new Ends();  // never destroyed: handles may be dropped during the exit
    return *e;
}
std::atomic<bool> g_begun{false};

void windDownAtExit() { windDown(); }

}  // namespace

void armAfterLibraryInit() { std::atexit(windDownAtExit); }

void armForLibraryThreads() {
    static std::once_flag armed;
    std::call_once(armed, armAfterLibraryInit);
}

void addEngineStop(std::function<void()> stop) {
    if (!stop) return;
    std::lock_guard<std::mutex> lock(engines().mutex);
    engines().stops.push_back(std::move(stop));
}

EndAtExit endAtExit(std::function<void()> end) {
    auto& e = ends();
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        if (e.closed) return nullptr;
        id = e.nextId++;
        e.ends.emplace(id, std::move(end));
    }
    // The handle owns nothing but its entry; its deleter only takes the entry out.
    static char anchor = 0;
    return std::shared_ptr<void>(&anchor, [id](void*) {
        auto& e = ends();
        // Released after the lock: what it holds may register or drop other handles.
        std::function<void()> gone;
        std::lock_guard<std::mutex> lock(e.mutex);
        if (const auto it = e.ends.find(id); it != e.ends.end()) {
            gone = std::move(it->second);
            e.ends.erase(it);
        }
    });
}

bool exiting() { return g_begun.load(); }

void windDown() {
    if (g_begun.exchange(true)) return;
    detail::holdDispatchQueues();
    std::map<uint64_t, std::function<void()>> toEnd;
    {
        std::lock_guard<std::mutex> lock(ends().mutex);
        ends().closed = true;
        toEnd.swap(ends().ends);
    }
    for (auto& [id, end] : toEnd) {
        try {
            end();
        } catch (const std::exception& e) {
            RVLogError("Rova-Utils", "exit: ending a task failed: %s", e.what());
        }
    }
    toEnd.clear();
    std::vector<std::function<void()>> stops;
    {
        std::lock_guard<std::mutex> lock(engines().mutex);
        stops = engines().stops;
    }
    for (const auto& stop : stops) stop();
    detail::Scheduler::shared().stopThread();
    detail::joinDispatchQueues(kQuiesceBound);
}

}  // namespace platform::ProcessExit
