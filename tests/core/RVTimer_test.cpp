#include "core/RVTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <cmath>
#include <limits>

#include "TestSupport.h"
#include "platform/runtime/Clock.h"

using platform::DispatchQueue;

namespace {

struct RVTimerFixture : ::testing::Test {
    platform::FakeClock clock;
    platform::DispatchQueuePtr q = DispatchQueue::create("test.rvtimer");
    std::atomic<int> fired{0};
    std::shared_ptr<RVTimer> timer = RVTimer::create(q, [this] {
        EXPECT_TRUE(q->isCurrent());
        fired++;
    });
    void settle() { q->sync([] {}); }

    // Holds the queue until release() so that due work piles up behind it.
    std::atomic<bool> released{false};
    void hold() {
        q->async([this] { testsupport::waitFor([this] { return released.load(); }); });
    }
    void release() { released = true; }
};

}  // namespace

TEST_F(RVTimerFixture, ZeroSecondsFiresOnTheQueuesNextTurn) {
    timer->startWithTimeInterval(0);
    settle();  // no time passes on the fake clock
    EXPECT_EQ(fired.load(), 1);
}

TEST_F(RVTimerFixture, FiresOnceAfterTheDelayAndStaysRunning) {
    timer->startWithTimeInterval(2.5);
    EXPECT_TRUE(timer->isRunning());
    clock.advanceMs(2499);
    settle();
    EXPECT_EQ(fired.load(), 0);
    clock.advanceMs(1);
    settle();
    EXPECT_EQ(fired.load(), 1);
    EXPECT_TRUE(timer->isRunning()) << "the firing does not disarm";
    clock.advanceMs(60'000);
    settle();
    EXPECT_EQ(fired.load(), 1) << "one-shot";
    timer->stop();
    EXPECT_FALSE(timer->isRunning());
}

TEST_F(RVTimerFixture, StopBeforeTheDelayMeansNoCall) {
    timer->startWithTimeInterval(5);
    clock.advanceMs(4000);
    timer->stop();
    clock.advanceMs(10'000);
    settle();
    EXPECT_EQ(fired.load(), 0);
}

TEST_F(RVTimerFixture, StopWhileTheFiringIsQueuedMeansNoCall) {
    timer->startWithTimeInterval(1);
    hold();
    clock.advanceMs(1000);  // the firing now waits behind the held task
    timer->stop();
    release();
    settle();
    EXPECT_EQ(fired.load(), 0);
}

TEST_F(RVTimerFixture, StopThenStartBeforeTheFirstFiringCallsTheBlockOnce) {
    timer->startWithTimeInterval(1);
    timer->stop();
    timer->startWithTimeInterval(1);
    clock.advanceMs(5000);
    settle();
    EXPECT_EQ(fired.load(), 1);

    // The same when the first firing already sits in the queue.
    timer->startWithTimeInterval(1);
    hold();
    clock.advanceMs(1000);
    timer->stop();
    timer->startWithTimeInterval(0);
    release();
    settle();
    EXPECT_EQ(fired.load(), 2);
}

TEST_F(RVTimerFixture, AStartSupersedesAnEarlierOne) {
    timer->startWithTimeInterval(1);
    clock.advanceMs(500);
    timer->startWithTimeInterval(1);
    clock.advanceMs(600);  // the first start would have fired here
    settle();
    EXPECT_EQ(fired.load(), 0);
    clock.advanceMs(400);
    settle();
    EXPECT_EQ(fired.load(), 1);
}

TEST_F(RVTimerFixture, NegativeAndUndefinedIntervalsFireOnTheNextTurn) {
    for (double seconds : {-1.0, std::nan(""), -std::numeric_limits<double>::infinity()}) {
        timer->startWithTimeInterval(seconds);
        settle();
    }
    EXPECT_EQ(fired.load(), 3);
    timer->startWithTimeInterval(std::numeric_limits<double>::infinity());
    clock.advance(std::chrono::hours(24 * 365));
    settle();
    EXPECT_EQ(fired.load(), 3);
}

TEST_F(RVTimerFixture, AScheduledFiringKeepsTheTimerAlive) {
    std::weak_ptr<RVTimer> weak = timer;
    timer->startWithTimeInterval(1);
    timer.reset();
    EXPECT_FALSE(weak.expired());
    clock.advanceMs(1000);
    settle();
    EXPECT_EQ(fired.load(), 1);
    EXPECT_TRUE(testsupport::waitFor([&] { return weak.expired(); }));
}

// A start on one thread racing a stop on another ends either stopped, or running with its
// firing still due: never reporting running while it will not fire.
TEST_F(RVTimerFixture, StartRacingStopNeverLeavesARunningTimerThatWillNotFire) {
    constexpr int kRounds = 20'000;
    std::atomic<int> round{0};     // set by the starter: the stopper may go
    std::atomic<int> stopped{0};   // set by the stopper when its stop returned
    std::shared_ptr<RVTimer> raced;
    std::thread stopper([&] {
        for (int i = 1; i <= kRounds; ++i) {
            while (round.load() != i) {}  // spin: both calls land as close together as can be
            raced->stop();
            stopped.store(i);
        }
    });
    int stuck = 0;
    for (int i = 1; i <= kRounds; ++i) {
        std::atomic<int> calls{0};
        raced = RVTimer::create(q, [&calls] { calls++; });
        round.store(i);
        // Start a little later each round so the stop falls at every point of the start.
        for (volatile int spin = 0; spin < i % 32;) {
            spin = spin + 1;
        }
        raced->startWithTimeInterval(0);
        while (stopped.load() != i) std::this_thread::yield();
        settle();  // a due firing has run now
        if (raced->isRunning() && calls.load() == 0) ++stuck;
    }
    stopper.join();
    EXPECT_EQ(stuck, 0) << "rounds of " << kRounds << " left running without a firing";
}
