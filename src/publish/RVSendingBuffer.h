#pragma once
// The bounded FIFO of FLV tags between the packetizers and the RTMP sender. When an add finds
// the buffer full it sheds load: the oldest group of pictures goes, then audio at least 4 s
// old down to the low-water mark, and video inter frames are refused until the next key
// frame so that no inter frame goes out without its key frame. Sequence headers (AVC and
// AAC) are never dropped: without them nothing after them decodes.
//
// Ownership: a queued tag belongs to its item, and only the queue holds items; dropping an
// item or cleaning the queue releases the tag, and popping hands the item (and its tag) to
// the consumer. Peeking gives a copy of the tag's header fields, never the tag itself.
//
// Threads: producers push (one at a time), the consumer pops, the owner cleans and the data
// collector reads the counters, all at once. One recursive lock guards the queue, the byte
// total and the counters; the delegate is called without it.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "adapt/RVSendingBufferCounts.h"
#include "encode/RVOutputProtocol.h"
#include <tidecast/platform/runtime/Observable.h>
#include "push/flv_tag.h"

struct RVSendingBufferItem {
    FlvTagPtr data;
    double ts = 0;  // when it was queued, seconds since 2001-01-01 (nothing reads it)
};

// What firstItem / lastItem show of a queued item.
struct RVSendingBufferItemInfo {
    uint8_t type = 0;
    uint32_t size = 0;
    uint32_t timestamp = 0;
    double ts = 0;
};

class RVSendingBuffer;

struct RVSendingBufferDelegate {
    virtual ~RVSendingBufferDelegate() = default;
    // Declared for completeness; the buffer never sends these two.
    virtual void sendingBufferFillDidLowerThanLowThreshold(const std::shared_ptr<RVSendingBuffer>& buffer) {}
    virtual void sendingBufferFillDidHigherThanHighThreshold(const std::shared_ptr<RVSendingBuffer>& buffer) {}
    // After a pop that left (or found) the queue empty, on the consumer's thread.
    virtual void sendingBufferDidEmpty(const std::shared_ptr<RVSendingBuffer>& buffer) {}
    // On every add that finds the buffer full, on the producer's thread.
    virtual void sendingBufferDidFull(const std::shared_ptr<RVSendingBuffer>& buffer) {}
    // A refused inter frame, on the producer's thread; the tag is still alive during the call.
    virtual void sendingBufferDidDropItems(const std::shared_ptr<RVSendingBuffer>& buffer,
                                           const std::vector<RVSendingBufferItem>& items) {}
};

class RVSendingBuffer : public RVOutputProtocol,
                        public RVSendingBufferCounts,
                        public platform::Observable,
                        public std::enable_shared_from_this<RVSendingBuffer> {
public:
    static constexpr uint64_t kDefaultMaxCount = 400;
    static constexpr double kDefaultLowThreshold = 0.6;
    static constexpr double kDefaultHighThreshold = 1.0;
    // A tag is old when it is at least this many ms behind "now".
    static constexpr uint32_t kExpiredAgeMs = 4000;

    static std::shared_ptr<RVSendingBuffer> create();

    // RVOutputProtocol: queue one tag (see the class comment); the metadata is ignored.
    void pushBuffer(FlvTagPtr tag, const RVMetaData& metaData) override;
    // Stored only; the buffer never forwards anything.
    void setOutput(const std::shared_ptr<RVOutputProtocol>& output) override;
    std::shared_ptr<RVOutputProtocol> outputObject() const;

    // The oldest item, removed; nothing when empty. Reports empty afterwards when the queue is empty.
    std::optional<RVSendingBufferItem> popFirstItem();
    std::optional<RVSendingBufferItemInfo> firstItem() const;
    std::optional<RVSendingBufferItemInfo> lastItem() const;
    uint64_t currentCount() const override;
    bool isEmpty() const;
    bool isFull() const;

    uint64_t maxCount() const override;
    void setMaxCount(uint64_t v);
    double lowThreshold() const;
    // Ignores values outside 0..1 (and NaN) or equal to the current one; announces
    // "lowThreshold" and raises highThreshold (announcing "highThreshold") when it is lower.
    void setLowThreshold(double v);
    double highThreshold() const;
    // Mirror of setLowThreshold.
    void setHighThreshold(double v);
    uint64_t totalBytes() const override;
    // The most tags and bytes it has held at once since it was made (a clean keeps them), so
    // a watcher learns its high-water marks without sampling it.
    uint64_t highestCount() const;
    uint64_t highestBytes() const;
    // The session's time base in ms of host uptime; tag timestamps count from it.
    uint64_t timeBase() const;
    void setTimeBase(uint64_t v);
    uint64_t droppedVideoFrameCount() const override;
    uint64_t droppedAudioFrameCount() const override;
    void resetDroppedFrameCount() override;
    // Tags dropped since the buffer was made; no reset touches these.
    uint64_t totalDroppedVideoFrameCount() const;
    uint64_t totalDroppedAudioFrameCount() const;
    // Both dropped counts, read and reset under the buffer's lock.
    DroppedFrames takeDroppedFrameCounts() override;
    bool videoTagAcceptable() const;
    // 0 normal; 2 while an add is thinning a full buffer.
    int64_t state() const;

    std::shared_ptr<RVSendingBufferDelegate> delegate() const;
    void setDelegate(const std::shared_ptr<RVSendingBufferDelegate>& delegate);

    // Releases every queued tag; totalBytes and state back to 0. Dropped counts and the video
    // gate stay as they are.
    void clean();

    // The drops used by an add to a full buffer; each returns the number of tags dropped.
    uint64_t removeOldestGOP();
    uint64_t removeExpiredAudioFrames(uint64_t limit);
    // Further sweeps of the same family (nothing in the pipeline calls them).
    uint64_t removeExpiredVideoPFrames();
    uint64_t removeExpiredVideoIFrames();
    uint64_t removeVideoPFrames();
    uint64_t removeVideoIFrames();
    uint64_t removeAudioFrames(uint64_t limit);

private:
    RVSendingBuffer() = default;

    template <typename Pred>
    uint64_t dropWhere(Pred pred);  // caller holds the lock
    void dropIndices(std::vector<size_t>& indices);  // caller holds the lock
    uint64_t removeVideoKeyFrames(bool expiredOnly);
    uint64_t removeAudio(uint64_t limit, bool expiredOnly);
    void setThreshold(double v, bool low);
    uint32_t nowOnTimeBase() const;

    mutable std::recursive_mutex lock_;
    std::deque<RVSendingBufferItem> items_;
    uint64_t maxCount_ = kDefaultMaxCount;
    double lowThreshold_ = kDefaultLowThreshold;
    double highThreshold_ = kDefaultHighThreshold;
    uint64_t totalBytes_ = 0;
    uint64_t highestCount_ = 0;
    uint64_t highestBytes_ = 0;
    uint64_t timeBase_ = 0;
    uint64_t droppedVideoFrameCount_ = 0;
    uint64_t droppedAudioFrameCount_ = 0;
    uint64_t totalDroppedVideoFrameCount_ = 0;
    uint64_t totalDroppedAudioFrameCount_ = 0;
    bool videoTagAcceptable_ = true;
    int64_t state_ = 0;
    std::weak_ptr<RVSendingBufferDelegate> delegate_;
    std::weak_ptr<RVOutputProtocol> outputObject_;
};
