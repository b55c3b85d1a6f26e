#pragma once
// The signal processing behind the effect units (AudioEffectUnit.h): one kind per effect,
// with its parameter table and the processor it makes for a sample rate and channel count.
//  - A processor is made on a control thread (it allocates there) and then called on the
//    render thread, where setParameters and process neither allocate nor lock.
//  - setParameters gets every parameter of its kind, in the table's order, each already
//    within the table's range; frequencies are further kept below the Nyquist frequency
//    by the processor.
//  - A kind marked rebuildOnChange cannot take new values while it runs (its library
//    allocates when they change): its unit is made anew for every change instead, and its
//    setParameters is only called right after it was made.
// Also here: the cookbook biquad sections that several processors share.
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>

namespace platform::effects {

struct ParameterInfo {
    const char* name;
    double defaultValue;
    double minValue;
    double maxValue;
};

struct EffectSetup {
    double sampleRate = 0;
    uint32_t channels = 0;
    uint32_t maxFrames = 0;
};

class EffectProcessor {
public:
    virtual ~EffectProcessor() = default;
    virtual void setParameters(const double* values) = 0;
    // `planes` holds `channels` planes of `frames` samples, changed in place.
    virtual void process(float* const* planes, uint32_t frames) = 0;
};

struct EffectKind {
    uint32_t componentType;
    uint32_t componentSubType;
    const char* label;
    std::span<const ParameterInfo> parameters;
    std::unique_ptr<EffectProcessor> (*make)(const EffectSetup& setup);
    bool rebuildOnChange = false;
};

inline constexpr size_t kMaxEffectParameters = 16;

// Every kind there is, in no particular order.
std::span<const EffectKind* const> effectKinds();
const EffectKind* findEffectKind(uint32_t componentType, uint32_t componentSubType);

extern const EffectKind kBandPassKind, kLowPassKind, kHighPassKind, kLowShelfKind, kHighShelfKind, kParametricEQKind;
extern const EffectKind kDelayKind, kDistortionKind;
extern const EffectKind kPeakLimiterKind, kDynamicsProcessorKind;
extern const EffectKind kReverb2Kind;
extern const EffectKind kVarispeedKind, kTimePitchKind;

// --- shared pieces ---

// A frequency kept within 10 Hz and just under half the sample rate.
double clampFrequency(double frequency, double sampleRate);
inline double dbToGain(double db) { return std::pow(10.0, db / 20.0); }

struct BiquadCoefficients {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;  // normalised: a0 = 1

    static BiquadCoefficients lowPass(double sampleRate, double frequency, double q);
    static BiquadCoefficients highPass(double sampleRate, double frequency, double q);
    // Constant 0 dB peak; `octaves` between the -3 dB points.
    static BiquadCoefficients bandPass(double sampleRate, double frequency, double octaves);
    static BiquadCoefficients peaking(double sampleRate, double frequency, double q, double gainDb);
    // Shelves with slope 1: `gainDb` below (low) or above (high) `frequency`.
    static BiquadCoefficients lowShelf(double sampleRate, double frequency, double gainDb);
    static BiquadCoefficients highShelf(double sampleRate, double frequency, double gainDb);
};

// One channel's state (transposed direct form II).
struct BiquadState {
    double z1 = 0, z2 = 0;
    float process(const BiquadCoefficients& c, float x) {
        const double y = c.b0 * x + z1;
        z1 = c.b1 * x - c.a1 * y + z2;
        z2 = c.b2 * x - c.a2 * y;
        // Let a decaying tail end in zeros rather than in slow denormal arithmetic.
        if (z1 > -1e-30 && z1 < 1e-30) z1 = 0;
        if (z2 > -1e-30 && z2 < 1e-30) z2 = 0;
        return float(y);
    }
};

}  // namespace platform::effects
