/*
 * Tests the dynamic frame-rate controller: its stepwise lowering and raising of a target between a
 * floor and the expected rate, and the frame-drop gate timed by a fake clock. It also checks how a
 * brief's dropped frames, send time, buffer samples and buffer in/out rates choose the answer 0, 1
 * or 2. The fixture attaches a fake buffer of capacity 100 to the collector that the controller
 * reads, and update always evaluates a foreground brief. Most tests enable the controller at 30
 * fps first, since a disabled one answers 0.
 */
#include "adapt/RVDynamicFramerateController.h"

#include <gtest/gtest.h>

#include "adapt_test_util.h"
#include "platform/runtime/Clock.h"

using adapttest::FakeSendingBuffer;
using adapttest::LogCapture;

namespace {
struct FramerateFixture : ::testing::Test {
    std::shared_ptr<FakeSendingBuffer> buffer = std::make_shared<FakeSendingBuffer>();
    std::shared_ptr<RVStreamDataCollector> collector = RVStreamDataCollector::create();
    std::shared_ptr<RVDynamicFramerateController> controller = RVDynamicFramerateController::create(collector);

    void SetUp() override {
        buffer->capacity = 100;
        collector->setSendingBuffer(buffer);
    }
    unsigned update(const RVStreamBrief& b) { return controller->fpsControllerUpdateWithStreamBrief(b, false); }
};

// Samples go into the brief, not the fake buffer, and default to none. The default 5 ms send time
// is too short to lower on its own.
RVStreamBrief brief(double in, double out, std::vector<uint64_t> bufferSamples = {}, double meanMs = 5) {
    RVStreamBrief b(30, 43, 1e6);
    b.setBufferIncomingBitrate(in);
    b.setBufferOutgoingBitrate(out);
    b.setBufferSizeSamples(std::move(bufferSamples));
    b.setMeanTcpSendTimeInMilliseconds(meanMs);
    return b;
}
}  // namespace

namespace {
// Each entry of lowering is the target after one more limitLessFrame from the expected rate at
// this weight.
struct StepCase {
    uint64_t expected;
    double weight;
    std::vector<uint64_t> lowering;  // targets after each lowering step
};
// "Expected30Weight04": the expected rate and the weight in tenths.
std::string caseName(const StepCase& c) {
    // Weight 0.4 gives int(4.5) = 4, written 04; weight 1.0 gives 10.
    return "Expected" + std::to_string(c.expected) + "Weight" + (c.weight < 1 ? "0" : "") +
           std::to_string(static_cast<int>(c.weight * 10 + 0.5));
}
void PrintTo(const StepCase& c, std::ostream* os) { *os << caseName(c); }
}  // namespace

class FramerateSteps : public FramerateFixture, public ::testing::WithParamInterface<StepCase> {};

// The upper bound holds only at the expected rate and stays false once lowered. The lower bound
// turns true at the last step, or wherever the next step cannot move.
TEST_P(FramerateSteps, LoweringStopsAtTheFloorWhichCountsAsTheLowerBound) {
    const auto& c = GetParam();
    controller->fpsControllerEnable(true, c.expected);
    controller->setWeightingFactor(c.weight);
    EXPECT_TRUE(controller->fpsReachedUpperBound());
    for (size_t i = 0; i < c.lowering.size(); ++i) {
        controller->limitLessFrame();
        EXPECT_EQ(controller->maxVideoFrameRateFromRateController(), c.lowering[i]) << "step " << i;
        // A repeated entry means the next step could not move, so this target is already the
        // floor.
        const bool atFloor = i + 1 < c.lowering.size() && c.lowering[i + 1] == c.lowering[i];
        if (i + 1 == c.lowering.size() || atFloor) {
            EXPECT_TRUE(controller->fpsReachedLowerBound()) << "step " << i;
        } else {
            EXPECT_FALSE(controller->fpsReachedLowerBound()) << "step " << i;
        }
        EXPECT_FALSE(controller->fpsReachedUpperBound());
    }
}

