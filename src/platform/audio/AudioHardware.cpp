/*
 * Holds process-wide audio hardware settings behind one mutex: the input and output devices, the
 * render mode and which owner has claimed the hardware. Until they are set, the input is a
 * ToneInput and the output a NullSink. resetToDefaults restores those defaults but leaves the
 * claim as it is. Getters return shared pointers, so a device stays alive for its caller after it
 * is replaced.
 */
#include <tidecast/platform/audio/AudioHardware.h>

#include <mutex>

namespace platform {

namespace {
struct HardwareState {
    std::mutex mutex;
    std::shared_ptr<AudioInputDevice> input = std::make_shared<ToneInput>(440.0, 0.25, 1);
    std::shared_ptr<AudioOutputDevice> output = std::make_shared<NullSink>();
    AudioRenderMode mode = AudioRenderMode::Realtime;
    const void* owner = nullptr;
};
// A function-local static, built on first use.
HardwareState& hw() {
    static HardwareState state;
    return state;
}
}  // namespace

void AudioHardware::setInputDevice(std::shared_ptr<AudioInputDevice> device) {
    std::lock_guard<std::mutex> lock(hw().mutex);
    hw().input = std::move(device);
}

std::shared_ptr<AudioInputDevice> AudioHardware::inputDevice() {
    std::lock_guard<std::mutex> lock(hw().mutex);
    return hw().input;
}

void AudioHardware::setOutputDevice(std::shared_ptr<AudioOutputDevice> device) {
    std::lock_guard<std::mutex> lock(hw().mutex);
    hw().output = std::move(device);
}

std::shared_ptr<AudioOutputDevice> AudioHardware::outputDevice() {
    std::lock_guard<std::mutex> lock(hw().mutex);
    return hw().output;
}

void AudioHardware::setRenderMode(AudioRenderMode mode) {
    std::lock_guard<std::mutex> lock(hw().mutex);
    hw().mode = mode;
}

AudioRenderMode AudioHardware::renderMode() {
    std::lock_guard<std::mutex> lock(hw().mutex);
    return hw().mode;
}

void AudioHardware::resetToDefaults() {
    std::lock_guard<std::mutex> lock(hw().mutex);
    hw().input = std::make_shared<ToneInput>(440.0, 0.25, 1);
    hw().output = std::make_shared<NullSink>();
    hw().mode = AudioRenderMode::Realtime;
}

// Succeeds when the hardware is unclaimed or already held by the same owner. For example, after A
// claims it, B fails until A releases it.
bool AudioHardware::claim(const void* owner) {
    std::lock_guard<std::mutex> lock(hw().mutex);
    if (hw().owner && hw().owner != owner) return false;
    hw().owner = owner;
    return true;
}

// A release by anyone but the current owner is ignored.
void AudioHardware::release(const void* owner) {
    std::lock_guard<std::mutex> lock(hw().mutex);
    if (hw().owner == owner) hw().owner = nullptr;
}

}  // namespace platform
