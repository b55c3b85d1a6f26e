#include "platform/runtime/RVDispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "TestSupport.h"
#include "platform/runtime/RVUptime.h"
#include "platform/runtime/Clock.h"

using platform::DispatchQueue;

namespace {
int g_keyA;  // queue-specific keys are addresses of objects of ours
int g_keyB;

// Holds a queue busy until released, so "not run yet" can be observed without timing.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return open; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
};
}  // namespace

TEST(RVDispatchSync, DispatchesFromOutsideAndRunsInlineOnAKeyedQueue) {
    auto q = DispatchQueue::create("test.keyed");
    q->setSpecific(&g_keyA, &g_keyA);

    // From a plain thread: runs on the queue, the caller waits.
    bool ranOnQueue = false;
    RVDispatchSync(q, &g_keyA, [&] { ranOnQueue = q->isCurrent(); });
    EXPECT_TRUE(ranOnQueue);

    // From the queue itself: runs inline, before the rest of the outer task.
    std::vector<int> order;
    q->sync([&] {
        RVDispatchSync(q, &g_keyA, [&] { order.push_back(1); });
        order.push_back(2);
    });
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    // The test is by key: another queue carrying the key runs the task inline too, and a
    // queue without it waits for the target queue.
    auto other = DispatchQueue::create("test.other");
    other->setSpecific(&g_keyA, &g_keyA);
    bool inlineOnOther = false;
    other->sync([&] { RVDispatchSync(q, &g_keyA, [&] { inlineOnOther = other->isCurrent(); }); });
    EXPECT_TRUE(inlineOnOther);
    auto plain = DispatchQueue::create("test.plain");
    bool onTarget = false;
    plain->sync([&] { RVDispatchSync(q, &g_keyB, [&] { onTarget = q->isCurrent(); }); });
    EXPECT_TRUE(onTarget);

    // An exception reaches the caller, inline or not.
    EXPECT_THROW(RVDispatchSync(q, &g_keyA, [] { throw std::runtime_error("x"); }), std::runtime_error);
    q->sync([&] {
        EXPECT_THROW(RVDispatchSync(q, &g_keyA, [] { throw std::runtime_error("y"); }), std::runtime_error);
    });
}

TEST(RVDispatchAsync, InlineOnTheKeyedQueueQueuedElsewhere) {
    auto q = DispatchQueue::create("test.audio");
    q->setSpecific(&g_keyA, &g_keyA);

    // On the keyed queue the task has run when the call returns.
    std::vector<int> order;
    q->sync([&] {
        RVDispatchAsync(q, &g_keyA, [&] { order.push_back(1); });
        order.push_back(2);
    });
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    // Elsewhere it waits its turn behind the queue's work.
    Gate gate;
    q->async([&] { gate.wait(); });
    std::atomic<bool> ran{false};
    std::atomic<bool> onQueue{false};
    RVDispatchAsync(q, &g_keyA, [&] {
        onQueue = q->isCurrent();
        ran = true;
    });
    EXPECT_FALSE(ran.load());
    gate.release();
    q->sync([] {});
    EXPECT_TRUE(ran.load());
    EXPECT_TRUE(onQueue.load());

    // An exception from an inline task stays inside, as it would on the queue.
    bool after = false;
    q->sync([&] {
        RVDispatchAsync(q, &g_keyA, [] { throw std::runtime_error("caught"); });
        after = true;
    });
    EXPECT_TRUE(after);
}

TEST(RVDispatchMainAsync, InlineOnMainQueuedFromOtherThreads) {
    DispatchQueue::useManualMainQueue();
    auto main = DispatchQueue::main();

    // From another thread: queued until the main queue runs.
    std::atomic<int> ran{0};
    std::thread([&] { RVDispatchMainAsync([&] { ran = DispatchQueue::isMainThread() ? 1 : -1; }); }).join();
    EXPECT_EQ(ran.load(), 0);
    EXPECT_TRUE(main->runUntil([&] { return ran.load() != 0; }));
    EXPECT_EQ(ran.load(), 1);

    // On the main thread: at once.
    std::vector<int> order;
    main->async([&] {
        RVDispatchMainAsync([&] { order.push_back(1); });
        order.push_back(2);
    });
    EXPECT_TRUE(main->runUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(RVUptime, FollowsTheClock) {
    platform::FakeClock clock;
    uint64_t t0 = getUptimeInMilliseconds();
    clock.advanceMs(1800 * 1000);
    EXPECT_EQ(getUptimeInMilliseconds() - t0, 1800u * 1000u);
}
