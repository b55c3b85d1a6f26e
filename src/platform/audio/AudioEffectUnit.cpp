/*
 * Puts a built-in effect behind an audio-unit-style filter. Parameter values are atomics, and a
 * version counter marks each change. A Unit bundles one processor with its format and float
 * scratch planes. prepareFilter, or setParameter for kinds that rebuild on change, builds a Unit
 * under the mutex and publishes it through an atomic pointer; filterAudio on the render thread
 * picks it up from there. A replaced Unit waits in a retired list until a render-sequence counter
 * shows that no running render call can still hold it.
 */
#include <tidecast/platform/audio/AudioEffectUnit.h>

#include <algorithm>
#include <cmath>

#include <tidecast/platform/audio/AudioController.h>
#include "platform/audio/AudioEffectDSP.h"

namespace platform {

namespace effects {

// findEffectKind returns the first match in this order.
std::span<const EffectKind* const> effectKinds() {
    static const EffectKind* const kinds[] = {
        &kReverb2Kind,  &kDynamicsProcessorKind, &kBandPassKind,  &kDelayKind,     &kDistortionKind,
        &kTimePitchKind, &kParametricEQKind,     &kPeakLimiterKind, &kVarispeedKind, &kHighPassKind,
        &kHighShelfKind, &kLowPassKind,          &kLowShelfKind,
    };
    return kinds;
}

const EffectKind* findEffectKind(uint32_t componentType, uint32_t componentSubType) {
    for (const EffectKind* kind : effectKinds())
        if (kind->componentType == componentType && kind->componentSubType == componentSubType) return kind;
    return nullptr;
}

}  // namespace effects

// Owned by current_ or by retired_. The render thread only ever sees it as a raw pointer read from
// unit_.
struct AudioUnitEffectFilter::Unit {
    AudioStreamBasicDescription format;
    FloatPlanes planes;
    std::unique_ptr<effects::EffectProcessor> processor;
    uint64_t appliedVersion = 0;  // render thread, after installation
};

namespace {

std::mutex g_factoryMutex;
// Shared by every instance. create copies it under the lock and calls the copy outside the lock.
AudioUnitEffectFilter::Factory g_factory;

const effects::EffectKind* kindOf(const AudioComponentDescription& c) {
    // Components from any other manufacturer have no built-in kind.
    if (c.componentManufacturer != kAudioUnitManufacturerApple) return nullptr;
    return effects::findEffectKind(c.componentType, c.componentSubType);
}

}  // namespace

bool AudioUnitEffectFilter::isEffectComponent(const AudioComponentDescription& component) {
    return kindOf(component) != nullptr;
}

// An installed factory comes first and is given every component, even ones with no built-in kind.
// Without a factory, an unknown component yields nullptr.
std::shared_ptr<AudioUnitEffectFilter> AudioUnitEffectFilter::create(const AudioComponentDescription& component) {
    Factory factory;
    {
        std::lock_guard<std::mutex> lock(g_factoryMutex);
        factory = g_factory;
    }
    if (factory) return factory(component);
    if (!kindOf(component)) return nullptr;
    return std::shared_ptr<AudioUnitEffectFilter>(new AudioUnitEffectFilter(component));
}

AudioUnitEffectFilter::Factory AudioUnitEffectFilter::setFactory(Factory factory) {
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    // Returns the previous factory, so a caller can put it back later.
    return std::exchange(g_factory, std::move(factory));
}

AudioUnitEffectFilter::AudioUnitEffectFilter(const AudioComponentDescription& component)
    : component_(component), kind_(kindOf(component)) {
    if (!kind_) kind_ = &effects::kLowPassKind;  // a subclass's mistake: behave as some real unit
    const auto params = kind_->parameters;
    // Copies defaults only for as many parameters as both the kind and values_ can hold.
    for (size_t i = 0; i < params.size() && i < values_.size(); ++i) values_[i].store(params[i].defaultValue);
}

AudioUnitEffectFilter::~AudioUnitEffectFilter() = default;

std::vector<std::string> AudioUnitEffectFilter::parameterNames() const {
    std::vector<std::string> names;
    for (const auto& p : kind_->parameters) names.emplace_back(p.name);
    return names;
}

// Exact name match against the kind's list; returns -1 when the name is unknown.
int AudioUnitEffectFilter::indexOf(std::string_view name) const {
    const auto params = kind_->parameters;
    for (size_t i = 0; i < params.size(); ++i)
        if (name == params[i].name) return int(i);
    return -1;
}

std::optional<double> AudioUnitEffectFilter::parameter(std::string_view name) const {
    const int i = indexOf(name);
    if (i < 0) return std::nullopt;
    return values_[size_t(i)].load();
}

bool AudioUnitEffectFilter::setParameter(std::string_view name, double value) {
    const int i = indexOf(name);
    // Non-finite values are refused. Values out of range are clamped: a reverb gain of 30, for
    // example, is stored as 20.
    if (i < 0 || !std::isfinite(value)) return false;
    const auto& info = kind_->parameters[size_t(i)];
    std::lock_guard<std::mutex> lock(mutex_);
    values_[size_t(i)].store(std::clamp(value, info.minValue, info.maxValue));
    // The render thread compares this counter with a unit's appliedVersion to see that new values
    // are waiting.
    version_.fetch_add(1);
    // A unit that cannot take new values while it runs is made anew with them.
    if (kind_->rebuildOnChange && current_)
        install(makeUnit(current_->format, current_->planes.capacity()));
    return true;
}

bool AudioUnitEffectFilter::hasUnit() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_ != nullptr;
}

