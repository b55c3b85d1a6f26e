/*
 * Holds the capture settings that are compared and printed here: channels per frame and the
 * echo-cancellation switch. The default is one channel with echo cancellation off.
 */
#include <tidecast/Common/audio/RVAudioCaptureConfiguration.h>

#include <fmt/format.h>

RVAudioCaptureConfiguration RVAudioCaptureConfiguration::defaultConfiguration() {
    RVAudioCaptureConfiguration configuration;
    configuration.setChannelsPerFrame(1);
    configuration.setAcousticEchoCancellationEnable(false);
    return configuration;
}

bool RVAudioCaptureConfiguration::isEqualToAudioCaptureConfiguration(const RVAudioCaptureConfiguration& other) const {
    return channelsPerFrame_ == other.channelsPerFrame_ &&
           acousticEchoCancellationEnable_ == other.acousticEchoCancellationEnable_;
}

bool RVAudioCaptureConfiguration::isEqual(const RVAudioCaptureConfiguration* other) const {
    // The same object counts as equal and null counts as unequal, before any fields are compared.
    if (other == this) return true;
    if (!other) return false;
    return isEqualToAudioCaptureConfiguration(*other);
}

std::string RVAudioCaptureConfiguration::description() const {
    // {:d} prints the flag as 0 or 1.
    return fmt::format("audio capture config:channelsPerFrame({}):acousticEchoCancellationEnable({:d})",
                       channelsPerFrame_, acousticEchoCancellationEnable_);
}
