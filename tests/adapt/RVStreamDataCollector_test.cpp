/*
 * Tests RVStreamDataCollector by feeding it through a FakeSender and a FakeSendingBuffer, then
 * reading the briefs that a RecordingObserver receives. Time comes from the fixture's FakeClock.
 * tick() moves that clock forward and drains the queues a brief passes through, so every brief
 * that fell due has been delivered before the assertions run. Most tests add an observer and call
 * start() before feeding, because these cases show that data fed while stopped, or while nobody
 * observes, is not collected. Rates in a brief are per second over the 2 s period, so one tag in a
 * period reads as 0.5.
 */
#include "adapt/RVStreamDataCollector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "adapt_test_util.h"
#include "platform/runtime/Clock.h"

using adapttest::FakeSender;
using adapttest::FakeSendingBuffer;
using platform::DispatchQueue;

namespace {
// Records each brief it receives, with its background flag and the label of the queue it ran on.
// One mutex guards all three vectors, because deliveries run on dispatch queues while the test
// thread reads them.
class RecordingObserver : public RVStreamDataCollectorProtocol {
public:
    // With no queue given, the work queue is null; OnePeriodBecomesOneBrief shows that such an
    // observer is then called on the collector's own queue.
    explicit RecordingObserver(platform::DispatchQueuePtr queue = nullptr) : queue_(std::move(queue)) {}
    void streamDataCollectorDidUpdateStreamBriefDidEnterBackground(const std::shared_ptr<RVStreamDataCollector>&,
                                                                   const RVStreamBrief& brief,
                                                                   bool background) override {
        std::lock_guard<std::mutex> lock(m_);
        briefs_.push_back(brief);
        backgrounds_.push_back(background);
        auto q = DispatchQueue::current();
        // An empty label means the call did not run on a dispatch queue.
        labels_.push_back(q ? q->label() : "");
    }
    platform::DispatchQueuePtr streamDataCollectorObserverWorkQueue() override { return queue_; }

    // Returns a copy taken under the lock, so the test never reads a vector while a delivery is
    // appending to it.
    std::vector<RVStreamBrief> briefs() const {
        std::lock_guard<std::mutex> lock(m_);
        return briefs_;
    }
    std::vector<bool> backgrounds() const {
        std::lock_guard<std::mutex> lock(m_);
        return backgrounds_;
    }
    std::vector<std::string> labels() const {
        std::lock_guard<std::mutex> lock(m_);
        return labels_;
    }

private:
    platform::DispatchQueuePtr queue_;
    mutable std::mutex m_;
    std::vector<RVStreamBrief> briefs_;
    std::vector<bool> backgrounds_;
    std::vector<std::string> labels_;
};

struct CollectorFixture : ::testing::Test {
    platform::FakeClock clock;  // first: the collector reads the clock when it is made
    // Constructed after clock, so its starting time is read from the fake clock.
    std::shared_ptr<RVStreamDataCollector> collector = RVStreamDataCollector::create();
    std::shared_ptr<FakeSendingBuffer> buffer = std::make_shared<FakeSendingBuffer>();
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
    // Declared after collector and buffer because it keeps references to both; moving it above
    // them would bind it to unconstructed members.
    FakeSender sender{*collector, *buffer};
    platform::DispatchQueuePtr otherQueue = DispatchQueue::create("test.observer.queue");

    // The collector holds the buffer weakly (see BufferQueriesFollowTheBufferWhileItLives), so the
    // fixture's shared_ptr is what keeps it alive.
    void SetUp() override { collector->setSendingBuffer(buffer); }
    // Lets fake time pass and waits until what fell due was broadcast and delivered.
    void tick(uint64_t ms = RVStreamDataCollector::kBroadcastIntervalMs) {
        clock.advanceMs(ms);
        // An empty sync returns once everything queued earlier on that queue has run; syncing in
        // this order also waits for work that one queue hands on to the next.
        DispatchQueue::main()->sync([] {});
        collector->broadcastQueue()->sync([] {});
        otherQueue->sync([] {});
    }
};
}  // namespace

