/*
 * Checks the audio effect filters by pushing synthetic mono float signals through them and
 * measuring what comes out, as dB gains, tone shares, peaks and echo levels that each effect's
 * parameters imply. Helpers build sine tones, create and prepare a filter with its parameters set,
 * and drive filterAudio block by block through a producer callback that copies from a moving
 * cursor, so each test reads one output vector. The later tests put filters into an
 * AudioController's input chain and change parameters while a render call, or the render thread,
 * is running.
 */
#include <tidecast/platform/audio/AudioEffectUnit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AudioHardwareScope.h"
#include "AudioSignals.h"
#include "TestSupport.h"
#include "platform/audio/AudioBlockFilter.h"
#include <tidecast/platform/audio/AudioController.h>
#include <tidecast/platform/media/AudioFormat.h>

using namespace platform;

namespace {

using Params = std::vector<std::pair<const char*, double>>;

// Mono 32-bit stream description; every helper below treats its buffers as plain float samples.
AudioStreamBasicDescription floatMono(double rate) { return linearPCMDescription(rate, 1, 32, true, true); }

std::vector<float> tone(double freq, double amplitude, double seconds, double rate) {
    // The sample count truncates: 0.02 s at 16000 Hz gives 320 samples.
    std::vector<float> x(size_t(seconds * rate));
    // Phase is computed from the sample index each time, not accumulated, so long tones do not
    // drift.
    for (size_t i = 0; i < x.size(); ++i) x[i] = float(amplitude * std::sin(2 * std::numbers::pi * freq * double(i) / rate));
    return x;
}

using testsupport::rms;

// Amplitude ratio to decibels: 0.5 gives about -6.02, 2 gives about +6.02, and a zero ratio gives
// minus infinity.
double db(double ratio) { return 20 * std::log10(ratio); }

// Cursor into the caller's input for the block being rendered; it points into the vector and owns
// nothing.
struct Feed {
    const float* data;
};

// Producer handed to filterAudio: it copies *frames floats from the cursor into the first buffer
// and leaves the frame count as asked.
OSStatus produce(void* token, AudioBufferList* audio, uint32_t* frames) {
    std::memcpy(audio->mBuffers[0].mData, static_cast<Feed*>(token)->data, *frames * sizeof(float));
    return kAudioNoErr;
}

// Runs mono float audio through `filter` in engine-sized blocks, as its input filter would.
std::vector<float> run(AudioFilter& filter, const std::vector<float>& input, uint32_t block = 256) {
    // Output is the same length as the input, filled one block at a time.
    std::vector<float> out(input.size());
    // One block of scratch is reused for every call; the buffer list wraps it, so the filter's
    // result is read back from here.
    std::vector<float> scratch(block);
    const AudioTimeStamp time{};
    for (size_t at = 0; at < input.size(); at += block) {
        // The last block may be short: 4800 samples in blocks of 256 give 18 full blocks and one
        // of 192.
        const auto n = uint32_t(std::min<size_t>(block, input.size() - at));
        // Each call gets a fresh cursor at this block's start, so the producer needs no state of
        // its own.
        Feed feed{input.data() + at};
        AudioBufferList list(1, n * sizeof(float), scratch.data());
        // The filter pulls this block's input through produce and leaves its output in the scratch
        // buffer.
        filter.filterAudio(nullptr, &produce, &feed, &time, n, &list);
        // Only the n frames of this block are copied, so a short last block does not write past
        // the output.
        std::copy(scratch.begin(), scratch.begin() + n, out.begin() + long(at));
    }
    return out;
}

// Creates the filter for an effect component, prepares it at the given rate with the controller's
// largest cycle size, then sets each parameter; the defaults suit the effect type.
std::shared_ptr<AudioUnitEffectFilter> unit(uint32_t subType, const Params& params, double rate = 48000,
                                            uint32_t type = kAudioUnitTypeEffect) {
    auto filter = AudioUnitEffectFilter::create(audioEffectComponent(type, subType));
    EXPECT_NE(filter, nullptr);
    if (!filter) return nullptr;
    filter->prepareFilter(floatMono(rate), AudioController::kMaxFramesPerCycle);
    // Parameters are set after prepareFilter so they go to the live unit; the streamed name tells
    // which one was refused.
    for (const auto& [name, value] : params) EXPECT_TRUE(filter->setParameter(name, value)) << name;
    return filter;
}

// RMS of the tone at `freq` in `x` (energy share times total).
double toneLevel(const std::vector<float>& x, size_t from, size_t to, double freq, double rate) {
    // Copied into doubles because toneShare takes a double vector.
    std::vector<double> d(x.begin() + long(from), x.begin() + long(to));
    // toneShare is a share of energy, so its square root is a share of amplitude; times the
    // window's RMS this gives the RMS of that one tone.
    return std::sqrt(testsupport::toneShare(d, freq, rate)) * rms(x, from, to);
}

TEST(EffectUnits, EveryKindKeepsItsNamedParametersFromTheStart) {
    const struct {
        uint32_t type, subType;
        std::vector<std::string> names;
    } kinds[] = {
        {kAudioUnitTypeEffect, kAudioEffectReverb2,
         {"dryWetMix", "gain", "minDelayTime", "maxDelayTime", "decayTimeAt0Hz", "decayTimeAtNyquist",
          "randomizeReflections"}},
        {kAudioUnitTypeEffect, kAudioEffectDynamicsProcessor,
         {"threshold", "headRoom", "expansionRatio", "attackTime", "releaseTime", "masterGain"}},
        {kAudioUnitTypeEffect, kAudioEffectBandPass, {"centerFrequency", "bandwidth"}},
        {kAudioUnitTypeEffect, kAudioEffectDelay, {"wetDryMix", "delayTime", "feedback", "lopassCutoff"}},
        {kAudioUnitTypeEffect, kAudioEffectDistortion,
         {"delay", "decay", "delayMix", "decimation", "rounding", "decimationMix", "linearTerm", "squaredTerm",
          "cubicTerm", "polynomialMix", "ringModFreq1", "ringModFreq2", "ringModBalance", "ringModMix", "softClipGain",
          "finalMix"}},
        {kAudioUnitTypeFormatConverter, kAudioEffectTimePitch, {"rate", "pitch", "overlap", "enablePeakLocking"}},
        {kAudioUnitTypeEffect, kAudioEffectParametricEQ, {"centerFrequency", "qFactor", "gain"}},
        {kAudioUnitTypeEffect, kAudioEffectPeakLimiter, {"attackTime", "decayTime", "preGain"}},
        {kAudioUnitTypeFormatConverter, kAudioEffectVarispeed, {"playbackRate", "playbackCents"}},
        {kAudioUnitTypeEffect, kAudioEffectHighPass, {"cutoffFrequency", "resonance"}},
        {kAudioUnitTypeEffect, kAudioEffectHighShelf, {"cutoffFrequency", "gain"}},
        {kAudioUnitTypeEffect, kAudioEffectLowPass, {"cutoffFrequency", "resonance"}},
        {kAudioUnitTypeEffect, kAudioEffectLowShelf, {"cutoffFrequency", "gain"}},
    };
    // For each kind: its component, its parameter names in order, and parameter handling both
    // before and after a unit exists.
    for (const auto& k : kinds) {
        const auto component = audioEffectComponent(k.type, k.subType);
        SCOPED_TRACE(k.names.front());
        auto filter = AudioUnitEffectFilter::create(component);
        ASSERT_NE(filter, nullptr);
        EXPECT_EQ(filter->componentDescription(), component);
        EXPECT_EQ(filter->parameterNames(), k.names);
        // A filter has no unit until prepareFilter is called.
        EXPECT_FALSE(filter->hasUnit());
        // A value inside the range is kept as given, before any unit exists.
        const std::string& first = k.names.front();
        // The first parameter's default is read before any unit exists and written back unchanged.
        const double before = *filter->parameter(first);
        EXPECT_TRUE(filter->setParameter(first, before));
        EXPECT_EQ(filter->parameter(first), before);
        EXPECT_FALSE(filter->setParameter("noSuchParameter", 1.0));
        // NaN and infinity are refused rather than clamped.
        EXPECT_FALSE(filter->setParameter(first, std::nan("")));
        EXPECT_FALSE(filter->setParameter(first, INFINITY));
        EXPECT_EQ(filter->parameter(first), before) << "a refused value changes nothing";
        // Preparing at 16 kHz with 256 frames is enough to create the unit.
        filter->prepareFilter(floatMono(16000), 256);
        EXPECT_TRUE(filter->hasUnit());
    }
    // An unknown subtype gives no filter.
    EXPECT_EQ(AudioUnitEffectFilter::create(audioEffectComponent(kAudioUnitTypeEffect, fourCharCode("nope"))), nullptr);
    // A known subtype under another manufacturer code also gives no filter.
    EXPECT_EQ(AudioUnitEffectFilter::create({kAudioUnitTypeEffect, kAudioEffectLowPass, fourCharCode("acme"), 0, 0}),
              nullptr);

    auto lowPass = AudioUnitEffectFilter::create(audioEffectComponent(kAudioUnitTypeEffect, kAudioEffectLowPass));
    // An out-of-range value is accepted but clamped: 99 becomes 40, the top of the resonance
    // range.
    EXPECT_TRUE(lowPass->setParameter("resonance", 99.0));
    EXPECT_EQ(lowPass->parameter("resonance"), 40.0) << "clamped to the range";
}

TEST(EffectUnits, ValuesSetBeforeTheUnitExistsShapeItsSound) {
    auto filter = AudioUnitEffectFilter::create(audioEffectComponent(kAudioUnitTypeEffect, kAudioEffectLowPass));
    ASSERT_TRUE(filter->setParameter("cutoffFrequency", 300.0));
    const auto in = tone(3000, 0.5, 0.3, 48000);
    // Before prepareFilter the filter copies its input through unchanged.
    auto unprepared = run(*filter, in);
    EXPECT_EQ(unprepared, in) << "no unit yet: the input passes on";
    filter->prepareFilter(floatMono(48000), 256);
    const auto out = run(*filter, in);
    // The first 4800 samples (0.1 s) are skipped so the filter's onset does not count; 3 kHz
    // through a 300 Hz cut-off must fall more than 30 dB.
    EXPECT_LT(db(rms(out, 4800, out.size()) / rms(in, 4800, in.size())), -30.0);
}

TEST(EffectUnits, EqualisersShapeTheBandTheirParametersName) {
    const struct {
        const char* what;
        uint32_t subType;
        Params params;
        double freq, minDb, maxDb;
    } rows[] = {
        {"low-pass passes 200 Hz", kAudioEffectLowPass, {{"cutoffFrequency", 6900}, {"resonance", 0}}, 200, -0.2, 0.2},
        {"low-pass: 8 kHz below 200 Hz", kAudioEffectLowPass, {{"cutoffFrequency", 6900}, {"resonance", 0}}, 8000, -5,
         -0.5},
        {"low-pass: at the cutoff, the resonance", kAudioEffectLowPass, {{"cutoffFrequency", 6900}, {"resonance", 12}},
         6900, 11.8, 12.2},
        {"low-pass: an octave up", kAudioEffectLowPass, {{"cutoffFrequency", 6900}, {"resonance", 0}}, 13800, -40, -10},
        {"high-pass stops 200 Hz", kAudioEffectHighPass, {{"cutoffFrequency", 6900}, {"resonance", 0}}, 200, -200, -40},
        {"high-pass passes 16 kHz", kAudioEffectHighPass, {{"cutoffFrequency", 6900}, {"resonance", 0}}, 16000, -0.5,
         1.5},
        {"band-pass centre", kAudioEffectBandPass, {{"centerFrequency", 5000}, {"bandwidth", 600}}, 5000, -0.2, 0.2},
        {"band-pass edge, 300 cents up", kAudioEffectBandPass, {{"centerFrequency", 5000}, {"bandwidth", 600}},
         5000 * std::pow(2.0, 0.25), -3.5, -2.5},
        {"band-pass far below", kAudioEffectBandPass, {{"centerFrequency", 5000}, {"bandwidth", 600}}, 500, -200, -20},
        {"parametric boost", kAudioEffectParametricEQ, {{"centerFrequency", 2000}, {"qFactor", 1}, {"gain", 6}}, 2000,
         5.8, 6.2},
        {"parametric cut", kAudioEffectParametricEQ, {{"centerFrequency", 2000}, {"qFactor", 4}, {"gain", -10}}, 2000,
         -10.2, -9.8},
        {"parametric away from the band", kAudioEffectParametricEQ,
         {{"centerFrequency", 2000}, {"qFactor", 1}, {"gain", 6}}, 100, -0.3, 0.3},
        {"low shelf below", kAudioEffectLowShelf, {{"cutoffFrequency", 300}, {"gain", -12}}, 40, -12.5, -11},
        {"low shelf above", kAudioEffectLowShelf, {{"cutoffFrequency", 300}, {"gain", -12}}, 6000, -0.3, 0.3},
        {"high shelf above", kAudioEffectHighShelf, {{"cutoffFrequency", 3000}, {"gain", 9}}, 18000, 8, 9.5},
        {"high shelf below", kAudioEffectHighShelf, {{"cutoffFrequency", 3000}, {"gain", 9}}, 100, -0.3, 0.3},
    };
    // Each row runs a 0.5 s tone of amplitude 0.25 through a fresh filter and checks the steady
    // gain lies within the row's dB range.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto filter = unit(r.subType, r.params);
        const auto in = tone(r.freq, 0.25, 0.5, 48000);
        const auto out = run(*filter, in);
        // Gain is measured over the second half only (from sample 12000 of 24000), after the
        // filter has settled.
        const double gain = db(rms(out, 12000, out.size()) / rms(in, 12000, in.size()));
        EXPECT_GE(gain, r.minDb);
        EXPECT_LE(gain, r.maxDb);
    }
}

