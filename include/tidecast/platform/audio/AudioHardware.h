#pragma once
// Which devices stand in for the microphone and the speaker, and how the engine is driven:
// by its own real-time render thread paced by platform::Clock (the default), or by hand
// (AudioController::renderCycles) so tests render exactly the audio they ask for.
// Settings are read when a controller is created (input channel count) and started
// (devices, mode). One controller uses the devices at a time.
#include <memory>

#include <tidecast/Export.h>
#include <tidecast/platform/audio/AudioDevices.h>

namespace platform {

enum class AudioRenderMode { Realtime, Manual };

class TIDECAST_API AudioHardware {
public:
    static void setInputDevice(std::shared_ptr<AudioInputDevice> device);
    static std::shared_ptr<AudioInputDevice> inputDevice();
    static void setOutputDevice(std::shared_ptr<AudioOutputDevice> device);
    static std::shared_ptr<AudioOutputDevice> outputDevice();
    static void setRenderMode(AudioRenderMode mode);
    static AudioRenderMode renderMode();
    // A 440 Hz tone at a quarter of full scale, the null sink, real-time rendering.
    static void resetToDefaults();

    // The running controller that holds the devices; claim fails while another holds them.
    static bool claim(const void* owner);
    static void release(const void* owner);
};

}  // namespace platform
