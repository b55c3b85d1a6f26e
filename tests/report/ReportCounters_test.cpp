/*
 * Tests two shared singletons: the QoS counter collector and the stream report info. For the
 * collector it checks the key table and its order, that named setters and getters map onto the
 * indexed counters, reset, and increments racing from eight threads. For the report info it checks
 * that zeroing keeps the GOP time, and runs one writer thread against a reading loop. State lives
 * on process-wide instances, so each test first resets or sets the values it later checks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "report/RVQosCollector.h"
#include "report/RVStreamReportInfo.h"

TEST(QosCollector, TwentyTwoCountersInKeyOrder) {
    const std::vector<std::string_view> expected = {
        "streamInit",      "cameraConfig",   "microphoneConfig", "encodeConfig", "mediaStreamingDestroy",
        "quic",            "mediaStreamingStart", "mediaStreamingStop", "toggleCamera", "startCapture",
        "stopCapture",     "beautify",       "waterMark",        "clearWaterMark", "captureFrame",
        "pushImage",       "playback",       "muted",            "audioFile",    "closeAudioFile",
        "videoHardEncode", "audioHardEncode"};
    const auto& keys = RVQosCollector::counterKeys();
    // The size is asserted first, so the loop below never indexes past either vector.
    ASSERT_EQ(keys.size(), expected.size());
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], expected[i]);
    EXPECT_EQ(RVQosCollector::counterKey(RVQosCounter::audioHardEncode), "audioHardEncode");
    // shareInstance hands back one object on every call, checked by comparing addresses.
    EXPECT_EQ(&RVQosCollector::shareInstance(), &RVQosCollector::shareInstance());
}

TEST(QosCollector, NamedAccessorsReachTheirOwnCounter) {
    auto& q = RVQosCollector::shareInstance();
    // Counters on the shared instance carry over from other tests, so they are cleared before the
    // checks.
    q.resetCounters();
    q.setToggleCamera(7);
    // muted() reads the counter back, so after the reset this stores 0 + 1 = 1.
    q.setMuted(q.muted() + 1);
    EXPECT_EQ(q.counter(RVQosCounter::toggleCamera), 7);
    EXPECT_EQ(q.counter(RVQosCounter::muted), 1);
    EXPECT_EQ(q.counter(RVQosCounter::playback), 0);
    // increment returns the new value: 0 after the reset, so 1 after one call.
    EXPECT_EQ(q.increment(RVQosCounter::quic), 1);
    EXPECT_EQ(q.quic(), 1);
    q.resetCounters();
    // RVQosCounter(i) walks every index from 0 to kCounterCount - 1, so every counter must read 0
    // after the reset.
    for (size_t i = 0; i < RVQosCollector::kCounterCount; ++i) EXPECT_EQ(q.counter(RVQosCounter(i)), 0);
}

TEST(QosCollector, ConcurrentIncrementsLoseNothing) {
    auto& q = RVQosCollector::shareInstance();
    // Only streamInit is zeroed, because it is the only counter this test reads.
    q.setStreamInit(0);
    constexpr int kThreads = 8, kEach = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) q.increment(RVQosCounter::streamInit);
        });
    for (auto& t : threads) t.join();
    // 8 threads × 20000 = 160000; a read-modify-write that lost an update would leave the total
    // short.
    EXPECT_EQ(q.streamInit(), int64_t(kThreads) * kEach);
}

TEST(StreamReportInfo, ZeroingKeepsTheGopTime) {
    auto& info = RVStreamReportInfo::shareInstance();
    info.setGopTime(3000);
    info.setVideoBufferSendFrames(10);
    info.setAudioBufferSendFrames(20);
    info.setTotalSendBytes(30);
    info.setRemoteId("peer");
    info.setTotalTcpSendTime(1.5);
    info.addTotalTcpSendTime(2.0);
    EXPECT_DOUBLE_EQ(info.totalTcpSendTime(), 3.5);
    // After zeroing, the frame counts, bytes, remote id and send time are back to zero or empty,
    // while gopTime still holds 3000.
    info.setStreamReportInfoZero();
    EXPECT_EQ(info.videoBufferSendFrames(), 0u);
    EXPECT_EQ(info.audioBufferSendFrames(), 0u);
    EXPECT_EQ(info.totalSendBytes(), 0u);
    EXPECT_EQ(info.remoteId(), "");
    EXPECT_DOUBLE_EQ(info.totalTcpSendTime(), 0);
    EXPECT_DOUBLE_EQ(info.gopTime(), 3000);

    // On another object, the three counts of the shared instance are zeroed and the
    // receiver's own send time.
    RVStreamReportInfo other;
    info.setTotalSendBytes(5);
    info.setTotalTcpSendTime(4);
    other.setTotalTcpSendTime(9);
    other.setStreamReportInfoZero();
    EXPECT_EQ(info.totalSendBytes(), 0u);
    EXPECT_DOUBLE_EQ(info.totalTcpSendTime(), 4);
    EXPECT_DOUBLE_EQ(other.totalTcpSendTime(), 0);
}

TEST(StreamReportInfo, WriterAndReadersOnDifferentThreads) {
    auto& info = RVStreamReportInfo::shareInstance();
    // Starting from zero makes the final totals exact: 20000 frames, and 20000 additions of 1.0
    // giving 20000.0 seconds.
    info.setStreamReportInfoZero();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (uint64_t i = 1; i <= 20000; ++i) {
            info.setVideoBufferSendFrames(i);
            info.setTotalSendBytes(i * 100);
            info.addTotalTcpSendTime(1.0);
            // Writing the remote id while the main loop reads it exercises concurrent access to a
            // string field.
            if (i % 1000 == 0) info.setRemoteId("");
        }
        done = true;
    });
    uint64_t last = 0;
    while (!done) {
        const uint64_t v = info.videoBufferSendFrames();
        EXPECT_GE(v, last);  // a single writer's count never goes back
        last = v;
        (void)info.remoteId();
    }
    writer.join();
    // The checks run after join, so the writer's last values are visible.
    EXPECT_EQ(info.videoBufferSendFrames(), 20000u);
    EXPECT_DOUBLE_EQ(info.totalTcpSendTime(), 20000.0);
}
