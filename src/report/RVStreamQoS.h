#pragma once
// The per-stream statistics recorder. The core session feeds it the counts of the frames it
// receives, encodes and drops and the facts of the current connection, and asks it at fixed
// moments for a record: stream start, every sample interval, stream end, network change and
// audio interruption. Each record is posted synchronously on the caller's thread on the
// default notification centre, with the recorder as sender and userInfo {"message":
// RVQoSRecord}; the report manager turns it into a line and uploads it. The recorder writes
// and sends nothing itself.
//
//  - The period counters change under one lock; postStreaming takes them and starts the next
//    period in the same critical section, so every counted frame belongs to exactly one record.
//  - A period's length comes from the monotonic clock (wall-clock steps do not skew the
//    rates); a period of zero length, or none started, gives rates of 0. Every figure turned
//    into an unsigned number is clamped at 0 first (no negative value wraps around).
//  - The push URL contributes its scheme, domain and path only; its query (stream key, token,
//    nonce) never reaches a record or a log line.
//  - The user-interface frame rate is measured by a 60 Hz timer on the main queue standing in
//    for the display's refresh: a busy main thread lowers it as a slow UI would.
//
// Three sources are process-wide and set by the streaming environment (they live in modules
// above this one): the device identifier, the real domain of a push URL (dispatch) and, for
// tests, the device facts.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <tidecast/platform/foundation/URL.h>
#include <tidecast/platform/runtime/Error.h>
#include "platform/runtime/Timer.h"
#include "report/RVQoSRecord.h"
#include "report/RVUIFrameCounter.h"

inline constexpr const char* RVQoSStreamStartPostNotification = "rova.notification.qos.stream_start";
inline constexpr const char* RVQoSStreamPostNotification = "rova.notification.qos.stream";
inline constexpr const char* RVQoSStreamEndPostNotification = "rova.notification.qos.stream_end";
inline constexpr const char* RVQoSNetworkPostNotification = "rova.noitificaiton.qos.network";
inline constexpr const char* RVQoSAudioInterruptBeganPostNotification =
    "rova.notification.qos.ios_audio_interrupt_began";
inline constexpr const char* RVQoSAudioInterruptEndPostNotification = "rova.notification.qos.ios_audio_interrupt_end";
// Posted by the camera source after each processed picture, from any sender, with the time
// its filters took in milliseconds (double) under kRVQoSVideoFilterTimeKey; the streaming
// session hands it to its recorder.
inline constexpr const char* RVQoSVideoFilterTimeNotification = "rova.notification.qos.video_filter_time";
inline constexpr const char* kRVQoSVideoFilterTimeKey = "videoFilterTime";
// The userInfo key under which every record travels.
inline constexpr const char* kRVQoSMessageKey = "message";

// The device and network facts the stream-end and network-change records carry.
struct RVQoSDeviceFacts {
    std::string deviceName;        // marketing name, else the machine identifier
    std::string systemName;        // the operating system ("Linux")
    std::string systemVersion;
    std::string bundleIdentifier;
    std::string appVersion;        // the host's short version
    std::string sysCpuUsage;
    std::string sysMemoryUsage;
    std::optional<std::string> networkType;  // "WIFI", "" without network, ...
    std::optional<std::string> localIP;
    std::optional<std::string> dnsResolver;
    std::optional<std::string> wifiName;
    std::string serviceProvider;   // asked only off Wi-Fi
    uint64_t wifiLevel = 0;

    // Asked of this device now.
    static RVQoSDeviceFacts current();
};

class RVStreamQoS : public std::enable_shared_from_this<RVStreamQoS> {
public:
    static std::shared_ptr<RVStreamQoS> create();
    ~RVStreamQoS();
    RVStreamQoS(const RVStreamQoS&) = delete;
    RVStreamQoS& operator=(const RVStreamQoS&) = delete;

    // ---- process-wide sources (null restores the default) -------------------------------
    // Default: the application's persisted device identifier.
    static void setDeviceIDProvider(std::function<std::string()> provider);
    // The device identifier the records carry (the diagnosis reports name the device by it).
    static std::string deviceID();
    // Default: the URL's host.
    static void setRealDomainProvider(std::function<std::string(const platform::URL&)> provider);
    // Default: RVQoSDeviceFacts::current().
    static void setDeviceFactsProvider(std::function<RVQoSDeviceFacts()> provider);

    // ---- lifecycle ------------------------------------------------------------------------
    // Effective once: reset(), then the UI frame counter starts on the main queue.
    void start();
    // Stops the UI frame counter (nothing unless started).
    void stop();
    bool isStart() const { return isStart_.load(); }
    // Zeroes the period counters, the four last figures, the filter time, the stream start
    // time and the two buffer-dropped counts; the frames dropped before encoding, the UI
    // frame rate and the connection facts stay.
    void reset();
    // One refresh of the display (seconds on a monotonic time line).
    void tick(double timestampSeconds);

    // ---- facts of the stream and the connection ----------------------------------------
    bool quicEnable() const { return quicEnable_.load(); }
    void setQuicEnable(bool v) { quicEnable_.store(v); }
    uint32_t tcpConnect() const { return tcpConnect_.load(); }
    void setTcpConnect(uint32_t v) { tcpConnect_.store(v); }
    uint32_t rtmpConnect() const { return rtmpConnect_.load(); }
    void setRtmpConnect(uint32_t v) { rtmpConnect_.store(v); }
    uint32_t firstByte() const { return firstByte_.load(); }
    void setFirstByte(uint32_t v) { firstByte_.store(v); }
    float appCpu() const { return appCpu_.load(); }
    void setAppCpu(float v) { appCpu_.store(v); }
    float appMemory() const { return appMemory_.load(); }
    void setAppMemory(float v) { appMemory_.store(v); }

