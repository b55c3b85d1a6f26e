/*
 * Builds audio-unit effect configurations. Each concrete class names one platform effect component
 * and, when asked for its filter, pushes its stored fields to that filter as named parameters. A
 * mode configuration groups sub-configurations and appends their filters to a shared array in
 * order, which is how the three reverb presets chain a reverb with a fixed dynamics processor.
 * configureWithFilters collects filters into the caller's array. getAudioUnitFilter both updates
 * and returns the filter, so parameter values reach the unit only when it is called.
 */
#include <tidecast/Common/audio/RVAudioEffectConfiguration.h>

using platform::AudioFilter;
using platform::kAudioUnitTypeEffect;
using platform::kAudioUnitTypeFormatConverter;

std::shared_ptr<RVAudioEffectConfiguration> RVAudioEffectConfiguration::create() {
    return make<RVAudioEffectConfiguration>();
}

// If the platform returns no filter, audioUnitFilter_ stays null and applyToFilter returns null,
// so configureWithFilters adds nothing for this configuration.
RVAudioEffectConfiguration::RVAudioEffectConfiguration(uint32_t componentType, uint32_t componentSubType)
    : audioUnitFilter_(platform::AudioUnitEffectFilter::create(platform::audioEffectComponent(componentType, componentSubType))) {}

void RVAudioEffectConfiguration::configureWithFilters(FilterArray& filters) {
    // Each call appends whatever getAudioUnitFilter returns, so calling twice with one array adds
    // the same filter object twice for classes that use applyToFilter.
    if (auto filter = getAudioUnitFilter()) filters.push_back(std::move(filter));
}

std::shared_ptr<AudioFilter> RVAudioEffectConfiguration::applyToFilter(
    std::initializer_list<std::pair<const char*, double>> values) {
    // Parameters are set in list order, each value converted to double, and the same member filter
    // is returned on every call.
    if (!audioUnitFilter_) return nullptr;
    for (const auto& [name, value] : values) audioUnitFilter_->setParameter(name, value);
    return audioUnitFilter_;
}

// --- modes ---

std::shared_ptr<RVAudioEffectModeConfiguration> RVAudioEffectModeConfiguration::create(
    std::vector<std::shared_ptr<RVAudioEffectConfiguration>> subConfigurations) {
    // Sub-configurations keep the given order; null entries are kept here and skipped in
    // configureWithFilters.
    return std::shared_ptr<RVAudioEffectModeConfiguration>(new RVAudioEffectModeConfiguration(std::move(subConfigurations)));
}

void RVAudioEffectModeConfiguration::configureWithFilters(FilterArray& filters) {
    // Each non-null sub-configuration appends its filters in list order, so in the presets the
    // reverb lands before the dynamics processor.
    for (const auto& sub : subConfigurations_)
        if (sub) sub->configureWithFilters(filters);
}

namespace {

// Field order is the order of the brace lists in the three presets below, so moving a field
// silently hands its value to another parameter.
struct ReverbPreset {
    double dryWetMix, gain, minDelayTime, maxDelayTime, decayTimeAt0Hz, decayTimeAtNyquist, randomizeReflections;
};

// Every preset ends in the same dynamics processor after its reverb.
std::shared_ptr<RVAudioEffectModeConfiguration> reverbPreset(const ReverbPreset& p) {
    auto reverb = RVAudioEffectReverb2Configuration::create();
    reverb->setDryWetMix(p.dryWetMix);
    reverb->setGain(p.gain);
    reverb->setMinDelayTime(p.minDelayTime);
    reverb->setMaxDelayTime(p.maxDelayTime);
    reverb->setDecayTimeAt0Hz(p.decayTimeAt0Hz);
    reverb->setDecayTimeAtNyquist(p.decayTimeAtNyquist);
    reverb->setRandomizeReflections(p.randomizeReflections);
    auto dynamics = RVAudioEffectDynamicsProcessorConfiguration::create();
    // These six dynamics values are the same in all three presets.
    dynamics->setThreshold(-15.2);
    dynamics->setHeadRoom(3.16);
    dynamics->setExpansionRatio(15.21);
    dynamics->setAttackTime(0.16);
    dynamics->setReleaseTime(1.5);
    dynamics->setMasterGain(3.47);
    return RVAudioEffectModeConfiguration::create({reverb, dynamics});
}

}  // namespace

