/*
 * Pins the retry intervals of RVRetryStrategy against an injected random source. The first few
 * attempts add a drawn value below 200 to a per-attempt step, later attempts wait the maximum, and
 * the maximum caps every result. strategyDrawing builds a strategy whose source always returns one
 * fixed value, and it checks the bound the source is asked for.
 */
#include "core/RVRetryStrategy.h"

#include <gtest/gtest.h>

namespace {

RVRetryStrategy strategyDrawing(uint32_t value, uint64_t randomAttempts = 3, double maximum = 10.0) {
    RVRetryStrategy s([value](uint32_t bound) {
        EXPECT_EQ(bound, 200u);
        return value;
    });
    s.setNumberOfAttemptsAtRandomTimeInterval(randomAttempts);
    s.setMaximumTimeInterval(maximum);
    return s;
}

}  // namespace

TEST(RVRetryStrategy, DefaultsWaitTheMaximumFromTheFirstAttempt) {
    RVRetryStrategy s;
    EXPECT_DOUBLE_EQ(s.maximumTimeInterval(), 10.0);
    EXPECT_EQ(s.numberOfAttemptsAtRandomTimeInterval(), 0u);
    EXPECT_DOUBLE_EQ(s.retryIntervalForNumberOfAttempts(0), 10.0);
}

TEST(RVRetryStrategy, IntervalsPerAttemptAtBothEndsOfTheRandomRange) {
    struct Case {
        uint64_t attempt;
        uint32_t draw;
        double maximum;
        double expected;
    };
    // The rows fit attempt*2 + (draw+1)/100 seconds, capped at the maximum: attempt 1 with draw
    // 199 gives 2 + 2.00 = 4.00, and attempt 3 lies past the three random attempts, so it waits
    // the full 10.
    const Case cases[] = {
        {0, 0, 10, 0.01},  {0, 199, 10, 2.00}, {1, 0, 10, 2.01},   {1, 199, 10, 4.00},
        {2, 0, 10, 4.01},  {2, 199, 10, 6.00}, {3, 0, 10, 10.0},   {3, 199, 10, 10.0},
        {1000, 5, 10, 10.0},
        // A 3 s maximum caps attempt 2 (and the top of attempt 1) but not attempt 0.
        {2, 0, 3, 3.0},    {2, 199, 3, 3.0},   {1, 199, 3, 3.0},   {1, 0, 3, 2.01},
        {0, 199, 3, 2.00},
        // A source answering out of its range cannot stretch the wait.
        {0, 5000, 10, 2.00},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(strategyDrawing(c.draw, 3, c.maximum).retryIntervalForNumberOfAttempts(c.attempt), c.expected)
            << "attempt " << c.attempt << " draw " << c.draw << " max " << c.maximum;
    }
}

TEST(RVRetryStrategy, ManyRandomAttemptsNeverOverflowPastTheMaximum) {
    const RVRetryStrategy s = strategyDrawing(0, 5000, 10.0);
    // Attempt 1023 with draw 0 would come to 2046.01 before the cap, yet every listed attempt must
    // still give exactly 10.
    for (uint64_t n : {10u, 64u, 1023u, 1024u, 4999u}) EXPECT_DOUBLE_EQ(s.retryIntervalForNumberOfAttempts(n), 10.0);
}

TEST(RVRetryStrategy, DefaultRandomSourceStaysInRange) {
    RVRetryStrategy s;
    s.setNumberOfAttemptsAtRandomTimeInterval(3);
    double low = 100, high = 0;
    for (int i = 0; i < 5000; ++i) {
        const double v = s.retryIntervalForNumberOfAttempts(1);
        low = std::min(low, v);
        high = std::max(high, v);
        ASSERT_GE(v, 2.01 - 1e-9);
        ASSERT_LE(v, 4.00 + 1e-9);
    }
    // Across 5000 draws the results must come near both ends of 2.01 to 4.00, so a source stuck on
    // one value fails.
    EXPECT_LT(low, 2.2);  // the whole range is used, not one value
    EXPECT_GT(high, 3.8);
}
