#pragma once
// Feature-usage counters: one process-wide collector with 22 counters that the public
// facades, the core session and the audio streaming configuration raise by one per use.
// Each counter is one atomic 64-bit word; increment() is a single atomic add, so
// concurrent callers never lose a count.
//
// The counts are kept, with a few facts about the application and the device, in
// Documents/RVStream_Qos_Log/RVStream_Qos_Log.log: the standard Base64 text of one compact
// JSON object whose members are all texts (the eight facts and the 22 counters in decimal;
// unknown members read from the file are kept). Every shareInstance() queues a check on the
// collector's queue that writes the file and, once the counting period is a day old, uploads
// it: a GET of <usageURL>/briefclip/log/token, then a POST of the non-zero members to
// <analyticsURL>/api/v1/data?host=sdkTest&sourcetype=json&repo=sdk&token=<token>. A success
// deletes the file and the next check starts a new period.
//
//  - The period's start is kept (wall clock) beside the file, set when a check starts a new
//    file, so an upload happens at most once per 24 hours; the first check of a process never
//    uploads (the due state it acts on comes from an earlier check).
//  - No count is lost at the period's edges: the first load of the file adds its values to
//    the counts made before it, a new file starts from the counts in memory, and a success
//    takes off exactly the counts that were sent.
//  - With the usage service off (usageURL or analyticsURL empty in the settings record), or
//    setEnabled(false), checks touch no file and send nothing; the counters still count.
//  - Upload failures are silent and keep the file for a later check; the token is never
//    logged; one upload at a time.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tidecast/platform/foundation/HttpClient.h>
#include "platform/foundation/Json.h"
#include <tidecast/platform/runtime/DispatchQueue.h>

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

class RVQosCollector : public std::enable_shared_from_this<RVQosCollector> {
public:
    static constexpr size_t kCounterCount = 22;
    // Age of a counting period at which it is uploaded.
    static constexpr int64_t kUploadPeriodMs = 86'400'000;

    struct Options {
        std::string documentsDirectory;      // empty: the application's Documents folder
        platform::HttpClientPtr httpClient;  // null: the shared client
    };

    // The shared collector, created once on first use; every call queues a check.
    static RVQosCollector& shareInstance();
    // A collector of its own (no check queued).
    static std::shared_ptr<RVQosCollector> create(Options options);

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

    // File and upload work on or off (on at creation); the counters count either way.
    bool enabled() const { return enabled_.load(); }
    void setEnabled(bool enabled) { enabled_.store(enabled); }
    // The counter file existed at the last check.
    bool exist() const { return exist_.load(); }
    // 1 when the last check found the counting period a day old.
    uint64_t qosState() const { return qosState_.load(); }
    // <Documents>/RVStream_Qos_Log and the counter file in it (the Documents folder is asked
    // for only here, so a collector whose service is off creates nothing).
    std::string qosDirPath() const;
    std::string qosFilePath() const;
    // File and upload work runs here, one step at a time.
    const platform::DispatchQueuePtr& operationQueue() const { return operationQueue_; }

    // Queues the check of the counter file that may start the upload.
    void checkFileAndQosReportTime();

    // The object a counter file's text holds (Base64 of JSON), or nullopt.
    static std::optional<platform::json::Json> receiveDicWithString(std::string_view text);
    // The upload body for a counter file's text: the pretty-printed JSON array of one object
    // {"raw": <pretty-printed JSON of every member not equal to the text "0">}; nullopt when
    // the text does not hold an object.
    static std::optional<std::string> decodeDataWithFileStr(std::string_view text);

    ~RVQosCollector();
    RVQosCollector(const RVQosCollector&) = delete;
    RVQosCollector& operator=(const RVQosCollector&) = delete;

private:
    explicit RVQosCollector(Options options);
    static constexpr size_t index(RVQosCounter c) { return static_cast<size_t>(c); }

    // On operationQueue.
    void check();
    bool judgeQosFileIsExist();
    void writeQosDataToFile();
    platform::json::Json dictionaryConform();
    void getSecurityToken();
    void sendStreamQos(const std::string& token);
    void uploadSucceeded(const std::string& sentText);

    std::array<std::atomic<int64_t>, kCounterCount> counters_{};
    std::atomic<bool> enabled_{true};
    std::atomic<bool> exist_{false};
    std::atomic<uint64_t> qosState_{0};
    const std::string documentsDirectory_;
    const platform::HttpClientPtr httpClient_;
    const platform::DispatchQueuePtr operationQueue_;
    // operationQueue only.
    std::optional<platform::json::Json> jsonDictionary_;
    int64_t fileCreateDateMs_ = 0;
    bool uploading_ = false;
};
