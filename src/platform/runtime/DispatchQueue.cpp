#include <tidecast/platform/runtime/DispatchQueue.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <pthread.h>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <vector>

#include "platform/runtime/Clock.h"
#include <tidecast/platform/runtime/Error.h>
#include "platform/runtime/Log.h"
#include "platform/runtime/ProcessExit.h"
#include "platform/runtime/Scheduler.h"

namespace platform {

struct DispatchQueue::State {
    struct Entry {
        Task task;
        bool waited = false;  // a sync caller waits for it
    };
    std::string label;
    unsigned width = 1;      // worker threads (1 = serial)
    bool manual = false;     // driven by runUntil() instead of a worker
    bool isMain = false;     // the main queue: its tasks run on its own thread only
    bool held = false;       // serial queues: a task is running (on the worker, or a sync inline)
    bool drainsAtExit = false;
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::deque<Entry> tasks;
    std::vector<std::thread> workers;
    bool started = false;
    bool closing = false;
    bool stopped = false;  // wound down at exit: no worker any more
    unsigned busy = 0;     // workers inside a task
    std::map<const void*, void*> specifics;
    std::weak_ptr<DispatchQueue> owner;
};

namespace {

thread_local DispatchQueue::State* tlsCurrent = nullptr;
thread_local std::weak_ptr<DispatchQueue>* tlsCurrentOwner = nullptr;
thread_local bool tlsInWorkerTask = false;

// Every queue that started workers, and how many tasks workers are running, for the wind-down
// at exit. Never destroyed: workers use it until the very end.
struct QueueRegistry {
    std::mutex mutex;  // the states and the kept tasks; the wind-down waits on `idle` under it
    std::condition_variable idle;
    std::vector<std::weak_ptr<DispatchQueue::State>> states;
    std::atomic<size_t> running{0};  // counted under the task's queue lock
    // Tasks no worker will run once the process winds down: kept, never run nor destroyed
    // (what they hold may belong to a queue that holds them back).
    std::vector<DispatchQueue::Task> kept;
};
QueueRegistry& registry() {
    static QueueRegistry* r = new QueueRegistry();
    return *r;
}
std::atomic<bool> g_windingDown{false};

std::mutex g_mainMutex;
bool g_mainManual = false;
std::shared_ptr<DispatchQueue> g_main;

void runTask(DispatchQueue::State& s, DispatchQueue::Task& task) {
    try {
        task();
    } catch (const Exception& e) {
        RVLogError("Rova-Utils", "uncaught exception on queue %s: %s (%s)", s.label, e.name(), e.reason());
    } catch (const std::exception& e) {
        RVLogError("Rova-Utils", "uncaught exception on queue %s: %s", s.label, e.what());
    } catch (...) {
        RVLogError("Rova-Utils", "uncaught exception on queue %s", s.label);
    }
}

struct CurrentScope {
    DispatchQueue::State* prev;
    std::weak_ptr<DispatchQueue>* prevOwner;
    CurrentScope(DispatchQueue::State* s) : prev(tlsCurrent), prevOwner(tlsCurrentOwner) {
        tlsCurrent = s;
        tlsCurrentOwner = &s->owner;
    }
    ~CurrentScope() {
        tlsCurrent = prev;
        tlsCurrentOwner = prevOwner;
    }
};

// The task a worker may start now: the first, or while the process winds down only one a
// sync caller waits for (or any, on a queue that drains at exit). end() when none.
std::deque<DispatchQueue::State::Entry>::iterator runnable(DispatchQueue::State& s) {
    if (!g_windingDown.load() || s.drainsAtExit) return s.tasks.begin();
    return std::find_if(s.tasks.begin(), s.tasks.end(), [](const auto& e) { return e.waited; });
}

void workerLoop(std::shared_ptr<DispatchQueue::State> s) {
    CurrentScope scope(s.get());
    // The end of the label (what tells queues apart) names the thread for profilers.
    const std::string& label = s->label;
    pthread_setname_np(pthread_self(), label.substr(label.size() > 15 ? label.size() - 15 : 0).c_str());
    const bool serial = s->width == 1;
    auto& reg = registry();
    std::unique_lock<std::mutex> lock(s->mutex);
    for (;;) {
        auto next = s->tasks.end();
        // A serial queue runs one task at a time: a sync task running inline on its caller's
        // thread holds the queue as well.
        s->cv.wait(lock, [&] {
            next = serial && s->held ? s->tasks.end() : runnable(*s);
            return next != s->tasks.end() || s->closing || s->stopped;
        });
        // Closing (or wound down) and nothing left that may run.
        if (next == s->tasks.end()) break;
        DispatchQueue::Task task = std::move(next->task);
        s->tasks.erase(next);
        if (serial) s->held = true;
        ++s->busy;
        reg.running.fetch_add(1);
        lock.unlock();
        tlsInWorkerTask = true;
        runTask(*s, task);
        task = nullptr;  // release captures before taking the lock again
        tlsInWorkerTask = false;
        lock.lock();
        if (serial) s->held = false;
        --s->busy;
        reg.running.fetch_sub(1);
        if (g_windingDown.load()) {
            std::lock_guard<std::mutex> waking(reg.mutex);
            reg.idle.notify_all();
        }
    }
}

// A sync task on an idle serial queue runs on the caller's thread, as the queue's task: the
// queue is held for it (later tasks wait), and no thread is woken for it or by it.
bool runInlineIfIdle(DispatchQueue::State& s, const DispatchQueue::Task& task) {
    if (s.width != 1 || s.manual || s.isMain) return false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.tasks.empty() || s.held) return false;
        s.held = true;
    }
    struct Release {
        DispatchQueue::State& s;
        ~Release() {
            bool waiting = false;
            {
                std::lock_guard<std::mutex> lock(s.mutex);
                s.held = false;
                waiting = !s.tasks.empty();
            }
            if (waiting) s.cv.notify_one();
        }
    } release{s};
    CurrentScope scope(&s);
    task();
    return true;
}

