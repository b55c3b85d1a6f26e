#pragma once
// Process-wide per-stream counters: the RTMP session writes them after every tag it sends,
// the core session stores the GOP time, and the QoS recorder reads them into the stream
// records and zeroes them at stream start and after the stream-end record. Every field is
// read and written whole (atomics; the text under a small lock), so readers on other
// threads see a value from just before or just after a write, never a torn one.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class RVStreamReportInfo {
public:
    // The shared instance, created once on first use.
    static RVStreamReportInfo& shareInstance();

    uint64_t videoBufferSendFrames() const { return videoBufferSendFrames_.load(std::memory_order_relaxed); }
    void setVideoBufferSendFrames(uint64_t v) { videoBufferSendFrames_.store(v, std::memory_order_relaxed); }
    uint64_t audioBufferSendFrames() const { return audioBufferSendFrames_.load(std::memory_order_relaxed); }
    void setAudioBufferSendFrames(uint64_t v) { audioBufferSendFrames_.store(v, std::memory_order_relaxed); }
    // Duration of one group of pictures, ms.
    double gopTime() const { return gopTime_.load(std::memory_order_relaxed); }
    void setGopTime(double v) { gopTime_.store(v, std::memory_order_relaxed); }
    uint64_t totalSendBytes() const { return totalSendBytes_.load(std::memory_order_relaxed); }
    void setTotalSendBytes(uint64_t v) { totalSendBytes_.store(v, std::memory_order_relaxed); }
    std::string remoteId() const;
    void setRemoteId(std::string v);
    // Sum of the network write durations of the current stream, ms.
    double totalTcpSendTime() const { return totalTcpSendTime_.load(std::memory_order_relaxed); }
    void setTotalTcpSendTime(double v) { totalTcpSendTime_.store(v, std::memory_order_relaxed); }
    // Adds one write's duration in one atomic step.
    void addTotalTcpSendTime(double ms);

    // Zeroes the two tag counts and the byte total of the shared instance, empties its
    // remote id, and zeroes this object's TCP send time. The GOP time stays.
    void setStreamReportInfoZero();

    RVStreamReportInfo();
    RVStreamReportInfo(const RVStreamReportInfo&) = delete;
    RVStreamReportInfo& operator=(const RVStreamReportInfo&) = delete;

private:
    std::atomic<uint64_t> videoBufferSendFrames_{0};
    std::atomic<uint64_t> audioBufferSendFrames_{0};
    std::atomic<double> gopTime_{0};
    std::atomic<uint64_t> totalSendBytes_{0};
    mutable std::mutex remoteIdMutex_;
    std::string remoteId_;
    std::atomic<double> totalTcpSendTime_{0};
};