TEST_F(CollectorFixture, OnePeriodBecomesOneBrief) {
    collector->addStreamObserver(observer);
    collector->start();
    // Three queued tags: 6000 incoming bytes and buffer count samples of 1, 2 and 3.
    for (uint64_t n : {1000u, 2000u, 3000u}) sender.queue(n);
    sender.send(true, 1000, 10);
    sender.send(true, 2000, 20);
    // Each tag counts as its body plus 24 bytes, so these three write 1024, 2024 and 200 bytes,
    // taking 10, 20 and 30 ms.
    sender.send(false, 176, 30);
    buffer->droppedVideo = 4;
    buffer->droppedAudio = 1;
    tick();

    const auto briefs = observer->briefs();
    ASSERT_EQ(briefs.size(), 1u);
    const auto& b = briefs[0];
    EXPECT_DOUBLE_EQ(b.videoFPS(), 1.0);  // 2 tags in 2 s
    EXPECT_DOUBLE_EQ(b.audioFPS(), 0.5);
    // 3248 bytes times 8, over 2 s, gives 12992 bits per second.
    EXPECT_DOUBLE_EQ(b.totalBitrate(), (1024 + 2024 + 200) * 8 / 2.0);
    EXPECT_EQ(b.sentByteSamples(), (std::vector<uint64_t>{1024, 2024, 200}));
    EXPECT_EQ(b.bufferSizeSamples(), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_DOUBLE_EQ(b.bufferOutgoingBitrate(), (1024 + 2024 + 200) * 8 / 2.0);
    EXPECT_DOUBLE_EQ(b.bufferIncomingBitrate(), 6000 * 8 / 2.0);
    EXPECT_DOUBLE_EQ(b.meanTcpSendTimeInMilliseconds(), 20.0);
    EXPECT_EQ(b.droppedVideoFrameCount(), 4u);
    EXPECT_EQ(b.droppedAudioFrameCount(), 1u);
    EXPECT_EQ(buffer->droppedVideo.load(), 0u) << "reading the dropped counts resets them";
    EXPECT_EQ(observer->backgrounds(), (std::vector<bool>{false}));
    // The default observer has no work queue of its own, so the brief arrives on the collector's
    // queue.
    EXPECT_EQ(observer->labels(), (std::vector<std::string>{"com.zemba.rova.dataCollector.queue"}));

    // The period restarted: nothing new means zero rates and a mean send time of 0.
    tick();
    const auto second = observer->briefs().at(1);
    EXPECT_EQ(second.videoFPS(), 0.0);
    EXPECT_EQ(second.totalBitrate(), 0.0);
    EXPECT_EQ(second.meanTcpSendTimeInMilliseconds(), 0.0);
    EXPECT_TRUE(second.sentByteSamples().empty());
    EXPECT_EQ(second.droppedVideoFrameCount(), 0u);
    // Running totals from the last update stay readable: 2 video tags and 1024 + 2024 = 3048
    // bytes.
    EXPECT_EQ(collector->videoTagCount(), 2u) << "the sender's last running values stay readable";
    EXPECT_EQ(collector->totalVideoSizeInBytes(), 3048u);
}

TEST_F(CollectorFixture, RatesCountEachTagOnceAcrossTheSendersCountRestarts) {
    collector->addStreamObserver(observer);
    collector->start();
    // Four tags of 100 bytes each; the status report then resets the sender's running count, so
    // the next two report counts 1 and 2. The collector must still count 6 in all.
    for (int i = 0; i < 4; ++i) sender.send(true, 76, 1);
    sender.statusReport();  // the sender's own period ends: its counts start again
    for (int i = 0; i < 2; ++i) sender.send(true, 76, 1);
    tick();
    sender.send(true, 76, 1);
    tick();
    const auto briefs = observer->briefs();
    ASSERT_EQ(briefs.size(), 2u);
    EXPECT_DOUBLE_EQ(briefs[0].videoFPS(), 3.0);  // 6 tags in 2 s
    EXPECT_DOUBLE_EQ(briefs[0].totalBitrate(), 6 * 100 * 8 / 2.0);
    EXPECT_DOUBLE_EQ(briefs[1].videoFPS(), 0.5);  // 1 tag, not the sender's running 3
    EXPECT_DOUBLE_EQ(briefs[1].totalBitrate(), 100 * 8 / 2.0);
}

TEST_F(CollectorFixture, StartBeginsAFreshPeriod) {
    collector->addStreamObserver(observer);
    // Without start(), 10 s pass and no period ends.
    tick(10000);  // not started: no brief
    sender.send(true, 76, 1);  // fed while stopped: ignored
    collector->start();
    for (int i = 0; i < 4; ++i) sender.send(true, 76, 1);
    tick();
    auto briefs = observer->briefs();
    ASSERT_EQ(briefs.size(), 1u);
    EXPECT_DOUBLE_EQ(briefs[0].videoFPS(), 2.0);  // 4 tags over the 2 s since the start
    EXPECT_EQ(briefs[0].sentByteSamples().size(), 4u);

    // Stop ends the cycle; a later start does not count the time or data in between.
    collector->stop();
    tick(4000);
    EXPECT_EQ(observer->briefs().size(), 1u);
    sender.send(true, 76, 1);
    // 700 ms pass between stop and start; the new period must be measured from the start, not from
    // the stop.
    clock.advanceMs(700);
    collector->start();
    sender.send(true, 76, 1);
    tick(1300);
    EXPECT_EQ(observer->briefs().size(), 1u) << "the first broadcast comes 2 s after the start";
    tick(700);
    briefs = observer->briefs();
    ASSERT_EQ(briefs.size(), 2u);
    // One tag over 2 s; the tag sent while stopped is not counted.
    EXPECT_DOUBLE_EQ(briefs[1].videoFPS(), 0.5);
    EXPECT_EQ(briefs[1].sentByteSamples().size(), 1u);
}

TEST_F(CollectorFixture, RestartingNeverBroadcastsTwice) {
    collector->addStreamObserver(observer);
    collector->start();
    clock.advanceMs(1000);
    collector->stop();
    // The restart at 1000 ms replaces the first schedule. tick(2000) reaches 3000 ms, where only
    // the new 2 s period has ended, so exactly one brief arrives.
    collector->start();
    collector->start();  // already started: nothing
    tick(2000);
    EXPECT_EQ(observer->briefs().size(), 1u);
    tick(2000);
    EXPECT_EQ(observer->briefs().size(), 2u);
}

TEST_F(CollectorFixture, WithoutObserversNothingIsCollectedButPeriodsStillEnd) {
    collector->start();
    // With no observers the collector reports that it should not collect, and every counter below
    // stays 0.
    EXPECT_FALSE(collector->shouldCollectData());
    sender.queue(500);
    for (int i = 0; i < 5; ++i) sender.send(true, 76, 40);
    EXPECT_EQ(collector->incomingDataSizeInBytes(), 0u);
    EXPECT_EQ(collector->outgoingDataSizeInBytes(), 0u);
    EXPECT_EQ(collector->totalTcpSendCount(), 0u);
    // The period still ends here even though there is nobody to deliver to.
    tick();

    collector->addStreamObserver(observer);
    sender.send(true, 76, 4);  // the sender's running count is 6 now; one tag is new
    tick();
    const auto briefs = observer->briefs();
    ASSERT_EQ(briefs.size(), 1u);
    EXPECT_DOUBLE_EQ(briefs[0].videoFPS(), 0.5);
    EXPECT_DOUBLE_EQ(briefs[0].meanTcpSendTimeInMilliseconds(), 4.0);
    // The 500-byte tag was queued while nobody observed, so the brief has no buffer samples and no
    // incoming bitrate.
    EXPECT_TRUE(briefs[0].bufferSizeSamples().empty());
    EXPECT_EQ(briefs[0].bufferIncomingBitrate(), 0.0);
}

TEST_F(CollectorFixture, ObserversGetTheSameBriefOnTheirOwnQueues) {
    auto second = std::make_shared<RecordingObserver>(otherQueue);
    collector->addStreamObserver(observer);
    collector->addStreamObserver(second);
    collector->addStreamObserver(observer);  // once only
    collector->addStreamObserver(nullptr);
    // The duplicate add and the null add are dropped, leaving the two distinct observers.
    EXPECT_EQ(collector->observerCount(), 2u);
    // The provider's result becomes the background flag passed with each brief.
    collector->setBackgroundStateProvider([] { return true; });
    collector->start();
    sender.send(true, 76, 3);
    tick();
    ASSERT_EQ(observer->briefs().size(), 1u);
    ASSERT_EQ(second->briefs().size(), 1u);
    // Both observers receive equal briefs, and second is called on its own queue.
    EXPECT_EQ(observer->briefs()[0], second->briefs()[0]);
    EXPECT_EQ(second->labels(), (std::vector<std::string>{"test.observer.queue"}));
    EXPECT_EQ(second->backgrounds(), (std::vector<bool>{true}));

    collector->removeStreamObserver(observer.get());
    // Removing null is harmless.
    collector->removeStreamObserver(nullptr);
    tick();
    EXPECT_EQ(observer->briefs().size(), 1u);
    EXPECT_EQ(second->briefs().size(), 2u);

    // Held weakly: an observer that goes away is simply skipped.
    second.reset();
    tick();
    // After the next broadcast, the expired observer no longer counts.
    EXPECT_EQ(collector->observerCount(), 0u);

    collector->addStreamObserver(observer);
    // destroy() drops the observers and stops broadcasts, so the tick below delivers nothing.
    collector->destroy();
    EXPECT_FALSE(collector->hasStreamObserver(observer.get()));
    tick();
    EXPECT_EQ(observer->briefs().size(), 1u);
}

TEST_F(CollectorFixture, BufferQueriesFollowTheBufferWhileItLives) {
    buffer->count = 12;
    buffer->bytes = 5000;
    buffer->capacity = 300;
    EXPECT_EQ(collector->currentSendingBufferSize(), 12u);
    // Bits are bytes times 8: 5000 * 8 = 40000.
    EXPECT_EQ(collector->currentSendingBufferBits(), 40000u);
    EXPECT_EQ(collector->maxSendingBufferSize(), 300u);

    collector->addStreamObserver(observer);
    collector->start();
    buffer->droppedVideo = 3;
    // Only the collector's weak reference remains, so the queries read 0 and the dropped count set
    // above never reaches the brief.
    buffer.reset();  // held weakly
    EXPECT_EQ(collector->currentSendingBufferSize(), 0u);
    EXPECT_EQ(collector->currentSendingBufferBits(), 0u);
    EXPECT_EQ(collector->maxSendingBufferSize(), 0u);
    tick();
    ASSERT_EQ(observer->briefs().size(), 1u);
    EXPECT_EQ(observer->briefs()[0].droppedVideoFrameCount(), 0u);
}

TEST_F(CollectorFixture, MeaninglessSendTimesAreIgnored) {
    collector->addStreamObserver(observer);
    collector->start();
    // NaN, infinity and negative intervals are skipped, so the mean is taken over the single 6 ms
    // sample.
    collector->updateTcpSendTimeWithInterval(std::numeric_limits<double>::quiet_NaN());
    collector->updateTcpSendTimeWithInterval(std::numeric_limits<double>::infinity());
    collector->updateTcpSendTimeWithInterval(-5);
    collector->updateTcpSendTimeWithInterval(6);
    tick();
    ASSERT_EQ(observer->briefs().size(), 1u);
    EXPECT_DOUBLE_EQ(observer->briefs()[0].meanTcpSendTimeInMilliseconds(), 6.0);
}

// sharedCollector returns the same instance on each call, and it is distinct from what create()
// makes.
TEST(StreamDataCollector, SharedCollectorIsOneObject) {
    EXPECT_EQ(RVStreamDataCollector::sharedCollector(), RVStreamDataCollector::sharedCollector());
    EXPECT_NE(RVStreamDataCollector::sharedCollector(), RVStreamDataCollector::create());
}

TEST(StreamBrief, StartsFromItsThreeRatesAndCopiesByValue) {
    // Only the three rates are set; every other field starts at zero or empty.
    RVStreamBrief b(30, 43, 1.5e6);
    EXPECT_EQ(b.videoFPS(), 30.0);
    EXPECT_EQ(b.audioFPS(), 43.0);
    EXPECT_EQ(b.totalBitrate(), 1.5e6);
    EXPECT_EQ(b.meanTcpSendTimeInMilliseconds(), 0.0);
    EXPECT_TRUE(b.sentByteSamples().empty());
    EXPECT_EQ(b.droppedVideoFrameCount(), 0u);
    b.setSentByteSamples({1, 2});
    // The copy keeps its own sample vector and is unaffected by the later set.
    RVStreamBrief copy = b;
    b.setSentByteSamples({3});
    EXPECT_EQ(copy.sentByteSamples(), (std::vector<uint64_t>{1, 2}));
}

TEST_F(CollectorFixture, ConcurrentFeedingLandsInExactlyOneBrief) {
    collector->addStreamObserver(observer);
    collector->start();
    constexpr int kTags = 20000;
    std::atomic<int> running{2};
    // A status report every 700 tags restarts the sender's running counts in the middle of the
    // stream, racing with the ticks on the main thread.
    std::thread writer([&] {
        FakeSender s(*collector, *buffer);
        for (int i = 0; i < kTags; ++i) {
            s.send(i % 2 == 0, 76, 2);
            if (i % 700 == 0) s.statusReport();
        }
        running--;
    });
    // Adds incoming sizes and buffer samples from a second thread at the same time.
    std::thread producer([&] {
        for (int i = 0; i < kTags; ++i) {
            collector->updateIncomingDataSize(10);
            collector->collectBufferSize(1);
        }
        running--;
    });
    while (running.load() > 0) tick();
    writer.join();
    producer.join();
    // One more tick flushes whatever arrived after the last period ended.
    tick();

    size_t sent = 0, queued = 0;
    double tags = 0, incomingBits = 0;
    for (const auto& b : observer->briefs()) {
        sent += b.sentByteSamples().size();
        queued += b.bufferSizeSamples().size();
        // Rate times the 2 s period gives the tags in a brief; the sum equals kTags only if no tag
        // was lost or counted twice.
        tags += (b.videoFPS() + b.audioFPS()) * 2.0;
        incomingBits += b.bufferIncomingBitrate() * 2.0;
    }
    EXPECT_EQ(sent, static_cast<size_t>(kTags));
    EXPECT_EQ(queued, static_cast<size_t>(kTags));
    EXPECT_NEAR(tags, kTags, 1e-6);
    EXPECT_NEAR(incomingBits, kTags * 10 * 8.0, 1e-3);
}