TEST(EffectUnits, DelayEchoesAtItsTimeFedBackThroughItsLowPass) {
    constexpr double rate = 16000;
    // One second of silence with a 20 ms, 320-sample 1 kHz burst at its start.
    std::vector<float> in(size_t(rate), 0.0f);
    const auto burst = tone(1000, 0.5, 0.02, rate);
    std::copy(burst.begin(), burst.end(), in.begin());
    auto delay = unit(kAudioEffectDelay, {{"wetDryMix", 50}, {"delayTime", 0.25}, {"feedback", 50}, {"lopassCutoff", 7000}},
                      rate);
    const auto out = run(*delay, in);
    const double burstRms = rms(in, 0, burst.size());
    // Level of a burst-length window starting at the given time, relative to the burst's own RMS.
    auto at = [&](double seconds) {
        const auto from = size_t(seconds * rate);
        return rms(out, from, from + burst.size()) / burstRms;
    };
    // A 50% mix gives 0.5 dry now, 0.5 wet at each echo, and feedback 50 halves each later echo:
    // 0.25 at 0.5 s, 0.125 at 0.75 s.
    EXPECT_NEAR(at(0.0), 0.5, 0.02) << "the dry half";
    EXPECT_LT(at(0.1), 0.001) << "nothing between";
    EXPECT_NEAR(at(0.25), 0.5, 0.03) << "the first echo, at the delay time";
    EXPECT_NEAR(at(0.5), 0.25, 0.03) << "the second, at half through the feedback";
    EXPECT_NEAR(at(0.75), 0.125, 0.02);

    // The feedback path filters: with a 500 Hz cut-off each pass of a 3 kHz burst loses most.
    auto dark = unit(kAudioEffectDelay, {{"wetDryMix", 100}, {"delayTime", 0.25}, {"feedback", 100}, {"lopassCutoff", 500}},
                     rate);
    std::vector<float> high(size_t(rate), 0.0f);
    const auto hb = tone(3000, 0.5, 0.02, rate);
    std::copy(hb.begin(), hb.end(), high.begin());
    const auto darkOut = run(*dark, high);
    // Sample 4000 is 0.25 s, the first echo; with everything wet it must stay under 5% of the
    // burst.
    EXPECT_LT(rms(darkOut, 4000, 4000 + hb.size()), 0.05 * rms(high, 0, hb.size()));
}

