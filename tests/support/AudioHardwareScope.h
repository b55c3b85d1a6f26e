#pragma once
// For tests of the audio engine and what runs on it: while alive, the engine is rendered by
// hand (AudioController::renderCycles), the microphone is the given device (a 1 kHz tone at
// half of full scale unless said otherwise) and the speaker a MemorySink; the audio session
// starts as in a new process. Everything goes back to the defaults afterwards.
// Header-only: the test links tidecast_platform_audio.
#include <memory>

#include <tidecast/platform/audio/AudioDevices.h>
#include <tidecast/platform/audio/AudioHardware.h>
#include <tidecast/platform/audio/AudioSession.h>

namespace testsupport {

class AudioHardwareScope {
public:
    explicit AudioHardwareScope(std::shared_ptr<platform::AudioInputDevice> input =
                                    std::make_shared<platform::ToneInput>(1000.0, 0.5, 1),
                                platform::AudioRenderMode mode = platform::AudioRenderMode::Manual,
                                uint64_t sinkFrames = 16000 * 10)
        : sink(std::make_shared<platform::MemorySink>(sinkFrames)) {
        platform::AudioSession::sharedInstance()->resetForTesting();
        platform::AudioHardware::setInputDevice(std::move(input));
        platform::AudioHardware::setOutputDevice(sink);
        platform::AudioHardware::setRenderMode(mode);
    }
    ~AudioHardwareScope() {
        platform::AudioHardware::resetToDefaults();
        platform::AudioSession::sharedInstance()->resetForTesting();
    }
    AudioHardwareScope(const AudioHardwareScope&) = delete;
    AudioHardwareScope& operator=(const AudioHardwareScope&) = delete;

    std::shared_ptr<platform::MemorySink> sink;
};

}  // namespace testsupport
