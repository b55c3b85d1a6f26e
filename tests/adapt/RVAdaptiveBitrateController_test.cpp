/*
 * Exercises the adaptive bitrate controller against a fake sending buffer, a recording session
 * that keeps every bitrate reload, and a stream data collector. Briefs built by briefWith carry a
 * mean TCP send time and the buffer's outgoing and incoming bitrates. Each evaluation answers 0
 * for no change, 1 for a raise and 2 for a lowering. A lowering needs the repetition window passed
 * first, so most tests begin with quiet cycles, and the session's reload list shows where each
 * shift landed. Table tests pin shiftBitrate's banded steps and clamping, and the last test plays
 * a congestion and its recovery through many briefs.
 */
#include "adapt/RVAdaptiveBitrateController.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "adapt_test_util.h"

using adapttest::FakeSendingBuffer;
using adapttest::LogCapture;
using adapttest::RecordingSession;

namespace {
// Out and in both default to 1e6, a link that keeps up with what is offered, so only meanMs varies
// unless a test passes rates.
RVStreamBrief briefWith(double meanMs, double out = 1e6, double in = 1e6) {
    RVStreamBrief b(30, 43, 1e6);
    b.setMeanTcpSendTimeInMilliseconds(meanMs);
    b.setBufferOutgoingBitrate(out);
    b.setBufferIncomingBitrate(in);
    return b;
}

// Every test starts at 800000 bit/s within 100000 to 2000000, with the controller enabled and a
// buffer capacity of 100, so buffer->count reads as a share of 100. The buffer is attached in
// SetUp, before any brief is evaluated.
struct BitrateFixture : ::testing::Test {
    std::shared_ptr<FakeSendingBuffer> buffer = std::make_shared<FakeSendingBuffer>();
    std::shared_ptr<RVStreamDataCollector> collector = RVStreamDataCollector::create();
    std::shared_ptr<RecordingSession> session = std::make_shared<RecordingSession>(800000);
    std::shared_ptr<RVAdaptiveBitrateController> controller =
        RVAdaptiveBitrateController::create(session, nullptr, collector);

    void SetUp() override {
        buffer->capacity = 100;
        collector->setSendingBuffer(buffer);
        controller->setMinVideoBitrate(100000);
        controller->setMaxVideoBitrate(2000000);
        controller->setBitrateControllerEnable(true);
    }
    // Always evaluates a foreground brief; the guard tests cover the background flag.
    unsigned evaluate(const RVStreamBrief& b) { return controller->bitrateControllerEvaluateWithStreamBrief(b, false); }
    // Steady 5 ms briefs in which the network falls behind a little: no step, the cycles
    // move past the repetition window.
    void quietCycles(int n) {
        // Outgoing 1e6 below incoming 1.1e6 counts as falling behind on each cycle, so no raise
        // builds up while the 5 ms send time is too short to lower.
        for (int i = 0; i < n; ++i) ASSERT_EQ(evaluate(briefWith(5, 1e6, 1.1e6)), 0u);
    }
};
}  // namespace

namespace {
// One shiftBitrate call: the start rate, a step in bands (negative lowers), the weight, the range
// and the expected result.
struct BitrateShiftCase {
    const char* name;
    uint64_t bitrate;
    double step;
    double weight;
    uint64_t min, max;
    uint64_t expected;  // within 1 bit/s (single-precision quotient, truncation)
};
void PrintTo(const BitrateShiftCase& c, std::ostream* os) { *os << c.name; }
}  // namespace

class BitrateShift : public BitrateFixture, public ::testing::WithParamInterface<BitrateShiftCase> {};

// Weight and range are set straight on a fresh controller and no brief is evaluated, so each
// stride is step times weight times band.
TEST_P(BitrateShift, OneWeightedBandClampedToTheRange) {
    const auto& c = GetParam();
    controller->setWeightingFactor(c.weight);
    controller->setMinVideoBitrate(c.min);
    controller->setMaxVideoBitrate(c.max);
    EXPECT_NEAR(static_cast<double>(controller->shiftBitrate(c.bitrate, c.step)), static_cast<double>(c.expected), 1.0)
        << c.bitrate << " step " << c.step;
}