TEST(EffectUnits, LimiterKeepsEveryPeakUnderItsCeiling) {
    constexpr double rate = 16000;
    const struct {
        const char* what;
        double amplitude, preGain, attack;
        bool limits;
    } rows[] = {
        {"loud tone with 20 dB pre-gain", 0.5, 20, 0.012, true},
        {"short look-ahead", 0.9, 12, 0.001, true},
        {"quiet tone passes", 0.25, 0, 0.012, false},
    };
    // Each row limits a 0.8 s 440 Hz tone that starts after 0.2 s of silence and checks every
    // output sample against the ceiling.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Silence, then the tone at once: the onset is the hard case for a limiter.
        std::vector<float> in(size_t(0.2 * rate), 0.0f);
        const auto t = tone(440, r.amplitude, 0.8, rate);
        in.insert(in.end(), t.begin(), t.end());
        auto limiter = unit(kAudioEffectPeakLimiter, {{"attackTime", r.attack}, {"decayTime", 0.024}, {"preGain", r.preGain}},
                            rate);
        const auto out = run(*limiter, in);
        float peak = 0;
        // The peak is taken over the whole output, onset included.
        for (float v : out) peak = std::max(peak, std::fabs(v));
        EXPECT_LE(peak, kPeakLimiterCeiling + 1e-6);
        float settled = 0;
        // The settled peak is the largest magnitude over the last 4000 samples (0.25 s).
        for (size_t i = out.size() - 4000; i < out.size(); ++i) settled = std::max(settled, std::fabs(out[i]));
        // The last 8000 samples (0.5 s) must still be a nearly pure 440 Hz tone.
        std::vector<double> last(out.end() - 8000, out.end());
        EXPECT_GT(testsupport::toneShare(last, 440, rate), 0.99) << "a gain that moves slowly, not a clipped wave";
        // In the limiting rows the pre-gained tone is far over the ceiling (0.5 raised 20 dB is
        // 5), so the output sits close to the ceiling.
        if (r.limits)
            EXPECT_GT(settled, 0.95 * kPeakLimiterCeiling) << "held at the ceiling, not far under it";
        else
            EXPECT_NEAR(settled, r.amplitude, 0.01) << "left alone";
    }
}

