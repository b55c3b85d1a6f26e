#include "platform/runtime/Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "TestSupport.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/DisplayLink.h"

using platform::DispatchQueue;
using platform::FakeClock;
using platform::Timer;

namespace {
struct TimerFixture : ::testing::Test {
    FakeClock clock;
    platform::DispatchQueuePtr q = DispatchQueue::create("test.timer");
    std::atomic<int> fired{0};
    void settle() { q->sync([] {}); }
};
}  // namespace

TEST_F(TimerFixture, RepeatingTimerFiresOncePerIntervalOverLongFakeTime) {
    auto t = Timer::create(q, std::chrono::seconds(1800), true, [&] { fired++; });
    t->start();
    clock.advance(std::chrono::seconds(1800) * 5);  // one big step still gives five fires
    settle();
    EXPECT_EQ(fired.load(), 5);
    clock.advance(std::chrono::seconds(1799));
    settle();
    EXPECT_EQ(fired.load(), 5);
    clock.advance(std::chrono::seconds(1));
    settle();
    EXPECT_EQ(fired.load(), 6);
    EXPECT_TRUE(t->isValid());
}

TEST_F(TimerFixture, OneShotFiresOnceAndBecomesInvalid) {
    auto t = Timer::createMs(q, 100, false, [&] { fired++; });
    t->start();
    EXPECT_TRUE(t->isValid());
    clock.advanceMs(1000);
    settle();
    EXPECT_EQ(fired.load(), 1);
    EXPECT_FALSE(t->isValid());
}

TEST_F(TimerFixture, CancelBeforeDueMeansNoFire) {
    auto t = Timer::createMs(q, 100, true, [&] { fired++; });
    t->start();
    clock.advanceMs(50);
    t->cancel();
    clock.advanceMs(1000);
    settle();
    EXPECT_EQ(fired.load(), 0);
    EXPECT_FALSE(t->isValid());
}

TEST_F(TimerFixture, CancelAfterPostButBeforeRunMeansNoFire) {
    auto t = Timer::createMs(q, 100, false, [&] { fired++; });
    t->start();
    std::atomic<bool> release{false};
    q->async([&] { testsupport::waitFor([&] { return release.load(); }); });  // hold the queue
    clock.advanceMs(100);  // the fire is now queued behind the blocker
    t->cancel();
    release = true;
    settle();
    EXPECT_EQ(fired.load(), 0);
}

TEST_F(TimerFixture, RestartNeverFiresTwice) {
    auto t = Timer::createMs(q, 100, false, [&] { fired++; });
    t->start();
    clock.advanceMs(60);
    t->start();  // supersedes the first arming
    clock.advanceMs(60);
    settle();
    EXPECT_EQ(fired.load(), 0);  // the first arming would have fired at 100
    clock.advanceMs(40);
    settle();
    EXPECT_EQ(fired.load(), 1);
    clock.advanceMs(1000);
    settle();
    EXPECT_EQ(fired.load(), 1);
}

TEST_F(TimerFixture, RestartWhileAFireIsQueuedRunsOnlyTheNewArming) {
    auto t = Timer::createMs(q, 100, false, [&] { fired++; });
    t->start();
    std::atomic<bool> release{false};
    q->async([&] { testsupport::waitFor([&] { return release.load(); }); });
    clock.advanceMs(100);  // the first fire sits in the queue
    t->start();            // restart: the queued fire is stale
    release = true;
    settle();
    EXPECT_EQ(fired.load(), 0);
    clock.advanceMs(100);
    settle();
    EXPECT_EQ(fired.load(), 1);
}

TEST_F(TimerFixture, DroppingTheTimerStopsIt) {
    auto t = Timer::createMs(q, 10, true, [&] { fired++; });
    t->start();
    t.reset();
    clock.advanceMs(1000);
    settle();
    EXPECT_EQ(fired.load(), 0);
}

TEST_F(TimerFixture, CancelFromInsideTheHandler) {
    platform::TimerPtr t;
    t = Timer::createMs(q, 10, true, [&] {
        if (++fired == 3) t->cancel();
    });
    t->start();
    clock.advanceMs(1000);
    settle();
    EXPECT_EQ(fired.load(), 3);
}

TEST(TimerRealClock, RepeatingTimerFires) {
    auto q = DispatchQueue::create("test.timer.real");
    std::atomic<int> fired{0};
    auto t = Timer::createMs(q, 5, true, [&] { fired++; });
    t->start();
    EXPECT_TRUE(testsupport::waitFor([&] { return fired.load() >= 3; }));
    t->cancel();
}

// Display links share one refresh: a link started later gets the same time stamps as the
// first, both from one main-queue task; an invalidated link hears nothing more, and with no
// link left the refresh stops.
TEST(DisplayLinkTest, LinksShareOneRefreshAndAnInvalidatedLinkHearsNothing) {
    FakeClock clock;
    auto mainQueue = DispatchQueue::main();
    std::mutex m;
    std::vector<double> a, b;
    auto first = platform::DisplayLink::create([&](double t) {
        std::lock_guard<std::mutex> lock(m);
        a.push_back(t);
    });
    auto second = platform::DisplayLink::create([&](double t) {
        std::lock_guard<std::mutex> lock(m);
        b.push_back(t);
    });
    first->start();
    clock.advanceMs(5);
    second->start();
    second->start();  // once is enough
    for (int i = 0; i < 6; ++i) {
        clock.advance(platform::DisplayLink::kRefreshInterval);
        mainQueue->sync([] {});
    }
    {
        std::lock_guard<std::mutex> lock(m);
        ASSERT_EQ(a.size(), 6u);
        EXPECT_EQ(b, a);  // the same refreshes, not a timer of its own 5 ms later
    }
    second->invalidate();
    EXPECT_FALSE(second->isValid());
    for (int i = 0; i < 3; ++i) {
        clock.advance(platform::DisplayLink::kRefreshInterval);
        mainQueue->sync([] {});
    }
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(a.size(), 9u);
        EXPECT_EQ(b.size(), 6u);
    }
    first->invalidate();
    first->start();  // an invalidated link stays out
    clock.advance(platform::DisplayLink::kRefreshInterval * 3);
    mainQueue->sync([] {});
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(a.size(), 9u);
}
