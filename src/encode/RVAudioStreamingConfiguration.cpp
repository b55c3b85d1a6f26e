/*
 * Builds audio streaming configurations and keeps their values in range. Every constructor and
 * setEncodedAudioSampleRate snap the encoded sample rate to 11025, 22050, 44100 or 48000 Hz,
 * logging a warning when the value changes. Quality names map to bitrates. initWithAudioQuality
 * takes its rate from a process-wide hardware-rate provider, which sits behind a mutex, and falls
 * back to 48000 Hz when none is set. Equality compares the numeric fields and ignores the order of
 * the channel descriptions.
 */
#include <tidecast/encode/RVAudioStreamingConfiguration.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "platform/runtime/LogTags.h"
#include "platform/runtime/Log.h"
#include "report/RVQosCollector.h"

namespace {

// Function-local statics are built on first use, so the mutex and the provider exist before any
// caller reaches them, whatever order static initialisation runs in.
std::mutex& providerMutex() {
    static std::mutex m;
    return m;
}

std::function<double()>& provider() {
    static std::function<double()> p;
    return p;
}

}  // namespace

RVAudioStreamingConfiguration::RVAudioStreamingConfiguration(uint64_t encodedAudioSampleRate,
                                                             uint32_t encodedNumberOfChannels,
                                                             uint64_t audioEncoderType, int32_t audioBitRate,
                                                             std::vector<std::string> inputAudioChannelDescriptions)
    : audioBitRate_(audioBitRate),
      encodedNumberOfChannels_(encodedNumberOfChannels),
      encodedAudioSampleRate_(convertToSupportedValueWithEncodedAudioSampleRate(encodedAudioSampleRate)),
      audioEncoderType_(audioEncoderType),
      inputAudioChannelDescriptions_(std::move(inputAudioChannelDescriptions)) {}

RVAudioStreamingConfiguration::RVAudioStreamingConfiguration(uint64_t encodedAudioSampleRate,
                                                             uint32_t encodedNumberOfChannels, int32_t audioBitRate,
                                                             std::vector<std::string> inputAudioChannelDescriptions)
    : RVAudioStreamingConfiguration(encodedAudioSampleRate, encodedNumberOfChannels, kEncoderTypePlatformAAC,
                                    audioBitRate, std::move(inputAudioChannelDescriptions)) {}

RVAudioStreamingConfiguration::RVAudioStreamingConfiguration(uint64_t encodedAudioSampleRate,
                                                             uint32_t encodedNumberOfChannels, int32_t audioBitRate)
    : RVAudioStreamingConfiguration(encodedAudioSampleRate, encodedNumberOfChannels, kEncoderTypePlatformAAC,
                                    audioBitRate, {kRVAudioChannelDefault}) {}

void RVAudioStreamingConfiguration::setHardwareSampleRateProvider(std::function<double()> p) {
    std::lock_guard<std::mutex> lock(providerMutex());
    provider() = std::move(p);
}

double RVAudioStreamingConfiguration::hardwareSampleRate() {
    std::function<double()> p;
    {
        std::lock_guard<std::mutex> lock(providerMutex());
        // The provider is copied under the lock and called after the lock is released. A provider
        // that itself calls setHardwareSampleRateProvider therefore cannot deadlock, and a
        // concurrent replacement cannot destroy the function while it runs.
        p = provider();
    }
    return p ? p() : 48000.0;
}

RVAudioStreamingConfiguration RVAudioStreamingConfiguration::initWithAudioQuality(const std::string& quality) {
    // The hardware rate is truncated to an integer; nothing negative or NaN reaches the cast.
    const double hw = hardwareSampleRate();
    // A rate of 0 for a non-finite or non-positive hardware rate snaps to 11025 in the
    // constructor. A finite rate is truncated: 47999.9 becomes 47999, then 48000. Rates of 1e18
    // and above clamp to the uint32 maximum, which also snaps to 48000.
    uint64_t rate = 0;
    if (std::isfinite(hw) && hw > 0)
        rate = hw >= 1e18 ? std::numeric_limits<uint32_t>::max() : static_cast<uint64_t>(hw);
    // A quality-based configuration is always mono, uses platform AAC and has the default channel
    // description.
    return RVAudioStreamingConfiguration(rate, 1, kEncoderTypePlatformAAC, audioBitRateFromeQuality(quality),
                                         {kRVAudioChannelDefault});
}

