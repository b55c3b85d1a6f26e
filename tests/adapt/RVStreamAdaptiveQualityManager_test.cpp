/*
 * Tests the quality manager that drives a frame-rate and a bitrate controller, here replaced by
 * spies that record the order they are asked in and answer whatever the test sets. The mode
 * chooses the weights that setMode gives each controller and the order in which a stream brief
 * reaches them. In the ordered modes the second controller is asked only when the first has hit
 * its bound in the direction it moved. Other tests cover forwarding of enables, the bitrate range
 * and the drop gate, and registration as a collector observer while either controller is on. Two
 * final runs use the library's own controllers.
 */
#include "adapt/RVStreamAdaptiveQualityManager.h"

#include <gtest/gtest.h>

#include "adapt/RVAdaptiveBitrateController.h"
#include "adapt/RVDynamicFramerateController.h"
#include "adapt_test_util.h"

using adapttest::FakeSendingBuffer;
using adapttest::RecordingSession;

namespace {
// Both spies write into one call log ("F" frame-rate update, "B" bitrate evaluation), answer
// what the test set, and start with a weight no mode sets, so "unchanged" is visible.
struct CallLog {
    // Letters in call order for one brief; dispatch clears it first.
    std::string calls;
};

// The test sets the result and bound flags; the enable arguments and call count are kept for
// checks.
class SpyFramerate : public RVDynamicFramerateControllerProtocol {
public:
    explicit SpyFramerate(CallLog& log) : log_(log) {}
    void fpsControllerEnable(bool enable, uint64_t fps) override {
        enableCalls++;
        enabled = enable;
        expected = fps;
    }
    // The drop answer is a plain field, so the gate test sees exactly what the manager forwards.
    bool fpsControllerNeedDropFrame() override { return dropAnswer; }
    unsigned fpsControllerUpdateWithStreamBrief(const RVStreamBrief&, bool) override {
        log_.calls += "F";
        return result;
    }
    bool isFPSControllerEnabled() const override { return enabled; }
    bool fpsReachedLowerBound() const override { return lower; }
    bool fpsReachedUpperBound() const override { return upper; }
    double weightingFactor() const override { return weight; }
    void setWeightingFactor(double w) override { weight = w; }

    unsigned result = 0;
    bool lower = false, upper = false, enabled = false, dropAnswer = false;
    uint64_t expected = 0;
    int enableCalls = 0;
    // 9.0 is no weight the manager sets, so it marks a weight left alone.
    double weight = 9.0;

private:
    CallLog& log_;
};

// Same spy for the bitrate side, which also keeps the min and max it was given.
class SpyBitrate : public RVAdaptiveBitrateControllerProtocol {
public:
    explicit SpyBitrate(CallLog& log) : log_(log) {}
    unsigned bitrateControllerEvaluateWithStreamBrief(const RVStreamBrief&, bool) override {
        log_.calls += "B";
        return result;
    }
    bool isBitrateControllerEnabled() const override { return enabled; }
    void setBitrateControllerEnable(bool e) override {
        enableCalls++;
        enabled = e;
    }
    uint64_t maxVideoBitrate() const override { return max; }
    void setMaxVideoBitrate(uint64_t v) override { max = v; }
    uint64_t minVideoBitrate() const override { return min; }
    void setMinVideoBitrate(uint64_t v) override { min = v; }
    bool bitrateReachedLowerBound() const override { return lower; }
    bool bitrateReachedUpperBound() const override { return upper; }
    double weightingFactor() const override { return weight; }
    void setWeightingFactor(double w) override { weight = w; }

    unsigned result = 0;
    bool lower = false, upper = false, enabled = false;
    uint64_t max = 0, min = 0;
    int enableCalls = 0;
    double weight = 9.0;

private:
    CallLog& log_;
};

struct ManagerFixture : ::testing::Test {
    CallLog log;
    std::shared_ptr<SpyFramerate> fps = std::make_shared<SpyFramerate>(log);
    std::shared_ptr<SpyBitrate> bitrate = std::make_shared<SpyBitrate>(log);
    std::shared_ptr<RVStreamDataCollector> collector = RVStreamDataCollector::create();
    std::shared_ptr<RecordingSession> session = std::make_shared<RecordingSession>(800000);
    // The manager hands this queue back only through lock(), so the fixture's pointer is what
    // keeps it alive.
    platform::DispatchQueuePtr workQueue = platform::DispatchQueue::create("test.session.queue");
    std::shared_ptr<RVStreamAdaptiveQualityManager> manager =
        RVStreamAdaptiveQualityManager::create(session, workQueue, collector, fps, bitrate);

