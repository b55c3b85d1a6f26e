// The delay (an echo with feedback through a low-pass) and the distortion unit.
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "platform/audio/AudioEffectDSP.h"
#include <tidecast/platform/audio/AudioEffectUnit.h>
#include <tidecast/platform/audio/PCMBuffers.h>

namespace platform::effects {

namespace {

// Sizes the delay lines and bounds the delayTime parameter.
constexpr double kMaxEchoDelaySeconds = 2.0;

// A circular delay line per channel, long enough for `maxSamples` of delay.
class DelayLines {
public:
    // One extra slot, so the longest delay reads the oldest sample rather than the slot about to
    // be written. Each channel owns a contiguous block, and all channels share one position.
    DelayLines(uint32_t channels, size_t maxSamples) : length_(maxSamples + 1), memory_(channels * length_, 0.0f) {}
    // The sample written `delay` samples ago (1 <= delay <= maxSamples).
    float read(uint32_t channel, size_t delay) const {
        // Adding length_ before subtracting keeps the unsigned index from wrapping: length 5,
        // position 1, delay 3 gives (1 + 5 − 3) % 5 = 3.
        return memory_[channel * length_ + (position_ + length_ - delay) % length_];
    }
    void write(uint32_t channel, float value) { memory_[channel * length_ + position_] = value; }
    // Called once per frame, after every channel has read and written at the same position.
    void advance() { position_ = (position_ + 1) % length_; }
    size_t maxDelay() const { return length_ - 1; }

private:
    size_t length_;
    size_t position_ = 0;
    std::vector<float> memory_;
};

// Values this small in a feedback loop would otherwise decay through slow denormal arithmetic.
float flushDenormal(float v) { return (v > -1e-25f && v < 1e-25f) ? 0.0f : v; }

class DelayProcessor : public EffectProcessor {
public:
    // At 48000 Hz each channel's line holds 96000 samples of delay.
    explicit DelayProcessor(const EffectSetup& setup)
        : rate_(setup.sampleRate), channels_(std::min(setup.channels, kMaxEngineChannels)),
          lines_(channels_, size_t(std::ceil(kMaxEchoDelaySeconds * setup.sampleRate))) {}

    void setParameters(const double* v) override {
        mix_ = float(v[0] / 100.0);
        // Seconds become samples, at least 1 and at most the line's length. Example: 0.25 s at
        // 48000 Hz gives 12000; the parameter's minimum of 0 becomes 1.
        delay_ = std::clamp<size_t>(size_t(std::lround(v[1] * rate_)), 1, lines_.maxDelay());
        feedback_ = float(v[2] / 100.0);
        lowPass_ = BiquadCoefficients::lowPass(rate_, v[3], std::numbers::sqrt2 / 2);
    }

    // For each frame, every channel reads its delayed sample and low-passes it, then writes the
    // input plus the fed-back echo into the line and outputs a blend of dry and wet. Negative
    // feedback inverts each echo, and each round passes through the filter again.
    void process(float* const* planes, uint32_t frames) override {
        for (uint32_t i = 0; i < frames; ++i) {
            for (uint32_t ch = 0; ch < channels_; ++ch) {
                const float x = planes[ch][i];
                const float wet = state_[ch].process(lowPass_, lines_.read(ch, delay_));
                lines_.write(ch, flushDenormal(x + feedback_ * wet));
                planes[ch][i] = x * (1.0f - mix_) + wet * mix_;
            }
            lines_.advance();
        }
    }

private:
    double rate_;
    uint32_t channels_;
    DelayLines lines_;
    std::array<BiquadState, kMaxEngineChannels> state_{};
    float mix_ = 0.5f;
    size_t delay_ = 1;
    float feedback_ = 0;
    BiquadCoefficients lowPass_;
};

constexpr double kMaxDistortionDelayMs = 500.0;
constexpr uint32_t kMaxHold = 32;

class DistortionProcessor : public EffectProcessor {
public:
    // One sample beyond the longest delay, rounded up, on top of DelayLines' own spare slot.
    explicit DistortionProcessor(const EffectSetup& setup)
        : rate_(setup.sampleRate), channels_(std::min(setup.channels, kMaxEngineChannels)),
          lines_(channels_, size_t(std::ceil(kMaxDistortionDelayMs / 1000.0 * setup.sampleRate)) + 1) {}

    void setParameters(const double* v) override {
        const double delayMs = v[0], decayMs = v[1];
        delay_ = std::clamp<size_t>(size_t(std::lround(delayMs / 1000.0 * rate_)), 1, lines_.maxDelay());
        // Echoes every `delay` ms that fall 60 dB in `decay` ms.
        feedback_ = float(std::min(0.999, std::pow(10.0, -3.0 * delayMs / decayMs)));
        delayMix_ = float(v[2] / 100.0);
        // Decimation 0–100 % maps to holding each sample for 1 to 32 frames: 50 % gives 1 +
        // lround(15.5) = 17.
        hold_ = 1 + uint32_t(std::lround(v[3] / 100.0 * (kMaxHold - 1)));
        // Rounding 0 % keeps 16 bits (32768 steps per unit); 100 % keeps 1 bit, so values round to
        // −1, 0 or 1.
        const double bits = 16.0 - v[4] / 100.0 * 15.0;
        steps_ = float(std::pow(2.0, bits - 1.0));
        decimationMix_ = float(v[5] / 100.0);
        linear_ = float(v[6]);
        squared_ = float(v[7]);
        cubic_ = float(v[8]);
        polynomialMix_ = float(v[9] / 100.0);
        // Ring frequencies are capped at half the sample rate.
        step1_ = 2.0 * std::numbers::pi * std::min(v[10], 0.5 * rate_) / rate_;
        step2_ = 2.0 * std::numbers::pi * std::min(v[11], 0.5 * rate_) / rate_;
        balance_ = float(v[12] / 100.0);
        ringMix_ = float(v[13] / 100.0);
        // −6 dB gives a drive of about 0.50 into the tanh.
        softClip_ = float(dbToGain(v[14]));
        finalMix_ = float(v[15] / 100.0);
    }

