// The peak limiter and the dynamics processor (compressor with a downward expander).
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "platform/audio/AudioEffectDSP.h"
#include <tidecast/platform/audio/AudioEffectUnit.h>
#include <tidecast/platform/audio/PCMBuffers.h>

namespace platform::effects {

namespace {

constexpr double kMaxAttackSeconds = 0.03;

// Look-ahead limiter. Every input sample asks for the gain that brings its loudest
// channel to the ceiling. The gain applied is the smallest asked for over the look-ahead
// window (so it starts to fall one window before a peak), recovering towards 1 at the
// decay rate, then averaged over the window to take the steps out. The output is the
// input delayed by one window less a sample; the average over the window that ends with
// a peak's output only holds gains at or below what that peak asked for, so no sample
// leaves above the ceiling.
class PeakLimiterProcessor : public EffectProcessor {
public:
    explicit PeakLimiterProcessor(const EffectSetup& setup)
        : rate_(setup.sampleRate), channels_(std::min(setup.channels, kMaxEngineChannels)),
          capacity_(size_t(std::ceil(kMaxAttackSeconds * setup.sampleRate)) + 1),
          delay_(channels_ * capacity_, 0.0f), minIndex_(capacity_), minValue_(capacity_), box_(capacity_, 1.0) {
        reset(1);
    }

    void setParameters(const double* v) override {
        const size_t window = std::clamp<size_t>(size_t(std::lround(v[0] * rate_)), 1, capacity_);
        if (window != window_) reset(window);
        recovery_ = 1.0 - std::exp(-1.0 / (v[1] * rate_));
        preGain_ = float(dbToGain(v[2]));
    }

    void process(float* const* planes, uint32_t frames) override {
        const double ceiling = kPeakLimiterCeiling;
        for (uint32_t i = 0; i < frames; ++i) {
            double peak = 0;
            for (uint32_t ch = 0; ch < channels_; ++ch) {
                const float x = planes[ch][i] * preGain_;
                delay_[ch * capacity_ + writePos_] = x;
                peak = std::max(peak, double(std::fabs(x)));
            }
            const double asked = peak > ceiling ? ceiling / peak : 1.0;
            // Running minimum of the window (a monotonic queue of candidates): drop what
            // left the window, then what this sample makes irrelevant.
            while (count_ > 0 && minIndex_[head_] + window_ <= sample_) {
                head_ = (head_ + 1) % capacity_;
                --count_;
            }
            while (count_ > 0 && minValue_[(head_ + count_ - 1) % capacity_] >= asked) --count_;
            minIndex_[(head_ + count_) % capacity_] = sample_;
            minValue_[(head_ + count_) % capacity_] = asked;
            ++count_;
            envelope_ = std::min(minValue_[head_], envelope_ + (1.0 - envelope_) * recovery_);
            sum_ += envelope_ - box_[boxPos_];
            box_[boxPos_] = envelope_;
            boxPos_ = (boxPos_ + 1) % window_;
            const double gain = std::min(1.0, sum_ / double(window_));
            const size_t readPos = (writePos_ + capacity_ - (window_ - 1)) % capacity_;
            for (uint32_t ch = 0; ch < channels_; ++ch) {
                const double y = delay_[ch * capacity_ + readPos] * gain;
                planes[ch][i] = float(std::clamp(y, -ceiling, ceiling));
            }
            writePos_ = (writePos_ + 1) % capacity_;
            ++sample_;
            if (boxPos_ == 0) {  // keep the running sum from drifting
                sum_ = 0;
                for (size_t k = 0; k < window_; ++k) sum_ += box_[k];
            }
        }
    }

private:
    void reset(size_t window) {
        window_ = window;
        std::fill(delay_.begin(), delay_.end(), 0.0f);
        std::fill(box_.begin(), box_.end(), 1.0);
        sum_ = double(window_);
        boxPos_ = 0;
        head_ = count_ = 0;
        envelope_ = 1.0;
    }