enum class Placed {
    kQueued,  // a worker (or the manual queue's driver) will run it
    kRunHere,  // no worker will: the caller runs it (a task waited for, or one that drains)
    kKept,     // no worker will, and it is kept unrun
};

// Where a task goes. No worker is left on a queue wound down at exit, nor on one first used
// while the process winds down.
Placed enqueue(const std::shared_ptr<DispatchQueue::State>& s, DispatchQueue::Task& task, bool waited = false) {
    std::lock_guard<std::mutex> lock(s->mutex);
    const bool noWorker = s->stopped || (!s->manual && !s->started && g_windingDown.load());
    if (noWorker && (waited || s->drainsAtExit)) return Placed::kRunHere;
    if (noWorker) {
        auto& reg = registry();
        std::lock_guard<std::mutex> keeping(reg.mutex);
        reg.kept.push_back(std::move(task));
        return Placed::kKept;
    }
    s->tasks.push_back({std::move(task), waited});
    if (!s->manual && !s->started) {
        s->started = true;
        ProcessExit::armForLibraryThreads();
        for (unsigned i = 0; i < s->width; ++i) s->workers.emplace_back(workerLoop, s);
        auto& reg = registry();
        std::lock_guard<std::mutex> registering(reg.mutex);
        std::erase_if(reg.states, [](const auto& w) { return w.expired(); });
        reg.states.push_back(s);
    }
    // Every worker looks: while winding down only some of them may find a task to run.
    s->cv.notify_all();
    return Placed::kQueued;
}

}  // namespace