// The band depends on the start rate: 32000 up to 128000, 64000 up to 512000, 128000 up to 1152000
// and 384000 above, with each boundary value taking the lower band. For example, 300000 up at
// weight 0.6 moves 0.6 × 64000 = 38400. 64000 down five bands would be −96000 and lands on 0. With
// the minimum 900000 above the maximum 700000, the result 672000 is lifted to the minimum.
INSTANTIATE_TEST_SUITE_P(
    Bands, BitrateShift,
    ::testing::Values(BitrateShiftCase{"Down800000Band128000", 800000, -1, 1.0, 0, 5000000, 672000},
                      BitrateShiftCase{"Down128000Band32000", 128000, -1, 1.0, 0, 5000000, 96000},
                      BitrateShiftCase{"Down128001Band64000", 128001, -1, 1.0, 0, 5000000, 64001},
                      BitrateShiftCase{"Up512000Band64000", 512000, 1, 1.0, 0, 5000000, 576000},
                      BitrateShiftCase{"Up512001Band128000", 512001, 1, 1.0, 0, 5000000, 640001},
                      BitrateShiftCase{"Down1152000Band128000", 1152000, -1, 1.0, 0, 5000000, 1024000},
                      BitrateShiftCase{"Down1152001Band384000", 1152001, -1, 1.0, 0, 5000000, 768001},
                      BitrateShiftCase{"HybridWeightUp300000", 300000, 1, 0.6, 0, 5000000, 338400},  // +38400
                      BitrateShiftCase{"ClampedToTheMaximum", 800000, 1, 1.0, 0, 850000, 850000},
                      BitrateShiftCase{"ClampedToTheMinimum", 200000, -1, 1.0, 180000, 5000000, 180000},
                      BitrateShiftCase{"BelowZeroClampedNeverWrapped", 64000, -5, 1.0, 0, 5000000, 0},
                      BitrateShiftCase{"InvertedRangeTheMinimumWins", 800000, -1, 1.0, 900000, 700000, 900000}),
    [](const auto& info) { return std::string(info.param.name); });

// Six quiet cycles pass the repetition window, then a 60 ms send time lowers one band: 800000 −
// 128000 = 672000. The logged diff rate is (60 − 5) / 60 = 91.67 %, measured against the 5 ms that
// the quiet briefs left as the prediction.
TEST_F(BitrateFixture, LongSendTimeLowersOneBand) {
    LogCapture logs;
    quietCycles(6);
    EXPECT_EQ(evaluate(briefWith(60)), 2u);
    EXPECT_EQ(session->reloads(), (std::vector<uint64_t>{672000}));
    EXPECT_EQ(logs.count("[I]", "[AdaptiveBitrate] just encountered a long tcp send time, should shift down bitrate"), 1u);
    EXPECT_EQ(logs.count("[I]", "[AdaptiveBitrate] shift bitrate down, step: -1.0, will switch to average bps: 672000"), 1u);
    EXPECT_EQ(logs.count("[I]", "[AdaptiveBitrate] bonus for shifting down bitrate: 0.000000"), 1u);
    EXPECT_EQ(logs.count("[D]", "[AdaptiveBitrate] mean tcp send time: 60.00ms, previous predict time: 5.00ms, "
                                "diff rate: 91.67%"),
              1u);
}

// A 25 ms send time alone does not lower. It needs the buffer more than a fifth full, so 20 of 100
// answers 0 and 30 of 100 lowers once.
TEST_F(BitrateFixture, RiskySendTimeLowersOnlyWithTheBufferMoreThanAFifthFull) {
    LogCapture logs;
    quietCycles(6);
    buffer->count = 20;  // exactly a fifth: no override
    EXPECT_EQ(evaluate(briefWith(25)), 0u);
    buffer->count = 30;
    EXPECT_EQ(evaluate(briefWith(25)), 2u);
    EXPECT_EQ(session->reloads().size(), 1u);
    EXPECT_EQ(logs.count("[I]", "[AdaptiveBitrate] current tcp send time is risky, we'd better shift down bitrate"), 1u);
}

