#include <tidecast/platform/runtime/DispatchQueue.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "platform/runtime/Clock.h"
#include <tidecast/platform/runtime/Error.h>
#include "platform/runtime/ProcessExit.h"

using platform::DispatchQueue;

TEST(DispatchQueue, RunsAsyncTasksInOrderOnOneThread) {
    auto q = DispatchQueue::create("test.order");
    std::vector<int> seen;
    std::mutex m;
    std::set<std::thread::id> threads;
    for (int i = 0; i < 1000; ++i) {
        q->async([&, i] {
            std::lock_guard<std::mutex> lock(m);
            seen.push_back(i);
            threads.insert(std::this_thread::get_id());
        });
    }
    q->sync([] {});
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_EQ(threads.size(), 1u);
}

TEST(DispatchQueue, SyncRunsInlineOnItsOwnQueueAndReportsCurrent) {
    auto q = DispatchQueue::create("test.inline");
    auto other = DispatchQueue::create("test.other");
    bool inner = false, wasCurrent = false, otherCurrent = true;
    q->sync([&] {
        wasCurrent = q->isCurrent();
        otherCurrent = other->isCurrent();
        q->sync([&] { inner = true; });  // would deadlock if it did not run inline
        EXPECT_EQ(DispatchQueue::current(), q);
    });
    EXPECT_TRUE(inner);
    EXPECT_TRUE(wasCurrent);
    EXPECT_FALSE(otherCurrent);
    EXPECT_FALSE(q->isCurrent());
    EXPECT_EQ(DispatchQueue::current(), nullptr);
}

// A sync onto an idle serial queue runs on the caller's thread as the queue's task: work
// queued meanwhile waits for it. Onto a busy queue it waits its turn on the queue's thread.
TEST(DispatchQueue, SyncOnAnIdleQueueRunsOnTheCallersThreadAndHoldsTheQueue) {
    auto q = DispatchQueue::create("test.idle");
    const auto caller = std::this_thread::get_id();
    std::thread::id ranOn;
    std::atomic<bool> queuedRan{false};
    size_t waitingInside = 0;
    q->sync([&] {
        ranOn = std::this_thread::get_id();
        EXPECT_TRUE(q->isCurrent());
        q->async([&] { queuedRan = true; });
        waitingInside = q->pendingCount();  // the worker may not take it while this runs
        EXPECT_FALSE(queuedRan.load());
    });
    EXPECT_EQ(ranOn, caller);
    EXPECT_EQ(waitingInside, 1u);
    ASSERT_TRUE(testsupport::waitFor([&] { return queuedRan.load(); }));

    // Busy: the sync runs after the task in progress, on the queue's thread.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread::id worker;
    std::atomic<bool> started{false};
    q->async([&, released] {
        worker = std::this_thread::get_id();
        started = true;
        released.wait();
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return started.load(); }));
    std::thread releaser([&] {
        // Let the running task finish once the sync below is queued behind it.
        testsupport::waitFor([&] { return q->pendingCount() == 1; });
        release.set_value();
    });
    std::thread::id syncOn;
    q->sync([&] { syncOn = std::this_thread::get_id(); });
    releaser.join();
    EXPECT_EQ(syncOn, worker);
    EXPECT_NE(syncOn, caller);
}

TEST(DispatchQueue, SyncValueAndExceptionsReachTheCaller) {
    auto q = DispatchQueue::create("test.value");
    EXPECT_EQ(q->syncValue([] { return 42; }), 42);
    EXPECT_THROW(q->sync([] { throw platform::Exception("X", "y"); }), platform::Exception);
    // The queue keeps working after a throwing task.
    EXPECT_EQ(q->syncValue([] { return 7; }), 7);
}

TEST(DispatchQueue, AsyncExceptionIsCaughtAndQueueGoesOn) {
    auto q = DispatchQueue::create("test.throw");
    std::atomic<int> after{0};
    q->async([] { throw std::runtime_error("boom"); });
    q->async([&] { after = 1; });
    q->sync([] {});
    EXPECT_EQ(after.load(), 1);
}

TEST(DispatchQueue, QueueSpecificValues) {
    static int key;
    int value = 5;
    auto q = DispatchQueue::create("test.specific");
    q->setSpecific(&key, &value);
    EXPECT_EQ(q->getSpecific(&key), &value);
    EXPECT_EQ(DispatchQueue::getCurrentSpecific(&key), nullptr);
    void* seen = nullptr;
    q->sync([&] { seen = DispatchQueue::getCurrentSpecific(&key); });
    EXPECT_EQ(seen, &value);
}

