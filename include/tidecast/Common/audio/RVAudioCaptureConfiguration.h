#pragma once
// How the microphone captures: voice processing (echo cancellation) on or off and the
// number of captured channels. Settings only: no validation, no side effects.
#include <cstdint>
#include <string>

#include <tidecast/Export.h>

class TIDECAST_API RVAudioCaptureConfiguration {
public:
    // No channels, echo cancellation off.
    RVAudioCaptureConfiguration() = default;
    // One channel, echo cancellation off.
    static RVAudioCaptureConfiguration defaultConfiguration();

    bool acousticEchoCancellationEnable() const { return acousticEchoCancellationEnable_; }
    void setAcousticEchoCancellationEnable(bool v) { acousticEchoCancellationEnable_ = v; }
    uint64_t channelsPerFrame() const { return channelsPerFrame_; }
    void setChannelsPerFrame(uint64_t v) { channelsPerFrame_ = v; }

    bool isEqualToAudioCaptureConfiguration(const RVAudioCaptureConfiguration& other) const;
    // True for the same object, false for null, else the value test above.
    bool isEqual(const RVAudioCaptureConfiguration* other) const;
    bool operator==(const RVAudioCaptureConfiguration&) const = default;

    std::string description() const;

private:
    bool acousticEchoCancellationEnable_ = false;
    uint64_t channelsPerFrame_ = 0;
};
