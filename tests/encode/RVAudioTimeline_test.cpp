// Stamps of PCM that arrives without its own time: spaced by the samples however the buffers
// arrive, within 100 ms of the clock both ways (a slow or fast source clock over an hour, a
// render thread that stalled beyond what it catches up), never going back.
#include "encode/RVAudioTimeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <tidecast/platform/audio/AudioController.h>

// The timeline's catch-up is what the audio engine renders at most after a late wake.
static_assert(RVAudioTimeline::kCatchUpMs * 1'000'000 == platform::AudioController::kMaxCatchUpNs);

namespace {

// How far from the clock the audio may be, either way.
constexpr double kBoundMs = 100;

struct Arrival {
    uint64_t nowMs;
    uint64_t frames;
    double rate;
    uint64_t stamp;
};

void expectStamps(const char* name, const std::vector<Arrival>& arrivals, uint64_t steps) {
    SCOPED_TRACE(name);
    RVAudioTimeline timeline;
    for (size_t i = 0; i < arrivals.size(); ++i) {
        const Arrival& a = arrivals[i];
        EXPECT_EQ(timeline.stamp(a.nowMs, a.frames, a.rate), a.stamp) << "buffer " << i;
    }
    EXPECT_EQ(timeline.forwardStepCount(), steps);
}

// A buffer of a modelled source: when its first sample was taken (`dueMs`, on the session
// clock, fractional) and when it reached the session (`nowMs`).
struct Delivery {
    double dueMs;
    uint64_t nowMs;
};

struct Outcome {
    double worstAheadMs = 0;   // stamp later than the audio's own time
    double worstBehindMs = 0;  // stamp earlier than it
    bool neverBack = true;
    uint64_t steps = 0;
};

// Stamps `frames`-frame buffers at `rate` delivered as listed; offsets are measured against
// each buffer's own time, from `settledFromMs` of the clock on.
Outcome run(const std::vector<Delivery>& deliveries, uint64_t frames, double rate, uint64_t settledFromMs = 0) {
    RVAudioTimeline timeline;
    Outcome out;
    std::optional<uint64_t> last;
    for (const Delivery& d : deliveries) {
        const uint64_t stamp = timeline.stamp(d.nowMs, frames, rate);
        if (last && stamp < *last) out.neverBack = false;
        last = stamp;
        if (d.nowMs < settledFromMs) continue;
        const double offset = static_cast<double>(stamp) - d.dueMs;
        out.worstAheadMs = std::max(out.worstAheadMs, offset);
        out.worstBehindMs = std::max(out.worstBehindMs, -offset);
    }
    out.steps = timeline.forwardStepCount();
    return out;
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
    // Back after more than a catch-up's worth: what is older was lost, the stamps step over it.
    expectStamps("audio lost",
                 {{100, 480, 48000, 100}, {110, 480, 48000, 110}, {2000, 480, 48000, 1500}, {2000, 480, 48000, 1510}},
                 1);
    // 60 ms lost while the 50 ms buffers kept coming: once it was behind by more than the
    // tolerance for long enough, a step by the least it was behind.
    expectStamps("behind for a while",
                 {{100, 2400, 48000, 100}, {150, 2400, 48000, 150}, {260, 2400, 48000, 200}, {310, 2400, 48000, 250},
                  {360, 2400, 48000, 360}, {410, 2400, 48000, 410}},
                 1);
    // Behind only while a burst is read: no step.
    expectStamps("behind within a burst",
                 {{100, 480, 48000, 100}, {400, 480, 48000, 110}, {400, 480, 48000, 120}, {401, 480, 48000, 130}},
                 0);
    // Within the tolerance stays on the samples however long.
    expectStamps("late within the tolerance",
                 {{100, 480, 48000, 100}, {150, 480, 48000, 110}, {160, 480, 48000, 120}, {170, 480, 48000, 130},
                  {180, 480, 48000, 140}},
                 0);
    // Early buffers (a source faster than the clock) slew towards it by a quarter of a
    // buffer's time each: never backwards.
    expectStamps("ahead of the clock",
                 {{100, 48000, 48000, 100}, {101, 48000, 48000, 850}, {102, 48000, 48000, 1600}}, 0);
    expectStamps("slightly ahead", {{100, 4800, 48000, 100}, {150, 4800, 48000, 175}, {200, 4800, 48000, 250}}, 0);
    // Ahead within the tolerance stays on the samples.
    expectStamps("ahead within the tolerance", {{100, 480, 48000, 100}, {100, 480, 48000, 110}, {110, 480, 48000, 120}},
                 0);
    // Another rate goes on from the time reached.
    expectStamps("a new rate", {{0, 441, 44100, 0}, {10, 441, 44100, 10}, {20, 160, 16000, 20}, {30, 160, 16000, 30}},
                 0);
}

// A rate the audio path cannot use stamps the arrival and counts nothing: no time follows
// from it (1e-300 Hz would make a buffer last longer than any integer holds).
TEST(RVAudioTimeline, ARateThatIsNoRateCountsNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const double rate : {0.0, -48000.0, 1e-300, 0.5, nan, inf, -inf, 1e300}) {
        SCOPED_TRACE(rate);
        RVAudioTimeline timeline;
        EXPECT_EQ(timeline.stamp(100, 480, 48000), 100u);
        EXPECT_EQ(timeline.stamp(105, 480, rate), 105u);
        EXPECT_EQ(timeline.stamp(110, 480, 48000), 110u);
        timeline.follow(200, 4800, rate);  // ignored
        EXPECT_EQ(timeline.stamp(120, 480, 48000), 120u);
        EXPECT_EQ(timeline.forwardStepCount(), 0u);
    }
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
        EXPECT_LE(stamp, now + kBoundMs);
        last = stamp;
    }
    EXPECT_LE(stamp, now + RVAudioTimeline::kAheadToleranceMs);
    EXPECT_EQ(timeline.forwardStepCount(), 0u);
}

