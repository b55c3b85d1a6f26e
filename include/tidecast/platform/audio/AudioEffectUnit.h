#pragma once
// Effect units as input filters of the engine: our own DSP in place of the system's
// audio-unit effects, each named by its component description (type, subtype,
// manufacturer 'appl').
//
//  - AudioUnitEffectFilter::create makes the filter of one effect kind (null for a
//    component that is none of the kinds below). It keeps named parameter values from the
//    start, clamped to the kind's range; a name the kind lacks, or a value that is not a
//    finite number, is refused and changes nothing.
//  - The unit (the processing for one sample rate and channel count) exists once the filter
//    is added to a controller (prepareFilter); it starts from the kept values and takes
//    every later value from its next render cycle. Until then, and on a controller whose
//    input format is not the one it was prepared for, the filter passes its input on.
//  - A filter renders on one engine at a time; listed twice in one chain it runs twice on
//    the same state.
//  - setParameter and prepareFilter run on control threads (they may allocate); the render
//    side neither allocates nor locks.
//
// The kinds and what their parameters mean (range; default):
//  'aufx' 'bpas' band-pass: centerFrequency (20..22050 Hz; 5000), bandwidth between the
//      -3 dB points in cents (100..12000; 600).
//  'aufx' 'lpas' / 'hpas' low-pass / high-pass, 12 dB per octave: cutoffFrequency
//      (10..22050 Hz; 6900), resonance, the gain at the cutoff in dB (-20..40; 0).
//  'aufx' 'lshf' / 'hshf' low / high shelf: cutoffFrequency (10..22050 Hz; 80 / 10000),
//      gain below / above it in dB (-40..40; 0).
//  'aufx' 'pmeq' parametric band: centerFrequency (20..22050 Hz; 2000), qFactor
//      (0.1..20; 1), gain at the centre in dB (-20..20; 0).
//  'aufx' 'dely' delay: wetDryMix, the share of the delayed signal in % (0..100; 50),
//      delayTime (0..2 s; 1), feedback in % of the delayed signal fed back, negative
//      inverts it (-100..100; 50), lopassCutoff on the delayed signal (10..22050 Hz; 15000).
//  'aufx' 'lmtr' peak limiter, ceiling kPeakLimiterCeiling: attackTime, how far ahead it
//      looks (and so its latency) (0.001..0.03 s; 0.012), decayTime, how fast the gain
//      comes back (0.001..0.06 s; 0.024), preGain before limiting in dB (-40..40; 0).
//  'aufx' 'dcmp' dynamics processor, on the mean level of the channels over 5 ms (a sine
//      of peak A reads 20 log10 A dB): above threshold (-40..20 dB; -20) the level is
//      compressed so that 0 dB comes out headRoom dB above the threshold (0.1..40 dB; 5);
//      below kDynamicsExpansionThreshold it is expanded downwards by expansionRatio
//      (1..50; 2); attackTime (0.0001..0.2 s; 0.001) and releaseTime (0.01..3 s; 0.05) for
//      the gain to go down and up; masterGain after it all in dB (-40..40; 0).
//  'aufx' 'rvb2' reverb: dryWetMix in % (0..100; 100), output gain in dB (-20..20; 0),
//      minDelayTime and maxDelayTime bound the reflections and the late network's delays
//      (0.0001..1 s; 0.008, 0.05), decayTimeAt0Hz and decayTimeAtNyquist, the times for
//      the tail to fall 60 dB at low and at the highest frequencies (0.001..20 s; 1, 0.5),
//      randomizeReflections, the number of early reflections at pseudo-random times
//      between the two delays (1..1000; 1).
//  'aufx' 'dist' distortion, stages in this order, each blended with its input by its
//      mix in %: a comb delay of `delay` ms (0.1..500; 0.1) whose echoes fall 60 dB in
//      `decay` ms (0.1..50; 1) (delayMix 0..100; 50); decimation, sample-and-hold by up to
//      32 samples (0..100 %; 50), with rounding, bit reduction down to 1 bit (0..100 %; 0)
//      (decimationMix 0..100; 50); the polynomial linearTerm x + squaredTerm x^2 +
//      cubicTerm x^3 (0..1; 1, 0..20; 0, 0..20; 0) (polynomialMix 0..100; 50); a ring
//      modulator with a carrier of ringModFreq1 and ringModFreq2 (0.5..8000 Hz; 100, 100)
//      weighted by ringModBalance (0..100 %; 50: equal; 100: only the second)
//      (ringModMix 0..100; 0); a soft clip tanh(g x) with g = softClipGain dB (-80..20;
//      -6); finalMix, the share of the processed signal (0..100; 50).
//  'aufc' 'vari' varispeed: playbackRate (0.25..4; 1) times 2^(playbackCents/1200)
//      (-2400..2400; 0) is the speed, which moves pitch and tempo together.
//  'aufc' 'nutp' time-pitch (libsoundtouch): rate, the tempo (1/32..32; 1), pitch shift in
//      cents (-2400..2400; 0), overlap, the overlap of the stretched segments in ms
//      (3..32; 8), enablePeakLocking, a full similarity search for each segment (1) or a
//      quick one (0) (0..1; 1).
// On a live input a speed or tempo other than 1 cannot last: above 1 the unit runs out
// of input and fills with silence; below 1 it keeps at most kRateBacklogSeconds of input
// and drops the oldest beyond that.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tidecast/Export.h>
#include <tidecast/platform/audio/AudioTypes.h>
#include <tidecast/platform/audio/PCMBuffers.h>
// fourCharCode, shared with the media layer (one definition for every file that sees both).
#include <tidecast/platform/media/PixelBuffer.h>

