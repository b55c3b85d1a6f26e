// Stamps of PCM that arrives without its own time: spaced by the samples however the buffers
// arrive, re-anchored to the clock only when the audio fell far behind it, never going back.
#include "encode/RVAudioTimeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace {

struct Arrival {
    uint64_t nowMs;
    uint64_t frames;
    double rate;
    uint64_t stamp;
};

void expectStamps(const char* name, const std::vector<Arrival>& arrivals, uint64_t reanchors) {
    SCOPED_TRACE(name);
    RVAudioTimeline timeline;
    for (size_t i = 0; i < arrivals.size(); ++i) {
        const Arrival& a = arrivals[i];
        EXPECT_EQ(timeline.stamp(a.nowMs, a.frames, a.rate), a.stamp) << "buffer " << i;
    }
    EXPECT_EQ(timeline.reanchorCount(), reanchors);
}

}  // namespace

TEST(RVAudioTimeline, BuffersAreSpacedByTheirSamples) {
    // 1024 frames at 48 kHz last 21.33 ms; 480 frames at 48 kHz, 10 ms.
    expectStamps("on time", {{100, 480, 48000, 100}, {110, 480, 48000, 110}, {120, 480, 48000, 120}}, 0);
    // A render thread catching up: four buffers at one moment keep their spacing.
    expectStamps("a burst after a late wake",
                 {{100, 1024, 48000, 100}, {300, 1024, 48000, 121}, {300, 1024, 48000, 142}, {300, 1024, 48000, 164},
                  {300, 1024, 48000, 185}},
                 0);
    // Late by more than the threshold: the audio was lost, the stamps jump to the clock.
    expectStamps("audio lost",
                 {{100, 480, 48000, 100}, {110, 480, 48000, 110}, {2000, 480, 48000, 2000}, {2010, 480, 48000, 2010}},
                 1);
    // Just under the threshold stays on the samples.
    expectStamps("late within the threshold", {{100, 480, 48000, 100}, {110 + 749, 480, 48000, 110}}, 0);
    // Early buffers (a source faster than the clock) slew towards it by a quarter of a
    // buffer's time each: never backwards.
    expectStamps("ahead of the clock",
                 {{100, 48000, 48000, 100}, {101, 48000, 48000, 850}, {102, 48000, 48000, 1600}}, 0);
    // Ahead within the tolerance stays on the samples.
    expectStamps("ahead within the tolerance", {{100, 480, 48000, 100}, {100, 480, 48000, 110}, {110, 480, 48000, 120}},
                 0);
    // Another rate goes on from the time reached.
    expectStamps("a new rate", {{0, 441, 44100, 0}, {10, 441, 44100, 10}, {20, 160, 16000, 20}, {30, 160, 16000, 30}},
                 0);
    // A rate that is no rate stamps the arrival and counts nothing.
    expectStamps("no rate", {{100, 480, 48000, 100}, {105, 480, 0, 105}, {110, 480, 48000, 110}}, 0);
}

// A first buffer held up by 50 ms, the next ones in a burst after it, then buffers on time:
// the stamps come back to the clock without ever going back or bunching up.
TEST(RVAudioTimeline, AnAnchorTakenLateComesBackToTheClock) {
    RVAudioTimeline timeline;
    std::optional<uint64_t> last;
    uint64_t stamp = 0, now = 0;
    for (uint64_t k = 0; k < 60; ++k) {
        now = std::max<uint64_t>(150, 100 + 10 * k);  // 480 frames at 48 kHz: due every 10 ms
        stamp = timeline.stamp(now, 480, 48000);
        if (last) EXPECT_GE(stamp, *last + 7) << "buffer " << k;
        last = stamp;
    }
    EXPECT_LE(stamp, now + RVAudioTimeline::kAheadToleranceMs);
    EXPECT_EQ(timeline.reanchorCount(), 0u);
}

TEST(RVAudioTimeline, ABufferStampedByItsOwnerMovesTheTimeline) {
    RVAudioTimeline timeline;
    EXPECT_EQ(timeline.stamp(100, 480, 48000), 100u);
    timeline.follow(500, 4800, 48000);  // 500 .. 600 ms
    EXPECT_EQ(timeline.stamp(130, 480, 48000), 600u);
    // Far ahead of the clock from there on: back towards it by a quarter of a buffer each.
    EXPECT_EQ(timeline.stamp(140, 480, 48000), 608u);
    EXPECT_EQ(timeline.reanchorCount(), 0u);
}
