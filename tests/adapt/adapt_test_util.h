#pragma once
// Test doubles for the adaptation tests: a sending buffer with settable counts, a streaming
// session that records its reloads, a sender that feeds a collector the way the RTMP session
// does, and a capture of log lines.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "LogCapture.h"
#include "adapt/RVAdaptiveStreamingSessionProtocol.h"
#include "adapt/RVSendingBufferCounts.h"
#include "adapt/RVStreamDataFeed.h"
#include "platform/runtime/Log.h"

namespace adapttest {

struct FakeSendingBuffer : RVSendingBufferCounts {
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> capacity{300};
    std::atomic<uint64_t> droppedVideo{0};
    std::atomic<uint64_t> droppedAudio{0};

    uint64_t currentCount() const override { return count; }
    uint64_t totalBytes() const override { return bytes; }
    uint64_t maxCount() const override { return capacity; }
    uint64_t droppedVideoFrameCount() const override { return droppedVideo; }
    uint64_t droppedAudioFrameCount() const override { return droppedAudio; }
    void resetDroppedFrameCount() override {
        droppedVideo = 0;
        droppedAudio = 0;
    }
};

// Keeps a current average bitrate (nothing = a session without video) and every reload.
class RecordingSession : public RVAdaptiveStreamingSessionProtocol {
public:
    explicit RecordingSession(std::optional<uint64_t> bitrate) : bitrate_(bitrate) {}
    std::optional<uint64_t> videoStreamingAverageBitRate() const override {
        std::lock_guard<std::mutex> lock(m_);
        return bitrate_;
    }
    void reloadVideoStreamingAverageBitRate(uint64_t bitrate) override {
        std::lock_guard<std::mutex> lock(m_);
        bitrate_ = bitrate;
        reloads_.push_back(bitrate);
    }
    std::vector<uint64_t> reloads() const {
        std::lock_guard<std::mutex> lock(m_);
        return reloads_;
    }
    uint64_t bitrate() const {
        std::lock_guard<std::mutex> lock(m_);
        return bitrate_.value_or(0);
    }

private:
    mutable std::mutex m_;
    std::optional<uint64_t> bitrate_;
    std::vector<uint64_t> reloads_;
};

// Feeds a collector in the RTMP session's order, with its own running counts that it
// restarts at each status report.
class FakeSender {
public:
    FakeSender(RVStreamDataFeed& feed, FakeSendingBuffer& buffer) : feed_(feed), buffer_(buffer) {}
    // One tag queued into the buffer.
    void queue(uint64_t bodySize) {
        feed_.updateIncomingDataSize(bodySize);
        buffer_.count += 1;
        feed_.collectBufferSize(buffer_.count);
    }
    // One tag taken from the buffer and written in `ms` milliseconds.
    void send(bool video, uint64_t bodySize, double ms) {
        if (buffer_.count > 0) buffer_.count -= 1;
        if (video) {
            videoTags_ += 1;
            videoBytes_ += bodySize + 24;
            feed_.updateVideoTagCount(videoTags_, videoBytes_);
        } else {
            audioTags_ += 1;
            audioBytes_ += bodySize + 24;
            feed_.updateAudioTagCount(audioTags_, audioBytes_);
        }
        feed_.collectSentBytesCount(bodySize + 24);
        feed_.updateTcpSendTimeWithInterval(ms);
    }
    // The session's status report: its running counts start again from 0.
    void statusReport() { videoTags_ = videoBytes_ = audioTags_ = audioBytes_ = 0; }

private:
    RVStreamDataFeed& feed_;
    FakeSendingBuffer& buffer_;
    uint64_t videoTags_ = 0, videoBytes_ = 0, audioTags_ = 0, audioBytes_ = 0;
};

using ::LogCapture;

}  // namespace adapttest
