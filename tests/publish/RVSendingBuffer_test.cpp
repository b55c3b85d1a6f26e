#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "SendingBufferTestSupport.h"
#include "platform/runtime/Clock.h"

using namespace sbtest;

namespace {

// A buffer on a fake clock: "now" on the buffer's time base is what the test says.
struct SendingBufferTest : ::testing::Test {
    platform::FakeClock clock;
    std::shared_ptr<RVSendingBuffer> buffer = RVSendingBuffer::create();
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();

    void SetUp() override {
        buffer->setTimeBase(clock.nowMs());
        buffer->setDelegate(recorder);
    }
    void setNow(uint64_t ms) { clock.advanceMs(ms - (clock.nowMs() - buffer->timeBase())); }
};

}  // namespace

TEST_F(SendingBufferTest, DefaultsAndBasicQueueing) {
    EXPECT_EQ(buffer->maxCount(), 400u);
    EXPECT_DOUBLE_EQ(buffer->lowThreshold(), 0.6);
    EXPECT_DOUBLE_EQ(buffer->highThreshold(), 1.0);
    EXPECT_TRUE(buffer->videoTagAcceptable());
    EXPECT_TRUE(buffer->isEmpty());
    push(*buffer, 'I', 0, 100);
    push(*buffer, 'a', 5, 20);
    EXPECT_EQ(buffer->currentCount(), 2u);
    EXPECT_EQ(buffer->totalBytes(), 120u);
    EXPECT_EQ(buffer->firstItem()->timestamp, 0u);
    EXPECT_EQ(buffer->firstItem()->type, kFlvTagTypeVideo);
    EXPECT_EQ(buffer->lastItem()->timestamp, 5u);
    EXPECT_EQ(buffer->lastItem()->size, 20u);
    buffer->pushBuffer(nullptr, {});  // nothing to queue
    EXPECT_EQ(buffer->currentCount(), 2u);

    // The consumer takes the tag over.
    auto item = buffer->popFirstItem();
    FlvTagPtr mine = std::move(item->data);
    EXPECT_EQ(mine->size, 100u);
    EXPECT_EQ(buffer->totalBytes(), 20u);
}

TEST_F(SendingBufferTest, FullBufferDropsOldestGopThenOldAudioDownToTheLowMark) {
    // 300 tags with maxCount 300 and threshold 0.5: headers, GOP 1 (I + 99 P), 80 old audio
    // (ts 100..179), 20 young audio, GOP 2 (I + 97 P).
    buffer->setMaxCount(300);
    buffer->setLowThreshold(0.5);
    push(*buffer, 'H', 0);
    push(*buffer, 'A', 0);
    push(*buffer, 'I', 100);
    for (uint32_t i = 1; i < 100; ++i) push(*buffer, 'P', 100 + i);
    for (uint32_t i = 0; i < 80; ++i) push(*buffer, 'a', 100 + i);
    for (uint32_t i = 0; i < 20; ++i) push(*buffer, 'a', 9000 + i);
    push(*buffer, 'I', 9000);
    for (uint32_t i = 1; i < 98; ++i) push(*buffer, 'P', 9000 + i);
    ASSERT_EQ(buffer->currentCount(), 300u);
    ASSERT_EQ(recorder->full, 0);

    setNow(10000);
    push(*buffer, 'P', 9100);
    EXPECT_EQ(recorder->full, 1);
    // 100 video tags of GOP 1 go, 200 remain; the low mark is 150, so at most 50 old audio go.
    EXPECT_EQ(buffer->droppedVideoFrameCount(), 100u);
    EXPECT_EQ(buffer->droppedAudioFrameCount(), 50u);
    EXPECT_EQ(buffer->currentCount(), 151u);
    EXPECT_EQ(buffer->totalBytes(), 1510u);
    EXPECT_TRUE(buffer->videoTagAcceptable());  // GOP 2's key frame reopened the gate
    EXPECT_EQ(buffer->state(), 0);
    EXPECT_TRUE(recorder->drops.empty());  // drops of a full buffer are not itemised
    // The collector's reset starts the counts again; the totals of the buffer's life stay.
    buffer->resetDroppedFrameCount();
    EXPECT_EQ(buffer->droppedVideoFrameCount(), 0u);
    EXPECT_EQ(buffer->totalDroppedVideoFrameCount(), 100u);
    EXPECT_EQ(buffer->totalDroppedAudioFrameCount(), 50u);

    // The headers stay; the youngest old audio went first, so ts 100..129 are left.
    const std::string left = drain(*buffer);
    EXPECT_EQ(left.substr(0, 12), "H@0 A@0 a@10");
    for (uint32_t ts = 100; ts < 130; ++ts) EXPECT_NE(left.find("a@" + std::to_string(ts) + " "), std::string::npos) << ts;
    EXPECT_EQ(left.find("a@130 "), std::string::npos);
    EXPECT_EQ(left.find("P@101 "), std::string::npos);
}

