// The units that change speed: varispeed (libsamplerate: pitch and tempo together) and
// time-pitch (libsoundtouch: each on its own). On a live input they give out what they
// have, fill the rest of a block with silence, and keep at most kRateBacklogSeconds of
// audio waiting.
#include <samplerate.h>
#include <SoundTouch.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/audio/AudioEffectDSP.h"
#include <tidecast/platform/audio/AudioEffectUnit.h>
#include <tidecast/platform/audio/PCMBuffers.h>

namespace platform::effects {

namespace {

void interleave(const float* const* planes, uint32_t channels, uint32_t frames, float* out) {
    for (uint32_t i = 0; i < frames; ++i)
        for (uint32_t ch = 0; ch < channels; ++ch) out[i * channels + ch] = planes[ch][i];
}

// `got` frames of `in`, then silence up to `frames`.
void deinterleave(const float* in, uint32_t got, uint32_t channels, uint32_t frames, float* const* planes) {
    for (uint32_t ch = 0; ch < channels; ++ch) {
        for (uint32_t i = 0; i < got; ++i) planes[ch][i] = in[i * channels + ch];
        std::fill(planes[ch] + got, planes[ch] + frames, 0.0f);
    }
}

class VarispeedProcessor : public EffectProcessor {
public:
    explicit VarispeedProcessor(const EffectSetup& setup)
        : channels_(std::min(setup.channels, kMaxEngineChannels)),
          backlog_(std::max<size_t>(size_t(kRateBacklogSeconds * setup.sampleRate), setup.maxFrames)),
          capacity_(backlog_ + 2 * size_t(setup.maxFrames)), input_(capacity_ * channels_),
          output_(size_t(setup.maxFrames) * channels_) {
        int error = 0;
        state_ = src_new(SRC_SINC_FASTEST, int(channels_), &error);
    }
    ~VarispeedProcessor() override {
        if (state_) src_delete(state_);
    }

    void setParameters(const double* v) override {
        const double speed = v[0] * std::pow(2.0, v[1] / 1200.0);
        ratio_ = 1.0 / std::clamp(speed, 1.0 / 16.0, 16.0);
    }

    void process(float* const* planes, uint32_t frames) override {
        if (!state_) return;
        // Take the block in; beyond the backlog the oldest audio goes.
        if (end_ + frames > capacity_) {
            const size_t waiting = end_ - start_;
            std::memmove(input_.data(), input_.data() + start_ * channels_, waiting * channels_ * sizeof(float));
            start_ = 0;
            end_ = waiting;
        }
        interleave(planes, channels_, frames, input_.data() + end_ * channels_);
        end_ += frames;

        uint32_t made = 0;
        while (made < frames) {
            SRC_DATA data{};
            data.data_in = input_.data() + start_ * channels_;
            data.input_frames = long(end_ - start_);
            data.data_out = output_.data() + size_t(made) * channels_;
            data.output_frames = long(frames - made);
            data.src_ratio = ratio_;
            if (src_process(state_, &data) != 0) break;
            start_ += size_t(data.input_frames_used);
            made += uint32_t(data.output_frames_gen);
            if (data.output_frames_gen == 0) break;  // it needs more input than there is
        }
        if (end_ - start_ > backlog_) start_ = end_ - backlog_;
        deinterleave(output_.data(), made, channels_, frames, planes);
    }

private:
    uint32_t channels_;
    size_t backlog_;
    size_t capacity_;
    std::vector<float> input_;  // interleaved, [start_, end_) waiting
    std::vector<float> output_;
    size_t start_ = 0, end_ = 0;
    SRC_STATE* state_ = nullptr;
    double ratio_ = 1.0;
};

class TimePitchProcessor : public EffectProcessor {
public:
    explicit TimePitchProcessor(const EffectSetup& setup)
        : rate_(setup.sampleRate), channels_(std::min(setup.channels, kMaxEngineChannels)),
          maxFrames_(setup.maxFrames),
          backlog_(std::max<size_t>(size_t(kRateBacklogSeconds * setup.sampleRate), setup.maxFrames)),
          buffer_(size_t(setup.maxFrames) * channels_) {
        touch_.setSampleRate(uint32_t(std::lround(rate_)));
        touch_.setChannels(channels_);
    }

    // Made anew for every change (the library allocates when its settings change), so this
    // runs once, on the control thread, and may allocate.
    void setParameters(const double* v) override {
        touch_.setTempo(v[0]);
        touch_.setPitchSemiTones(v[1] / 100.0);
        touch_.setSetting(SETTING_OVERLAP_MS, int(std::lround(v[2])));
        touch_.setSetting(SETTING_USE_QUICKSEEK, v[3] >= 0.5 ? 0 : 1);
        // Run silence through so that its buffers reach the sizes they keep from then on.
        std::fill(buffer_.begin(), buffer_.end(), 0.0f);
        for (int round = 0; round < 8; ++round) {
            touch_.putSamples(buffer_.data(), maxFrames_);
            while (touch_.numSamples() > 0) touch_.receiveSamples(buffer_.data(), maxFrames_);
        }
        touch_.clear();
    }

    void process(float* const* planes, uint32_t frames) override {
        interleave(planes, channels_, frames, buffer_.data());
        touch_.putSamples(buffer_.data(), frames);
        const uint32_t ready = touch_.numSamples();
        if (ready > backlog_) touch_.receiveSamples(uint32_t(ready - backlog_));
        const uint32_t got = touch_.receiveSamples(buffer_.data(), frames);
        deinterleave(buffer_.data(), got, channels_, frames, planes);
    }

private:
    double rate_;
    uint32_t channels_;
    uint32_t maxFrames_;
    size_t backlog_;
    std::vector<float> buffer_;
    soundtouch::SoundTouch touch_;
};

std::unique_ptr<EffectProcessor> makeVarispeed(const EffectSetup& setup) {
    return std::make_unique<VarispeedProcessor>(setup);
}
std::unique_ptr<EffectProcessor> makeTimePitch(const EffectSetup& setup) {
    return std::make_unique<TimePitchProcessor>(setup);
}

constexpr ParameterInfo kVarispeedParameters[] = {{"playbackRate", 1, 0.25, 4}, {"playbackCents", 0, -2400, 2400}};
constexpr ParameterInfo kTimePitchParameters[] = {
    {"rate", 1, 1.0 / 32, 32}, {"pitch", 0, -2400, 2400}, {"overlap", 8, 3, 32}, {"enablePeakLocking", 1, 0, 1}};

}  // namespace

const EffectKind kVarispeedKind{kAudioUnitTypeFormatConverter, kAudioEffectVarispeed, "varispeed",
                                kVarispeedParameters, &makeVarispeed};
const EffectKind kTimePitchKind{kAudioUnitTypeFormatConverter, kAudioEffectTimePitch, "time-pitch",
                                kTimePitchParameters, &makeTimePitch, true};

}  // namespace platform::effects