TEST(DispatchQueue, PendingTasksRunAfterLastOwnerGoesAway) {
    std::atomic<int> ran{0};
    {
        auto q = DispatchQueue::create("test.drop");
        q->async([] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
        for (int i = 0; i < 10; ++i) q->async([&] { ran++; });
    }
    EXPECT_EQ(ran.load(), 10);
}

TEST(DispatchQueue, QueueReleasedFromInsideItsOwnTask) {
    std::atomic<bool> done{false};
    auto q = DispatchQueue::create("test.self");
    auto* raw = q.get();
    raw->async([q = std::move(q), &done]() mutable {
        q.reset();  // the last reference dies on the queue's own thread
        done = true;
    });
    EXPECT_TRUE(testsupport::waitFor([&] { return done.load(); }));
}

TEST(DispatchQueue, AsyncAfterFollowsTheFakeClock) {
    platform::FakeClock clock;
    auto q = DispatchQueue::create("test.after");
    std::atomic<int> fired{0};
    q->asyncAfterMs(1000, [&] { fired++; });
    clock.advanceMs(999);
    q->sync([] {});
    EXPECT_EQ(fired.load(), 0);
    clock.advanceMs(1);
    q->sync([] {});
    EXPECT_EQ(fired.load(), 1);
}

TEST(DispatchQueue, AsyncAfterWithTheRealClock) {
    auto q = DispatchQueue::create("test.after.real");
    std::atomic<bool> fired{false};
    auto start = platform::Clock::monotonicMs();
    q->asyncAfterMs(20, [&] { fired = true; });
    EXPECT_TRUE(testsupport::waitFor([&] { return fired.load(); }));
    EXPECT_GE(platform::Clock::monotonicMs() - start, 20u);
}

TEST(DispatchQueue, GlobalPoolRunsConcurrently) {
    auto g = DispatchQueue::global();
    ASSERT_TRUE(g->isConcurrent());
    // Two tasks that each wait for the other can only both finish when run in parallel.
    std::atomic<int> arrived{0};
    std::atomic<int> finished{0};
    for (int i = 0; i < 2; ++i) {
        g->async([&] {
            arrived++;
            testsupport::waitFor([&] { return arrived.load() == 2; });
            finished++;
        });
    }
    EXPECT_TRUE(testsupport::waitFor([&] { return finished.load() == 2; }));
}

TEST(DispatchQueue, ManyProducersOneConsumerLoseNothing) {
    auto q = DispatchQueue::create("test.producers");
    std::atomic<int> count{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t)
        producers.emplace_back([&] {
            for (int i = 0; i < 2500; ++i) q->async([&] { count++; });
        });
    for (auto& p : producers) p.join();
    q->sync([] {});
    EXPECT_EQ(count.load(), 10000);
}

// ---- the process's exit ----

namespace exitcheck {
std::atomic<bool> started{false}, finished{false}, syncRan{false}, lateAsyncRan{false}, queuedRan{false},
    timerRan{false}, workerEnded{false};
std::vector<platform::DispatchQueuePtr>* queues = nullptr;
// Its destructor runs when the worker thread that made it ends.
struct ThreadEndMarker {
    ~ThreadEndMarker() { workerEnded = true; }
};
// Registered before anything of the library: runs after the wind-down, where the exit
// handlers of other libraries and the static destructors would run.
void afterWindDown() {
    const int code = !finished ? 2 : !syncRan ? 3 : queuedRan || lateAsyncRan ? 4 : timerRan ? 5 : !workerEnded ? 6 : 0;
    if (code) std::_Exit(code);
    std::fputs("wound down\n", stderr);
}
}  // namespace exitcheck

// An exit while a task runs: the task finishes (a sync task it waits for on another queue
// still runs), nothing queued or due later starts, and the workers have ended before the
// exit handlers of other libraries run.
TEST(DispatchQueueExit, RunningTasksFinishQueuedOnesNeverStartAndTheWorkersEnd) {
    using namespace exitcheck;
    testsupport::expectCleanExit(
        afterWindDown,
        [] {
            // Never freed: the queues are at work when the exit comes.
            queues = new std::vector<platform::DispatchQueuePtr>{DispatchQueue::create("exit.serial"),
                                                                  DispatchQueue::create("exit.other")};
            auto serial = (*queues)[0];
            auto other = (*queues)[1];
            serial->async([other] {
                thread_local ThreadEndMarker marker;
                (void)&marker;
                started = true;
                while (!platform::ProcessExit::exiting()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                other->sync([] { syncRan = true; });
                other->async([] { lateAsyncRan = true; });
                other->asyncAfter(std::chrono::milliseconds(1), [] { timerRan = true; });
                finished = true;
            });
            serial->async([] { queuedRan = true; });
            while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // What a library that adds exit handlers of its own does after its set-up.
            platform::ProcessExit::armAfterLibraryInit();
        },
        "wound down");
}

namespace endcheck {
std::atomic<bool> looping{false}, loopEnded{false}, droppedEndRan{false}, lateRegistered{false};
std::mutex mutex;
std::condition_variable wake;
bool told = false;
std::chrono::steady_clock::time_point exitAt;
// Runs after the wind-down: the loop ended because it was told to, well before the bound
// the wind-down would otherwise have waited out; a dropped handle's end never ran, and
// nothing registers any more.
void afterWindDown() {
    const auto took = std::chrono::steady_clock::now() - exitAt;
    lateRegistered = platform::ProcessExit::endAtExit([] {}) != nullptr;
    const int code = !loopEnded ? 2 : droppedEndRan ? 3 : lateRegistered ? 4 : took >= std::chrono::seconds(5) ? 5 : 0;
    if (code) std::_Exit(code);
    std::fputs("ended at exit\n", stderr);
}
}  // namespace endcheck

// A task that runs until told to stop (a watcher waiting for events) is told by the end it
// registered, so the exit does not wait out its bound for it; an end whose handle was
// dropped does not run.
TEST(DispatchQueueExit, AnEndRegisteredForAForeverTaskEndsItAtExit) {
    using namespace endcheck;
    testsupport::expectQuietExit(
        afterWindDown,
        [] {
            // Never freed: the loop is running when the exit comes.
            static auto* queue = new platform::DispatchQueuePtr(DispatchQueue::create("exit.forever"));
            static auto* handle = new platform::ProcessExit::EndAtExit(platform::ProcessExit::endAtExit([] {
                std::lock_guard<std::mutex> lock(mutex);
                told = true;
                wake.notify_all();
            }));
            (void)handle;
            platform::ProcessExit::endAtExit([] { droppedEndRan = true; }).reset();
            (*queue)->async([] {
                looping = true;
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [] { return told; });
                loopEnded = true;
            });
            while (!looping) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            platform::ProcessExit::armAfterLibraryInit();
            exitAt = std::chrono::steady_clock::now();
        },
        "ended at exit");
}