TEST_F(SendingBufferTest, FullBufferWithNothingToDropStillAppends) {
    buffer->setMaxCount(4);
    push(*buffer, 'P', 1);
    push(*buffer, 'P', 2);
    push(*buffer, 'a', 3);
    push(*buffer, 'a', 4);
    setNow(100);  // audio is young
    push(*buffer, 'a', 5);
    EXPECT_EQ(recorder->full, 1);
    EXPECT_EQ(buffer->currentCount(), 5u);  // maxCount + 1
    EXPECT_EQ(buffer->droppedVideoFrameCount(), 0u);
    EXPECT_EQ(buffer->droppedAudioFrameCount(), 0u);
    EXPECT_TRUE(buffer->videoTagAcceptable());
}

TEST_F(SendingBufferTest, GateRefusesInterFramesUntilTheNextKeyFrame) {
    push(*buffer, 'H', 0);
    push(*buffer, 'I', 10);
    push(*buffer, 'P', 20);
    push(*buffer, 'a', 15);
    EXPECT_EQ(buffer->removeOldestGOP(), 2u);  // no later key frame queued: the gate stays shut
    EXPECT_FALSE(buffer->videoTagAcceptable());

    push(*buffer, 'P', 30);
    push(*buffer, 'P', 40);
    push(*buffer, 'a', 35);   // audio is never gated
    push(*buffer, 'H', 45);   // a new sequence header gets in, but cannot make P frames decodable
    EXPECT_FALSE(buffer->videoTagAcceptable());
    push(*buffer, 'P', 50);
    EXPECT_EQ(recorder->drops, (std::vector<std::string>{"P", "P", "P"}));
    EXPECT_EQ(buffer->droppedVideoFrameCount(), 3u);  // the refusals only; the GOP drop was called directly
    EXPECT_EQ(buffer->takeDroppedFrameCounts().video, 3u);
    EXPECT_EQ(buffer->totalDroppedVideoFrameCount(), 3u);

    push(*buffer, 'I', 60);  // reopens
    EXPECT_TRUE(buffer->videoTagAcceptable());
    push(*buffer, 'P', 70);
    EXPECT_EQ(recorder->drops.size(), 3u);
    EXPECT_EQ(drain(*buffer), "H@0 a@15 a@35 H@45 I@60 P@70");
}

TEST_F(SendingBufferTest, SequenceHeadersSurviveEveryDrop) {
    // The AVC header in front of the first GOP is not a picture: the GOP behind it goes, it stays.
    push(*buffer, 'H', 0);
    push(*buffer, 'I', 0);
    push(*buffer, 'P', 40);
    push(*buffer, 'H', 60);  // a header inside the dropped GOP (encoder restart) stays too
    push(*buffer, 'P', 80);
    push(*buffer, 'I', 100);
    push(*buffer, 'P', 140);
    EXPECT_EQ(buffer->removeOldestGOP(), 3u);
    EXPECT_TRUE(buffer->videoTagAcceptable());
    EXPECT_EQ(drain(*buffer), "H@0 H@60 I@100 P@140");

    // Audio headers are never dropped, whatever their age.
    push(*buffer, 'A', 0);
    push(*buffer, 'a', 1);
    push(*buffer, 'A', 2);
    push(*buffer, 'a', 3);
    setNow(60000);
    EXPECT_EQ(buffer->removeExpiredAudioFrames(100), 2u);
    push(*buffer, 'a', 4);
    EXPECT_EQ(buffer->removeAudioFrames(100), 1u);
    EXPECT_EQ(drain(*buffer), "A@0 A@2");

    // A buffer holding only sequence headers has no GOP to drop.
    push(*buffer, 'H', 0);
    EXPECT_EQ(buffer->removeOldestGOP(), 0u);
    EXPECT_TRUE(buffer->videoTagAcceptable());
    EXPECT_EQ(buffer->currentCount(), 1u);
}

