#pragma once
// Audio effect configurations: what an application hands the microphone source to shape
// the streamed sound.
//  - Each configuration owns one engine filter for its whole life and hands out that same
//    filter however often it is installed. configureWithFilters appends its filter (or, for
//    a mode, its sub-configurations' filters, in order and nested modes in place) to the
//    chain being built; the base class appends nothing.
//  - An effect class holds one number per parameter (plain values, no checks). When the
//    chain is installed, getAudioUnitFilter pushes every applied field into the filter's
//    parameter of the same name, in the class's order; a value changed later reaches the
//    sound only at the next installation. A few fields are kept but never applied.
//  - The three reverb presets are modes of a reverb and a dynamics processor.
// No lock: a configuration is written by the application and read when a chain is
// installed, on the application's thread.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include <tidecast/Export.h>
#include <tidecast/platform/audio/AudioEffectUnit.h>
#include <tidecast/platform/audio/AudioTypes.h>

class TIDECAST_API RVAudioEffectConfiguration : public std::enable_shared_from_this<RVAudioEffectConfiguration> {
public:
    using FilterArray = std::vector<std::shared_ptr<platform::AudioFilter>>;

    static std::shared_ptr<RVAudioEffectConfiguration> create();
    virtual ~RVAudioEffectConfiguration() = default;

    // 1 for the base, effect and mode classes; 2 for the custom class.
    virtual int32_t type() const { return 1; }
    virtual void configureWithFilters(FilterArray& filters);
    virtual std::shared_ptr<platform::AudioFilter> getAudioUnitFilter() { return nullptr; }

    const std::shared_ptr<platform::AudioUnitEffectFilter>& audioUnitFilter() const { return audioUnitFilter_; }
    void setAudioUnitFilter(std::shared_ptr<platform::AudioUnitEffectFilter> filter) {
        audioUnitFilter_ = std::move(filter);
    }

protected:
    RVAudioEffectConfiguration() = default;
    // Makes the effect-unit filter of that component.
    RVAudioEffectConfiguration(uint32_t componentType, uint32_t componentSubType);
    // Sets the named values on the filter, in order, and answers the filter.
    std::shared_ptr<platform::AudioFilter> applyToFilter(std::initializer_list<std::pair<const char*, double>> values);
    template <class T>
    static std::shared_ptr<T> make() {
        return std::shared_ptr<T>(new T());
    }

    std::shared_ptr<platform::AudioUnitEffectFilter> audioUnitFilter_;
};

// A group of configurations installed as one, in order.
class TIDECAST_API RVAudioEffectModeConfiguration : public RVAudioEffectConfiguration {
public:
    static std::shared_ptr<RVAudioEffectModeConfiguration> create(
        std::vector<std::shared_ptr<RVAudioEffectConfiguration>> subConfigurations);
    static std::shared_ptr<RVAudioEffectModeConfiguration> reverbLowLevelModeConfiguration();
    static std::shared_ptr<RVAudioEffectModeConfiguration> reverbMediumLevelModeConfiguration();
    static std::shared_ptr<RVAudioEffectModeConfiguration> reverbHeightLevelModeConfiguration();

    void configureWithFilters(FilterArray& filters) override;

private:
    explicit RVAudioEffectModeConfiguration(std::vector<std::shared_ptr<RVAudioEffectConfiguration>> subConfigurations)
        : subConfigurations_(std::move(subConfigurations)) {}
    std::vector<std::shared_ptr<RVAudioEffectConfiguration>> subConfigurations_;
};