DispatchQueue::DispatchQueue(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<DispatchQueue> DispatchQueue::create(std::string label) {
    auto s = std::make_shared<State>();
    s->label = std::move(label);
    auto q = std::shared_ptr<DispatchQueue>(new DispatchQueue(s));
    s->owner = q;
    return q;
}

std::shared_ptr<DispatchQueue> DispatchQueue::main() {
    std::lock_guard<std::mutex> lock(g_mainMutex);
    if (!g_main) {
        auto s = std::make_shared<State>();
        s->label = "com.apple.main-thread";
        s->manual = g_mainManual;
        s->isMain = true;
        // The main queue lives for the whole process.
        g_main = std::shared_ptr<DispatchQueue>(new DispatchQueue(s), [](DispatchQueue*) {});
        s->owner = g_main;
    }
    return g_main;
}

void DispatchQueue::useManualMainQueue() {
    std::lock_guard<std::mutex> lock(g_mainMutex);
    g_mainManual = true;
    if (g_main) g_main->state_->manual = g_main->state_->workers.empty();
}

std::shared_ptr<DispatchQueue> DispatchQueue::global() {
    static std::shared_ptr<DispatchQueue> q = [] {
        auto s = std::make_shared<State>();
        s->label = "com.apple.root.default-qos";
        s->width = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
        auto g = std::shared_ptr<DispatchQueue>(new DispatchQueue(s), [](DispatchQueue*) {});
        s->owner = g;
        return g;
    }();
    return q;
}

std::shared_ptr<DispatchQueue> DispatchQueue::current() {
    return tlsCurrentOwner ? tlsCurrentOwner->lock() : nullptr;
}

bool DispatchQueue::isMainThread() { return main()->isCurrent(); }

DispatchQueue::~DispatchQueue() {
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->closing = true;
        workers.swap(state_->workers);
        state_->cv.notify_all();
    }
    // Pending tasks still run; the workers end when the queue is drained.
    for (auto& w : workers) {
        if (w.get_id() == std::this_thread::get_id()) {
            w.detach();  // the last owner went away inside one of this queue's own tasks
        } else {
            w.join();
        }
    }
}

const std::string& DispatchQueue::label() const { return state_->label; }
bool DispatchQueue::isConcurrent() const { return state_->width > 1; }

void DispatchQueue::async(Task task) {
    if (!task) return;
    if (enqueue(state_, task) == Placed::kRunHere) {
        CurrentScope scope(state_.get());
        runTask(*state_, task);
    }
}

void DispatchQueue::sync(const Task& task) {
    if (!task) return;
    if (isCurrent()) {
        task();
        return;
    }
    if (runInlineIfIdle(*state_, task)) return;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
    auto* s = state_.get();
    Task waiting = [&, s] {
        CurrentScope scope(s);
        try {
            task();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_all();
    };
    if (enqueue(state_, waiting, true) == Placed::kRunHere) {
        // The queue has no worker left (the process is exiting): the caller runs the task.
        CurrentScope scope(s);
        task();
        return;
    }
    if (state_->manual) {
        // Nobody else drives a manual main queue: run it from here until our task is done.
        runUntil([&] {
            std::lock_guard<std::mutex> lock(m);
            return done;
        }, std::chrono::hours(24));
    } else {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return done; });
    }
    if (error) std::rethrow_exception(error);
}

void DispatchQueue::asyncAfter(std::chrono::nanoseconds delay, Task task) {
    if (!task) return;
    uint64_t d = delay.count() > 0 ? static_cast<uint64_t>(delay.count()) : 0;
    auto self = shared_from_this();
    detail::Scheduler::shared().schedule(Clock::monotonicNs() + d,
                                         [self, task = std::move(task)](uint64_t) mutable {
                                             self->async(std::move(task));
                                         });
}

bool DispatchQueue::isCurrent() const { return tlsCurrent == state_.get(); }

void DispatchQueue::setDrainsAtExit(bool drains) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->drainsAtExit = drains;
}