RVAudioStreamingConfiguration RVAudioStreamingConfiguration::defaultConfiguration() {
    return initWithAudioQuality(kRVAudioStreamingQualityHigh2);
}

// Rounds up to the next supported rate, so 16000 gives 22050 and 44101 gives 48000. Anything above
// 44100, 96000 included, gives 48000.
uint64_t RVAudioStreamingConfiguration::mostSimilarSupportedValueWithEncodedAudioSampleRate(uint64_t rate) {
    if (rate <= 11025) return 11025;
    if (rate <= 22050) return 22050;
    if (rate <= 44100) return 44100;
    return 48000;
}

uint64_t RVAudioStreamingConfiguration::convertToSupportedValueWithEncodedAudioSampleRate(uint64_t rate) {
    const uint64_t snapped = mostSimilarSupportedValueWithEncodedAudioSampleRate(rate);
    if (snapped != rate) {
        // The rate is clamped to the long range before the cast, so a huge uint64 value cannot
        // turn negative in the %li output.
        RVLogWarn(kRVLogTagParams, "the encoded sample rate %liHz is not supported, it's converted to %liHz",
                  static_cast<long>(std::min<uint64_t>(rate, std::numeric_limits<long>::max())),
                  static_cast<long>(snapped));
    }
    return snapped;
}

int32_t RVAudioStreamingConfiguration::audioBitRateFromeQuality(const std::string& quality) {
    if (quality == kRVAudioStreamingQualityHigh1) return 64000;
    if (quality == kRVAudioStreamingQualityHigh2) return 96000;
    // Any name other than the two known qualities, including an empty one, gets 128000.
    return 128000;
}

// The copy goes back through the constructor. Its rate is already a supported value, so no warning
// is logged again.
RVAudioStreamingConfiguration RVAudioStreamingConfiguration::copy() const {
    return RVAudioStreamingConfiguration(encodedAudioSampleRate_, encodedNumberOfChannels_, audioEncoderType_,
                                         audioBitRate_, inputAudioChannelDescriptions_);
}

void RVAudioStreamingConfiguration::setEncodedAudioSampleRate(uint64_t v) {
    encodedAudioSampleRate_ = convertToSupportedValueWithEncodedAudioSampleRate(v);
}

void RVAudioStreamingConfiguration::setAudioEncoderType(uint64_t v) {
    audioEncoderType_ = v;
    // The QoS counter goes up on every set to platform AAC, even when the type was platform AAC
    // already.
    if (v == kEncoderTypePlatformAAC) RVQosCollector::shareInstance().increment(RVQosCounter::audioHardEncode);
}

bool RVAudioStreamingConfiguration::isEqualToAudioStreamingConfiguration(
    const RVAudioStreamingConfiguration& other) const {
    if (encodedAudioSampleRate_ != other.encodedAudioSampleRate_ ||
        encodedNumberOfChannels_ != other.encodedNumberOfChannels_ ||
        audioEncoderType_ != other.audioEncoderType_ || audioBitRate_ != other.audioBitRate_)
        return false;
    const auto& mine = inputAudioChannelDescriptions_;
    const auto& theirs = other.inputAudioChannelDescriptions_;
    if (mine.size() != theirs.size()) return false;
    // The lists must have the same length, and each entry of this list must occur somewhere in the
    // other list, so order does not matter.
    return std::all_of(mine.begin(), mine.end(),
                       [&](const std::string& id) { return std::find(theirs.begin(), theirs.end(), id) != theirs.end(); });
}

std::string RVAudioStreamingConfiguration::description() const {
    std::string s = "audio stream config";
    s += ":encodedAudioSampleRate(" + std::to_string(encodedAudioSampleRate_) + ")";
    s += ":encodedNumberOfChannels(" + std::to_string(encodedNumberOfChannels_) + ")";
    s += ":audioBitRate(" + std::to_string(audioBitRate_) + ")";
    switch (audioEncoderType_) {
        case kEncoderTypePlatformAAC: s += ":audioencoderType(iOS_AAC)"; break;
        case kEncoderTypeSoftwareAACLC: s += ":audioencoderType(fdk_AAC_LC)"; break;
        case kEncoderTypeSoftwareHEAAC: s += ":audioencoderType(fdk_AAC_HE)"; break;
        // Other encoder types add no encoder field to the text.
        default: break;
    }
    for (const auto& id : inputAudioChannelDescriptions_) s += ":inputAudioChannelDescriptions(" + id + ")";
    return s;
}