// Later stamps go on from the end of a buffer its owner stamped; far ahead of the clock from
// there on, they come back towards it by a quarter of a buffer each, never inside that buffer.
TEST(RVAudioTimeline, ABufferStampedByItsOwnerMovesTheTimeline) {
    RVAudioTimeline timeline;
    EXPECT_EQ(timeline.stamp(100, 480, 48000), 100u);
    timeline.follow(500, 4800, 48000);  // 500 .. 600 ms
    EXPECT_EQ(timeline.stamp(130, 480, 48000), 600u);
    EXPECT_EQ(timeline.stamp(140, 480, 48000), 608u);
    timeline.follow(900, 480, 48000);  // 900 .. 910 ms
    EXPECT_EQ(timeline.stamp(950, 480, 48000), 910u);
    EXPECT_EQ(timeline.forwardStepCount(), 0u);
}

// An hour of 10 ms buffers from a source whose clock runs up to 300 ppm slow or fast, each
// reaching the session up to 20 ms late (a busy render thread): the stamps never go back and
// never leave the audio more than 100 ms from its own time; a fast source needs no step.
TEST(RVAudioTimeline, ASourceClockOffByUpTo300PpmStaysWithinTheBoundForAnHour) {
    constexpr double kRate = 48000;
    constexpr uint64_t kFrames = 480;
    for (const double ppm : {-300.0, -100.0, 0.0, 100.0, 300.0}) {
        SCOPED_TRACE(ppm);
        // The source's 10 ms of audio take 10 / (1 + ppm) ms of the session clock.
        const double period = 10.0 / (1.0 + ppm * 1e-6);
        std::mt19937 random(7);
        std::uniform_int_distribution<int> late(0, 20);
        std::vector<Delivery> deliveries;
        uint64_t previous = 0;
        for (uint64_t k = 0; k * period < 3'600'000.0; ++k) {
            const double due = 1000.0 + static_cast<double>(k) * period;
            const uint64_t now = std::max(previous, static_cast<uint64_t>(due) + late(random));
            deliveries.push_back({due, now});
            previous = now;
        }
        // The audio's own time, as the source's clock gives it: the first buffer's stamp is
        // its arrival, and each later one follows from the samples.
        const double start = static_cast<double>(deliveries.front().nowMs) - deliveries.front().dueMs;
        for (auto& d : deliveries) d.dueMs += start;
        const Outcome out = run(deliveries, kFrames, kRate);
        EXPECT_TRUE(out.neverBack);
        EXPECT_LE(out.worstAheadMs, kBoundMs);
        EXPECT_LE(out.worstBehindMs, kBoundMs);
        // A slow source loses about ppm x 3.6 ms an hour, made up in steps of at least the
        // tolerance; a fast one only slews.
        if (ppm >= 0) EXPECT_EQ(out.steps, 0u);
        else EXPECT_LE(out.steps, static_cast<uint64_t>(-ppm * 3.6 / RVAudioTimeline::kBehindToleranceMs) + 1);
        std::printf("%+.0f ppm: ahead %.1f ms, behind %.1f ms at most, %llu steps\n", ppm, out.worstAheadMs,
                    out.worstBehindMs, static_cast<unsigned long long>(out.steps));
    }
}

