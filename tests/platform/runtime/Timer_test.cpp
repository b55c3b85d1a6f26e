#include "platform/runtime/Timer.h"

#include <gtest/gtest.h>

#include <atomic>

#include "TestSupport.h"
#include "platform/runtime/Clock.h"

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