namespace detail {

namespace {
std::vector<std::shared_ptr<DispatchQueue::State>> startedQueues() {
    auto& reg = registry();
    std::vector<std::shared_ptr<DispatchQueue::State>> states;
    std::lock_guard<std::mutex> lock(reg.mutex);
    for (const auto& w : reg.states)
        if (auto s = w.lock()) states.push_back(std::move(s));
    return states;
}
}  // namespace

void holdDispatchQueues() {
    g_windingDown.store(true);
    // Idle workers look again: from now on they start only what a sync caller waits for.
    for (const auto& s : startedQueues()) {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->cv.notify_all();
    }
}

void joinDispatchQueues(std::chrono::milliseconds bound) {
    auto& reg = registry();
    holdDispatchQueues();
    const auto states = startedQueues();
    {
        // The running tasks end (a wind-down started inside a task waits for the others).
        const size_t own = tlsInWorkerTask ? 1 : 0;
        size_t left = 0;
        {
            std::unique_lock<std::mutex> lock(reg.mutex);
            reg.idle.wait_for(lock, bound, [&] { return reg.running.load() <= own; });
            left = reg.running.load() - own;
        }
        if (left) {
            RVLogError("Rova-Utils", "exit: %u queue tasks still running after %lld ms are left to finish",
                       static_cast<unsigned>(left), static_cast<long long>(bound.count()));
        }
    }
    for (const auto& s : states) {
        std::vector<std::thread> workers;
        bool busy = false;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->stopped = true;
            // A queue that drains at exit (the log's) only runs short tasks: its worker is
            // joined once it has run every one, even when it is in one now, so that what is
            // still queued is written before a sync call runs on the exiting thread.
            busy = s->busy != 0 && !s->drainsAtExit;
            workers.swap(s->workers);
            s->cv.notify_all();
        }
        for (auto& w : workers) {
            // A worker still in a task (or the one running this) ends on its own.
            if (busy || w.get_id() == std::this_thread::get_id()) {
                w.detach();
            } else {
                w.join();
            }
        }
        if (busy) continue;
        std::lock_guard<std::mutex> lock(s->mutex);
        std::lock_guard<std::mutex> keeping(reg.mutex);
        for (auto& e : s->tasks) reg.kept.push_back(std::move(e.task));
        s->tasks.clear();
    }
}

}  // namespace detail

void DispatchQueue::setSpecific(const void* key, void* value) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (value) {
        state_->specifics[key] = value;
    } else {
        state_->specifics.erase(key);
    }
}

void* DispatchQueue::getSpecific(const void* key) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->specifics.find(key);
    return it == state_->specifics.end() ? nullptr : it->second;
}

void* DispatchQueue::getCurrentSpecific(const void* key) {
    State* s = tlsCurrent;
    if (!s) return nullptr;
    std::lock_guard<std::mutex> lock(s->mutex);
    auto it = s->specifics.find(key);
    return it == s->specifics.end() ? nullptr : it->second;
}

bool DispatchQueue::runUntil(const std::function<bool()>& until, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    CurrentScope scope(state_.get());
    for (;;) {
        if (until && until()) return true;
        Task task;
        {
            std::unique_lock<std::mutex> lock(state_->mutex);
            if (state_->tasks.empty()) {
                // Wake up now and then to re-check `until` for conditions set elsewhere.
                state_->cv.wait_for(lock, std::chrono::milliseconds(5));
            }
            if (!state_->tasks.empty()) {
                task = std::move(state_->tasks.front().task);
                state_->tasks.pop_front();
            }
        }
        if (task) runTask(*state_, task);
        if (std::chrono::steady_clock::now() >= deadline) return until ? until() : false;
    }
}

size_t DispatchQueue::drain() {
    CurrentScope scope(state_.get());
    size_t count;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        count = state_->tasks.size();
    }
    size_t ran = 0;
    for (; ran < count; ++ran) {
        Task task;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (state_->tasks.empty()) break;
            task = std::move(state_->tasks.front().task);
            state_->tasks.pop_front();
        }
        runTask(*state_, task);
    }
    return ran;
}

size_t DispatchQueue::pendingCount() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->tasks.size();
}

}  // namespace platform