TEST_F(SendingBufferTest, GopDropKeepsVideoStampedNoLaterThanItsKeyFrameAndAllAudio) {
    push(*buffer, 'P', 5);    // in front of the key frame: stays
    push(*buffer, 'I', 10);
    push(*buffer, 'P', 10);   // not later than the key frame: stays
    push(*buffer, 'a', 12);
    push(*buffer, 'P', 20);
    push(*buffer, 'I', 30);
    push(*buffer, 'P', 40);
    EXPECT_EQ(buffer->removeOldestGOP(), 2u);
    EXPECT_EQ(drain(*buffer), "P@5 P@10 a@12 I@30 P@40");
}

TEST_F(SendingBufferTest, MaxCountZeroReportsFullOnEveryAdd) {
    buffer->setMaxCount(0);
    for (int i = 0; i < 5; ++i) push(*buffer, 'P', i);
    EXPECT_EQ(recorder->full, 5);
    EXPECT_EQ(buffer->currentCount(), 5u);
    EXPECT_TRUE(buffer->isFull());
}

TEST_F(SendingBufferTest, CleanReleasesTagsButKeepsCountersAndGate) {
    push(*buffer, 'I', 0);
    push(*buffer, 'P', 10);
    buffer->removeOldestGOP();
    push(*buffer, 'P', 20);  // refused
    push(*buffer, 'a', 30, 50);
    push(*buffer, 'a', 40, 50);
    ASSERT_EQ(buffer->droppedVideoFrameCount(), 1u);
    buffer->clean();  // the queued tags are freed here (the leak checker would see them otherwise)
    EXPECT_EQ(buffer->currentCount(), 0u);
    EXPECT_EQ(buffer->totalBytes(), 0u);
    EXPECT_EQ(buffer->droppedVideoFrameCount(), 1u);
    EXPECT_FALSE(buffer->videoTagAcceptable());
    buffer->resetDroppedFrameCount();
    EXPECT_EQ(buffer->droppedVideoFrameCount(), 0u);
    EXPECT_EQ(recorder->empty, 0);  // clean is not a pop
}

// The most the buffer held, in tags and in bytes (not necessarily at the same moment): a
// watcher reads them at the end instead of sampling the buffer while it runs.
TEST_F(SendingBufferTest, HighWaterMarksSurvivePopsAndAClean) {
    EXPECT_EQ(buffer->highestCount(), 0u);
    push(*buffer, 'I', 0, 500);
    push(*buffer, 'a', 1, 20);
    push(*buffer, 'a', 2, 20);
    buffer->popFirstItem();
    push(*buffer, 'P', 3, 30);
    push(*buffer, 'a', 4, 20);
    EXPECT_EQ(buffer->highestCount(), 4u);
    EXPECT_EQ(buffer->highestBytes(), 540u);
    buffer->clean();
    EXPECT_EQ(buffer->highestCount(), 4u);
    EXPECT_EQ(buffer->highestBytes(), 540u);
}

TEST_F(SendingBufferTest, EmptyIsReportedAfterTheLastPopAndAgainOnAnEmptyPop) {
    push(*buffer, 'a', 1);
    push(*buffer, 'a', 2);
    std::vector<int> emptyAfterEachPop;
    while (true) {
        auto item = buffer->popFirstItem();
        emptyAfterEachPop.push_back(recorder->empty);
        if (!item) break;
    }
    EXPECT_EQ(emptyAfterEachPop, (std::vector<int>{0, 1, 2}));  // a drain reports twice
}