    // Bitrate first, then frame rate at 30; enabling sets no weights.
    void enable(bool bitrateOn, bool fpsOn) {
        manager->setBitrateControllerEnable(bitrateOn);
        manager->fpsControllerEnable(fpsOn, 30);
    }
    std::string dispatch() {
        log.calls.clear();
        // An empty foreground brief; the spies ignore its contents.
        manager->streamDataCollectorDidUpdateStreamBriefDidEnterBackground(collector, RVStreamBrief(), false);
        return log.calls;
    }
};
}  // namespace

TEST_F(ManagerFixture, CreationLeavesTheWeightsAndStartsInHybridMode) {
    // Mode 2 is hybrid. Creation sets no weight and registers nothing with the collector.
    EXPECT_EQ(manager->mode(), 2u);
    EXPECT_EQ(fps->weight, 9.0);
    EXPECT_EQ(bitrate->weight, 9.0);
    EXPECT_FALSE(manager->isBitrateControllerEnabled());
    EXPECT_FALSE(manager->isFPSControllerEnabled());
    EXPECT_EQ(collector->observerCount(), 0u);
    EXPECT_EQ(manager->workQueue().lock(), workQueue);

    // The library's own controllers: both weights 1.0 after creation.
    auto real = RVStreamAdaptiveQualityManager::create(session, workQueue);
    EXPECT_EQ(real->framerateController()->weightingFactor(), 1.0);
    EXPECT_EQ(real->bitrateController()->weightingFactor(), 1.0);
    EXPECT_EQ(real->collector(), RVStreamDataCollector::sharedCollector());
}

namespace {
struct WeightCase {
    bool bitrateOn, fpsOn;
    uint64_t mode;
    double bitrateWeight, fpsWeight;  // 9.0 = unchanged
};
// "BitrateNoFpsMode2": which controllers are on, and the mode set.
std::string caseName(const WeightCase& c) {
    return std::string(c.bitrateOn ? "Bitrate" : "NoBitrate") + (c.fpsOn ? "Fps" : "NoFps") + "Mode" +
           std::to_string(c.mode);
}
void PrintTo(const WeightCase& c, std::ostream* os) { *os << caseName(c); }
}  // namespace

class ManagerWeights : public ManagerFixture, public ::testing::WithParamInterface<WeightCase> {};

// setMode reads which controllers are on at that moment to choose the weights.
TEST_P(ManagerWeights, SetModeAppliesTheWeightsOfThisMoment) {
    const auto& c = GetParam();
    enable(c.bitrateOn, c.fpsOn);
    manager->setMode(c.mode);
    EXPECT_EQ(manager->mode(), c.mode);
    EXPECT_DOUBLE_EQ(bitrate->weight, c.bitrateWeight);
    EXPECT_DOUBLE_EQ(fps->weight, c.fpsWeight);
}

// With both on, mode 2 splits the weight 0.6 bitrate and 0.4 frame rate, while modes 0 and 1 give
// each 1.0. With only the frame rate on, mode 0 sets it to 1.0. With only the bitrate on, mode 1
// sets it to 1.0 and mode 2 sets nothing. With neither on, nothing changes.
INSTANTIATE_TEST_SUITE_P(Table, ManagerWeights,
                         ::testing::Values(WeightCase{true, true, 2, 0.6, 0.4},  //
                                           WeightCase{true, true, 0, 1.0, 1.0},  //
                                           WeightCase{true, true, 1, 1.0, 1.0},  //
                                           WeightCase{true, false, 2, 9.0, 9.0},  //
                                           WeightCase{false, true, 0, 9.0, 1.0},  //
                                           WeightCase{true, false, 1, 1.0, 9.0},  //
                                           WeightCase{false, false, 2, 9.0, 9.0}),
                         [](const auto& info) { return caseName(info.param); });

// setMode before enabling finds neither controller on and sets nothing, and enabling later does
// not revisit the weights.
TEST_F(ManagerFixture, EnablingAfterSetModeKeepsTheWeightsUntilTheNextSetMode) {
    manager->setMode(2);
    enable(true, true);
    EXPECT_EQ(bitrate->weight, 9.0);
    EXPECT_EQ(fps->weight, 9.0);
    manager->setMode(2);
    EXPECT_DOUBLE_EQ(bitrate->weight, 0.6);
    EXPECT_DOUBLE_EQ(fps->weight, 0.4);
    manager->setMode(0);
    EXPECT_DOUBLE_EQ(bitrate->weight, 1.0);
    EXPECT_DOUBLE_EQ(fps->weight, 1.0);
}

