#include "platform/runtime/DispatchQueue.h"

#include <algorithm>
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
#include "platform/runtime/Error.h"
#include "platform/runtime/Log.h"
#include "platform/runtime/Scheduler.h"

namespace platform {

struct DispatchQueue::State {
    std::string label;
    unsigned width = 1;      // worker threads (1 = serial)
    bool manual = false;     // driven by runUntil() instead of a worker
    bool isMain = false;     // the main queue: its tasks run on its own thread only
    bool held = false;       // serial queues: a task is running (on the worker, or a sync inline)
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::deque<Task> tasks;
    std::vector<std::thread> workers;
    bool started = false;
    bool closing = false;
    std::map<const void*, void*> specifics;
    std::weak_ptr<DispatchQueue> owner;
};

namespace {

thread_local DispatchQueue::State* tlsCurrent = nullptr;
thread_local std::weak_ptr<DispatchQueue>* tlsCurrentOwner = nullptr;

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

void workerLoop(std::shared_ptr<DispatchQueue::State> s) {
    CurrentScope scope(s.get());
    // The end of the label (what tells queues apart) names the thread for profilers.
    const std::string& label = s->label;
    pthread_setname_np(pthread_self(), label.substr(label.size() > 15 ? label.size() - 15 : 0).c_str());
    const bool serial = s->width == 1;
    std::unique_lock<std::mutex> lock(s->mutex);
    for (;;) {
        // A serial queue runs one task at a time: a sync task running inline on its caller's
        // thread holds the queue as well.
        s->cv.wait(lock, [&] { return (!s->tasks.empty() && !(serial && s->held)) || (s->closing && s->tasks.empty()); });
        if (s->tasks.empty()) break;  // closing and drained
        DispatchQueue::Task task = std::move(s->tasks.front());
        s->tasks.pop_front();
        if (serial) s->held = true;
        lock.unlock();
        runTask(*s, task);
        task = nullptr;  // release captures before taking the lock again
        lock.lock();
        if (serial) s->held = false;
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

void enqueue(const std::shared_ptr<DispatchQueue::State>& s, DispatchQueue::Task task) {
    std::lock_guard<std::mutex> lock(s->mutex);
    s->tasks.push_back(std::move(task));
    if (!s->manual && !s->started) {
        s->started = true;
        for (unsigned i = 0; i < s->width; ++i) s->workers.emplace_back(workerLoop, s);
    }
    s->cv.notify_one();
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
    enqueue(state_, std::move(task));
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
    enqueue(state_, [&, s] {
        CurrentScope scope(s);
        try {
            task();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_all();
    });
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
                task = std::move(state_->tasks.front());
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
            task = std::move(state_->tasks.front());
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