namespace platform {

struct TIDECAST_API AudioComponentDescription {
    uint32_t componentType = 0;
    uint32_t componentSubType = 0;
    uint32_t componentManufacturer = 0;
    uint32_t componentFlags = 0;
    uint32_t componentFlagsMask = 0;
    friend bool operator==(const AudioComponentDescription&, const AudioComponentDescription&) = default;
};

inline constexpr uint32_t kAudioUnitTypeEffect = fourCharCode("aufx");
inline constexpr uint32_t kAudioUnitTypeFormatConverter = fourCharCode("aufc");
inline constexpr uint32_t kAudioUnitManufacturerApple = fourCharCode("appl");

inline constexpr uint32_t kAudioEffectReverb2 = fourCharCode("rvb2");
inline constexpr uint32_t kAudioEffectDynamicsProcessor = fourCharCode("dcmp");
inline constexpr uint32_t kAudioEffectBandPass = fourCharCode("bpas");
inline constexpr uint32_t kAudioEffectDelay = fourCharCode("dely");
inline constexpr uint32_t kAudioEffectDistortion = fourCharCode("dist");
inline constexpr uint32_t kAudioEffectTimePitch = fourCharCode("nutp");
inline constexpr uint32_t kAudioEffectParametricEQ = fourCharCode("pmeq");
inline constexpr uint32_t kAudioEffectPeakLimiter = fourCharCode("lmtr");
inline constexpr uint32_t kAudioEffectVarispeed = fourCharCode("vari");
inline constexpr uint32_t kAudioEffectHighPass = fourCharCode("hpas");
inline constexpr uint32_t kAudioEffectHighShelf = fourCharCode("hshf");
inline constexpr uint32_t kAudioEffectLowPass = fourCharCode("lpas");
inline constexpr uint32_t kAudioEffectLowShelf = fourCharCode("lshf");

// The component of an effect kind: `type` 'aufx' or 'aufc', manufacturer 'appl'.
constexpr AudioComponentDescription audioEffectComponent(uint32_t type, uint32_t subType) {
    return {type, subType, kAudioUnitManufacturerApple, 0, 0};
}

// The limiter's output never goes above this (-1 dBFS): the 48 kHz conversion after it
// can overshoot between samples.
inline constexpr double kPeakLimiterCeiling = 0.8912509381337456;
inline constexpr double kDynamicsExpansionThreshold = -60.0;  // dB
inline constexpr double kRateBacklogSeconds = 0.5;

namespace effects {
struct EffectKind;
}

class TIDECAST_API AudioUnitEffectFilter : public AudioFilter {
public:
    using Factory = std::function<std::shared_ptr<AudioUnitEffectFilter>(const AudioComponentDescription&)>;

    static std::shared_ptr<AudioUnitEffectFilter> create(const AudioComponentDescription& component);
    // While set, create() answers from `factory` instead (a test's recording units); an
    // empty one goes back to the real units. Returns the one it replaces.
    static Factory setFactory(Factory factory);
    // True for a component that create() can make.
    static bool isEffectComponent(const AudioComponentDescription& component);

    ~AudioUnitEffectFilter() override;
    AudioUnitEffectFilter(const AudioUnitEffectFilter&) = delete;
    AudioUnitEffectFilter& operator=(const AudioUnitEffectFilter&) = delete;

    const AudioComponentDescription& componentDescription() const { return component_; }
    // The kind's parameter names, in its order.
    std::vector<std::string> parameterNames() const;
    virtual bool setParameter(std::string_view name, double value);
    std::optional<double> parameter(std::string_view name) const;
    // A unit exists (the filter was prepared for a format).
    bool hasUnit() const;

    void prepareFilter(const AudioStreamBasicDescription& format, uint32_t maxFrames) override;
    // With a null controller, the audio is taken to be in the prepared format.
    void filterAudio(AudioController* controller, AudioFilterProducer producer, void* producerToken,
                     const AudioTimeStamp* time, uint32_t frames, AudioBufferList* audio) override;

protected:
    // `component` must be an effect component.
    explicit AudioUnitEffectFilter(const AudioComponentDescription& component);

private:
    struct Unit;
    int indexOf(std::string_view name) const;
    std::unique_ptr<Unit> makeUnit(const AudioStreamBasicDescription& format, uint32_t maxFrames);
    void install(std::unique_ptr<Unit> unit);
    void freeRetired();

    AudioComponentDescription component_;
    const effects::EffectKind* kind_;
    std::array<std::atomic<double>, 16> values_{};
    std::atomic<uint64_t> version_{1};

    // Control side.
    mutable std::mutex mutex_;
    std::unique_ptr<Unit> current_;
    struct Retired {
        std::unique_ptr<Unit> unit;
        uint64_t renderSeq;
    };
    std::vector<Retired> retired_;

    // Shared with the render thread.
    std::atomic<Unit*> unit_{nullptr};
    std::atomic<uint64_t> renderSeq_{0};  // odd while a render call runs
};

}  // namespace platform
