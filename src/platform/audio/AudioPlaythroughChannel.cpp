/*
 * Copies each cycle's input audio into a per-channel ring of float samples and plays it back from
 * that ring when rendered as a channel. receive converts the input to float planes, maps them to
 * the engine's output channel count, drops the oldest queued frames so that no more than two of
 * the current cycle remain, and appends the new frames. renderChannel takes up to the requested
 * count from the front of the ring, pads the rest with silence and writes it in the engine format.
 * Both methods share head_, count_ and inputPlanes_ (also used as scratch when rendering) on the
 * render thread.
 */
#include "platform/audio/AudioPlaythroughChannel.h"

#include <algorithm>

#include <tidecast/platform/audio/AudioController.h>

namespace platform {

AudioPlaythroughChannel::AudioPlaythroughChannel()
    : inputPlanes_(kMaxEngineChannels, AudioController::kMaxFramesPerCycle),
      ring_(kMaxEngineChannels, 2 * AudioController::kMaxFramesPerCycle) {}

void AudioPlaythroughChannel::receive(AudioReceiver* receiver, AudioController* controller, AudioSourceId,
                                      const AudioTimeStamp*, uint32_t frames, AudioBufferList* audio) {
    auto* self = static_cast<AudioPlaythroughChannel*>(receiver);
    if (!controller || !audio) return;
    frames = std::min(frames, AudioController::kMaxFramesPerCycle);
    const auto& input = controller->inputAudioDescription();
    const uint32_t channels = controller->audioDescription().mChannelsPerFrame;
    readPCM(input, *audio, 0, frames, self->inputPlanes_.planes());
    // inputPlanes_ has kMaxEngineChannels planes, so mapping in place is possible; the ring then
    // stores frames in the output channel count.
    if (input.mChannelsPerFrame != channels)
        mapChannels(self->inputPlanes_.planes(), input.mChannelsPerFrame, self->inputPlanes_.planes(), channels, frames);
    const uint32_t capacity = self->ring_.capacity();
    // Keep at most two cycles: a channel that is not playing must not build up delay.
    const uint32_t keep = std::min(capacity, 2 * frames);
    // Example: count_ 600, frames 256, keep 512 drops 344 of the oldest frames, leaving 256, and
    // appending brings the count to 512.
    if (self->count_ + frames > keep) {
        const uint32_t drop = std::min(self->count_, self->count_ + frames - keep);
        self->head_ = (self->head_ + drop) % capacity;
        self->count_ -= drop;
    }
    for (uint32_t i = 0; i < frames; ++i) {
        // New frames go after those already queued, wrapping around the ring.
        const uint32_t at = (self->head_ + self->count_ + i) % capacity;
        for (uint32_t c = 0; c < channels; ++c) self->ring_[c][at] = self->inputPlanes_[c][i];
    }
    self->count_ += frames;
}

void AudioPlaythroughChannel::renderChannel(AudioController* controller, const AudioTimeStamp*, uint32_t frames,
                                            AudioBufferList* audio) {
    if (!controller || !audio) return;
    frames = std::min(frames, AudioController::kMaxFramesPerCycle);
    const auto& format = controller->audioDescription();
    const uint32_t channels = format.mChannelsPerFrame;
    // When fewer frames are queued than asked, only those are taken and the rest of each plane is
    // filled with silence.
    const uint32_t take = std::min(frames, count_);
    const uint32_t capacity = ring_.capacity();
    for (uint32_t c = 0; c < channels; ++c) {
        float* out = inputPlanes_[c];
        for (uint32_t i = 0; i < take; ++i) out[i] = ring_[c][(head_ + i) % capacity];
        std::fill(out + take, out + frames, 0.0f);
    }
    head_ = (head_ + take) % capacity;
    count_ -= take;
    writePCM(format, inputPlanes_.planes(), frames, *audio, 0);
}

}  // namespace platform
