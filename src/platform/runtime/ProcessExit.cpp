#include "platform/runtime/ProcessExit.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <tidecast/platform/runtime/DispatchQueue.h>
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
std::atomic<bool> g_begun{false};

void windDownAtExit() { windDown(); }

}  // namespace

void armAfterLibraryInit() { std::atexit(windDownAtExit); }

void addEngineStop(std::function<void()> stop) {
    if (!stop) return;
    std::lock_guard<std::mutex> lock(engines().mutex);
    engines().stops.push_back(std::move(stop));
}

bool exiting() { return g_begun.load(); }

void windDown() {
    if (g_begun.exchange(true)) return;
    detail::holdDispatchQueues();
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