TEST(EffectUnits, DynamicsProcessorCompressesAboveAndExpandsBelowItsThresholds) {
    constexpr double rate = 16000;
    const struct {
        const char* what;
        double amplitude;
        Params params;
        double expectDb;  // peak level out
    } rows[] = {
        // 0 dB would come out 5 dB over -20: ratio 4, so -6 dB comes out at -16.5.
        {"compressed", 0.5, {{"threshold", -20}, {"headRoom", 5}, {"masterGain", 0}}, -16.5},
        {"between the thresholds, master gain only", 0.05, {{"threshold", -20}, {"headRoom", 5}, {"masterGain", 6}},
         db(0.05) + 6},
        {"expanded below", 0.0005, {{"threshold", -20}, {"headRoom", 5}, {"expansionRatio", 2}, {"masterGain", 0}},
         kDynamicsExpansionThreshold + (db(0.0005) - kDynamicsExpansionThreshold) * 2},
        {"the presets' settings", 0.5,
         {{"threshold", -15.2}, {"headRoom", 3.16}, {"attackTime", 0.16}, {"releaseTime", 1.5}, {"masterGain", 3.47}},
         -15.2 + (db(0.5) + 15.2) / (15.2 / 3.16) + 3.47},
    };
    // Each row runs 3 s of 1 kHz so attack and release have settled, then compares the output peak
    // in dB with the row's expected level.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto dynamics = unit(kAudioEffectDynamicsProcessor, r.params, rate);
        const auto in = tone(1000, r.amplitude, 3.0, rate);
        const auto out = run(*dynamics, in);
        // RMS over the last 8000 samples times the square root of two is a sine's peak.
        const double peak = rms(out, out.size() - 8000, out.size()) * std::numbers::sqrt2;
        EXPECT_NEAR(db(peak), r.expectDb, 0.5);
    }
}