// A parameter of an effect class: a plain read-write number.
#define RV_AUDIO_EFFECT_FIELD(name, Name, initial)   \
public:                                              \
    double name() const { return name##_; }          \
    void set##Name(double value) { name##_ = value; } \
                                                     \
private:                                             \
    double name##_ = initial;

// Declares the class's creation: create() and defaultConfiguration() both make a new one
// with the defaults.
#define RV_AUDIO_EFFECT_CLASS(Class)                                                      \
public:                                                                                   \
    static std::shared_ptr<Class> create() { return make<Class>(); }                      \
    static std::shared_ptr<Class> defaultConfiguration() { return create(); }             \
    std::shared_ptr<platform::AudioFilter> getAudioUnitFilter() override;                 \
                                                                                          \
protected:                                                                                \
    Class();                                                                              \
    friend class RVAudioEffectConfiguration;

class TIDECAST_API RVAudioEffectReverb2Configuration : public RVAudioEffectConfiguration {
    RV_AUDIO_EFFECT_CLASS(RVAudioEffectReverb2Configuration)
    RV_AUDIO_EFFECT_FIELD(decayTimeAt0Hz, DecayTimeAt0Hz, 1.0)
    RV_AUDIO_EFFECT_FIELD(decayTimeAtNyquist, DecayTimeAtNyquist, 0.5)
    RV_AUDIO_EFFECT_FIELD(cutoffFrequency, CutoffFrequency, 0.0)  // kept only: the reverb has no such parameter
    RV_AUDIO_EFFECT_FIELD(dryWetMix, DryWetMix, 100.0)
    RV_AUDIO_EFFECT_FIELD(gain, Gain, 0.0)
    RV_AUDIO_EFFECT_FIELD(minDelayTime, MinDelayTime, 0.008)
    RV_AUDIO_EFFECT_FIELD(maxDelayTime, MaxDelayTime, 0.05)
    RV_AUDIO_EFFECT_FIELD(randomizeReflections, RandomizeReflections, 1.0)
};

class TIDECAST_API RVAudioEffectDynamicsProcessorConfiguration : public RVAudioEffectConfiguration {
    RV_AUDIO_EFFECT_CLASS(RVAudioEffectDynamicsProcessorConfiguration)
    RV_AUDIO_EFFECT_FIELD(threshold, Threshold, -20.0)
    RV_AUDIO_EFFECT_FIELD(headRoom, HeadRoom, 5.0)
    RV_AUDIO_EFFECT_FIELD(expansionRatio, ExpansionRatio, 2.0)
    RV_AUDIO_EFFECT_FIELD(attackTime, AttackTime, 0.001)
    RV_AUDIO_EFFECT_FIELD(releaseTime, ReleaseTime, 0.005)
    RV_AUDIO_EFFECT_FIELD(masterGain, MasterGain, 0.0)
    RV_AUDIO_EFFECT_FIELD(inputAmplitude, InputAmplitude, 0.0)    // kept only
    RV_AUDIO_EFFECT_FIELD(outputAmplitude, OutputAmplitude, 0.0)  // kept only
};

class TIDECAST_API RVAudioEffectBandpassConfiguration : public RVAudioEffectConfiguration {
    RV_AUDIO_EFFECT_CLASS(RVAudioEffectBandpassConfiguration)
    RV_AUDIO_EFFECT_FIELD(centerFrequency, CenterFrequency, 5000.0)
    RV_AUDIO_EFFECT_FIELD(bandwidth, Bandwidth, 600.0)
};

class TIDECAST_API RVAudioEffectDelayConfiguration : public RVAudioEffectConfiguration {
    RV_AUDIO_EFFECT_CLASS(RVAudioEffectDelayConfiguration)
    RV_AUDIO_EFFECT_FIELD(wetDryMix, WetDryMix, 50.0)
    RV_AUDIO_EFFECT_FIELD(delayTime, DelayTime, 1.0)
    RV_AUDIO_EFFECT_FIELD(feedback, Feedback, 50.0)
    RV_AUDIO_EFFECT_FIELD(lopassCutoff, LopassCutoff, 15000.0)
};

class TIDECAST_API RVAudioEffectDistortionConfiguration : public RVAudioEffectConfiguration {
    RV_AUDIO_EFFECT_CLASS(RVAudioEffectDistortionConfiguration)
    RV_AUDIO_EFFECT_FIELD(delay, Delay, 0.1)
    RV_AUDIO_EFFECT_FIELD(decay, Decay, 0.1)
    RV_AUDIO_EFFECT_FIELD(delayMix, DelayMix, 50.0)
    RV_AUDIO_EFFECT_FIELD(decimation, Decimation, 0.0)
    RV_AUDIO_EFFECT_FIELD(rounding, Rounding, 0.0)
    RV_AUDIO_EFFECT_FIELD(decimationMix, DecimationMix, 50.0)
    RV_AUDIO_EFFECT_FIELD(linearTerm, LinearTerm, 1.0)
    RV_AUDIO_EFFECT_FIELD(squaredTerm, SquaredTerm, 0.0)
    RV_AUDIO_EFFECT_FIELD(cubicTerm, CubicTerm, 0.0)
    RV_AUDIO_EFFECT_FIELD(polynomialMix, PolynomialMix, 50.0)
    RV_AUDIO_EFFECT_FIELD(ringModFreq1, RingModFreq1, 100.0)
    RV_AUDIO_EFFECT_FIELD(ringModFreq2, RingModFreq2, 100.0)
    RV_AUDIO_EFFECT_FIELD(ringModBalance, RingModBalance, 50.0)
    RV_AUDIO_EFFECT_FIELD(ringModMix, RingModMix, 0.0)
    RV_AUDIO_EFFECT_FIELD(softClipGain, SoftClipGain, -6.0)
    RV_AUDIO_EFFECT_FIELD(finalMix, FinalMix, 50.0)
};

class TIDECAST_API RVAudioEffectNewTimePitchConfiguration : public RVAudioEffectConfiguration {
    RV_AUDIO_EFFECT_CLASS(RVAudioEffectNewTimePitchConfiguration)
    RV_AUDIO_EFFECT_FIELD(rate, Rate, 1.0)
    RV_AUDIO_EFFECT_FIELD(pitch, Pitch, 1.0)  // one cent
    RV_AUDIO_EFFECT_FIELD(overlap, Overlap, 8.0)
    RV_AUDIO_EFFECT_FIELD(enablePeakLocking, EnablePeakLocking, 1.0)
};

class TIDECAST_API RVAudioEffectParametricEqConfiguration : public RVAudioEffectConfiguration {
    RV_AUDIO_EFFECT_CLASS(RVAudioEffectParametricEqConfiguration)
    RV_AUDIO_EFFECT_FIELD(centerFrequency, CenterFrequency, 2000.0)
    RV_AUDIO_EFFECT_FIELD(qFactor, QFactor, 1.0)
    RV_AUDIO_EFFECT_FIELD(gain, Gain, 0.0)
};

class TIDECAST_API RVAudioEffectPeakLimiterConfiguration : public RVAudioEffectConfiguration {
    RV_AUDIO_EFFECT_CLASS(RVAudioEffectPeakLimiterConfiguration)
    RV_AUDIO_EFFECT_FIELD(attackTime, AttackTime, 0.012)
    RV_AUDIO_EFFECT_FIELD(decayTime, DecayTime, 0.024)
    RV_AUDIO_EFFECT_FIELD(preGain, PreGain, 0.0)
};

class TIDECAST_API RVAudioEffectVarispeedConfiguration : public RVAudioEffectConfiguration {
    RV_AUDIO_EFFECT_CLASS(RVAudioEffectVarispeedConfiguration)
    RV_AUDIO_EFFECT_FIELD(playbackRate, PlaybackRate, 1.0)
    RV_AUDIO_EFFECT_FIELD(playbackCents, PlaybackCents, 0.0)
};

class TIDECAST_API RVAudioEffectHighPassConfiguration : public RVAudioEffectConfiguration {
    RV_AUDIO_EFFECT_CLASS(RVAudioEffectHighPassConfiguration)
    RV_AUDIO_EFFECT_FIELD(cutoffFrequency, CutoffFrequency, 6900.0)
    RV_AUDIO_EFFECT_FIELD(resonance, Resonance, 0.0)
};

class TIDECAST_API RVAudioEffectHighShelfConfiguration : public RVAudioEffectConfiguration {
    RV_AUDIO_EFFECT_CLASS(RVAudioEffectHighShelfConfiguration)
    RV_AUDIO_EFFECT_FIELD(cutoffFrequency, CutoffFrequency, 6900.0)
    RV_AUDIO_EFFECT_FIELD(gain, Gain, 0.0)
};

class TIDECAST_API RVAudioEffecLowPassConfiguration : public RVAudioEffectConfiguration {
    RV_AUDIO_EFFECT_CLASS(RVAudioEffecLowPassConfiguration)
    RV_AUDIO_EFFECT_FIELD(cutoffFrequency, CutoffFrequency, 6900.0)
    RV_AUDIO_EFFECT_FIELD(resonance, Resonance, 0.0)
};

class TIDECAST_API RVAudioEffectLowShelfConfiguration : public RVAudioEffectConfiguration {
    RV_AUDIO_EFFECT_CLASS(RVAudioEffectLowShelfConfiguration)
    RV_AUDIO_EFFECT_FIELD(cutoffFrequency, CutoffFrequency, 6900.0)
    RV_AUDIO_EFFECT_FIELD(gain, Gain, 0.0)
};

#undef RV_AUDIO_EFFECT_CLASS
#undef RV_AUDIO_EFFECT_FIELD