// With capacity 0 no fill ratio is worked out, and with no buffer there is nothing to read, so the
// same 30-count, 25 ms brief never lowers.
TEST_F(BitrateFixture, WithoutABufferCapacityTheFillTestNeverTriggers) {
    quietCycles(6);
    buffer->capacity = 0;
    buffer->count = 30;
    EXPECT_EQ(evaluate(briefWith(25)), 0u);
    collector->setSendingBuffer(nullptr);
    EXPECT_EQ(evaluate(briefWith(25)), 0u);
    EXPECT_TRUE(session->reloads().empty());
}

TEST_F(BitrateFixture, ThreeBriefsKeepingUpWithAFastForecastRaise) {
    // Send times of 1 ms, the network taking all that is offered: up on the third brief.
    EXPECT_EQ(evaluate(briefWith(1)), 0u);
    EXPECT_EQ(evaluate(briefWith(1)), 0u);
    EXPECT_EQ(evaluate(briefWith(1)), 1u);
    // Trending reads 0 right after the raise, so the balance starts over.
    EXPECT_EQ(controller->bitrateDiffTrending(), 0);
    // Within the first cycles the repetition bonus already applies: 1.2 bands.
    EXPECT_EQ(session->reloads(), (std::vector<uint64_t>{953600}));
}

// The third brief falls behind instead of completing three in a row, so there is no raise, and
// trending reports the keeping-up count less the falling-behind one.
TEST_F(BitrateFixture, FallingBehindResetsTheBalance) {
    evaluate(briefWith(1));
    evaluate(briefWith(1));
    EXPECT_EQ(evaluate(briefWith(1, 0.9e6, 1e6)), 0u);  // balance 2 - 1
    EXPECT_EQ(controller->bitrateDiffTrending(), 1);
    EXPECT_TRUE(session->reloads().empty());
}

TEST_F(BitrateFixture, RepeatedShiftsWithinFiveCyclesGrowByABonus) {
    quietCycles(6);
    EXPECT_EQ(evaluate(briefWith(60)), 2u);  // step -1
    quietCycles(1);
    EXPECT_EQ(evaluate(briefWith(60)), 2u);  // two cycles later: -1.2
    const auto reloads = session->reloads();
    ASSERT_EQ(reloads.size(), 2u);
    EXPECT_EQ(reloads[0], 672000u);
    // 672000 − 1.2 × 128000 = 518400. The bonus is stored as −0.2 for a lowering, so the stride is
    // (1 − bonus) bands.
    EXPECT_NEAR(static_cast<double>(reloads[1]), 672000 - 1.2 * 128000, 1.0);
    EXPECT_NEAR(controller->levelDownBonus(), -0.2, 1e-12);
    // Cycle 8 is the ninth evaluation, which fits cycles counted from zero: quiet cycles 0 to 5,
    // then shifts at 6 and 8.
    EXPECT_EQ(controller->lastLevelDownCycle(), 8u);

    // Six cycles after the last shift the bonus starts over.
    quietCycles(6);
    // After six quiet cycles this shift is one plain band again, with the bonus back at 0.
    EXPECT_EQ(evaluate(briefWith(60)), 2u);
    EXPECT_EQ(controller->levelDownBonus(), 0.0);
}

// Shift after shift the bonus keeps growing past a whole band; the stride it gives is still
// clamped to the range, so the bitrate lands on the minimum instead of wrapping below zero.
TEST_F(BitrateFixture, TheBonusGrowsWithoutACapAndTheRangeStillHolds) {
    // Starting at 5000000 with the range opened to 0..5000000 lets the bonus build over many
    // shifts before the minimum is met.
    session->reloadVideoStreamingAverageBitRate(5000000);
    controller->setMaxVideoBitrate(5000000);
    controller->setMinVideoBitrate(0);
    quietCycles(6);
    uint64_t previous = session->bitrate();
    int shifts = 0;
    while (previous > 0) {
        ASSERT_LT(shifts, 20) << "the minimum is never reached";
        ASSERT_EQ(evaluate(briefWith(60)), 2u);
        // The bonus read after shift n is −0.2 n, so the first shift of the run carries none.
        const double bonus = -0.2 * shifts;
        EXPECT_NEAR(controller->levelDownBonus(), bonus, 1e-9) << shifts;
        // Mirrors the bands of the table above, so each expected rate follows from the previous
        // one.
        const double band = previous > 1152000 ? 384000 : previous > 512000 ? 128000 : previous > 128000 ? 64000 : 32000;
        const double expected = std::max(0.0, static_cast<double>(previous) - (1 - bonus) * band);
        EXPECT_NEAR(static_cast<double>(session->bitrate()), expected, 2.0) << shifts;
        previous = session->bitrate();
        ++shifts;
    }
    // Traced: 384000 bands take 5000000 to 4616000, 4155200, 3617600, 3003200, 2312000, 1544000
    // and 699200. Then 2.4 × 128000 reaches 392000, and 2.6 and 2.8 × 64000 reach 225600 and
    // 46400. Finally 3 × 32000 would pass zero, so the eleventh shift lands on 0.
    EXPECT_EQ(shifts, 11) << "strides of 1, 1.2, 1.4 ... 3 bands";
    EXPECT_DOUBLE_EQ(controller->levelDownBonus(), -2.0);
    // At the minimum a further shift moves nothing and clears the bonus.
    ASSERT_EQ(evaluate(briefWith(60)), 2u);
    EXPECT_EQ(session->bitrate(), 0u);
    EXPECT_EQ(controller->levelDownBonus(), 0.0);
}