TEST(EffectUnits, ReverbTailFallsAtItsDecayTimes) {
    constexpr double rate = 16000;
    // A one-second unit impulse whose reverb tail is measured.
    std::vector<float> impulse(size_t(1.0 * rate), 0.0f);
    impulse[0] = 1.0f;
    // RMS in dB between two times given in seconds, converted to sample indices at the test rate.
    auto energyDb = [&](const std::vector<float>& x, double from, double to) {
        return db(rms(x, size_t(from * rate), size_t(to * rate)));
    };
    for (double decay : {0.5, 1.0}) {
        SCOPED_TRACE(decay);
        auto reverb = unit(kAudioEffectReverb2,
                           {{"dryWetMix", 100}, {"decayTimeAt0Hz", decay}, {"decayTimeAtNyquist", decay},
                            {"randomizeReflections", 8}},
                           rate);
        const auto out = run(*reverb, impulse);
        // 60 dB per decay time: over 0.3 s, 18 dB for 1 s and 36 dB for 0.5 s.
        const double fall = energyDb(out, 0.1, 0.2) - energyDb(out, 0.4, 0.5);
        EXPECT_NEAR(fall, 60.0 * 0.3 / decay, 5.0);
    }
    // A short decay at the top end leaves a dark tail: little of its energy is in its
    // sample-to-sample differences.
    auto brightness = [&](double nyquistDecay) {
        auto reverb = unit(kAudioEffectReverb2,
                           {{"dryWetMix", 100}, {"decayTimeAt0Hz", 2.0}, {"decayTimeAtNyquist", nyquistDecay}}, rate);
        const auto out = run(*reverb, impulse);
        double diff = 0, total = 0;
        // The window runs from 0.2 s to 0.4 s; starting at sample 3200 keeps i - 1 inside the
        // output.
        for (size_t i = size_t(0.2 * rate); i < size_t(0.4 * rate); ++i) {
            diff += std::pow(out[i] - out[i - 1], 2);
            total += std::pow(out[i], 2);
        }
        return diff / total;
    };
    // Decaying the top end in 0.05 s must leave the tail at less than 30% of the brightness it has
    // with 2 s at both ends.
    EXPECT_LT(brightness(0.05), 0.3 * brightness(2.0));

    // Dry only: the input comes back, scaled by the gain.
    auto dry = unit(kAudioEffectReverb2, {{"dryWetMix", 0}, {"gain", 6}}, rate);
    const auto in = tone(440, 0.25, 0.2, rate);
    const auto out = run(*dry, in);
    // 6 dB is a factor of about 1.995; every 97th sample is checked.
    for (size_t i = 0; i < in.size(); i += 97) ASSERT_NEAR(out[i], in[i] * std::pow(10.0, 6.0 / 20.0), 1e-4);
}

