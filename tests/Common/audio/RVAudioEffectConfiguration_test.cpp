/*
 * Checks that each effect configuration owns one audio unit filter and writes its parameter values
 * to that filter only when the chain is installed, through configureWithFilters or
 * getAudioUnitFilter. RecordingEngine swaps the AudioUnitEffectFilter factory for one that builds
 * RecordingUnit objects. Each RecordingUnit logs every setParameter name and value in call order
 * before passing it on, and the engine puts the earlier factory back when it is destroyed, so
 * tests that read recorded values create one before any configuration. Tables of expected name and
 * value lists fix the push order of each effect class and of the three reverb presets. A mode test
 * checks how nested configurations flatten into one filter list, and a last test runs 16-bit
 * samples through a custom configuration's block filter.
 */
#include <tidecast/Common/audio/RVAudioEffectConfiguration.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Common/audio/RVAudioEffectCustomConfiguration.h"
#include <tidecast/platform/media/AudioFormat.h>

using namespace platform;

namespace {

using Values = std::vector<std::pair<std::string, double>>;

// An effect unit that records every value set on it, in order.
class RecordingUnit : public AudioUnitEffectFilter {
public:
    explicit RecordingUnit(const AudioComponentDescription& c) : AudioUnitEffectFilter(c) {}
    // Logs the call before forwarding it, so a value shows up in set even when the base class
    // rejects it; the result is whatever the base class returns.
    bool setParameter(std::string_view name, double value) override {
        set.emplace_back(std::string(name), value);
        return AudioUnitEffectFilter::setParameter(name, value);
    }
    // Grows by one entry per call and keeps duplicates, so a configuration that pushes its list
    // twice leaves that list in here twice.
    Values set;
};

// While alive, configurations get recording units.
class RecordingEngine {
public:
    RecordingEngine() {
        // setFactory hands back the factory it replaced; keeping it lets the destructor restore
        // it, so configurations built after this engine is gone get ordinary units again.
        previous_ = AudioUnitEffectFilter::setFactory([](const AudioComponentDescription& c) {
            return std::make_shared<RecordingUnit>(c);
        });
    }
    ~RecordingEngine() { AudioUnitEffectFilter::setFactory(previous_); }
    // Throws when the filter was not built while a RecordingEngine was alive, and also for an
    // empty pointer, since dynamic_cast of a null pointer yields null.
    static RecordingUnit& of(const std::shared_ptr<AudioFilter>& filter) {
        auto* unit = dynamic_cast<RecordingUnit*>(filter.get());
        if (!unit) throw std::runtime_error("not a recording unit");
        return *unit;
    }

private:
    AudioUnitEffectFilter::Factory previous_;
};

AudioComponentDescription effect(uint32_t subType) { return audioEffectComponent(kAudioUnitTypeEffect, subType); }
// The time-pitch and varispeed rows expect this format converter type instead of the effect type
// used by every other row.
AudioComponentDescription converter(uint32_t subType) {
    return audioEffectComponent(kAudioUnitTypeFormatConverter, subType);
}

// Pushed in exactly this order and compared with vector equality, so any reordering or extra
// parameter fails both the reverb row and the reinstall test.
const Values kReverbDefaults = {{"dryWetMix", 100.0},      {"gain", 0.0},
                                {"minDelayTime", 0.008},   {"maxDelayTime", 0.05},
                                {"decayTimeAt0Hz", 1.0},   {"decayTimeAtNyquist", 0.5},
                                {"randomizeReflections", 1.0}};

TEST(AudioEffectConfiguration, EachEffectClassPushesItsAppliedFieldsInItsOrder) {
    RecordingEngine engine;
    // Each row names an effect, builds its default configuration, and lists the component it must
    // use and the values it must push, in push order.
    const struct {
        const char* what;
        std::function<std::shared_ptr<RVAudioEffectConfiguration>()> make;
        AudioComponentDescription component;
        Values pushed;
    } rows[] = {
        {"reverb", [] { return RVAudioEffectReverb2Configuration::defaultConfiguration(); }, effect(kAudioEffectReverb2),
         kReverbDefaults},
        {"dynamics", [] { return RVAudioEffectDynamicsProcessorConfiguration::defaultConfiguration(); },
         effect(kAudioEffectDynamicsProcessor),
         {{"threshold", -20.0},
          {"headRoom", 5.0},
          {"expansionRatio", 2.0},
          {"attackTime", 0.001},
          {"releaseTime", 0.005},
          {"masterGain", 0.0}}},
        {"band-pass", [] { return RVAudioEffectBandpassConfiguration::defaultConfiguration(); },
         effect(kAudioEffectBandPass), {{"centerFrequency", 5000.0}, {"bandwidth", 600.0}}},
        {"delay", [] { return RVAudioEffectDelayConfiguration::defaultConfiguration(); }, effect(kAudioEffectDelay),
         {{"wetDryMix", 50.0}, {"delayTime", 1.0}, {"feedback", 50.0}, {"lopassCutoff", 15000.0}}},
        {"distortion", [] { return RVAudioEffectDistortionConfiguration::defaultConfiguration(); },
         effect(kAudioEffectDistortion),
         {{"delay", 0.1},
          {"decay", 0.1},
          {"delayMix", 50.0},
          {"decimation", 0.0},
          {"rounding", 0.0},
          {"decimationMix", 50.0},
          {"linearTerm", 1.0},
          {"squaredTerm", 0.0},
          {"cubicTerm", 0.0},
          {"polynomialMix", 50.0},
          {"ringModFreq1", 100.0},
          {"ringModFreq2", 100.0},
          {"ringModBalance", 50.0},
          {"ringModMix", 0.0},
          {"softClipGain", -6.0},
          {"finalMix", 50.0}}},
        {"time-pitch", [] { return RVAudioEffectNewTimePitchConfiguration::defaultConfiguration(); },
         converter(kAudioEffectTimePitch),
         {{"rate", 1.0}, {"pitch", 1.0}, {"overlap", 8.0}, {"enablePeakLocking", 1.0}}},
        {"parametric", [] { return RVAudioEffectParametricEqConfiguration::defaultConfiguration(); },
         effect(kAudioEffectParametricEQ), {{"centerFrequency", 2000.0}, {"qFactor", 1.0}, {"gain", 0.0}}},
        {"limiter", [] { return RVAudioEffectPeakLimiterConfiguration::defaultConfiguration(); },
         effect(kAudioEffectPeakLimiter), {{"attackTime", 0.012}, {"decayTime", 0.024}, {"preGain", 0.0}}},
        {"varispeed", [] { return RVAudioEffectVarispeedConfiguration::defaultConfiguration(); },
         converter(kAudioEffectVarispeed), {{"playbackRate", 1.0}, {"playbackCents", 0.0}}},
        {"high-pass", [] { return RVAudioEffectHighPassConfiguration::defaultConfiguration(); },
         effect(kAudioEffectHighPass), {{"cutoffFrequency", 6900.0}, {"resonance", 0.0}}},
        {"high shelf", [] { return RVAudioEffectHighShelfConfiguration::defaultConfiguration(); },
         effect(kAudioEffectHighShelf), {{"cutoffFrequency", 6900.0}, {"gain", 0.0}}},
        {"low-pass", [] { return RVAudioEffecLowPassConfiguration::defaultConfiguration(); }, effect(kAudioEffectLowPass),
         {{"cutoffFrequency", 6900.0}, {"resonance", 0.0}}},
        {"low shelf", [] { return RVAudioEffectLowShelfConfiguration::defaultConfiguration(); },
         effect(kAudioEffectLowShelf), {{"cutoffFrequency", 6900.0}, {"gain", 0.0}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto configuration = r.make();
        // Every effect class in this table reports type 1; the custom configuration further down
        // reports 2.
        EXPECT_EQ(configuration->type(), 1);
        ASSERT_TRUE(configuration->audioUnitFilter());
        EXPECT_EQ(configuration->audioUnitFilter()->componentDescription(), r.component);
        auto& unit = RecordingEngine::of(configuration->audioUnitFilter());
        // Creating the configuration builds the filter but sets no parameter on it.
        EXPECT_TRUE(unit.set.empty()) << "nothing is pushed before the chain is installed";

        RVAudioEffectConfiguration::FilterArray filters;
        // Installing twice appends the same filter twice and pushes the full list on each call;
        // for reverb, seven values become fourteen recorded calls.
        configuration->configureWithFilters(filters);
        configuration->configureWithFilters(filters);
        ASSERT_EQ(filters.size(), 2u);
        EXPECT_EQ(filters[0], configuration->audioUnitFilter());
        EXPECT_EQ(filters[1], filters[0]) << "always the same filter";
        ASSERT_EQ(unit.set.size(), 2 * r.pushed.size());
        // Only the first pass is compared against the expected order, because the size check above
        // already fixes the length of the second pass. The cast to long is for iterator
        // arithmetic.
        EXPECT_EQ(Values(unit.set.begin(), unit.set.begin() + long(r.pushed.size())), r.pushed);
    }
}

TEST(AudioEffectConfiguration, ValuesReachTheFilterWhenTheChainIsInstalledAgain) {
    RecordingEngine engine;
    auto reverb = RVAudioEffectReverb2Configuration::create();
    auto& unit = RecordingEngine::of(reverb->audioUnitFilter());
    // The first install pushes the seven reverb defaults.
    reverb->getAudioUnitFilter();
    // Setters only store values: the count stays at seven until the next install.
    reverb->setDryWetMix(30.0);
    reverb->setCutoffFrequency(4000.0);
    EXPECT_EQ(unit.set.size(), kReverbDefaults.size()) << "a change alone pushes nothing";
    reverb->getAudioUnitFilter();
    // Everything after the first seven entries comes from the second install.
    Values second(unit.set.begin() + long(kReverbDefaults.size()), unit.set.end());
    Values expected = kReverbDefaults;
    // dryWetMix is the first pushed parameter, so only entry 0 changes, from 100 to 30.
    expected[0].second = 30.0;
    EXPECT_EQ(second, expected) << "cutoffFrequency is kept, never pushed";
    EXPECT_EQ(reverb->cutoffFrequency(), 4000.0);

    auto dynamics = RVAudioEffectDynamicsProcessorConfiguration::create();
    // Amplitudes set here are stored, but as the loop below checks, they never become parameters
    // on the filter.
    dynamics->setInputAmplitude(0.5);
    dynamics->setOutputAmplitude(0.25);
    dynamics->getAudioUnitFilter();
    for (const auto& [name, value] : RecordingEngine::of(dynamics->audioUnitFilter()).set)
        EXPECT_TRUE(name != "inputAmplitude" && name != "outputAmplitude") << name;
}

TEST(AudioEffectConfiguration, PresetsAreAReverbThenADynamicsProcessor) {
    RecordingEngine engine;
    // All three presets push these same dynamics values; only the reverb values differ per row.
    const Values dynamics = {{"threshold", -15.2}, {"headRoom", 3.16}, {"expansionRatio", 15.21},
                             {"attackTime", 0.16}, {"releaseTime", 1.5}, {"masterGain", 3.47}};
    // The reverb's pushed values with the preset's mix, delays and decays.
    auto reverbPushed = [](double mix, double minDelay, double decay0, double decayNyquist) {
        // gain, maxDelayTime and randomizeReflections stay at the reverb defaults in every preset.
        return Values{{"dryWetMix", mix},         {"gain", 0.0},
                      {"minDelayTime", minDelay}, {"maxDelayTime", 0.05},
                      {"decayTimeAt0Hz", decay0}, {"decayTimeAtNyquist", decayNyquist},
                      {"randomizeReflections", 1.0}};
    };
    const struct {
        const char* what;
        std::shared_ptr<RVAudioEffectModeConfiguration> (*make)();
        Values reverb;
    } rows[] = {
        {"low", &RVAudioEffectModeConfiguration::reverbLowLevelModeConfiguration, reverbPushed(0.0, 0.008, 1.0, 0.5)},
        {"medium", &RVAudioEffectModeConfiguration::reverbMediumLevelModeConfiguration,
         reverbPushed(10.0, 0.02, 5.04, 1.52)},
        {"height", &RVAudioEffectModeConfiguration::reverbHeightLevelModeConfiguration,
         reverbPushed(15.4, 0.02, 5.04, 1.52)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto mode = r.make();
        EXPECT_EQ(mode->type(), 1);
        // A mode owns no filter of its own; its filters come from the configurations it holds.
        EXPECT_EQ(mode->audioUnitFilter(), nullptr);
        RVAudioEffectConfiguration::FilterArray filters;
        // One install yields the reverb filter and then the dynamics filter. Each recorded set is
        // compared whole, so each filter receives its values exactly once.
        mode->configureWithFilters(filters);
        ASSERT_EQ(filters.size(), 2u);
        auto& reverb = RecordingEngine::of(filters[0]);
        auto& dyn = RecordingEngine::of(filters[1]);
        EXPECT_EQ(reverb.componentDescription(), effect(kAudioEffectReverb2));
        EXPECT_EQ(dyn.componentDescription(), effect(kAudioEffectDynamicsProcessor));
        EXPECT_EQ(reverb.set, r.reverb);
        EXPECT_EQ(dyn.set, dynamics);
    }
}

TEST(AudioEffectConfiguration, ModesAppendTheirConfigurationsInOrderAndNestedModesInPlace) {
    // No RecordingEngine here: the filters come from the default factory, and only their identity
    // is compared.
    auto lowPass = RVAudioEffecLowPassConfiguration::create();
    auto highPass = RVAudioEffectHighPassConfiguration::create();
    auto delay = RVAudioEffectDelayConfiguration::create();
    auto bandPass = RVAudioEffectBandpassConfiguration::create();
    auto plain = RVAudioEffectConfiguration::create();
    // Expected flattening: lowPass, then the nested mode's highPass and delay in place, nothing
    // from plain or the empty mode, then bandPass, giving four filters.
    auto mode = RVAudioEffectModeConfiguration::create(
        {lowPass, RVAudioEffectModeConfiguration::create({highPass, delay}), plain,
         RVAudioEffectModeConfiguration::create({}), bandPass});
    RVAudioEffectConfiguration::FilterArray filters;
    mode->configureWithFilters(filters);
    const RVAudioEffectConfiguration::FilterArray expected = {lowPass->audioUnitFilter(), highPass->audioUnitFilter(),
                                                              delay->audioUnitFilter(), bandPass->audioUnitFilter()};
    EXPECT_EQ(filters, expected);

    RVAudioEffectConfiguration::FilterArray none;
    plain->configureWithFilters(none);
    // Both calls append to the same vector, so it stays empty only if neither one adds a filter.
    RVAudioEffectModeConfiguration::create({})->configureWithFilters(none);
    EXPECT_TRUE(none.empty()) << "the base class and an empty mode add nothing";
    EXPECT_EQ(plain->type(), 1);
}

// Runs one block of 16-bit mono through a filter the way the engine does.
std::vector<int16_t> runBlock(AudioFilter& filter, std::vector<int16_t> input) {
    // Passed as the token to the produce callback, which reads the input through it.
    struct Feed {
        const std::vector<int16_t>* in;
    } feed{&input};
    std::vector<int16_t> buffer(input.size());
    // Wraps one buffer of 16-bit mono, sized in bytes: four samples give 8 bytes. The filter
    // writes its result into buffer through this list.
    AudioBufferList list(1, uint32_t(buffer.size() * 2), buffer.data());
    // Fills the filter's buffer with *frames samples from the input. frames equals the input size
    // here, so the copy stays within the input.
    auto produce = [](void* token, AudioBufferList* audio, uint32_t* frames) -> OSStatus {
        const auto* in = static_cast<Feed*>(token)->in;
        std::memcpy(audio->mBuffers[0].mData, in->data(), *frames * 2);
        return kAudioNoErr;
    };
    // Sample time 1234, marked valid; the custom block test expects to see it as mSampleTime.
    const AudioTimeStamp time{1234, 0, kAudioTimeStampSampleTimeValid};
    // The frame count is the input length, so the whole block goes through in one call and buffer
    // holds the output afterwards.
    filter.filterAudio(nullptr, produce, &feed, &time, uint32_t(input.size()), &list);
    return buffer;
}

TEST(AudioEffectCustomConfiguration, RunsItsBlockOnTheInputAudioAndForgetsItOnceReleased) {
    const std::vector<int16_t> input = {100, -200, 300, -400};
    struct Seen {
        void* refCon = nullptr;
        // Starts at 99, which the block overwrites; reading 0 later shows the block received 0
        // rather than leaving the field untouched.
        uint32_t flags = 99, bus = 99, frames = 0;
        double sampleTime = 0;
        int calls = 0;
    } seen;
    auto custom = RVAudioEffectCustomConfiguration::configurationWithBlock(
        [&seen](void* refCon, uint32_t* flags, const AudioTimeStamp* time, uint32_t bus, uint32_t frames,
                AudioBufferList* audio) {
            // Records every argument and counts calls, then doubles each sample in place: 100
            // becomes 200 and -400 becomes -800.
            seen = {refCon, *flags, bus, frames, time->mSampleTime, seen.calls + 1};
            auto* x = static_cast<int16_t*>(audio->mBuffers[0].mData);
            for (uint32_t i = 0; i < frames; ++i) x[i] = int16_t(x[i] * 2);
        });
    EXPECT_EQ(custom->type(), 2);
    RVAudioEffectConfiguration::FilterArray filters;
    custom->configureWithFilters(filters);
    ASSERT_EQ(filters.size(), 1u);
    // A custom configuration installs just its block filter.
    EXPECT_EQ(filters[0], custom->blockFilter());

    EXPECT_EQ(runBlock(*filters[0], input), (std::vector<int16_t>{200, -400, 600, -800}));
    // The refCon handed to the block is the configuration itself.
    EXPECT_EQ(seen.refCon, custom.get());
    EXPECT_EQ(seen.flags, 0u);
    EXPECT_EQ(seen.bus, 0u);
    EXPECT_EQ(seen.frames, 4u);
    EXPECT_EQ(seen.sampleTime, 1234.0);

    // Drops the only owner of the configuration. The filter lives on in filters, passes audio
    // through unchanged and no longer calls the block, so calls stays at 1.
    custom.reset();
    EXPECT_EQ(runBlock(*filters[0], input), input) << "released: the input passes on";
    EXPECT_EQ(seen.calls, 1);

    // An empty Block still gets a filter, which leaves the input as it is.
    auto noBlock = RVAudioEffectCustomConfiguration::create(RVAudioEffectCustomConfiguration::Block());
    ASSERT_TRUE(noBlock->blockFilter());
    EXPECT_EQ(runBlock(*noBlock->blockFilter(), input), input) << "no block: unchanged";

    // Created without any block argument: no filter is made and nothing is installed.
    auto plain = RVAudioEffectCustomConfiguration::create();
    RVAudioEffectConfiguration::FilterArray none;
    plain->configureWithFilters(none);
    EXPECT_TRUE(none.empty()) << "made without a block: no filter";
    EXPECT_EQ(plain->blockFilter(), nullptr);
}

}  // namespace