// At the maximum the third keeping-up brief still answers 1, but the shift returns the same rate,
// so the session gets no reload and the upper-bound flag is set.
TEST_F(BitrateFixture, AtTheMaximumARaiseAnswersOneWithoutReload) {
    session->reloadVideoStreamingAverageBitRate(2000000);
    const size_t before = session->reloads().size();
    EXPECT_EQ(evaluate(briefWith(1)), 0u);
    EXPECT_EQ(evaluate(briefWith(1)), 0u);
    EXPECT_EQ(evaluate(briefWith(1)), 1u);
    EXPECT_EQ(session->reloads().size(), before);
    EXPECT_TRUE(controller->bitrateReachedUpperBound());
    EXPECT_FALSE(controller->bitrateReachedLowerBound());
    EXPECT_EQ(controller->levelUpBonus(), 0.0) << "an unmoved bitrate clears the bonuses";
}

// 150000 − 64000 = 86000 is lifted to the 100000 minimum. The next lowering still answers 2 but,
// with nothing to move, adds no reload.
TEST_F(BitrateFixture, LoweringReachesTheMinimumThenStays) {
    session->reloadVideoStreamingAverageBitRate(150000);
    const size_t before = session->reloads().size();
    quietCycles(6);
    EXPECT_EQ(evaluate(briefWith(60)), 2u);
    EXPECT_EQ(session->bitrate(), 100000u);
    EXPECT_TRUE(controller->bitrateReachedLowerBound());
    EXPECT_EQ(evaluate(briefWith(60)), 2u);
    EXPECT_EQ(session->reloads().size(), before + 1);
}

namespace {
// Turning any one of these four off must stop evaluation before the controller sets anything up.
struct GuardCase {
    const char* name;
    bool enabled;
    bool background;
    bool hasSession;
    bool hasVideo;
};
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }
}  // namespace

class BitrateGuards : public ::testing::TestWithParam<GuardCase> {};

