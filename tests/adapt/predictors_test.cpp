/*
 * Tests the list statistics helpers and the three predictors. RVTCPSendTimePredictor takes send
 * times one at a time and returns a forecast after each. The tests inspect its accepted, discarded
 * and shifted samples, its range and its trend to show when a sample is accepted, dropped as an
 * outlier or collected as a possible level shift, and when that restarts the predictor.
 * RVBufferSizePredictor smooths buffer counts. RVThroughputPredictor needs an initial prediction
 * and then follows bitrates with its own outlier and shift rules. Log lines are checked through
 * LogCapture.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "adapt/RVBufferSizePredictor.h"
#include "adapt/RVTCPSendTimePredictor.h"
#include "adapt/RVThroughputPredictor.h"
#include "adapt/list_statistics.h"
#include "adapt_test_util.h"
#include <tidecast/platform/runtime/Error.h>

using adapttest::LogCapture;
using Samples = std::vector<double>;

TEST(ListStatistics, MedianIsTheUpperMiddleOfTheSortedCopy) {
    EXPECT_EQ(rvListMedian({5, 1, 3}), 3.0);
    EXPECT_EQ(rvListMedian({4, 1, 3, 2}), 3.0);  // index 2 of 1 2 3 4
    EXPECT_EQ(rvListMedian({7}), 7.0);
    // Empty input gives no value rather than 0.
    EXPECT_FALSE(rvListMedian({}).has_value());
    EXPECT_EQ(rvListMax({2, 9, 4}), 9.0);
    EXPECT_EQ(rvListMin({2, 9, 4}), 2.0);
    EXPECT_FALSE(rvListMax({}).has_value());
    EXPECT_FALSE(rvListMin({}).has_value());

    Samples list{1, 2};
    // Appending to a list already at its bound of 2 drops the oldest entry.
    rvBoundedAppend(list, 3, 2);
    EXPECT_EQ(list, (Samples{2, 3}));
}

TEST(ListStatistics, RatioNeverDividesByZero) {
    EXPECT_EQ(rvRatio(3, 2), 1.5);
    // Dividing by 0 gives an infinity with the numerator's sign, and 0 over 0 gives NaN, as in
    // IEEE division.
    EXPECT_EQ(rvRatio(5, 0), std::numeric_limits<double>::infinity());
    EXPECT_EQ(rvRatio(-5, 0), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(rvRatio(0, 0)));
    EXPECT_FALSE(rvRatio(0, 0) > 0.2);  // an undefined ratio never triggers a test
}

namespace {
// Feeds the samples and returns the forecasts.
Samples feed(RVTCPSendTimePredictor& p, const Samples& xs) {
    Samples out;
    // Each forecast is the predictor's return value for that sample, kept in order.
    for (double x : xs) out.push_back(p.predictWithSendTime(x));
    return out;
}
}  // namespace

TEST(TCPSendTimePredictor, FirstFourSamplesAreAcceptedWhateverTheirValues) {
    RVTCPSendTimePredictor p(5);
    // Even a spread from 1 to 100 is taken: the first four samples are not judged, and they set
    // the range.
    feed(p, {5, 100, 1, 50});
    EXPECT_EQ(p.previousSendTimes(), (Samples{5, 100, 1, 50}));
    EXPECT_TRUE(p.discardedSendTimes().empty());
    EXPECT_TRUE(p.shiftedSendTimes().empty());
    EXPECT_EQ(p.rangeMin(), 1.0);
    EXPECT_EQ(p.rangeMax(), 100.0);
}

TEST(TCPSendTimePredictor, SmoothingFollowsLevelAndTrend) {
    RVTCPSendTimePredictor p(10);
    // First step: level 0.85*20 + 0.15*10 = 18.5; trend 0.75 * (10 - 20) = -7.5.
    EXPECT_NEAR(p.predictWithSendTime(20), 11.0, 1e-9);
    // Second: level 0.85*20 + 0.15*11 = 18.65; trend 0.25*(18.5-10) + 0.75*(-10) = -5.375.
    EXPECT_NEAR(p.predictWithSendTime(20), 13.275, 1e-9);
    // Ordinary samples set no trend.
    EXPECT_EQ(p.shiftTrending(), 0u);
}

TEST(TCPSendTimePredictor, TwoOutliersKeepTheForecastAndTheReportedTrend) {
    LogCapture logs;
    RVTCPSendTimePredictor p(20);
    const double before = feed(p, {20, 20, 20, 20}).back();
    p.setShiftTrending(1);
    // 60 and 62 lie far above the range of 20 to 20, so each is discarded, the earlier forecast is
    // returned and the hand-set trend is kept.
    EXPECT_EQ(feed(p, {60, 62}), (Samples{before, before}));
    EXPECT_EQ(p.shiftTrending(), 1u);
    EXPECT_EQ(p.discardedSendTimes(), (Samples{60, 62}));
    EXPECT_EQ(logs.count("[I]", "[TCP Predictor] discard outlier sample."), 2u);

    // One sample inside the range ends the run of outliers.
    p.predictWithSendTime(20);
    EXPECT_TRUE(p.discardedSendTimes().empty());
    // The in-range sample also clears the trend to 0.
    EXPECT_EQ(p.shiftTrending(), 0u);
}

TEST(TCPSendTimePredictor, ThirdOutlierAtANewLevelRestartsFromTheOutliers) {
    LogCapture logs;
    RVTCPSendTimePredictor p(20);
    feed(p, {20, 20, 20, 20});
    const Samples forecasts = feed(p, {58, 62, 60});
    EXPECT_NEAR(forecasts[0], 20.0, 1e-9);
    EXPECT_EQ(forecasts[1], forecasts[0]);
    // Restarted: the forecast jumps to the last outlier, then smooths (level 60, no trend yet).
    EXPECT_NEAR(forecasts[2], 60.0, 1e-9);
    // The restart reports trend 2 for the rise, and tempShiftTrending agrees.
    EXPECT_EQ(p.shiftTrending(), 2u);
    EXPECT_EQ(p.tempShiftTrending(), 2u);
    // The history is replaced by the three outliers, and the range is rebuilt from them: 58 to 62.
    EXPECT_EQ(p.previousSendTimes(), (Samples{58, 62, 60}));
    EXPECT_TRUE(p.discardedSendTimes().empty());
    EXPECT_EQ(p.rangeMin(), 58.0);
    EXPECT_EQ(p.rangeMax(), 62.0);
    EXPECT_EQ(logs.count("[I]", "[TCP Predictor] tcp predictor restart"), 1u);
}

namespace {
struct ShiftCase {
    const char* name;
    Samples history;      // accepted first
    Samples beyond;       // three samples beyond the range, none an outlier
    uint64_t trend;       // reported after the third
    const char* logText;  // logged at the third, or null
};
// Lets gtest print a case by its name.
void PrintTo(const ShiftCase& c, std::ostream* os) { *os << c.name; }
}  // namespace

class TCPSendTimeShift : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(TCPSendTimeShift, ThirdSampleBeyondTheRangeDecides) {
    const auto& c = GetParam();
    LogCapture logs;
    RVTCPSendTimePredictor p(c.history.front());
    feed(p, c.history);
    // The first two samples beyond the range are only collected; no trend is reported yet.
    feed(p, {c.beyond[0], c.beyond[1]});
    EXPECT_EQ(p.shiftTrending(), 0u);
    EXPECT_EQ(p.shiftedSendTimes().size(), 2u);
    p.predictWithSendTime(c.beyond[2]);
    EXPECT_EQ(p.shiftTrending(), c.trend);
    EXPECT_EQ(p.previousSendTimes(), c.beyond) << "restarted from the shifted samples";
    EXPECT_TRUE(p.shiftedSendTimes().empty());
    // Each message must appear exactly when the case names it, so a case reported in the wrong
    // direction fails.
    for (const char* text : {"[TCP Predictor] network quality trending down", "[TCP Predictor] network quality trending up"}) {
        const bool expected = c.logText && std::string(c.logText) == text;
        EXPECT_EQ(logs.count("[I]", text), expected ? 1u : 0u) << text;
    }
}

// Each case's name also names its instantiation. The upper medians are 24 against 32 in SmallRise,
// 8 ms apart, so no trend is reported; in LargeRise they are 100 against 150, 50 ms and 50 %
// apart.
INSTANTIATE_TEST_SUITE_P(
    Cases, TCPSendTimeShift,
    ::testing::Values(
        // Falling: trend 1 at the third sample even for a small drop; logged only when large.
        ShiftCase{"SmallDrop", {20, 22, 24, 26}, {19, 18, 19}, 1, nullptr},
        ShiftCase{"LargeDrop", {90, 95, 100, 105}, {55, 55, 55}, 1, "[TCP Predictor] network quality trending up"},
        // Rising: trend 2 only when the medians differ by more than 10 ms and 40 %.
        ShiftCase{"SmallRise", {20, 22, 24, 26}, {30, 32, 34}, 0, nullptr},
        ShiftCase{"LargeRise", {90, 95, 100, 105}, {150, 150, 150}, 2, "[TCP Predictor] network quality trending down"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TCPSendTimePredictor, ASampleOnTheOtherSideAcceptsWhatWasCollected) {
    RVTCPSendTimePredictor p(20);
    // 30 lies above the range of 20 to 26 set by the first four samples, so it is held as a
    // possible rise.
    feed(p, {20, 22, 24, 26, 30});
    EXPECT_EQ(p.tempShiftTrending(), 2u);
    p.predictWithSendTime(19);  // below the range: the rise was no shift; 19 itself is dropped
    EXPECT_EQ(p.tempShiftTrending(), 0u);
    EXPECT_TRUE(p.shiftedSendTimes().empty());
    // 30 joins the history, raising rangeMax to 30.
    EXPECT_EQ(p.previousSendTimes(), (Samples{20, 22, 24, 26, 30}));
    EXPECT_EQ(p.rangeMax(), 30.0);
}

TEST(TCPSendTimePredictor, ThreeLargeRisingForecastErrorsReportTrendTwo) {
    // Starting from a forecast of 1, the samples 20, 40 and 80 are each large errors; as part of
    // the first four they are still accepted, and the errors are counted separately.
    RVTCPSendTimePredictor p(1);
    p.predictWithSendTime(20);
    p.predictWithSendTime(40);
    EXPECT_EQ(p.shiftTrending(), 0u);
    EXPECT_EQ(p.predictErrorCount(), 2u);
    p.predictWithSendTime(80);
    EXPECT_EQ(p.shiftTrending(), 2u);
    // The third error reports trend 2 and clears the count.
    EXPECT_EQ(p.predictErrorCount(), 0u);
}

TEST(TCPSendTimePredictor, ZeroForecastAndNonFiniteSamplesAreHarmless) {
    RVTCPSendTimePredictor p(0);  // a first brief without writes
    feed(p, {0, 0, 0, 0, 0});
    EXPECT_EQ(p.predictedSendTime(), 0.0);
    // NaN is not stored and leaves the forecast unchanged.
    EXPECT_EQ(p.predictWithSendTime(std::numeric_limits<double>::quiet_NaN()), 0.0);
    EXPECT_EQ(p.previousSendTimes().size(), 5u);
    // Against a zero median a large sample is an outlier (infinite ratio), not a crash.
    p.predictWithSendTime(30);
    EXPECT_EQ(p.discardedSendTimes(), (Samples{30}));
}

TEST(TCPSendTimePredictor, ResetAndRestart) {
    RVTCPSendTimePredictor p(20);
    feed(p, {20, 21, 22});
    p.setShiftTrending(2);
    // reset clears the history and the range but leaves shiftTrending as it was.
    p.reset();
    EXPECT_TRUE(p.previousSendTimes().empty());
    // The bounds become the largest float and the smallest normal positive float, so any real
    // sample narrows both.
    EXPECT_EQ(p.rangeMin(), 3.4028234663852886e38);
    EXPECT_EQ(p.rangeMax(), 1.1754943508222875e-38);
    EXPECT_EQ(p.shiftTrending(), 2u);
    EXPECT_EQ(p.sTempVars().size(), 2u);
    // The given samples become the history: the forecast is 8, their middle value, and the range
    // is 7 to 9.
    p.restartPredictorWithSendTimes({7, 9, 8});
    EXPECT_EQ(p.predictedSendTime(), 8.0);
    EXPECT_EQ(p.rangeMin(), 7.0);
    EXPECT_EQ(p.rangeMax(), 9.0);
}

TEST(BufferSizePredictor, SmoothsInSinglePrecisionAndCarriesOver) {
    RVBufferSizePredictor p;
    // With no samples and no history the forecast is 0.
    EXPECT_EQ(p.predictWithPreviousSamples({}), 0u);
    EXPECT_EQ(p.predictWithPreviousSamples({7}), 5u);  // 5.6
    // 0.19999998807907104 * 5 = 0.99999994: truncates to 0 where 0.2 would give 1.
    EXPECT_EQ(p.predictWithPreviousSamples({0}), 0u);
    EXPECT_EQ(p.predictWithPreviousSamples({10, 10, 10}), 9u);  // 8, 9.6, 9.8
    EXPECT_EQ(p.predictWithPreviousSamples({}), 9u);             // an empty brief keeps it
    EXPECT_EQ(p.predictedBufferSize(), 9u);
    // Predicting from a current size returns its own forecast, 0 here, without changing the stored
    // prediction of 9.
    EXPECT_EQ(p.predictWithCurrentSize(300), 0u);
    EXPECT_EQ(p.predictedBufferSize(), 9u);
    // Counts near 2^64 stay in range instead of wrapping.
    EXPECT_GT(p.predictWithPreviousSamples(std::vector<uint64_t>(50, UINT64_MAX)), 18000000000000000000u);
}

TEST(ThroughputPredictor, NeedsAnInitialPrediction) {
    RVThroughputPredictor p;
    try {
        // Predicting before setInitialPrediction throws platform::Exception.
        p.predictWithCurrentBitrate(1000);
        FAIL() << "no exception";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), "rova.streaming.predictor");
        EXPECT_EQ(e.reason(), "Maybe you forgot to set initial prediction value by using -setInitialPrediction:");
    }
    EXPECT_TRUE(p.previousBitrates().empty()) << "nothing changed before the exception";
}

TEST(ThroughputPredictor, FourOutliersAtANewLevelRestartAndKeepTheForecast) {
    LogCapture logs;
    RVThroughputPredictor p;
    p.setInitialPrediction(1000);
    double forecast = 0;
    // Four samples equal to the initial value keep the forecast at 1000 and set the range to 1000.
    for (int i = 0; i < 4; ++i) forecast = p.predictWithCurrentBitrate(1000);
    EXPECT_NEAR(forecast, 1000.0, 1e-9);
    // 2000 is an outlier against that range, so each one is discarded and the earlier forecast is
    // returned.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(p.predictWithCurrentBitrate(2000), forecast) << "outlier " << i;
    // The fourth confirms a higher level (direction 1); the forecast is not reset to 2000:
    // level 0.85*2000 + 0.15*1000.
    EXPECT_NEAR(p.predictWithCurrentBitrate(2000), 1850.0, 1e-9);
    EXPECT_EQ(p.currentShiftType(), 1u);
    // The history becomes the four 2000 samples.
    EXPECT_EQ(p.previousBitrates(), (Samples{2000, 2000, 2000, 2000}));
    // Each of the four 2000 samples logs a discard at verbose level, and the restart logs each of
    // its two messages once.
    EXPECT_EQ(logs.count("[V]", "~~~~ discard outlier sample."), 4u);
    EXPECT_EQ(logs.count("[V]", "~~~ 波动引发算法重启"), 1u);
    EXPECT_EQ(logs.count("[V]", "~~~重启算法"), 1u);
}

TEST(ThroughputPredictor, FourSamplesBelowTheRangeConfirmAFall) {
    RVThroughputPredictor p;
    p.setInitialPrediction(1000);
    // These four set the range to 1000–1100.
    for (double x : {1000.0, 1040.0, 1080.0, 1100.0}) p.predictWithCurrentBitrate(x);
    for (double x : {900.0, 880.0, 890.0}) {
        p.predictWithCurrentBitrate(x);
        EXPECT_EQ(p.currentShiftType(), 0u);
    }
    EXPECT_EQ(p.tempShiftType(), 2u);
    p.predictWithCurrentBitrate(870);
    EXPECT_EQ(p.currentShiftType(), 2u);
    EXPECT_EQ(p.previousBitrates(), (Samples{900, 880, 890, 870}));
}

TEST(ThroughputPredictor, ThirdLargeErrorReportsTypeTwoInEitherDirection) {
    RVThroughputPredictor p;
    p.setInitialPrediction(1000);
    // 2000 and 5000 are each far from the forecast.
    p.predictWithCurrentBitrate(2000);
    p.predictWithCurrentBitrate(5000);
    EXPECT_EQ(p.currentShiftType(), 0u);
    p.predictWithCurrentBitrate(12000);  // rising, still reported as 2
    EXPECT_EQ(p.currentShiftType(), 2u);
    // Unlike the TCP predictor's, this error count is not cleared when the type is reported.
    EXPECT_EQ(p.predictErrorCount(), 3u);  // the count is kept
}