TEST(EffectUnits, DistortionStagesDoWhatTheirMixesLetThrough) {
    constexpr double rate = 16000;
    // Every stage off but the one under test (the soft clip always runs: at -20 dB it is
    // all but linear, and the final mix takes the processed signal).
    const Params off = {{"delayMix", 0}, {"decimationMix", 0}, {"polynomialMix", 0}, {"ringModMix", 0},
                        {"softClipGain", 0}, {"finalMix", 100}};
    // Builds a parameter list from the all-off base plus the stage under test; the later entries
    // are set last.
    auto with = [&](Params extra) {
        Params p = off;
        p.insert(p.end(), extra.begin(), extra.end());
        return p;
    };
    const auto in = tone(1000, 0.25, 1.0, rate);
    // The window starts at 0.25 s; the tone has 16000 samples, so the end is clamped from 20000 to
    // 16000.
    const size_t from = 4000, to = 20000 > in.size() ? in.size() : 20000;

    // Mixes are at 100 here, yet a final mix of 0 must give the input bit for bit.
    auto dry = run(*unit(kAudioEffectDistortion, {{"finalMix", 0}, {"ringModMix", 100}, {"polynomialMix", 100}}, rate), in);
    EXPECT_EQ(dry, in) << "final mix 0: the input untouched";

    // Both ring-modulator frequencies are set to 300 Hz; multiplying 1 kHz by 300 Hz gives 700 Hz
    // and 1300 Hz, each with half the energy, so each carries the square root of 0.5 of the
    // amplitude.
    auto ring = run(*unit(kAudioEffectDistortion,
                          with({{"ringModMix", 100}, {"ringModFreq1", 300}, {"ringModFreq2", 300}}), rate),
                    in);
    const double total = rms(ring, from, to);
    EXPECT_NEAR(toneLevel(ring, from, to, 700, rate) / total, std::sqrt(0.5), 0.05) << "lower side band";
    EXPECT_NEAR(toneLevel(ring, from, to, 1300, rate) / total, std::sqrt(0.5), 0.05) << "upper side band";
    EXPECT_LT(toneLevel(ring, from, to, 1000, rate) / total, 0.05) << "the carrier is gone";

    auto square = run(*unit(kAudioEffectDistortion,
                            with({{"polynomialMix", 100}, {"linearTerm", 0}, {"squaredTerm", 4}}), rate),
                      in);
    // 4 x^2 of a 0.25 sine: 0.125 at DC and 0.125 at twice the frequency, nothing at it.
    EXPECT_NEAR(toneLevel(square, from, to, 2000, rate), 0.125 / std::numbers::sqrt2, 0.005);
    // The squared term leaves almost nothing at the input frequency.
    EXPECT_LT(toneLevel(square, from, to, 1000, rate), 0.002);

    const auto loud = tone(1000, 0.8, 1.0, rate);
    // A louder 0.8 tone through rounding at 100 with decimation at 0.
    auto crushed = run(*unit(kAudioEffectDistortion, with({{"decimationMix", 100}, {"decimation", 0}, {"rounding", 100}}), rate),
                       loud);
    std::vector<float> levels;
    // Collects the distinct output values in the window; a linear search is enough for so few.
    for (size_t i = from; i < to; ++i)
        if (std::find(levels.begin(), levels.end(), crushed[i]) == levels.end()) levels.push_back(crushed[i]);
    EXPECT_EQ(levels.size(), 3u) << "1-bit rounding: -1, 0 and 1 before the clip";

    // A 1 ms delay is one period of 1 kHz, so each echo adds in phase and the level more than
    // doubles.
    auto comb = run(*unit(kAudioEffectDistortion, with({{"delayMix", 100}, {"delay", 1.0}, {"decay", 50}}), rate), in);
    EXPECT_GT(rms(comb, from, to), 2 * rms(in, from, to)) << "a 1 kHz tone rings in a 1 ms comb";
}

// What a rate unit gives: the tone it makes of `inFreq`, and how much of the output is it.
struct RateCase {
    const char* what;
    uint32_t subType;
    Params params;
    // minShare is the least share of output energy that must be at outFreq.
    double inFreq, outFreq, minShare;
};

