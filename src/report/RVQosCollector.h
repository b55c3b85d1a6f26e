#pragma once
// Feature-usage counters: one process-wide collector with 22 counters that the public
// facades, the core session and the audio streaming configuration raise by one per use.
// Each counter is one atomic 64-bit word; increment() is a single atomic add, so
// concurrent callers never lose a count.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

// The counters in key order (the order of the counter file's members).
enum class RVQosCounter : size_t {
    streamInit,
    cameraConfig,
    microphoneConfig,
    encodeConfig,
    mediaStreamingDestroy,
    quic,
    mediaStreamingStart,
    mediaStreamingStop,
    toggleCamera,
    startCapture,
    stopCapture,
    beautify,
    waterMark,
    clearWaterMark,
    captureFrame,
    pushImage,
    playback,
    muted,
    audioFile,
    closeAudioFile,
    videoHardEncode,
    audioHardEncode,
};

class RVQosCollector {
public:
    static constexpr size_t kCounterCount = 22;

    // The shared collector, created once on first use.
    static RVQosCollector& shareInstance();

    // The counter's key text ("streamInit", ...), the same as its name.
    static std::string_view counterKey(RVQosCounter counter);
    static const std::array<std::string_view, kCounterCount>& counterKeys();

    int64_t counter(RVQosCounter c) const { return counters_[index(c)].load(std::memory_order_relaxed); }
    void setCounter(RVQosCounter c, int64_t value) { counters_[index(c)].store(value, std::memory_order_relaxed); }
    // Adds one in one atomic step; returns the new value.
    int64_t increment(RVQosCounter c) { return counters_[index(c)].fetch_add(1, std::memory_order_relaxed) + 1; }
    // Sets every counter to 0.
    void resetCounters();

#define RV_QOS_COUNTER_ACCESSORS(name, Name)                                  \
    int64_t name() const { return counter(RVQosCounter::name); }              \
    void set##Name(int64_t value) { setCounter(RVQosCounter::name, value); }
    RV_QOS_COUNTER_ACCESSORS(streamInit, StreamInit)
    RV_QOS_COUNTER_ACCESSORS(cameraConfig, CameraConfig)
    RV_QOS_COUNTER_ACCESSORS(microphoneConfig, MicrophoneConfig)
    RV_QOS_COUNTER_ACCESSORS(encodeConfig, EncodeConfig)
    RV_QOS_COUNTER_ACCESSORS(mediaStreamingDestroy, MediaStreamingDestroy)
    RV_QOS_COUNTER_ACCESSORS(quic, Quic)
    RV_QOS_COUNTER_ACCESSORS(mediaStreamingStart, MediaStreamingStart)
    RV_QOS_COUNTER_ACCESSORS(mediaStreamingStop, MediaStreamingStop)
    RV_QOS_COUNTER_ACCESSORS(toggleCamera, ToggleCamera)
    RV_QOS_COUNTER_ACCESSORS(startCapture, StartCapture)
    RV_QOS_COUNTER_ACCESSORS(stopCapture, StopCapture)
    RV_QOS_COUNTER_ACCESSORS(beautify, Beautify)
    RV_QOS_COUNTER_ACCESSORS(waterMark, WaterMark)
    RV_QOS_COUNTER_ACCESSORS(clearWaterMark, ClearWaterMark)
    RV_QOS_COUNTER_ACCESSORS(captureFrame, CaptureFrame)
    RV_QOS_COUNTER_ACCESSORS(pushImage, PushImage)
    RV_QOS_COUNTER_ACCESSORS(playback, Playback)
    RV_QOS_COUNTER_ACCESSORS(muted, Muted)
    RV_QOS_COUNTER_ACCESSORS(audioFile, AudioFile)
    RV_QOS_COUNTER_ACCESSORS(closeAudioFile, CloseAudioFile)
    RV_QOS_COUNTER_ACCESSORS(videoHardEncode, VideoHardEncode)
    RV_QOS_COUNTER_ACCESSORS(audioHardEncode, AudioHardEncode)
#undef RV_QOS_COUNTER_ACCESSORS

    RVQosCollector(const RVQosCollector&) = delete;
    RVQosCollector& operator=(const RVQosCollector&) = delete;

private:
    RVQosCollector() = default;
    static constexpr size_t index(RVQosCounter c) { return static_cast<size_t>(c); }

    std::array<std::atomic<int64_t>, kCounterCount> counters_{};
};