    void process(float* const* planes, uint32_t frames) override {
        for (uint32_t i = 0; i < frames; ++i) {
            // Computed once per frame and shared by all channels; fmod keeps both phases within
            // one turn.
            const float carrier =
                float((1.0 - balance_) * std::sin(phase1_) + balance_ * std::sin(phase2_));
            phase1_ = std::fmod(phase1_ + step1_, 2.0 * std::numbers::pi);
            phase2_ = std::fmod(phase2_ + step2_, 2.0 * std::numbers::pi);
            // A new held value is taken on the first of every hold_ frames, separately for each
            // channel.
            const bool take = holdCount_ == 0;
            holdCount_ = (holdCount_ + 1) % hold_;
            for (uint32_t ch = 0; ch < channels_; ++ch) {
                const float x = planes[ch][i];
                // Comb delay.
                const float echoed = x + feedback_ * lines_.read(ch, delay_);
                lines_.write(ch, flushDenormal(echoed));
                float s = mix(x, echoed, delayMix_);
                // Decimation and rounding.
                if (take) held_[ch] = std::round(s * steps_) / steps_;
                s = mix(s, held_[ch], decimationMix_);
                // Polynomial.
                s = mix(s, s * (linear_ + s * (squared_ + s * cubic_)), polynomialMix_);
                // Ring modulator.
                s = mix(s, s * carrier, ringMix_);
                // Soft clip.
                s = std::tanh(softClip_ * s);
                // The final blend is against the untouched input, not the stage before it.
                planes[ch][i] = mix(x, s, finalMix_);
            }
            lines_.advance();
        }
    }

private:
    // Linear blend: share 0 gives dry, share 1 gives wet.
    static float mix(float dry, float wet, float share) { return dry + (wet - dry) * share; }

    double rate_;
    uint32_t channels_;
    DelayLines lines_;
    size_t delay_ = 1;
    float feedback_ = 0, delayMix_ = 0;
    uint32_t hold_ = 1, holdCount_ = 0;
    float steps_ = 32768.0f, decimationMix_ = 0;
    std::array<float, kMaxEngineChannels> held_{};
    float linear_ = 1, squared_ = 0, cubic_ = 0, polynomialMix_ = 0;
    double step1_ = 0, step2_ = 0, phase1_ = 0, phase2_ = 0;
    float balance_ = 0.5f, ringMix_ = 0;
    float softClip_ = 1, finalMix_ = 0;
};

std::unique_ptr<EffectProcessor> makeDelay(const EffectSetup& setup) { return std::make_unique<DelayProcessor>(setup); }
std::unique_ptr<EffectProcessor> makeDistortion(const EffectSetup& setup) {
    return std::make_unique<DistortionProcessor>(setup);
}

// The order matches v[0] to v[3] in DelayProcessor::setParameters; delayTime is in seconds, mix
// and feedback in percent.
constexpr ParameterInfo kDelayParameters[] = {
    {"wetDryMix", 50, 0, 100}, {"delayTime", 1, 0, kMaxEchoDelaySeconds}, {"feedback", 50, -100, 100},
    {"lopassCutoff", 15000, 10, 22050}};

// Sixteen entries, read as v[0] to v[15]; delay and decay are in milliseconds.
constexpr ParameterInfo kDistortionParameters[] = {
    {"delay", 0.1, 0.1, kMaxDistortionDelayMs},
    {"decay", 1.0, 0.1, 50},
    {"delayMix", 50, 0, 100},
    {"decimation", 50, 0, 100},
    {"rounding", 0, 0, 100},
    {"decimationMix", 50, 0, 100},
    {"linearTerm", 1, 0, 1},
    {"squaredTerm", 0, 0, 20},
    {"cubicTerm", 0, 0, 20},
    {"polynomialMix", 50, 0, 100},
    {"ringModFreq1", 100, 0.5, 8000},
    {"ringModFreq2", 100, 0.5, 8000},
    {"ringModBalance", 50, 0, 100},
    {"ringModMix", 0, 0, 100},
    {"softClipGain", -6, -80, 20},
    {"finalMix", 50, 0, 100},
};

}  // namespace

// Registers both units with their tables and factories.
const EffectKind kDelayKind{kAudioUnitTypeEffect, kAudioEffectDelay, "delay", kDelayParameters, &makeDelay};
const EffectKind kDistortionKind{kAudioUnitTypeEffect, kAudioEffectDistortion, "distortion", kDistortionParameters,
                                 &makeDistortion};

}  // namespace platform::effects
