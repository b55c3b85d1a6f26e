// The equalising units: band-pass, low- and high-pass, low and high shelf and the
// parametric band, each one cookbook biquad section per channel.
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "platform/audio/AudioEffectDSP.h"
#include <tidecast/platform/audio/AudioEffectUnit.h>
#include <tidecast/platform/audio/PCMBuffers.h>

namespace platform::effects {

// The upper bound is at least 10, so std::clamp never gets a high bound below its low one.
// Example: at 44100 Hz the ceiling is 21609 Hz, below the tables' 22050 maximum.
double clampFrequency(double frequency, double sampleRate) {
    return std::clamp(frequency, 10.0, std::max(10.0, 0.49 * sampleRate));
}

namespace {

struct Angles {
    double cosw, sinw;
};

// w0 = 2π·f/rate; 1000 Hz at 48000 Hz gives w0 ≈ 0.131 rad.
Angles angles(double sampleRate, double frequency) {
    const double w0 = 2.0 * std::numbers::pi * clampFrequency(frequency, sampleRate) / sampleRate;
    return {std::cos(w0), std::sin(w0)};
}

// Dividing by a0 lets BiquadState assume a0 = 1; a1 and a2 keep their sign and are subtracted
// there.
BiquadCoefficients normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

}  // namespace

BiquadCoefficients BiquadCoefficients::lowPass(double sampleRate, double frequency, double q) {
    const auto [c, s] = angles(sampleRate, frequency);
    // alpha = sin w0 / (2Q); the same form serves the high-pass and the peaking band.
    const double alpha = s / (2.0 * q);
    return normalised((1 - c) / 2, 1 - c, (1 - c) / 2, 1 + alpha, -2 * c, 1 - alpha);
}

BiquadCoefficients BiquadCoefficients::highPass(double sampleRate, double frequency, double q) {
    const auto [c, s] = angles(sampleRate, frequency);
    const double alpha = s / (2.0 * q);
    return normalised((1 + c) / 2, -(1 + c), (1 + c) / 2, 1 + alpha, -2 * c, 1 - alpha);
}

// The bandwidth alpha is derived from the octave width; with numerator (alpha, 0, −alpha) the gain
// at the centre is 1. Example: 600 cents arrive as 0.5 octaves.
BiquadCoefficients BiquadCoefficients::bandPass(double sampleRate, double frequency, double octaves) {
    const double w0 = 2.0 * std::numbers::pi * clampFrequency(frequency, sampleRate) / sampleRate;
    const double s = std::sin(w0), c = std::cos(w0);
    const double alpha = s * std::sinh(std::numbers::ln2 / 2.0 * octaves * w0 / s);
    return normalised(alpha, 0, -alpha, 1 + alpha, -2 * c, 1 - alpha);
}

BiquadCoefficients BiquadCoefficients::peaking(double sampleRate, double frequency, double q, double gainDb) {
    const auto [c, s] = angles(sampleRate, frequency);
    // A = 10^(dB/40), the square root of the linear gain; +6 dB gives A ≈ 1.41, and the centre
    // gain is A² ≈ 2.
    const double a = std::pow(10.0, gainDb / 40.0);
    const double alpha = s / (2.0 * q);
    return normalised(1 + alpha * a, -2 * c, 1 - alpha * a, 1 + alpha / a, -2 * c, 1 - alpha / a);
}

BiquadCoefficients BiquadCoefficients::lowShelf(double sampleRate, double frequency, double gainDb) {
    const auto [c, s] = angles(sampleRate, frequency);
    const double a = std::pow(10.0, gainDb / 40.0);
    const double k = 2.0 * std::sqrt(a) * s / std::numbers::sqrt2;  // 2 sqrt(A) alpha, slope 1
    return normalised(a * ((a + 1) - (a - 1) * c + k), 2 * a * ((a - 1) - (a + 1) * c), a * ((a + 1) - (a - 1) * c - k),
                      (a + 1) + (a - 1) * c + k, -2 * ((a - 1) + (a + 1) * c), (a + 1) + (a - 1) * c - k);
}

BiquadCoefficients BiquadCoefficients::highShelf(double sampleRate, double frequency, double gainDb) {
    const auto [c, s] = angles(sampleRate, frequency);
    const double a = std::pow(10.0, gainDb / 40.0);
    const double k = 2.0 * std::sqrt(a) * s / std::numbers::sqrt2;
    return normalised(a * ((a + 1) + (a - 1) * c + k), -2 * a * ((a - 1) + (a + 1) * c), a * ((a + 1) + (a - 1) * c - k),
                      (a + 1) - (a - 1) * c + k, 2 * ((a - 1) - (a + 1) * c), (a + 1) - (a - 1) * c - k);
}

namespace {

// Picks which coefficient formula setParameters uses.
enum class Shape { BandPass, LowPass, HighPass, LowShelf, HighShelf, Parametric };

class BiquadProcessor : public EffectProcessor {
public:
    // Channels are capped because state_ is a fixed array of kMaxEngineChannels.
    BiquadProcessor(Shape shape, const EffectSetup& setup)
        : shape_(shape), rate_(setup.sampleRate), channels_(std::min(setup.channels, kMaxEngineChannels)) {}