// The low preset differs from the medium one in dry/wet mix (0.0 against 10.0), minimum delay
// (0.008 against 0.02) and the two decays (1.0 and 0.5 against 5.04 and 1.52).
std::shared_ptr<RVAudioEffectModeConfiguration> RVAudioEffectModeConfiguration::reverbLowLevelModeConfiguration() {
    // Only the mix changes: the reverb's own delays and decays stay at their defaults.
    return reverbPreset({0.0, 0.0, 0.008, 0.05, 1.0, 0.5, 1.0});
}

std::shared_ptr<RVAudioEffectModeConfiguration> RVAudioEffectModeConfiguration::reverbMediumLevelModeConfiguration() {
    return reverbPreset({10.0, 0.0, 0.02, 0.05, 5.04, 1.52, 1.0});
}

// Same values as the medium preset except a dry/wet mix of 15.4 instead of 10.0.
std::shared_ptr<RVAudioEffectModeConfiguration> RVAudioEffectModeConfiguration::reverbHeightLevelModeConfiguration() {
    return reverbPreset({15.4, 0.0, 0.02, 0.05, 5.04, 1.52, 1.0});
}

// --- effect classes: the unit they drive and the fields they push, in order ---

RVAudioEffectReverb2Configuration::RVAudioEffectReverb2Configuration()
    : RVAudioEffectConfiguration(kAudioUnitTypeEffect, platform::kAudioEffectReverb2) {}
std::shared_ptr<AudioFilter> RVAudioEffectReverb2Configuration::getAudioUnitFilter() {
    // Values reach the unit only when this runs, and each call pushes all seven current fields
    // again.
    return applyToFilter({{"dryWetMix", dryWetMix_},
                          {"gain", gain_},
                          {"minDelayTime", minDelayTime_},
                          {"maxDelayTime", maxDelayTime_},
                          {"decayTimeAt0Hz", decayTimeAt0Hz_},
                          {"decayTimeAtNyquist", decayTimeAtNyquist_},
                          {"randomizeReflections", randomizeReflections_}});
}

RVAudioEffectDynamicsProcessorConfiguration::RVAudioEffectDynamicsProcessorConfiguration()
    : RVAudioEffectConfiguration(kAudioUnitTypeEffect, platform::kAudioEffectDynamicsProcessor) {}
std::shared_ptr<AudioFilter> RVAudioEffectDynamicsProcessorConfiguration::getAudioUnitFilter() {
    return applyToFilter({{"threshold", threshold_},
                          {"headRoom", headRoom_},
                          {"expansionRatio", expansionRatio_},
                          {"attackTime", attackTime_},
                          {"releaseTime", releaseTime_},
                          {"masterGain", masterGain_}});
}

RVAudioEffectBandpassConfiguration::RVAudioEffectBandpassConfiguration()
    : RVAudioEffectConfiguration(kAudioUnitTypeEffect, platform::kAudioEffectBandPass) {}
std::shared_ptr<AudioFilter> RVAudioEffectBandpassConfiguration::getAudioUnitFilter() {
    return applyToFilter({{"centerFrequency", centerFrequency_}, {"bandwidth", bandwidth_}});
}

RVAudioEffectDelayConfiguration::RVAudioEffectDelayConfiguration()
    : RVAudioEffectConfiguration(kAudioUnitTypeEffect, platform::kAudioEffectDelay) {}
std::shared_ptr<AudioFilter> RVAudioEffectDelayConfiguration::getAudioUnitFilter() {
    // The key here is wetDryMix, not the reverb's dryWetMix; keys go to the filter exactly as
    // written.
    return applyToFilter({{"wetDryMix", wetDryMix_},
                          {"delayTime", delayTime_},
                          {"feedback", feedback_},
                          {"lopassCutoff", lopassCutoff_}});
}

RVAudioEffectDistortionConfiguration::RVAudioEffectDistortionConfiguration()
    : RVAudioEffectConfiguration(kAudioUnitTypeEffect, platform::kAudioEffectDistortion) {}