// Weight 1.0 steps by 5 and weight 0.4 by 2, each stopping at 10 when started from 30.
INSTANTIATE_TEST_SUITE_P(Cases, FramerateSteps,
                         ::testing::Values(StepCase{30, 1.0, {25, 20, 15, 10, 10}},
                                           StepCase{30, 0.4, {28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 10}},
                                           // 14 - 5 would fall below 10: 14 is this rate's floor.
                                           StepCase{24, 1.0, {19, 14, 14}}),
                         [](const auto& info) { return caseName(info.param); });

TEST_F(FramerateFixture, TargetsStayWholeNumbersWithTheIntervalDerived) {
    // Each rate is kept exactly. The minimum interval is 1000 / fps worked in float, and the
    // allowed interval is 0.8 of it: 30 fps gives 33.33 ms and 26.67 ms.
    for (uint64_t fps : {10u, 12u, 15u, 18u, 20u, 21u, 24u, 25u, 26u, 28u, 30u}) {
        controller->fpsControllerEnable(true, fps);
        EXPECT_EQ(controller->maxVideoFrameRateFromRateController(), fps);
        EXPECT_DOUBLE_EQ(controller->minVideoFrameIntervalInMs(), static_cast<double>(1000.0f / static_cast<float>(fps)));
        EXPECT_DOUBLE_EQ(controller->allowedVideoFrameIntervalInMs(), 0.8 * controller->minVideoFrameIntervalInMs());
    }
}

TEST_F(FramerateFixture, HybridWeightLowersByTwoAndKeepsTheTarget) {
    LogCapture logs;
    controller->fpsControllerEnable(true, 30);
    controller->setWeightingFactor(0.4);
    // 30 − 0.4 × 5 = 28, and 1000 / 28 worked in float is 35.714287 ms.
    controller->limitLessFrame();
    EXPECT_EQ(controller->maxVideoFrameRateFromRateController(), 28u);  // not 27
    EXPECT_NEAR(controller->minVideoFrameIntervalInMs(), 35.714287, 1e-6);
    EXPECT_EQ(logs.count("[I]", "[Dynamic FrameRate] decrease framerate: 30 to : 28"), 1u);
}

TEST_F(FramerateFixture, RaisingStopsAtTheExpectedRate) {
    LogCapture logs;
    controller->fpsControllerEnable(true, 30);
    controller->setWeightingFactor(0.4);
    controller->limitLessFrame();  // 28
    controller->setWeightingFactor(1.0);
    // 28 + 5 would be 33, so the raise stops at 30 and sets the upper bound; a further raise
    // leaves 30 and adds no log line.
    controller->allowMoreFrame();
    EXPECT_EQ(controller->maxVideoFrameRateFromRateController(), 30u);  // not 33
    EXPECT_TRUE(controller->fpsReachedUpperBound());
    controller->allowMoreFrame();
    EXPECT_EQ(controller->maxVideoFrameRateFromRateController(), 30u);
    EXPECT_EQ(logs.count("[I]", "[Dynamic FrameRate] increase framerate: 28 to : 30"), 1u);
}

// The wait starts at enable, and each kept frame restarts it: 20 ms drops, 27 ms passes, then 26
// ms drops and 27 ms passes.
TEST(FramerateGate, DropsFramesArrivingBeforeTheAllowedInterval) {
    platform::FakeClock clock;
    auto controller = RVDynamicFramerateController::create(RVStreamDataCollector::create());
    EXPECT_FALSE(controller->fpsControllerNeedDropFrame()) << "disabled: every frame passes";
    controller->fpsControllerEnable(true, 30);  // allowed interval 26.67 ms from now
    clock.advanceMs(20);
    EXPECT_TRUE(controller->fpsControllerNeedDropFrame());
    clock.advanceMs(7);  // 27 ms after the last kept frame
    EXPECT_FALSE(controller->fpsControllerNeedDropFrame());
    clock.advanceMs(26);
    EXPECT_TRUE(controller->fpsControllerNeedDropFrame());
    clock.advanceMs(1);
    EXPECT_FALSE(controller->fpsControllerNeedDropFrame());

    // At 15 fps (66.67 ms) a frame passes once 53.33 ms went by; a change restarts the clock.
    controller->fpsControllerEnable(true, 15);
    clock.advanceMs(53);
    EXPECT_TRUE(controller->fpsControllerNeedDropFrame());
    clock.advanceMs(1);
    EXPECT_FALSE(controller->fpsControllerNeedDropFrame());
}

