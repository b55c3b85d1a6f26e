// The reverb: early reflections from a tapped delay line, then a feedback delay network of
// eight lines mixed by a Hadamard matrix. Each line loses, per pass, what makes the tail
// fall 60 dB in decayTimeAt0Hz at low frequencies and in decayTimeAtNyquist at the
// highest, through a one-pole absorption filter.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "platform/audio/AudioEffectDSP.h"
#include <tidecast/platform/audio/AudioEffectUnit.h>
#include <tidecast/platform/audio/PCMBuffers.h>

namespace platform::effects {

namespace {

// Longest delay the buffers hold. setParameters clamps every tap and line delay to at most this
// many seconds' worth of samples.
constexpr double kMaxReflectionDelaySeconds = 1.0;
constexpr size_t kLines = 8;
// Size of the tap arrays; it matches the top of the randomizeReflections range.
constexpr size_t kMaxReflections = 1000;

// A small deterministic generator: the same settings always give the same room.
struct Lcg {
    uint32_t state;
    double next() {
        state = state * 1664525u + 1013904223u;
        // Keeps the top 24 bits of the new state and divides by 2^24, so the result lies in [0,
        // 1).
        return double(state >> 8) / double(1u << 24);
    }
};

// In-place fast Walsh-Hadamard transform. Three butterfly stages (half = 1, 2, 4) replace each
// pair with its sum and difference. The result is scaled by 1/sqrt(8), which makes the matrix
// orthonormal: mixing keeps the energy of the feedback, so only the absorption filters set how
// fast the tail decays.
void hadamard8(std::array<double, kLines>& v) {
    for (size_t half = 1; half < kLines; half *= 2)
        for (size_t i = 0; i < kLines; i += 2 * half)
            for (size_t j = i; j < i + half; ++j) {
                const double a = v[j], b = v[j + half];
                v[j] = a + b;
                v[j + half] = a - b;
            }
    const double scale = 1.0 / std::sqrt(double(kLines));
    for (double& x : v) x *= scale;
}

// Sums the input to mono and runs it through a tap line for the early reflections and through an
// eight-line feedback network for the tail. Each channel then gets its own signed mix of the
// lines, blended with the dry signal. All buffers are allocated in the constructor; later calls
// only write into fixed arrays.
class ReverbProcessor : public EffectProcessor {
public:
    // Each ring is length_ samples long, and delays are clamped to length_ - 2. A read at
    // (position_ + length_ - delay) % length_ therefore never hits the slot being written in the
    // same frame.
    explicit ReverbProcessor(const EffectSetup& setup)
        : rate_(setup.sampleRate), channels_(std::min(setup.channels, kMaxEngineChannels)),
          length_(size_t(std::ceil(kMaxReflectionDelaySeconds * setup.sampleRate)) + 2), input_(length_, 0.0f),
          lines_(kLines * length_, 0.0f) {}

    // Writes only into fixed-size arrays and allocates nothing, so it can run between blocks on
    // the render thread. The order of v follows kReverb2Parameters.
    void setParameters(const double* v) override {
        mix_ = v[0] / 100.0;
        gain_ = dbToGain(v[1]);
        // A minimum above the maximum is swapped rather than rejected.
        double lo = std::min(v[2], v[3]), hi = std::max(v[2], v[3]);
        const double t0 = v[4], tn = v[5];
        const size_t count = std::clamp<size_t>(size_t(std::lround(v[6])), 1, kMaxReflections);

        const double maxSamples = double(length_ - 2);
        // For example, at 48 kHz the defaults 0.008 s and 0.05 s become 384 and 2400 samples.
        // hiSamples is never below loSamples.
        const double loSamples = std::clamp(lo * rate_, 1.0, maxSamples);
        const double hiSamples = std::clamp(hi * rate_, loSamples, maxSamples);
        // The seed depends only on the reflection count. The same count therefore always draws the
        // same random sequence, and only the delay range stretches it.
        Lcg random{uint32_t(count) * 2654435761u + 1};

        reflections_ = count;
        // Each tap gets ±1/sqrt(count), which keeps the summed early energy near that of the
        // input. For example, 100 taps get ±0.1 each.
        const double reflectionGain = 1.0 / std::sqrt(double(count));
        for (size_t k = 0; k < count; ++k) {
            tapDelay_[k] = size_t(std::lround(loSamples + (hiSamples - loSamples) * random.next()));
            tapGain_[k] = float(random.next() < 0.5 ? -reflectionGain : reflectionGain);
        }
        // Line lengths spread evenly on a log scale over the range, nudged apart.
        for (size_t i = 0; i < kLines; ++i) {
            // share for line i falls in [i/8, (i+0.5)/8). The lines stay in ascending order, with
            // each one nudged within its own eighth of the log range.
            const double share = (double(i) + 0.5 * random.next()) / double(kLines);
            const double samples = loSamples * std::pow(hiSamples / loSamples, share);
            lineDelay_[i] = std::clamp<size_t>(size_t(std::lround(samples)), 1, length_ - 2);
            const double seconds = double(lineDelay_[i]) / rate_;
            // Per-pass gain for a 60 dB fall over t0, since -60 dB is 10^-3. For example, a 0.01 s
            // line with t0 = 1 s gives 10^-0.03 ≈ 0.933.
            const double g0 = std::pow(10.0, -3.0 * seconds / t0);
            const double gn = std::pow(10.0, -3.0 * seconds / tn);
            // In y = b·x + a·y the gain at 0 Hz is b/(1-a) and at Nyquist b/(1+a). These two
            // values of a and b make those gains g0 and gn exactly.
            absorbA_[i] = (g0 - gn) / (g0 + gn);
            absorbB_[i] = g0 * (1.0 - absorbA_[i]);
        }
    }