std::shared_ptr<AudioFilter> RVAudioEffectDistortionConfiguration::getAudioUnitFilter() {
    return applyToFilter({{"delay", delay_},
                          {"decay", decay_},
                          {"delayMix", delayMix_},
                          {"decimation", decimation_},
                          {"rounding", rounding_},
                          {"decimationMix", decimationMix_},
                          {"linearTerm", linearTerm_},
                          {"squaredTerm", squaredTerm_},
                          {"cubicTerm", cubicTerm_},
                          {"polynomialMix", polynomialMix_},
                          {"ringModFreq1", ringModFreq1_},
                          {"ringModFreq2", ringModFreq2_},
                          {"ringModBalance", ringModBalance_},
                          {"ringModMix", ringModMix_},
                          {"softClipGain", softClipGain_},
                          {"finalMix", finalMix_}});
}

// Time pitch is built with the format-converter component type, not the effect type that most
// classes here pass.
RVAudioEffectNewTimePitchConfiguration::RVAudioEffectNewTimePitchConfiguration()
    : RVAudioEffectConfiguration(kAudioUnitTypeFormatConverter, platform::kAudioEffectTimePitch) {}
std::shared_ptr<AudioFilter> RVAudioEffectNewTimePitchConfiguration::getAudioUnitFilter() {
    return applyToFilter(
        {{"rate", rate_}, {"pitch", pitch_}, {"overlap", overlap_}, {"enablePeakLocking", enablePeakLocking_}});
}

RVAudioEffectParametricEqConfiguration::RVAudioEffectParametricEqConfiguration()
    : RVAudioEffectConfiguration(kAudioUnitTypeEffect, platform::kAudioEffectParametricEQ) {}
std::shared_ptr<AudioFilter> RVAudioEffectParametricEqConfiguration::getAudioUnitFilter() {
    return applyToFilter({{"centerFrequency", centerFrequency_}, {"qFactor", qFactor_}, {"gain", gain_}});
}

RVAudioEffectPeakLimiterConfiguration::RVAudioEffectPeakLimiterConfiguration()
    : RVAudioEffectConfiguration(kAudioUnitTypeEffect, platform::kAudioEffectPeakLimiter) {}
std::shared_ptr<AudioFilter> RVAudioEffectPeakLimiterConfiguration::getAudioUnitFilter() {
    return applyToFilter({{"attackTime", attackTime_}, {"decayTime", decayTime_}, {"preGain", preGain_}});
}

// Like time pitch, varispeed uses the format-converter component type.
RVAudioEffectVarispeedConfiguration::RVAudioEffectVarispeedConfiguration()
    : RVAudioEffectConfiguration(kAudioUnitTypeFormatConverter, platform::kAudioEffectVarispeed) {}
std::shared_ptr<AudioFilter> RVAudioEffectVarispeedConfiguration::getAudioUnitFilter() {
    return applyToFilter({{"playbackRate", playbackRate_}, {"playbackCents", playbackCents_}});
}

RVAudioEffectHighPassConfiguration::RVAudioEffectHighPassConfiguration()
    : RVAudioEffectConfiguration(kAudioUnitTypeEffect, platform::kAudioEffectHighPass) {}
std::shared_ptr<AudioFilter> RVAudioEffectHighPassConfiguration::getAudioUnitFilter() {
    return applyToFilter({{"cutoffFrequency", cutoffFrequency_}, {"resonance", resonance_}});
}

RVAudioEffectHighShelfConfiguration::RVAudioEffectHighShelfConfiguration()
    : RVAudioEffectConfiguration(kAudioUnitTypeEffect, platform::kAudioEffectHighShelf) {}
std::shared_ptr<AudioFilter> RVAudioEffectHighShelfConfiguration::getAudioUnitFilter() {
    return applyToFilter({{"cutoffFrequency", cutoffFrequency_}, {"gain", gain_}});
}

RVAudioEffecLowPassConfiguration::RVAudioEffecLowPassConfiguration()
    : RVAudioEffectConfiguration(kAudioUnitTypeEffect, platform::kAudioEffectLowPass) {}
std::shared_ptr<AudioFilter> RVAudioEffecLowPassConfiguration::getAudioUnitFilter() {
    return applyToFilter({{"cutoffFrequency", cutoffFrequency_}, {"resonance", resonance_}});
}

RVAudioEffectLowShelfConfiguration::RVAudioEffectLowShelfConfiguration()
    : RVAudioEffectConfiguration(kAudioUnitTypeEffect, platform::kAudioEffectLowShelf) {}
std::shared_ptr<AudioFilter> RVAudioEffectLowShelfConfiguration::getAudioUnitFilter() {
    return applyToFilter({{"cutoffFrequency", cutoffFrequency_}, {"gain", gain_}});
}
