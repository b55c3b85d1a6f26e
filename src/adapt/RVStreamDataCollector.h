#pragma once
// The meter between the RTMP sender and the adaptive controllers. The sender feeds it (see
// RVStreamDataFeed) while it queues and writes FLV tags; every 2 s a timer on the main queue
// condenses what arrived in the period into one RVStreamBrief, hands it to every observer
// (on the observer's work queue, or on the collector's own serial queue) and starts the next
// period.
//
// Periods: start() begins a fresh period (nothing fed before it counts); each broadcast ends
// one, with or without observers. Rates divide what was sent in the period by its length: the
// sender's running tag counts and byte totals (which it restarts at its own status reports)
// are turned into per-period increments here, so a restart of the sender's counts loses or
// repeats nothing.
//
// Feeding counts only while the collector is started and has at least one observer.
// Observers are held weakly, in registration order; an observer removes itself when it goes
// away (removeStreamObserver takes a plain pointer for that reason).
//
// Thread-safe: feeding comes from the sender's send queue and from the thread that queues
// tags, the broadcast runs on the main queue, observers and settings may change from any
// thread. No lock is held while an observer or the sending buffer is called.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "adapt/RVStreamBrief.h"
#include "adapt/RVStreamDataCollectorProtocol.h"
#include "adapt/RVStreamDataFeed.h"
#include <tidecast/platform/runtime/DispatchQueue.h>
#include "platform/runtime/Timer.h"

class RVStreamDataCollector : public RVStreamDataFeed, public std::enable_shared_from_this<RVStreamDataCollector> {
public:
    static constexpr uint64_t kBroadcastIntervalMs = 2000;
    static constexpr const char* kQueueLabel = "com.zemba.rova.dataCollector.queue";

    // The process-wide collector, made on first use.
    static std::shared_ptr<RVStreamDataCollector> sharedCollector();
    // A separate collector (the library uses the shared one).
    static std::shared_ptr<RVStreamDataCollector> create();
    ~RVStreamDataCollector() override;

    // Starts the broadcast cycle with a fresh period; nothing when already started.
    void start() override;
    // Ends the cycle: no brief after this returns.
    void stop() override;
    // Forgets every observer.
    void destroy() override;
    bool isStarted() const { return started_.load(); }

    // Null ignored; an observer already registered is not added twice.
    void addStreamObserver(const std::shared_ptr<RVStreamDataCollectorProtocol>& observer);
    void removeStreamObserver(const RVStreamDataCollectorProtocol* observer);
    bool hasStreamObserver(const RVStreamDataCollectorProtocol* observer) const;
    size_t observerCount() const;
    // Started, with at least one observer.
    bool shouldCollectData() const;

    // Held weakly.
    void setSendingBuffer(const std::shared_ptr<RVSendingBufferCounts>& buffer) override;
    std::shared_ptr<RVSendingBufferCounts> sendingBuffer() const;
    // The buffer's currentCount, totalBytes x 8 and maxCount; 0 without a buffer.
    uint64_t currentSendingBufferSize() const;
    uint64_t currentSendingBufferBits() const;
    uint64_t maxSendingBufferSize() const;

    // Whether the application is in the background, asked on the main queue at each brief
    // (the environment connects the application's state; without it: never).
    void setBackgroundStateProvider(std::function<bool()> isInBackground);

    // Feeding (RVStreamDataFeed).
    void updateIncomingDataSize(uint64_t bytes) override;
    void collectBufferSize(uint64_t itemCount) override;
    void updateVideoTagCount(uint64_t tagCount, uint64_t totalVideoSizeInBytes) override;
    void updateAudioTagCount(uint64_t tagCount, uint64_t totalAudioSizeInBytes) override;
    void collectSentBytesCount(uint64_t bytes) override;
    // Negative or non-finite durations are ignored.
    void updateTcpSendTimeWithInterval(double milliseconds) override;

    // The sender's last reported running values.
    uint64_t videoTagCount() const;
    uint64_t audioTagCount() const;
    uint64_t totalVideoSizeInBytes() const;
    uint64_t totalAudioSizeInBytes() const;
    // The current period's totals.
    uint64_t incomingDataSizeInBytes() const;
    uint64_t outgoingDataSizeInBytes() const;
    double totalTcpSendTime() const;
    uint64_t totalTcpSendCount() const;

    // The default delivery queue.
    const platform::DispatchQueuePtr& broadcastQueue() const { return broadcastQueue_; }

private:
    RVStreamDataCollector();
    void broadcast();

    struct Observer {
        std::weak_ptr<RVStreamDataCollectorProtocol> handle;
        const RVStreamDataCollectorProtocol* identity = nullptr;
    };
    // A sender's running count and byte total of one track, as last reported.
    struct Reported {
        uint64_t tags = 0;
        uint64_t bytes = 0;
    };
    // What the send side fed in the current period (guarded by sentLock_).
    struct SentPeriod {
        std::vector<uint64_t> samples;
        uint64_t outgoingBytes = 0;
        uint64_t videoTags = 0;
        uint64_t videoBytes = 0;
        uint64_t audioTags = 0;
        uint64_t audioBytes = 0;
        double tcpSendTime = 0;
        uint64_t tcpSendCount = 0;
    };
    // What the queuing side fed in the current period (guarded by bufferLock_).
    struct BufferPeriod {
        std::vector<uint64_t> samples;
        uint64_t incomingBytes = 0;
    };
    void updateTagCount(Reported& reported, uint64_t tags, uint64_t bytes, uint64_t SentPeriod::*periodTags,
                        uint64_t SentPeriod::*periodBytes);
    void resetPeriodLocked(uint64_t nowNs);  // caller holds lock_

    // lock_ before sentLock_ before bufferLock_ when more than one is taken.
    mutable std::mutex lock_;
    std::vector<Observer> observers_;
    uint64_t periodStartNs_ = 0;
    std::function<bool()> isInBackground_;
    std::weak_ptr<RVSendingBufferCounts> sendingBuffer_;
    platform::TimerPtr timer_;

    std::atomic<bool> started_{false};
    std::atomic<size_t> observerCount_{0};

    mutable std::mutex sentLock_;
    SentPeriod sent_;
    Reported video_;
    Reported audio_;

    mutable std::mutex bufferLock_;
    BufferPeriod buffer_;

    platform::DispatchQueuePtr broadcastQueue_;
};