    double rate_;
    uint32_t channels_;
    size_t capacity_;
    std::vector<float> delay_;
    size_t writePos_ = 0;
    uint64_t sample_ = 0;
    size_t window_ = 0;
    std::vector<uint64_t> minIndex_;
    std::vector<double> minValue_;
    size_t head_ = 0, count_ = 0;
    double envelope_ = 1.0;
    std::vector<double> box_;
    size_t boxPos_ = 0;
    double sum_ = 0;
    double recovery_ = 0.001;
    float preGain_ = 1;
};

// Level: the mean square of the channels smoothed over kDetectorSeconds, read so that a
// sine of peak A is 20 log10 A dB. The gain curve (compression above the threshold,
// expansion below kDynamicsExpansionThreshold) is followed in dB with the attack time when
// the gain falls and the release time when it rises.
constexpr double kDetectorSeconds = 0.005;

class DynamicsProcessor : public EffectProcessor {
public:
    explicit DynamicsProcessor(const EffectSetup& setup)
        : rate_(setup.sampleRate), channels_(std::min(setup.channels, kMaxEngineChannels)),
          detector_(1.0 - std::exp(-1.0 / (kDetectorSeconds * setup.sampleRate))) {}

    void setParameters(const double* v) override {
        threshold_ = v[0];
        ratio_ = threshold_ < 0 ? std::max(1.0, -threshold_ / v[1]) : 1.0;
        expansion_ = v[2];
        attack_ = 1.0 - std::exp(-1.0 / (v[3] * rate_));
        release_ = 1.0 - std::exp(-1.0 / (v[4] * rate_));
        masterGain_ = v[5];
    }

    void process(float* const* planes, uint32_t frames) override {
        for (uint32_t i = 0; i < frames; ++i) {
            double square = 0;
            for (uint32_t ch = 0; ch < channels_; ++ch) square += double(planes[ch][i]) * planes[ch][i];
            meanSquare_ += (square / channels_ - meanSquare_) * detector_;
            const double level = 10.0 * std::log10(2.0 * meanSquare_ + 1e-30);
            double out = level;
            if (level > threshold_)
                out = threshold_ + (level - threshold_) / ratio_;
            else if (level < kDynamicsExpansionThreshold)
                out = kDynamicsExpansionThreshold + (level - kDynamicsExpansionThreshold) * expansion_;
            const double target = std::max(out - level, -200.0);
            gainDb_ += (target - gainDb_) * (target < gainDb_ ? attack_ : release_);
            const float gain = float(dbToGain(gainDb_ + masterGain_));
            for (uint32_t ch = 0; ch < channels_; ++ch) planes[ch][i] *= gain;
        }
    }

private:
    double rate_;
    uint32_t channels_;
    double detector_;
    double meanSquare_ = 0;
    double gainDb_ = 0;
    double threshold_ = -20, ratio_ = 4, expansion_ = 2, attack_ = 1, release_ = 1, masterGain_ = 0;
};

std::unique_ptr<EffectProcessor> makeLimiter(const EffectSetup& setup) {
    return std::make_unique<PeakLimiterProcessor>(setup);
}
std::unique_ptr<EffectProcessor> makeDynamics(const EffectSetup& setup) {
    return std::make_unique<DynamicsProcessor>(setup);
}

constexpr ParameterInfo kPeakLimiterParameters[] = {
    {"attackTime", 0.012, 0.001, kMaxAttackSeconds}, {"decayTime", 0.024, 0.001, 0.06}, {"preGain", 0, -40, 40}};

constexpr ParameterInfo kDynamicsParameters[] = {
    {"threshold", -20, -40, 20},      {"headRoom", 5, 0.1, 40},      {"expansionRatio", 2, 1, 50},
    {"attackTime", 0.001, 0.0001, 0.2}, {"releaseTime", 0.05, 0.01, 3}, {"masterGain", 0, -40, 40}};

}  // namespace

const EffectKind kPeakLimiterKind{kAudioUnitTypeEffect, kAudioEffectPeakLimiter, "peak limiter", kPeakLimiterParameters,
                                  &makeLimiter};
const EffectKind kDynamicsProcessorKind{kAudioUnitTypeEffect, kAudioEffectDynamicsProcessor, "dynamics processor",
                                        kDynamicsParameters, &makeDynamics};

}  // namespace platform::effects
