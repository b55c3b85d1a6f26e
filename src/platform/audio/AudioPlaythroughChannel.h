#pragma once
// Plays the input to the output (ear monitoring). Added as an input receiver it keeps the
// input of each cycle; added as a channel it plays that audio in the same cycle (the
// engine runs input receivers before channels), so the delay is nothing beyond the
// device's. While it is a receiver but not a channel, or the other way round, it keeps at
// most two cycles of audio and plays silence when it has none.
#include <atomic>

#include <tidecast/platform/audio/AudioTypes.h>
#include <tidecast/platform/audio/PCMBuffers.h>

namespace platform {

class AudioPlaythroughChannel : public AudioChannel, public AudioReceiver {
public:
    AudioPlaythroughChannel();

    void setVolume(float volume) { volume_.store(volume); }
    float volume() const { return volume_.load(); }

    AudioReceiverCallback receiverCallback() const override { return &AudioPlaythroughChannel::receive; }
    void renderChannel(AudioController* controller, const AudioTimeStamp* time, uint32_t frames,
                       AudioBufferList* audio) override;
    float channelVolume() const override { return volume_.load(std::memory_order_relaxed); }

private:
    static void receive(AudioReceiver* receiver, AudioController* controller, AudioSourceId source,
                        const AudioTimeStamp* time, uint32_t frames, AudioBufferList* audio);

    std::atomic<float> volume_{1.0f};
    // Render thread only.
    FloatPlanes inputPlanes_;
    FloatPlanes ring_;
    uint32_t head_ = 0;
    uint32_t count_ = 0;
};

}  // namespace platform
