#include "report/RVQosCollector.h"

RVQosCollector& RVQosCollector::shareInstance() {
    static RVQosCollector* instance = new RVQosCollector();  // lives for the process
    return *instance;
}

const std::array<std::string_view, RVQosCollector::kCounterCount>& RVQosCollector::counterKeys() {
    static constexpr std::array<std::string_view, kCounterCount> keys = {
        "streamInit",    "cameraConfig",   "microphoneConfig", "encodeConfig",    "mediaStreamingDestroy",
        "quic",          "mediaStreamingStart", "mediaStreamingStop", "toggleCamera", "startCapture",
        "stopCapture",   "beautify",       "waterMark",        "clearWaterMark",  "captureFrame",
        "pushImage",     "playback",       "muted",            "audioFile",       "closeAudioFile",
        "videoHardEncode", "audioHardEncode",
    };
    return keys;
}

std::string_view RVQosCollector::counterKey(RVQosCounter counter) { return counterKeys()[index(counter)]; }

void RVQosCollector::resetCounters() {
    for (auto& c : counters_) c.store(0, std::memory_order_relaxed);
}
