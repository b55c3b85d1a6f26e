#pragma once
// The pieces the audio engine plugs together, all called on its render thread:
//  - a receiver names a plain function that gets every block of one audio stream (the
//    input, or the main output mix) with the identifier of that stream;
//  - a channel renders audio that the engine plays (and mixes into the main output);
//  - an input filter processes the input before the input receivers see it: it asks a
//    producer for its input audio and changes it in place.
// None of these may allocate, lock or wait: they run inside the render cycle.
#include <cstdint>

#include <tidecast/Export.h>
#include <tidecast/platform/media/AudioBuffer.h>
#include <tidecast/platform/media/AudioFormat.h>

namespace platform {

class AudioController;

struct TIDECAST_API AudioTimeStamp {
    double mSampleTime = 0;   // frames rendered by the engine before this block
    uint64_t mHostTime = 0;   // monotonic ns when the cycle began
    uint32_t mFlags = 0;
};
inline constexpr uint32_t kAudioTimeStampSampleTimeValid = 1u << 0;
inline constexpr uint32_t kAudioTimeStampHostTimeValid = 1u << 1;

// Identifies an audio stream inside the engine and in the mixer buffer.
using AudioSourceId = uintptr_t;
inline constexpr AudioSourceId kAudioSourceInput = 1;       // the microphone
inline constexpr AudioSourceId kAudioSourceMainOutput = 2;  // the engine's main output mix

class AudioReceiver;
using AudioReceiverCallback = void (*)(AudioReceiver* receiver, AudioController* controller, AudioSourceId source,
                                       const AudioTimeStamp* time, uint32_t frames, AudioBufferList* audio);

// Receives audio. The list handed over is the engine's (input format for input receivers,
// client format for output receivers) and is valid only during the call; read, don't change.
class TIDECAST_API AudioReceiver {
public:
    virtual ~AudioReceiver() = default;
    virtual AudioReceiverCallback receiverCallback() const = 0;
};

// Plays audio. `audio` is in the controller's client format, zero-filled and sized for
// `frames`; the channel writes its audio there. Volume (0..1), mute and playing are read
// once per cycle.
class TIDECAST_API AudioChannel {
public:
    virtual ~AudioChannel() = default;
    virtual void renderChannel(AudioController* controller, const AudioTimeStamp* time, uint32_t frames,
                               AudioBufferList* audio) = 0;
    virtual float channelVolume() const { return 1.0f; }
    virtual bool channelMuted() const { return false; }
    virtual bool channelPlaying() const { return true; }
};

// Fills `audio` with the filter's input: `*frames` frames (in and out). A buffer whose data
// pointer is null is pointed at the engine's own memory instead of being copied into.
using AudioFilterProducer = OSStatus (*)(void* producerToken, AudioBufferList* audio, uint32_t* frames);

// Processes input audio in the controller's input format. The filter calls the producer
// (at most once per cycle) to get its input into `audio`, then changes `audio` in place;
// what is in `audio` afterwards goes on to the next filter and to the input receivers.
// prepareFilter runs on the control thread when the filter is added to a controller, with
// the input format and the most frames a cycle can have: the place to allocate.
class TIDECAST_API AudioFilter {
public:
    virtual ~AudioFilter() = default;
    virtual void prepareFilter(const AudioStreamBasicDescription& /*format*/, uint32_t /*maxFrames*/) {}
    virtual void filterAudio(AudioController* controller, AudioFilterProducer producer, void* producerToken,
                             const AudioTimeStamp* time, uint32_t frames, AudioBufferList* audio) = 0;
};

}  // namespace platform