    void process(float* const* planes, uint32_t frames) override {
        for (uint32_t i = 0; i < frames; ++i) {
            double in = 0;
            for (uint32_t ch = 0; ch < channels_; ++ch) in += planes[ch][i];
            in /= channels_;
            input_[position_] = float(in);
            double early = 0;
            for (size_t k = 0; k < reflections_; ++k)
                early += tapGain_[k] * input_[(position_ + length_ - tapDelay_[k]) % length_];

            std::array<double, kLines> out;
            for (size_t l = 0; l < kLines; ++l) {
                const float delayed = lines_[l * length_ + (position_ + length_ - lineDelay_[l]) % length_];
                absorbState_[l] = absorbB_[l] * delayed + absorbA_[l] * absorbState_[l];
                // Snaps vanishing values to exactly zero once the tail has died away.
                if (absorbState_[l] > -1e-25 && absorbState_[l] < 1e-25) absorbState_[l] = 0;
                out[l] = absorbState_[l];
            }
            // The lines are written with their Hadamard-mixed outputs plus the early sound. The
            // sign alternates per line, which injects the early sound into the network
            // decorrelated.
            std::array<double, kLines> fed = out;
            hadamard8(fed);
            for (size_t l = 0; l < kLines; ++l)
                lines_[l * length_ + position_] = float(fed[l] + ((l & 1) ? -early : early));

            for (uint32_t ch = 0; ch < channels_; ++ch) {
                // Each channel hears the lines with its own signs, so stereo comes out wide.
                double late = 0;
                // The sign pattern (l + ch) % 3 differs from one channel to the next, so channels
                // 0 and 1 get different sums of the same lines.
                for (size_t l = 0; l < kLines; ++l) late += ((l + ch) % 3 == 0 ? -out[l] : out[l]);
                const double wet = early + late / std::sqrt(double(kLines));
                // gain_ scales the dry and wet parts alike.
                planes[ch][i] = float(gain_ * ((1.0 - mix_) * planes[ch][i] + mix_ * wet));
            }
            position_ = (position_ + 1) % length_;
        }
    }

private:
    double rate_;
    uint32_t channels_;
    size_t length_;
    std::vector<float> input_;
    // Eight rings stored back to back; line l starts at l·length_.
    std::vector<float> lines_;
    size_t position_ = 0;
    double mix_ = 1, gain_ = 1;
    // Only the first reflections_ entries of the tap arrays are read.
    size_t reflections_ = 1;
    std::array<size_t, kMaxReflections> tapDelay_{};
    std::array<float, kMaxReflections> tapGain_{};
    std::array<size_t, kLines> lineDelay_{};
    // absorbState_ carries each filter's memory from one block to the next.
    std::array<double, kLines> absorbA_{}, absorbB_{}, absorbState_{};
};

std::unique_ptr<EffectProcessor> makeReverb(const EffectSetup& setup) { return std::make_unique<ReverbProcessor>(setup); }

constexpr ParameterInfo kReverb2Parameters[] = {
    {"dryWetMix", 100, 0, 100},          {"gain", 0, -20, 20},
    {"minDelayTime", 0.008, 0.0001, 1.0}, {"maxDelayTime", 0.05, 0.0001, 1.0},
    {"decayTimeAt0Hz", 1.0, 0.001, 20},  {"decayTimeAtNyquist", 0.5, 0.001, 20},
    {"randomizeReflections", 1, 1, 1000}};

}  // namespace

const EffectKind kReverb2Kind{kAudioUnitTypeEffect, kAudioEffectReverb2, "reverb", kReverb2Parameters, &makeReverb};

}  // namespace platform::effects
