// Producers, a consumer, a cleaner and a counter reader on one buffer at once, as the RTMP
// session, the core session and the data collector use it. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "SendingBufferTestSupport.h"

namespace {

// Every tag body has this size; the consumer checks it, and bytes 8 to 15 carry the id.
constexpr size_t kTagSize = 16;

// Byte 0 is 0x17 for a key frame, 0x27 for an inter frame, or 0xAF for audio; byte 1 set to 1
// marks a frame rather than a sequence header, so no tag here counts as a header.
FlvTagPtr numbered(uint8_t type, bool key, uint32_t ts, uint64_t id) {
    uint8_t body[kTagSize] = {};
    if (type == kFlvTagTypeVideo) {
        body[0] = key ? 0x17 : 0x27;
        body[1] = 1;
    } else {
        body[0] = 0xAF;
        body[1] = 1;
    }
    // The id is copied in host byte order, and idOf reads it back the same way.
    std::memcpy(body + 8, &id, sizeof id);
    return makeFlvTag(type, ts, body, sizeof body);
}

uint64_t idOf(const flv_tag& t) {
    uint64_t id = 0;
    std::memcpy(&id, t.data + 8, sizeof id);
    return id;
}

}  // namespace

TEST(RVSendingBufferConcurrency, PushPopCleanAndCountersFromManyThreads) {
    constexpr uint64_t kPerProducer = 20000;
    auto buffer = RVSendingBuffer::create();
    auto recorder = std::make_shared<sbtest::Recorder>();
    buffer->setDelegate(recorder);
    buffer->setMaxCount(64);
    buffer->setLowThreshold(0.5);

    std::mutex pushMutex;  // the RTMP session lets one push run at a time
    std::atomic<int> producersLeft{2};
    std::atomic<uint64_t> pushed{0};
    // The video producer marks every tenth tag as a key frame, so a full buffer (max 64) dropping
    // a GOP has later key frames to reopen the gate.
    auto producer = [&](uint8_t type, uint64_t idBase) {
        for (uint64_t i = 0; i < kPerProducer; ++i) {
            auto tag = numbered(type, type == kFlvTagTypeVideo && i % 10 == 0, static_cast<uint32_t>(i), idBase + i);
            std::lock_guard<std::mutex> lock(pushMutex);
            buffer->pushBuffer(std::move(tag), {});
            ++pushed;
        }
        --producersLeft;
    };

    std::mutex poppedMutex;
    std::set<uint64_t> popped;
    bool duplicate = false;
    auto consumer = [&] {
        for (;;) {
            auto item = buffer->popFirstItem();
            if (!item) {
                // Pushes only stop once both producers are done, so an empty buffer at that point
                // stays empty.
                if (producersLeft == 0 && buffer->isEmpty()) return;
                std::this_thread::yield();
                continue;
            }
            FlvTagPtr tag = std::move(item->data);  // the consumer owns it now
            ASSERT_EQ(tag->size, kTagSize);
            std::lock_guard<std::mutex> lock(poppedMutex);
            // A false second from insert means this id was handed out before.
            duplicate |= !popped.insert(idOf(*tag)).second;
        }
    };
    // The cleaner clears the buffer once per 1000 pushes, racing pushes and pops; cleared tags are
    // never popped, so the test checks uniqueness, not that every tag arrives.
    auto cleaner = [&] {
        uint64_t next = 1000;
        while (producersLeft > 0) {
            if (pushed >= next) {
                buffer->clean();
                next += 1000;
            }
            std::this_thread::yield();
        }
    };
    // Calls every getter, the counter reset, and a low threshold that flips between 0.4 and 0.5,
    // so a race with the others shows up under ThreadSanitizer; sink only keeps the reads in use.
    auto reader = [&] {
        uint64_t sink = 0;
        int flip = 0;
        while (producersLeft > 0) {
            sink += buffer->currentCount() + buffer->totalBytes() + buffer->droppedVideoFrameCount() +
                    buffer->droppedAudioFrameCount() + buffer->isFull();
            if (auto first = buffer->firstItem()) sink += first->timestamp;
            if (auto last = buffer->lastItem()) sink += last->size;
            buffer->resetDroppedFrameCount();
            buffer->setLowThreshold((++flip % 2) ? 0.4 : 0.5);
            std::this_thread::yield();
        }
        EXPECT_GE(sink, 0u);
    };

    std::vector<std::thread> threads;
    threads.emplace_back(producer, kFlvTagTypeVideo, 0);
    // Audio ids start at 1,000,000, above the video ids 0 to 19,999, so no two tags share an id.
    threads.emplace_back(producer, kFlvTagTypeAudio, 1'000'000);
    threads.emplace_back(consumer);
    threads.emplace_back(cleaner);
    threads.emplace_back(reader);
    for (auto& t : threads) t.join();

    EXPECT_FALSE(duplicate) << "a tag was handed out twice";
    EXPECT_EQ(buffer->currentCount(), 0u);
    EXPECT_EQ(buffer->totalBytes(), 0u);
    EXPECT_EQ(buffer->state(), 0);
    // The consumer's pops empty the buffer at least once, so the delegate must have been told.
    EXPECT_GT(recorder->empty, 0);
    // Each push is counted, whether the buffer kept, refused or later dropped the tag.
    EXPECT_EQ(pushed, 2 * kPerProducer);
}