    std::string sdkVersion() const;
    void setSdkVersion(std::string v);
    std::string rtmpVersion() const;
    void setRtmpVersion(std::string v);
    std::optional<platform::URL> pushURL() const;
    void setPushURL(std::optional<platform::URL> url);
    std::string remoteIP() const;
    void setRemoteIP(std::string v);
    std::string reqID() const;
    void setReqID(std::string v);
    std::string audioEncoder() const;
    void setAudioEncoder(std::string v);
    std::string videoEncoder() const;
    void setVideoEncoder(std::string v);

    uint64_t expectVideoFrame() const { return expectVideoFrame_.load(); }
    void setExpectVideoFrame(uint64_t v) { expectVideoFrame_.store(v); }
    uint64_t expectAudioFrame() const { return expectAudioFrame_.load(); }
    void setExpectAudioFrame(uint64_t v) { expectAudioFrame_.store(v); }
    double videoFilterTime() const { return videoFilterTime_.load(); }
    void setVideoFilterTime(double v) { videoFilterTime_.store(v); }
    double lastAudioFps() const { return lastAudioFps_.load(); }
    void setLastAudioFps(double v) { lastAudioFps_.store(v); }
    double lastVideoFps() const { return lastVideoFps_.load(); }
    void setLastVideoFps(double v) { lastVideoFps_.store(v); }
    double lastAudioBps() const { return lastAudioBps_.load(); }
    void setLastAudioBps(double v) { lastAudioBps_.store(v); }
    double lastVideoBps() const { return lastVideoBps_.load(); }
    void setLastVideoBps(double v) { lastVideoBps_.store(v); }
    uint64_t videoBufferDroppedFrames() const { return videoBufferDroppedFrames_.load(); }
    void setVideoBufferDroppedFrames(uint64_t v) { videoBufferDroppedFrames_.store(v); }
    uint64_t audioBufferDroppedFrames() const { return audioBufferDroppedFrames_.load(); }
    void setAudioBufferDroppedFrames(uint64_t v) { audioBufferDroppedFrames_.store(v); }
    uint64_t uiFps() const { return frameCounter_->fps(); }
    // Time the current stream connected, ms since 1970; 0 = none recorded.
    double streamStartTime() const { return streamStartTime_.load(); }

    // ---- period counters (each under the statistics lock) --------------------------------
    // The period starts now; the received, dropped and encoded video counts go to 0.
    void resetStatisticTimerAndState();
    void statisticAddAudio(uint64_t bytes);
    void statisticAddVideo(uint64_t bytes);
    void statisticDropVideo(uint64_t count);
    void statisticDropVideoSource(uint64_t count);
    void statisticAddEncodedAudio(uint64_t size);  // the size is not used
    void statisticAddEncodedVideo(uint64_t size);

    // ---- records --------------------------------------------------------------------------
    RVQoSRecord getBaseInfoWithType(const std::string& type) const;
    RVQoSRecord getMediaBaseInfoWithType(const std::string& type) const;
    // The 24 device fields of the stream-end record.
    RVQoSRecord getEndBaseInfoWithError(const platform::ErrorPtr& error) const;
    RVQoSRecord getNetworkChangeInfo() const;

    void postStreamStart();
    // Posts the period's record and starts the next period.
    void postStreaming();
    // Null error: a plain disconnection.
    void postStreamEndWithError(const platform::ErrorPtr& error);
    void postNetworkChange();
    void postAudioInterruptBegan();
    void postAudioInterruptEnd();

private:
    RVStreamQoS() = default;
    void post(const char* name, RVQoSRecord record, bool logAsDictionary, bool debugLevel);

    // Facts written by the core session and read by the posts: numbers are atomics, texts
    // and the URL are guarded by factsMutex_.
    std::atomic<bool> quicEnable_{false};
    std::atomic<bool> isStart_{false};
    std::atomic<uint32_t> tcpConnect_{0}, rtmpConnect_{0}, firstByte_{0};
    std::atomic<float> appCpu_{0}, appMemory_{0};
    mutable std::mutex factsMutex_;
    std::string sdkVersion_, rtmpVersion_, remoteIP_, reqID_, audioEncoder_, videoEncoder_;
    std::optional<platform::URL> pushURL_;
    std::atomic<uint64_t> expectVideoFrame_{0}, expectAudioFrame_{0};
    std::atomic<double> videoFilterTime_{0}, lastAudioFps_{0}, lastVideoFps_{0}, lastAudioBps_{0}, lastVideoBps_{0};
    std::atomic<uint64_t> videoBufferDroppedFrames_{0}, audioBufferDroppedFrames_{0};
    std::atomic<double> streamStartTime_{0};

    // The UI frame rate over windows of one second.
    const std::shared_ptr<RVUIFrameCounter> frameCounter_ = RVUIFrameCounter::create({1.0, false});

    // The period counters.
    struct Period {
        double beginWallMs = 0;                 // statisticBeginAt
        std::optional<uint64_t> beginMonoNs;    // unset: no period started
        uint64_t receivedVideo = 0, encodedVideo = 0, droppedVideo = 0, droppedVideoSource = 0;
        uint64_t receivedAudio = 0, encodedAudio = 0, videoTotalBit = 0, audioTotalBit = 0;
    };
    mutable std::mutex statisticLock_;
    Period period_;
};