// appliedVersion is read before the values are copied. A change that races with this copy raises
// the version past appliedVersion, so filterAudio applies the values again.
std::unique_ptr<AudioUnitEffectFilter::Unit> AudioUnitEffectFilter::makeUnit(const AudioStreamBasicDescription& format,
                                                                              uint32_t maxFrames) {
    auto unit = std::make_unique<Unit>();
    unit->format = format;
    unit->planes = FloatPlanes(format.mChannelsPerFrame, maxFrames);
    unit->processor = kind_->make({format.mSampleRate, format.mChannelsPerFrame, maxFrames});
    // Entries past the kind's parameter count stay zero.
    std::array<double, effects::kMaxEffectParameters> values{};
    unit->appliedVersion = version_.load();
    for (size_t i = 0; i < kind_->parameters.size(); ++i) values[i] = values_[i].load();
    unit->processor->setParameters(values.data());
    return unit;
}

void AudioUnitEffectFilter::prepareFilter(const AudioStreamBasicDescription& format, uint32_t maxFrames) {
    // Formats the engine does not take, and a zero frame count, leave the current unit in place.
    if (!isEngineFormat(format) || maxFrames == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // A unit with the same format and enough capacity is kept, so repeated prepares do not
    // rebuild.
    if (current_ && current_->format == format && current_->planes.capacity() >= maxFrames) return;
    install(makeUnit(format, maxFrames));
}

// The new unit is published before the old one is retired. The old one is tagged with the render
// sequence as it stands at that moment.
void AudioUnitEffectFilter::install(std::unique_ptr<Unit> unit) {
    unit_.store(unit.get());
    if (current_) retired_.push_back({std::move(current_), renderSeq_.load()});
    current_ = std::move(unit);
    freeRetired();
}

void AudioUnitEffectFilter::freeRetired() {
    // A unit retired while no render call ran is unused; one retired during a call is free
    // once that call has ended.
    const uint64_t now = renderSeq_.load();
    // renderSeq_ is odd while a render call runs. An even tag means no call held the old unit, so
    // it is freed now. An odd tag, say 5, is freed once the counter has passed it, so from 6 on.
    // Freeing happens only inside install, so a retired unit can wait until the next install.
    std::erase_if(retired_, [now](const Retired& r) { return (r.renderSeq & 1) == 0 || now > r.renderSeq; });
}

void AudioUnitEffectFilter::filterAudio(AudioController* controller, AudioFilterProducer producer,
                                        void* producerToken, const AudioTimeStamp*, uint32_t frames,
                                        AudioBufferList* audio) {
    // The unit is taken first: from here to the end of the call it stays alive.
    renderSeq_.fetch_add(1);
    Unit* unit = unit_.load();
    uint32_t count = frames;
    // The producer fills the buffer first and may lower count.
    if (producer) producer(producerToken, audio, &count);
    // If count exceeds the planes' capacity, or the controller's input format differs from the
    // unit's, the audio passes through unprocessed.
    if (unit && audio && count > 0 && count <= unit->planes.capacity() &&
        (!controller || controller->inputAudioDescription() == unit->format)) {
        const uint64_t version = version_.load(std::memory_order_acquire);
        // For kinds that do not rebuild, pending values are applied here once per version change,
        // between blocks.
        if (!kind_->rebuildOnChange && version != unit->appliedVersion) {
            std::array<double, effects::kMaxEffectParameters> values{};
            for (size_t i = 0; i < kind_->parameters.size(); ++i) values[i] = values_[i].load(std::memory_order_relaxed);
            unit->processor->setParameters(values.data());
            unit->appliedVersion = version;
        }
        // Converts to float planes, processes them in place and writes the result back into the
        // same buffer list.
        readPCM(unit->format, *audio, 0, count, unit->planes.planes());
        unit->processor->process(unit->planes.planes(), count);
        writePCM(unit->format, unit->planes.planes(), count, *audio, 0);
    }
    // Marks the end of the call; the counter is even again.
    renderSeq_.fetch_add(1);
}

}  // namespace platform