TEST_P(BitrateGuards, AnswerZeroAndTouchNothing) {
    const auto& c = GetParam();
    auto collector = RVStreamDataCollector::create();
    // An empty optional makes the session report no video bitrate.
    auto session = std::make_shared<RecordingSession>(c.hasVideo ? std::optional<uint64_t>(800000) : std::nullopt);
    // The controller gets only a weak pointer, so resetting the test's shared pointer below leaves
    // it expired.
    std::weak_ptr<RVAdaptiveStreamingSessionProtocol> weak = session;
    auto controller = RVAdaptiveBitrateController::create(weak, nullptr, collector);
    if (!c.hasSession) session.reset();
    controller->setMaxVideoBitrate(2000000);
    controller->setBitrateControllerEnable(c.enabled);
    // These 80 ms briefs would count cycles and build a predictor if evaluation went on.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(controller->bitrateControllerEvaluateWithStreamBrief(briefWith(80), c.background), 0u);
    }
    // No send-time predictor and a cycle count of 0 show that each guard returns before the first
    // evaluation step.
    EXPECT_FALSE(controller->hasSendTimePredictor());
    EXPECT_EQ(controller->cycleCount(), 0u);
    if (session) {
        EXPECT_TRUE(session->reloads().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BitrateGuards,
                         ::testing::Values(GuardCase{"Disabled", false, false, true, true},
                                           GuardCase{"Background", true, true, true, true},
                                           GuardCase{"SessionGone", true, false, false, true},
                                           GuardCase{"NoVideo", true, false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The climb back after congestion, driven by modelled briefs: 800 kbit/s asked, a link that
// falls far behind (send times of 80 ms, the buffer's outgoing rate below its incoming one)
// until the controller has come down, then, from the 150 kbit/s where the throttled runs
// found the rate, a link that takes everything again (steady send times of 1.5-2.5 ms, out =
// in). Each raise waits for the balance (three briefs keeping up, a fourth when the forecast
// lags) and moves one weighted band plus the repetition bonus, so 90 % of the 800 kbit/s
// takes this many 2-second briefs: in the hybrid mode (weight 0.6) and with the bitrate
// controller alone (weight 1.0).
TEST_F(BitrateFixture, TheClimbBackAfterCongestionTakesItsBriefs) {
    // raises counts upward shifts; briefsToNinetyPercent counts briefs from the reset to 150000
    // until 720000, 90 % of 800000, is reached.
    struct Case {
        double weight;
        size_t raises;
        size_t briefsToNinetyPercent;
    };
    // Weight 0.6 moves 0.6 of a band per raise, so it needs two more raises and two more briefs
    // than weight 1.0.
    for (const Case c : {Case{0.6, 8, 24}, Case{1.0, 6, 22}}) {
        SCOPED_TRACE(c.weight);
        auto s = std::make_shared<RecordingSession>(800000);
        // Each weight gets a fresh session and controller that share the fixture's collector and
        // buffer.
        auto k = RVAdaptiveBitrateController::create(s, nullptr, collector);
        k->setMinVideoBitrate(100000);
        k->setMaxVideoBitrate(800000);
        k->setWeightingFactor(c.weight);
        k->setBitrateControllerEnable(true);
        auto brief = [&](const RVStreamBrief& b) { return k->bitrateControllerEvaluateWithStreamBrief(b, false); };
        // Quiet cycles first, so the repetition window does not hold back the congestion's
        // lowerings.
        for (int i = 0; i < 6; ++i) brief(briefWith(2, 1e6, 1.1e6));
        int congested = 0;
        // Sends 80 ms briefs with out 0.3e6 under in 0.8e6 until the rate is at or below 160000,
        // giving up after 40 briefs.
        while (s->bitrate() > 160000) {
            ASSERT_LT(++congested, 40) << "the congestion never brought the rate down";
            brief(briefWith(80, 0.3e6, 0.8e6));
        }
        // Starting the climb from a fixed 150000 makes the brief counts independent of where the
        // congestion stopped.
        s->reloadVideoStreamingAverageBitRate(150000);
        const double sendTimes[] = {2.0, 1.5, 2.5, 1.8, 2.2};
        std::string climb = "150";
        std::vector<size_t> raisedAt;
        size_t briefs = 0;
        while (s->bitrate() < 720000) {
            ASSERT_LT(briefs, 100u) << climb;
            const uint64_t before = s->bitrate();
            // Send times cycle through the five values, and equal out and in keep the balance
            // building.
            brief(briefWith(sendTimes[briefs % 5], 0.5e6, 0.5e6));
            ++briefs;
            if (s->bitrate() == before) continue;
            EXPECT_GT(s->bitrate(), before) << "a steady link never lowers the rate";
            raisedAt.push_back(briefs);
            climb += " -> " + std::to_string(s->bitrate() / 1000) + " (brief " + std::to_string(briefs) + ")";
        }
        std::printf("weight %.1f: %s kbit/s\n", c.weight, climb.c_str());
        EXPECT_EQ(raisedAt.size(), c.raises) << climb;
        for (size_t i = 0; i < raisedAt.size(); ++i) {
            // The gap is counted from the previous raise, or from the reset for the first one:
            // three briefs, or four when the forecast lags.
            const size_t gap = raisedAt[i] - (i ? raisedAt[i - 1] : 0);
            EXPECT_TRUE(gap >= 3 && gap <= 4) << "raise " << i << " after " << gap << " briefs: " << climb;
        }
        EXPECT_EQ(briefs, c.briefsToNinetyPercent) << climb;
    }
}