namespace {
// Enables, mode, each spy's answer and bound flags, and the expected call string.
struct DispatchCase {
    const char* name;
    bool bitrateOn, fpsOn;
    uint64_t mode;
    unsigned bitrateResult;
    bool bitrateLower, bitrateUpper;
    unsigned fpsResult;
    bool fpsLower, fpsUpper;
    const char* calls;
};
void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }
}  // namespace

class ManagerDispatch : public ManagerFixture, public ::testing::WithParamInterface<DispatchCase> {};

// The calls string shows which controllers were asked and in what order.
TEST_P(ManagerDispatch, ControllersEvaluateInTheModesOrder) {
    const auto& c = GetParam();
    enable(c.bitrateOn, c.fpsOn);
    manager->setMode(c.mode);
    bitrate->result = c.bitrateResult;
    bitrate->lower = c.bitrateLower;
    bitrate->upper = c.bitrateUpper;
    fps->result = c.fpsResult;
    fps->lower = c.fpsLower;
    fps->upper = c.fpsUpper;
    EXPECT_EQ(dispatch(), c.calls);
}

// Mode 0 asks the bitrate first. The frame rate follows only if the bitrate lowered (2) at its
// lower bound or raised (1) at its upper bound. Mode 1 is the mirror, with the frame rate first.
// Mode 2, the unknown mode 7 and the case with neither enabled ask both, frame rate first. With
// only one controller enabled, only that one is asked.
INSTANTIATE_TEST_SUITE_P(
    Table, ManagerDispatch,
    ::testing::Values(
        DispatchCase{"OnlyFramerate", false, true, 0, 2, true, false, 2, true, false, "F"},
        DispatchCase{"OnlyBitrate", true, false, 1, 2, true, false, 2, true, false, "B"},
        DispatchCase{"Mode0LoweredAtMinimum", true, true, 0, 2, true, false, 0, false, false, "BF"},
        DispatchCase{"Mode0LoweredAboveMinimum", true, true, 0, 2, false, false, 0, false, false, "B"},
        DispatchCase{"Mode0RaisedAtMaximum", true, true, 0, 1, false, true, 0, false, false, "BF"},
        DispatchCase{"Mode0RaisedAtMinimumOnly", true, true, 0, 1, true, false, 0, false, false, "B"},
        DispatchCase{"Mode0NoChange", true, true, 0, 0, true, true, 0, false, false, "B"},
        DispatchCase{"Mode1LoweredAtFloor", true, true, 1, 0, false, false, 2, true, false, "FB"},
        DispatchCase{"Mode1RaisedAtExpected", true, true, 1, 0, false, false, 1, false, true, "FB"},
        DispatchCase{"Mode1LoweredAboveFloor", true, true, 1, 0, false, false, 2, false, true, "F"},
        DispatchCase{"Mode1RaisedBelowExpected", true, true, 1, 0, false, false, 1, true, false, "F"},
        DispatchCase{"Mode2", true, true, 2, 2, true, true, 2, true, true, "FB"},
        DispatchCase{"OtherModeAsHybrid", true, true, 7, 0, false, false, 0, false, false, "FB"},
        DispatchCase{"NeitherEnabled", false, false, 2, 0, false, false, 0, false, false, "FB"}),
    [](const auto& info) { return std::string(info.param.name); });

// Enabling either controller registers the manager. It stays registered while the other is still
// on and is removed once both are off.
TEST_F(ManagerFixture, RegisteredWhileEitherControllerIsEnabled) {
    manager->fpsControllerEnable(true, 30);
    EXPECT_TRUE(collector->hasStreamObserver(manager.get()));
    manager->setBitrateControllerEnable(true);
    manager->fpsControllerEnable(false, 30);
    EXPECT_TRUE(collector->hasStreamObserver(manager.get())) << "adaptive bitrate keeps it registered";
    manager->setBitrateControllerEnable(false);
    EXPECT_FALSE(collector->hasStreamObserver(manager.get()));
    EXPECT_EQ(collector->observerCount(), 0u);
}

TEST_F(ManagerFixture, ForwardsEnablesRangeAndTheGate) {
    manager->fpsControllerEnable(true, 24);
    manager->fpsControllerEnable(true, 24);  // passed on every time
    EXPECT_EQ(fps->enableCalls, 2);
    EXPECT_EQ(fps->expected, 24u);
    manager->setBitrateControllerEnable(true);
    manager->setBitrateControllerEnable(true);  // unchanged: not passed on
    EXPECT_EQ(bitrate->enableCalls, 1);
    // The range setters pass through to the bitrate controller, and the getters read back the same
    // values.
    manager->setMaxVideoBitrate(1500000);
    manager->setMinVideoBitrate(300000);
    EXPECT_EQ(manager->maxVideoBitrate(), 1500000u);
    EXPECT_EQ(manager->minVideoBitrate(), 300000u);
    EXPECT_EQ(bitrate->max, 1500000u);
    EXPECT_EQ(bitrate->min, 300000u);
    fps->dropAnswer = true;
    EXPECT_TRUE(manager->fpsControllerNeedDropFrame());
}