TEST_F(SendingBufferTest, ThresholdsStayOrderedAndAnnounceChanges) {
    std::vector<std::string> announced;
    auto low = buffer->addObserver("lowThreshold", [&](const std::string& k) { announced.push_back(k); });
    auto high = buffer->addObserver("highThreshold", [&](const std::string& k) { announced.push_back(k); });

    buffer->setHighThreshold(0.7);
    EXPECT_DOUBLE_EQ(buffer->lowThreshold(), 0.6);
    buffer->setLowThreshold(0.8);  // raises high with it
    EXPECT_DOUBLE_EQ(buffer->lowThreshold(), 0.8);
    EXPECT_DOUBLE_EQ(buffer->highThreshold(), 0.8);
    EXPECT_EQ(announced, (std::vector<std::string>{"highThreshold", "lowThreshold", "highThreshold"}));

    announced.clear();
    for (double bad : {1.5, -0.1, std::nan(""), 0.8}) {  // out of range, not a number, unchanged
        buffer->setHighThreshold(bad);
        buffer->setLowThreshold(bad);
    }
    EXPECT_TRUE(announced.empty());
    EXPECT_DOUBLE_EQ(buffer->highThreshold(), 0.8);

    buffer->setHighThreshold(0.3);  // lowers low with it
    EXPECT_DOUBLE_EQ(buffer->lowThreshold(), 0.3);
    EXPECT_EQ(announced, (std::vector<std::string>{"highThreshold", "lowThreshold"}));
}

TEST_F(SendingBufferTest, SweepsThatNothingCalls) {
    // Queue: H@0 I@0 P@40 a@50 A@0 I@7000 P@7040 a@7050 I@9000 P@9040; at 10000 only tags
    // stamped 6000 or earlier are old.
    auto fill = [&] {
        buffer->clean();
        for (auto [k, ts] : std::vector<std::pair<char, uint32_t>>{{'H', 0},     {'I', 0},     {'P', 40},
                                                                    {'a', 50},    {'A', 0},     {'I', 7000},
                                                                    {'P', 7040},  {'a', 7050},  {'I', 9000},
                                                                    {'P', 9040}})
            push(*buffer, k, ts);
    };
    setNow(10000);
    struct Row {
        const char* sweep;
        std::function<uint64_t()> run;
        uint64_t dropped;
        std::string left;
    } rows[] = {
        {"expired P", [&] { return buffer->removeExpiredVideoPFrames(); }, 1,
         "H@0 I@0 a@50 A@0 I@7000 P@7040 a@7050 I@9000 P@9040"},
        {"every P", [&] { return buffer->removeVideoPFrames(); }, 3, "H@0 I@0 a@50 A@0 I@7000 a@7050 I@9000"},
        {"expired I", [&] { return buffer->removeExpiredVideoIFrames(); }, 1,
         "H@0 P@40 a@50 A@0 I@7000 P@7040 a@7050 I@9000 P@9040"},
        {"every I but the newest", [&] { return buffer->removeVideoIFrames(); }, 2,
         "H@0 P@40 a@50 A@0 P@7040 a@7050 I@9000 P@9040"},
        {"audio, newest first, limit 1", [&] { return buffer->removeAudioFrames(1); }, 1,
         "H@0 I@0 P@40 a@50 A@0 I@7000 P@7040 I@9000 P@9040"},
        {"old audio", [&] { return buffer->removeExpiredAudioFrames(9); }, 1,
         "H@0 I@0 P@40 A@0 I@7000 P@7040 a@7050 I@9000 P@9040"},
        {"old audio, limit 0", [&] { return buffer->removeExpiredAudioFrames(0); }, 0,
         "H@0 I@0 P@40 a@50 A@0 I@7000 P@7040 a@7050 I@9000 P@9040"},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.sweep);
        fill();
        EXPECT_EQ(r.run(), r.dropped);
        EXPECT_EQ(buffer->totalBytes(), buffer->currentCount() * 10);
        EXPECT_EQ(drain(*buffer), r.left);
    }

    // With only a sequence header as the newest key frame, it is the one kept and I@0 may go.
    buffer->clean();
    push(*buffer, 'I', 0);
    push(*buffer, 'H', 1);
    EXPECT_EQ(buffer->removeVideoIFrames(), 1u);
    EXPECT_EQ(drain(*buffer), "H@1");
    push(*buffer, 'P', 1);
    EXPECT_EQ(buffer->removeVideoIFrames(), 0u);  // no key frame queued at all
}