TEST_F(FramerateFixture, DroppedFramesLowerBeforeAnyOtherTest) {
    controller->fpsControllerEnable(true, 30);
    auto b = brief(1e5, 1e6);  // data leaving faster would otherwise raise
    // A single dropped audio frame is enough for the answer 2 and a step from 30 to 25.
    b.setDroppedAudioFrameCount(1);
    EXPECT_EQ(update(b), 2u);
    EXPECT_EQ(controller->maxVideoFrameRateFromRateController(), 25u);
}

TEST_F(FramerateFixture, SlowWritesLower) {
    LogCapture logs;
    controller->fpsControllerEnable(true, 30);
    // A 60 ms write lowers on its own, while 25 ms also needs the samples past a fifth of capacity
    // 100; the second lowering goes from 25 to 20.
    EXPECT_EQ(update(brief(1e6, 1e6, {}, 60)), 2u);
    EXPECT_EQ(update(brief(1e6, 1e6, {5, 20}, 25)), 0u);  // a fifth full is not more than a fifth
    EXPECT_EQ(update(brief(1e6, 1e6, {5, 30}, 25)), 2u);
    EXPECT_EQ(controller->maxVideoFrameRateFromRateController(), 20u);
    // Both lowerings, the 60 ms one and the filled-buffer one, log this line.
    EXPECT_EQ(logs.count("[I]", "just encountered a long tcp send time, should shift down bitrate"), 2u);

    buffer->capacity = 0;  // no capacity known: the fill ratio is never divided out
    EXPECT_EQ(update(brief(1e6, 1e6, {5, 30}, 25)), 0u);
}

TEST_F(FramerateFixture, AFillingBufferLowersOnTheThirdBriefAndADrainingOneRaisesAtOnce) {
    controller->fpsControllerEnable(true, 30);
    // Incoming 2e6 over outgoing 1e6 fills the buffer, and the third such brief lowers 30 to 25,
    // leaving the level-up count at 0.
    EXPECT_EQ(update(brief(2e6, 1e6)), 0u);
    EXPECT_EQ(update(brief(2e6, 1e6)), 0u);
    EXPECT_EQ(update(brief(2e6, 1e6)), 2u);
    EXPECT_EQ(controller->maxVideoFrameRateFromRateController(), 25u);
    EXPECT_EQ(controller->bufferSizeLevelUpCount(), 0);
    // Outgoing above incoming with a small sample raises straight back to 30 on the first brief.
    EXPECT_EQ(update(brief(1e6, 2e6, {3})), 1u);
    EXPECT_EQ(controller->maxVideoFrameRateFromRateController(), 30u);
    // At the ceiling the answer is still 1, the target stays.
    EXPECT_EQ(update(brief(1e6, 2e6, {3})), 1u);
    EXPECT_EQ(controller->maxVideoFrameRateFromRateController(), 30u);
}

TEST_F(FramerateFixture, DrainingWithAFullPredictedBufferDoesNotRaise) {
    controller->fpsControllerEnable(true, 30);
    controller->limitLessFrame();
    // After one lowering to 25, a draining brief whose samples predict 39 of 100 does not raise,
    // and equal rates next also leave 25.
    EXPECT_EQ(update(brief(1e6, 2e6, {40, 40, 40})), 0u);  // predicted about 39 of 100
    EXPECT_EQ(controller->predictedBufferSize(), 39u);
    EXPECT_EQ(update(brief(1e6, 1e6)), 0u);  // equal rates
    EXPECT_EQ(controller->maxVideoFrameRateFromRateController(), 25u);
}

TEST_F(FramerateFixture, DisabledOrInTheBackgroundAnswersZero) {
    // This 80 ms brief would lower if evaluated. Disabled, the controller answers 0; once enabled,
    // a background brief answers 0 and the target stays 30.
    auto b = brief(1e6, 1e6, {}, 80);
    EXPECT_EQ(update(b), 0u);
    controller->fpsControllerEnable(true, 30);
    EXPECT_EQ(controller->fpsControllerUpdateWithStreamBrief(b, true), 0u);
    EXPECT_EQ(controller->maxVideoFrameRateFromRateController(), 30u);
}