TEST(EffectUnits, SpeedAndPitchUnitsMoveTheToneWhereTheirParametersSay) {
    constexpr double rate = 16000;
    const RateCase rows[] = {
        {"varispeed at 1 leaves the tone", kAudioEffectVarispeed, {{"playbackRate", 1}}, 500, 500, 0.95},
        {"varispeed at 2: an octave up", kAudioEffectVarispeed, {{"playbackRate", 2}}, 500, 1000, 0.3},
        {"varispeed at 0.5: an octave down", kAudioEffectVarispeed, {{"playbackRate", 0.5}}, 1000, 500, 0.9},
        {"varispeed by +1200 cents", kAudioEffectVarispeed, {{"playbackCents", 1200}}, 500, 1000, 0.3},
        {"time-pitch up an octave at the same tempo", kAudioEffectTimePitch, {{"pitch", 1200}}, 500, 1000, 0.9},
        {"time-pitch down an octave", kAudioEffectTimePitch, {{"pitch", -1200}}, 1000, 500, 0.9},
        {"time-pitch faster keeps the pitch", kAudioEffectTimePitch, {{"rate", 2}}, 500, 500, 0.3},
    };
    // Each row runs a 2 s tone and checks which frequency holds the output's last second.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Varispeed and time-pitch are format converters; any other unit is an effect.
        const uint32_t type = r.subType == kAudioEffectVarispeed || r.subType == kAudioEffectTimePitch
                                  ? kAudioUnitTypeFormatConverter
                                  : kAudioUnitTypeEffect;
        auto filter = unit(r.subType, r.params, rate, type);
        const auto in = tone(r.inFreq, 0.25, 2.0, rate);
        const auto out = run(*filter, in);
        // The last 16000 samples are the second of the two seconds.
        std::vector<double> last(out.end() - 16000, out.end());
        EXPECT_GT(testsupport::toneShare(last, r.outFreq, rate), r.minShare);
        if (r.outFreq != r.inFreq) {
            // When the tone should move, under 2% of the energy may stay at the input frequency.
            EXPECT_LT(testsupport::toneShare(last, r.inFreq, rate), 0.02);
        }
    }
}

TEST(EffectUnits, TimePitchTakesANewPitchWhileItRuns) {
    constexpr double rate = 16000;
    auto filter = unit(kAudioEffectTimePitch, {{"pitch", 1200}}, rate, kAudioUnitTypeFormatConverter);
    const auto in = tone(500, 0.25, 1.0, rate);
    // The first run goes at +1200 cents; its output is dropped, and the same unit keeps running.
    run(*filter, in);
    ASSERT_TRUE(filter->setParameter("pitch", -1200));
    const auto out = run(*filter, in);
    std::vector<double> last(out.end() - 8000, out.end());
    // After the change, a 500 Hz input must come out an octave down at 250 Hz.
    EXPECT_GT(testsupport::toneShare(last, 250, rate), 0.9);
}

TEST(EffectUnits, BlockFilterRunsItsBlockOnTheProducersAudio) {
    const auto in = tone(440, 0.5, 0.1, 16000);
    int calls = 0;
    // The block pulls the producer's frames into the buffer, halves them in place and counts its
    // calls.
    auto halve = AudioBlockFilter::create([&](AudioFilterProducer producer, void* token, const AudioTimeStamp*,
                                              uint32_t frames, AudioBufferList* audio) {
        uint32_t n = frames;
        producer(token, audio, &n);
        auto* x = static_cast<float*>(audio->mBuffers[0].mData);
        for (uint32_t i = 0; i < n; ++i) x[i] *= 0.5f;
        calls++;
    });
    const auto out = run(*halve, in);
    // Every sample is exactly half, so the block sees the same frames as the producer.
    for (size_t i = 0; i < in.size(); ++i) ASSERT_FLOAT_EQ(out[i], in[i] * 0.5f);
    // One call per 256-frame block: 1600 samples give six full blocks and one short one, so seven
    // calls.
    EXPECT_EQ(calls, int((in.size() + 255) / 256));
    // A filter made with no block passes the input on.
    EXPECT_EQ(run(*AudioBlockFilter::create(nullptr), in), in) << "no block: passed on";
}

TEST(EffectUnits, InTheEngineAUnitIsPreparedWhenAddedAndHeardByTheInputReceivers) {
    testsupport::AudioHardwareScope hw(std::make_shared<ToneInput>(3000.0, 0.5, 1));
    // The controller runs mono 16-bit input at 16 kHz.
    auto controller = AudioController::create(linearPCMDescription(16000, 1, 16), true);
    auto lowPass = AudioUnitEffectFilter::create(audioEffectComponent(kAudioUnitTypeEffect, kAudioEffectLowPass));
    lowPass->setParameter("cutoffFrequency", 300);
    controller->addInputFilter(lowPass);
    // Adding the filter to the input chain creates its unit, with no prepareFilter call from the
    // test.
    EXPECT_TRUE(lowPass->hasUnit());

    // Receiver that converts each cycle's input to float and appends it, so the test can measure
    // the filtered stream.
    struct Level : AudioReceiver {
        AudioReceiverCallback receiverCallback() const override { return &Level::take; }
        static void take(AudioReceiver* r, AudioController* c, AudioSourceId, const AudioTimeStamp*, uint32_t frames,
                         AudioBufferList* audio) {
            auto* self = static_cast<Level*>(r);
            FloatPlanes planes(1, frames);
            readPCM(c->inputAudioDescription(), *audio, 0, frames, planes.planes());
            self->samples.insert(self->samples.end(), planes[0], planes[0] + frames);
        }
        std::vector<float> samples;
    } level;
    controller->addInputReceiver(&level);
    ASSERT_TRUE(controller->start(nullptr));
    controller->renderCycles(100);
    const auto& x = level.samples;
    // 0.5 over the square root of two is the RMS of a sine of amplitude 0.5; the second half of
    // the capture must be more than 30 dB below it.
    EXPECT_LT(db(rms(x, x.size() / 2, x.size()) / (0.5 / std::numbers::sqrt2)), -30.0);

    // A later value reaches the running unit from its next cycle.
    lowPass->setParameter("cutoffFrequency", 7800);
    // x refers to level.samples, so after the clear it sees only the next 100 cycles.
    level.samples.clear();
    controller->renderCycles(100);
    // At 7800 Hz the cut-off passes 3 kHz within half a dB.
    EXPECT_NEAR(db(rms(x, x.size() / 2, x.size()) / (0.5 / std::numbers::sqrt2)), 0.0, 0.5);
    controller->stop();
}