TEST_F(ManagerFixture, UnregistersWhenItGoesAway) {
    manager->setBitrateControllerEnable(true);
    // A raw pointer keeps the identity, since manager is reset below.
    const RVStreamDataCollectorProtocol* identity = manager.get();
    EXPECT_TRUE(collector->hasStreamObserver(identity));
    manager.reset();
    // Destroying the manager removes it from the collector without any call to disable.
    EXPECT_FALSE(collector->hasStreamObserver(identity));
    EXPECT_EQ(collector->observerCount(), 0u);
}

namespace {
// The library's controllers behind the manager, on a collector whose buffer holds 100 tags.
struct RealControllers : ::testing::Test {
    std::shared_ptr<FakeSendingBuffer> buffer = std::make_shared<FakeSendingBuffer>();
    std::shared_ptr<RVStreamDataCollector> collector = RVStreamDataCollector::create();
    std::shared_ptr<RecordingSession> session = std::make_shared<RecordingSession>(800000);
    std::shared_ptr<RVDynamicFramerateController> fps = RVDynamicFramerateController::create(collector);
    std::shared_ptr<RVAdaptiveBitrateController> bitrate = RVAdaptiveBitrateController::create(session, nullptr, collector);
    std::shared_ptr<RVStreamAdaptiveQualityManager> manager =
        RVStreamAdaptiveQualityManager::create(session, nullptr, collector, fps, bitrate);

    // Range 300000 to 1000000 around the session's 800000, with both controllers on and the frame
    // rate expecting 30.
    void SetUp() override {
        buffer->capacity = 100;
        collector->setSendingBuffer(buffer);
        manager->setMaxVideoBitrate(1000000);
        manager->setMinVideoBitrate(300000);
        manager->setBitrateControllerEnable(true);
        manager->fpsControllerEnable(true, 30);
    }
    // A brief of a struggling network: dropped frames and 60 ms writes.
    void badBrief() {
        // Dropped video frames and 60 ms writes give each controller a reason to lower.
        RVStreamBrief b(30, 43, 1e6);
        b.setDroppedVideoFrameCount(3);
        b.setMeanTcpSendTimeInMilliseconds(60);
        manager->streamDataCollectorDidUpdateStreamBriefDidEnterBackground(collector, b, false);
    }
};
}  // namespace

TEST_F(RealControllers, FrameRateFirstHandsOverToTheBitrateAtTheFloor) {
    // Frame rate first: 30 steps down by 5 while the bitrate is left at 800000.
    manager->setMode(1);
    for (uint64_t expected : {25u, 20u, 15u}) {
        badBrief();
        EXPECT_EQ(fps->maxVideoFrameRateFromRateController(), expected);
        EXPECT_TRUE(session->reloads().empty()) << "the bitrate is not asked above the floor";
    }
    badBrief();  // 15 -> 10: the floor
    EXPECT_EQ(fps->maxVideoFrameRateFromRateController(), 10u);
    // Reaching the floor of 10 hands this same brief on to the bitrate, which makes one reload.
    ASSERT_EQ(session->reloads().size(), 1u);
    EXPECT_LT(session->bitrate(), 800000u);
    badBrief();  // at the floor: the frame rate stays, the bitrate goes on down
    EXPECT_EQ(fps->maxVideoFrameRateFromRateController(), 10u);
    EXPECT_EQ(session->reloads().size(), 2u);
}

TEST_F(RealControllers, BitrateFirstHandsOverToTheFrameRateAtTheMinimum) {
    manager->setMode(0);
    // Bitrate first, with 100000 of room above the 300000 minimum: the first lowering stays above
    // it, so the frame rate is not asked.
    session->reloadVideoStreamingAverageBitRate(400000);
    badBrief();  // 400000 - a step of 64000 or more
    EXPECT_GT(session->bitrate(), 300000u);
    EXPECT_EQ(fps->maxVideoFrameRateFromRateController(), 30u);
    badBrief();  // clamped to the minimum: the frame rate follows in the same brief
    EXPECT_EQ(session->bitrate(), 300000u);
    // The bitrate reaching its minimum in this brief passes it on, so the frame rate lowers from
    // 30 to 25.
    EXPECT_EQ(fps->maxVideoFrameRateFromRateController(), 25u);
}
