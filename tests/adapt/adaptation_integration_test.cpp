// The adaptation loop end to end: a sender feeds the collector as the RTMP session does, the
// collector's 2 s briefs reach the quality manager, and its bitrate controller reloads the
// session's configuration.
#include <gtest/gtest.h>

#include "adapt/RVStreamAdaptiveQualityManager.h"
#include "adapt_test_util.h"
#include "platform/runtime/Clock.h"

using adapttest::FakeSender;
using adapttest::FakeSendingBuffer;
using adapttest::RecordingSession;
using platform::DispatchQueue;

namespace {
struct AdaptationLoop : ::testing::Test {
    platform::FakeClock clock;
    std::shared_ptr<RVStreamDataCollector> collector = RVStreamDataCollector::create();
    std::shared_ptr<FakeSendingBuffer> buffer = std::make_shared<FakeSendingBuffer>();
    std::shared_ptr<RecordingSession> session = std::make_shared<RecordingSession>(800000);
    platform::DispatchQueuePtr sessionQueue = DispatchQueue::create("test.session.queue");
    std::shared_ptr<RVStreamAdaptiveQualityManager> manager =
        RVStreamAdaptiveQualityManager::create(session, sessionQueue, collector, nullptr, nullptr);
    FakeSender sender{*collector, *buffer};
    uint64_t seconds = 0;

    void SetUp() override {
        manager->setMaxVideoBitrate(1000000);
        manager->setMinVideoBitrate(200000);
        manager->setBitrateControllerEnable(true);
        collector->setSendingBuffer(buffer);
        collector->start();
    }
    // One 2 s period of a stream whose writes take `ms` each; returns the bitrate after the
    // period's brief was handled.
    uint64_t period(double ms) {
        for (int half = 0; half < 2; ++half) {
            for (int i = 0; i < 15; ++i) {
                sender.queue(3000);
                sender.send(true, 3000, ms);
                sender.queue(200);
                sender.send(false, 200, ms);
            }
            if (++seconds % 3 == 0) sender.statusReport();  // the sender's status tick
            clock.advanceMs(1000);
            DispatchQueue::main()->sync([] {});
            collector->broadcastQueue()->sync([] {});
        }
        return session->bitrate();
    }
};

// Each shift is one band or a little more: these briefs come spread out enough that the
// repetition bonus never adds more than a band.
void expectStepwise(const std::vector<uint64_t>& path, bool falling) {
    for (size_t i = 1; i < path.size(); ++i) {
        const uint64_t a = path[i - 1], b = path[i];
        if (falling) {
            EXPECT_LE(b, a) << "period " << i;
        } else {
            EXPECT_GE(b, a) << "period " << i;
        }
        const uint64_t from = falling ? a : b;
        const uint64_t band = from > 1152000 ? 384000 : from > 512000 ? 128000 : from > 128000 ? 64000 : 32000;
        EXPECT_LE(falling ? a - b : b - a, 2 * band + 1) << "period " << i;
    }
}
}  // namespace

TEST_F(AdaptationLoop, RisingSendTimesLowerTheBitrateStepByStepAndFallingOnesRecoverIt) {
    std::vector<uint64_t> down{session->bitrate()};
    for (double ms : {4, 5, 4, 5, 5, 12, 20, 30, 42, 55, 65, 75, 80, 80, 80, 80, 80, 80, 80, 80}) {
        down.push_back(period(ms));
    }
    expectStepwise(down, true);
    EXPECT_EQ(down[5], 800000u) << "steady fast writes leave the bitrate alone";
    EXPECT_EQ(down.back(), 200000u) << "down to the application's minimum";
    const auto lowered = session->reloads();
    EXPECT_GE(lowered.size(), 4u) << "several steps, not one jump";

    std::vector<uint64_t> up{session->bitrate()};
    for (int i = 0; i < 30; ++i) up.push_back(period(1));
    expectStepwise(up, false);
    EXPECT_GE(session->reloads().size(), lowered.size() + 3);
    EXPECT_EQ(up.back(), 1000000u) << "back up to the application's maximum";
}

TEST_F(AdaptationLoop, NothingAdaptsAfterTheCollectorStops) {
    period(80);
    period(80);
    const auto reloads = session->reloads().size();
    collector->stop();
    for (int i = 0; i < 5; ++i) period(80);
    EXPECT_EQ(session->reloads().size(), reloads);
}