TEST(EffectUnits, AUnitReplacedDuringARenderCallLivesUntilTheCallEnds) {
    auto pitch = unit(kAudioEffectTimePitch, {{"pitch", 1200}}, 16000, kAudioUnitTypeFormatConverter);
    // A render call that stops inside its producer, after it took its unit.
    struct Gate {
        // entered tells the test the render call has reached its producer; open lets the producer
        // go on.
        std::atomic<bool> entered{false}, open{false};
        // 0.016 s at 16000 Hz is exactly the 256 frames the call asks for.
        std::vector<float> input = tone(500, 0.25, 0.016, 16000);
    } gate;
    auto produce = [](void* token, AudioBufferList* audio, uint32_t* frames) -> OSStatus {
        auto* g = static_cast<Gate*>(token);
        g->entered = true;
        g->entered.notify_all();
        // The render thread stays inside filterAudio until the test opens the gate.
        g->open.wait(false);
        std::memcpy(audio->mBuffers[0].mData, g->input.data(), *frames * sizeof(float));
        return kAudioNoErr;
    };
    std::vector<float> out(256);
    std::thread render([&] {
        AudioBufferList list(1, 256 * sizeof(float), out.data());
        const AudioTimeStamp time{};
        pitch->filterAudio(nullptr, produce, &gate, &time, 256, &list);
    });
    // Parameters are changed only after the render call is known to be inside its producer.
    gate.entered.wait(false);
    // Two new units while the call holds the first: neither change may free it.
    EXPECT_TRUE(pitch->setParameter("pitch", -1200));
    EXPECT_TRUE(pitch->setParameter("pitch", 700));
    gate.open = true;
    gate.open.notify_all();
    render.join();  // the address sanitizer reports a unit freed under the call
    // The last value set is the one kept.
    EXPECT_EQ(pitch->parameter("pitch"), 700.0);
}

TEST(EffectUnits, ParametersChangedWhileTheRenderThreadRunsReachTheUnits) {
    // Realtime rendering with a 2 ms buffer preference gives many short cycles on the render
    // thread.
    testsupport::AudioHardwareScope hw(std::make_shared<ToneInput>(500.0, 0.5, 1), AudioRenderMode::Realtime);
    AudioSession::sharedInstance()->setPreferredIOBufferDuration(0.002, nullptr);
    auto controller = AudioController::create(linearPCMDescription(16000, 1, 16), true);
    auto pitch = AudioUnitEffectFilter::create(audioEffectComponent(kAudioUnitTypeFormatConverter, kAudioEffectTimePitch));
    auto lowPass = AudioUnitEffectFilter::create(audioEffectComponent(kAudioUnitTypeEffect, kAudioEffectLowPass));
    controller->addInputFilter(pitch);
    controller->addInputFilter(lowPass);
    ASSERT_TRUE(controller->start(nullptr));
    // Twenty rounds alternate the pitch between -700 and +700 cents and step the cut-off from 500
    // Hz to 2400 Hz.
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(pitch->setParameter("pitch", round % 2 ? 700.0 : -700.0));
        ASSERT_TRUE(lowPass->setParameter("cutoffFrequency", 500.0 + 100.0 * round));
        const uint64_t cycles = controller->cycleCount();
        // Waits for two more cycles so each round's values are rendered before the next round
        // changes them.
        ASSERT_TRUE(testsupport::waitFor([&] { return controller->cycleCount() >= cycles + 2; }));
    }
    controller->stop();
    // The time-pitch filter still has its unit after all the changes and the stop.
    EXPECT_TRUE(pitch->hasUnit());
}

}  // namespace