    void setParameters(const double* v) override {
        switch (shape_) {
            case Shape::BandPass:  // centre Hz, bandwidth in cents
                // Cents become octaves: 600 / 1200 = 0.5.
                c_ = BiquadCoefficients::bandPass(rate_, v[0], v[1] / 1200.0);
                break;
            case Shape::LowPass:  // cutoff Hz, resonance: the gain at the cutoff in dB
                // The resonance in dB becomes Q as a linear ratio: 0 dB gives Q = 1, and +6 dB
                // gives Q ≈ 2.
                c_ = BiquadCoefficients::lowPass(rate_, v[0], dbToGain(v[1]));
                break;
            case Shape::HighPass:
                c_ = BiquadCoefficients::highPass(rate_, v[0], dbToGain(v[1]));
                break;
            case Shape::LowShelf:  // cutoff Hz, gain dB
                c_ = BiquadCoefficients::lowShelf(rate_, v[0], v[1]);
                break;
            case Shape::HighShelf:
                c_ = BiquadCoefficients::highShelf(rate_, v[0], v[1]);
                break;
            case Shape::Parametric:  // centre Hz, Q, gain dB
                c_ = BiquadCoefficients::peaking(rate_, v[0], v[1], v[2]);
                break;
        }
    }

    // Works in place. Each channel keeps its own state while all channels share c_; new
    // coefficients take effect without clearing that state.
    void process(float* const* planes, uint32_t frames) override {
        for (uint32_t ch = 0; ch < channels_; ++ch) {
            BiquadState& state = state_[ch];
            float* x = planes[ch];
            for (uint32_t i = 0; i < frames; ++i) x[i] = state.process(c_, x[i]);
        }
    }

private:
    Shape shape_;
    double rate_;
    uint32_t channels_;
    // Starts as the identity (b0 = 1), so audio passes unchanged until setParameters runs.
    BiquadCoefficients c_;
    std::array<BiquadState, kMaxEngineChannels> state_{};
};

// Gives each shape a plain function pointer for EffectKind::make.
template <Shape S>
std::unique_ptr<EffectProcessor> make(const EffectSetup& setup) {
    return std::make_unique<BiquadProcessor>(S, setup);
}

// Each entry is name, default, minimum and maximum, in the order setParameters reads v[].
// Bandwidth from 100 to 12000 cents spans 1/12 to 10 octaves.
constexpr ParameterInfo kBandPassParameters[] = {{"centerFrequency", 5000, 20, 22050}, {"bandwidth", 600, 100, 12000}};
constexpr ParameterInfo kLowPassParameters[] = {{"cutoffFrequency", 6900, 10, 22050}, {"resonance", 0, -20, 40}};
constexpr ParameterInfo kHighPassParameters[] = {{"cutoffFrequency", 6900, 10, 22050}, {"resonance", 0, -20, 40}};
constexpr ParameterInfo kLowShelfParameters[] = {{"cutoffFrequency", 80, 10, 22050}, {"gain", 0, -40, 40}};
constexpr ParameterInfo kHighShelfParameters[] = {{"cutoffFrequency", 10000, 10, 22050}, {"gain", 0, -40, 40}};
constexpr ParameterInfo kParametricEQParameters[] = {
    {"centerFrequency", 2000, 20, 22050}, {"qFactor", 1.0, 0.1, 20}, {"gain", 0, -20, 20}};

}  // namespace

// Each kind ties its parameter table to the factory for its shape.
const EffectKind kBandPassKind{kAudioUnitTypeEffect, kAudioEffectBandPass, "band-pass filter", kBandPassParameters,
                               &make<Shape::BandPass>};
const EffectKind kLowPassKind{kAudioUnitTypeEffect, kAudioEffectLowPass, "low-pass filter", kLowPassParameters,
                              &make<Shape::LowPass>};
const EffectKind kHighPassKind{kAudioUnitTypeEffect, kAudioEffectHighPass, "high-pass filter", kHighPassParameters,
                               &make<Shape::HighPass>};
const EffectKind kLowShelfKind{kAudioUnitTypeEffect, kAudioEffectLowShelf, "low-shelf filter", kLowShelfParameters,
                               &make<Shape::LowShelf>};
const EffectKind kHighShelfKind{kAudioUnitTypeEffect, kAudioEffectHighShelf, "high-shelf filter",
                                kHighShelfParameters, &make<Shape::HighShelf>};
const EffectKind kParametricEQKind{kAudioUnitTypeEffect, kAudioEffectParametricEQ, "parametric equaliser",
                                   kParametricEQParameters, &make<Shape::Parametric>};

}  // namespace platform::effects