// The audio engine's render thread stalls: woken late, it renders the last half second of
// the cycles it missed back to back and skips the older ones (the engine's own schedule
// decides which). Every buffer's stamp stays within 100 ms of the cycle it belongs to, the
// burst included, and after the burst the stamps are on the clock; only a stall longer than
// the catch-up makes a step.
TEST(RVAudioTimeline, AStalledRenderThreadLeavesTheAudioOnTheClock) {
    constexpr uint64_t kCycleMs = 10;  // 480 frames at 48 kHz
    for (const uint64_t stallMs : {300u, 600u, 1000u, 1500u, 2000u}) {
        SCOPED_TRACE(stallMs);
        platform::AudioRenderSchedule schedule;
        schedule.cycleNs = kCycleMs * 1'000'000;
        schedule.maxCatchUpCycles = platform::AudioController::kMaxCatchUpNs / schedule.cycleNs;
        schedule.next = 1'000'000'000;  // the engine starts at 1 s
        std::vector<Delivery> deliveries;
        const uint64_t stallAt = 5000, endMs = 10000;
        for (uint64_t now = 1000; now < endMs;) {
            const uint64_t before = schedule.next;
            const auto due = schedule.due(now * 1'000'000);
            for (uint64_t i = 0; i < due.render; ++i) {
                const uint64_t cycle = before + (due.skipped + i) * schedule.cycleNs;
                deliveries.push_back({static_cast<double>(cycle) / 1e6, now});
            }
            // The thread sleeps to the next deadline, or through the stall.
            now = schedule.next / 1'000'000;
            if (now > stallAt && now <= stallAt + kCycleMs) now += stallMs;
        }
        const Outcome out = run(deliveries, 480, 48000);
        EXPECT_TRUE(out.neverBack);
        EXPECT_LE(out.worstAheadMs, kBoundMs);
        EXPECT_LE(out.worstBehindMs, kBoundMs);
        EXPECT_EQ(out.steps, stallMs > RVAudioTimeline::kCatchUpMs ? 1u : 0u);
        // Once the burst is read the stamps are on the clock again.
        const Outcome after = run(deliveries, 480, 48000, stallAt + stallMs + 2 * kCycleMs);
        EXPECT_LE(after.worstBehindMs, static_cast<double>(kCycleMs));
        EXPECT_LE(after.worstAheadMs, 0.0);
    }
}

// A source that paused (its buffers stopped and came back on time, nothing caught up): back
// within the bound once it was behind for the confirming while.
TEST(RVAudioTimeline, ASourceThatPausedIsBackOnTheClockSoon) {
    std::vector<Delivery> deliveries;
    for (uint64_t k = 0; k < 300; ++k) deliveries.push_back({1000.0 + 10.0 * k, 1000 + 10 * k});
    for (uint64_t k = 0; k < 300; ++k) deliveries.push_back({6000.0 + 10.0 * k, 6000 + 10 * k});
    const Outcome out = run(deliveries, 480, 48000, 6000 + RVAudioTimeline::kBehindConfirmMs + 10);
    EXPECT_TRUE(out.neverBack);
    EXPECT_LE(out.worstBehindMs, 0.0);
    EXPECT_LE(out.worstAheadMs, 0.0);
    EXPECT_EQ(out.steps, 2u);  // over what is older than a catch-up, then over the rest
}
