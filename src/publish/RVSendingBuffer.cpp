/*
 * Holds outgoing FLV tags in a queue between a producer calling pushBuffer and a consumer calling
 * popFirstItem. Byte totals, high-water marks and drop counters sit under one recursive mutex, so
 * the locked removal helpers can call each other. When a push finds the queue at maxCount_, it
 * tells the delegate, removes the oldest group of pictures, then trims expired audio toward
 * lowThreshold_ of capacity. Removing a group closes a gate that refuses inter frames until the
 * next key picture. Delegate callbacks run outside the calling method's lock sections, and every
 * removal goes through dropIndices, which keeps totalBytes_ in step.
 */
#include "publish/RVSendingBuffer.h"

#include <algorithm>

#include "platform/runtime/LogTags.h"
#include "platform/runtime/RVUptime.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Log.h"

namespace {

// Seconds between 1970-01-01 and the platform reference date 2001-01-01.
constexpr double kReferenceDateOffset = 978307200.0;

// Tag classification reads only the first two body bytes.
bool isVideo(const flv_tag& t) { return t.type == kFlvTagTypeVideo; }
bool isAudio(const flv_tag& t) { return t.type == kFlvTagTypeAudio; }
// Byte 1 is the packet type in AVC and AAC tag bodies, where 0 marks a sequence header; bodies
// shorter than two bytes or without data never qualify.
bool packetTypeIsZero(const flv_tag& t) { return t.size >= 2 && t.data && t.data[1] == 0; }
bool isVideoSequenceHeader(const flv_tag& t) { return isVideo(t) && packetTypeIsZero(t); }
bool isAudioSequenceHeader(const flv_tag& t) { return isAudio(t) && packetTypeIsZero(t); }
// FLV frame type 1 (the high nibble of byte 0): a key frame, the AVC sequence header included.
bool isVideoKeyFrame(const flv_tag& t) { return isVideo(t) && t.size >= 1 && t.data && (t.data[0] >> 4) == 1; }
// A key picture: a key frame that is not the sequence header.
bool isKeyPicture(const flv_tag& t) { return isVideoKeyFrame(t) && !isVideoSequenceHeader(t); }
// Any video tag that is neither a key frame nor a sequence header, so every other frame type
// counts as an inter frame.
bool isInterFrame(const flv_tag& t) { return isVideo(t) && !isVideoKeyFrame(t) && !isVideoSequenceHeader(t); }

// Age is computed modulo 2^32, so a wrap of the 32-bit clock still gives the right age: now 5 and
// timestamp 0xFFFFFFFF give 6 ms.
bool isOld(const flv_tag& t, uint32_t now) {
    return static_cast<uint32_t>(now - t.timestamp) >= RVSendingBuffer::kExpiredAgeMs;
}

}  // namespace

std::shared_ptr<RVSendingBuffer> RVSendingBuffer::create() {
    return std::shared_ptr<RVSendingBuffer>(new RVSendingBuffer());
}

// Uptime in milliseconds measured from timeBase_ and cut to 32 bits, the same scale as the tag
// timestamps that isOld compares it with.
uint32_t RVSendingBuffer::nowOnTimeBase() const {
    return static_cast<uint32_t>(getUptimeInMilliseconds() - timeBase_);
}

void RVSendingBuffer::pushBuffer(FlvTagPtr tag, const RVMetaData&) {
    if (!tag) return;
    RVSendingBufferItem item;
    // Arrival time in seconds since the 2001 reference date, taken from the wall clock rather than
    // from the tag timestamp.
    item.ts = platform::Clock::wallSeconds() - kReferenceDateOffset;
    item.data = std::move(tag);
    // Taken before any delegate call so callbacks receive a strong reference. This needs the
    // buffer to be owned by a shared_ptr, as create() ensures.
    auto self = shared_from_this();

    bool full = false;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        full = items_.size() >= maxCount_;
        // State 2 marks trimming in progress and is reset to 0 when it ends.
        if (full) state_ = 2;
    }
    if (full) {
        // The delegate is told before anything is removed and runs without this method holding the
        // lock.
        if (auto d = delegate()) d->sendingBufferDidFull(self);
        std::lock_guard<std::recursive_mutex> g(lock_);
        // Pictures and audio frames removed here are added to both the resettable counters and the
        // lifetime counters.
        const uint64_t pictures = removeOldestGOP();
        droppedVideoFrameCount_ += pictures;
        totalDroppedVideoFrameCount_ += pictures;
        const double product = lowThreshold_ * static_cast<double>(maxCount_);
        // Values at or beyond 2^64 are clamped because converting them to uint64_t is undefined.
        // With lowThreshold_ 0.5 and maxCount_ 100 the limit is 50; if 80 items remain after the
        // group is removed, up to 30 expired audio frames go.
        const uint64_t limit = product >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(product);
        if (items_.size() > limit) {
            const uint64_t sounds = removeExpiredAudioFrames(items_.size() - limit);
            droppedAudioFrameCount_ += sounds;
            totalDroppedAudioFrameCount_ += sounds;
        }
        state_ = 0;
    }

    const flv_tag& t = *item.data;
    bool refused = false;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        // Audio is never refused, and video only while the gate is closed. A refused tag adds
        // nothing to totals or high-water marks.
        if (!videoTagAcceptable_ && isVideo(t)) {
            if (isKeyPicture(t)) {
                videoTagAcceptable_ = true;
            } else if (!isVideoSequenceHeader(t)) {
                // A sequence header always gets in but does not reopen the gate: only a key
                // picture makes the inter frames behind it decodable again.
                refused = true;
                ++droppedVideoFrameCount_;
                ++totalDroppedVideoFrameCount_;
            }
        }
        if (!refused) {
            totalBytes_ += t.size;
            items_.push_back(std::move(item));
            highestCount_ = std::max<uint64_t>(highestCount_, items_.size());
            highestBytes_ = std::max(highestBytes_, totalBytes_);
        }
    }
    if (refused) {
        RVLogInfo(kRVLogTagUtils, "[SendingBuffer] GOP is being dropped, won't accept new P Frame");
        std::vector<RVSendingBufferItem> dropped;
        dropped.push_back(std::move(item));
        if (auto d = delegate()) d->sendingBufferDidDropItems(self, dropped);
        // The refused tag is released here, after the delegate has seen it.
    }
}

void RVSendingBuffer::setOutput(const std::shared_ptr<RVOutputProtocol>& output) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    outputObject_ = output;
}

std::shared_ptr<RVOutputProtocol> RVSendingBuffer::outputObject() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return outputObject_.lock();
}

std::optional<RVSendingBufferItem> RVSendingBuffer::popFirstItem() {
    std::optional<RVSendingBufferItem> item;
    bool empty = false;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (!items_.empty()) {
            // The byte total is lowered with a clamp so it cannot wrap below zero.
            item = std::move(items_.front());
            items_.pop_front();
            const uint64_t size = item->data ? item->data->size : 0;
            totalBytes_ -= std::min(size, totalBytes_);
        }
        empty = items_.empty();
    }
    // Fires whenever the queue is empty after the call, a pop on an already empty queue included,
    // so the delegate can be told more than once.
    if (empty) {
        if (auto d = delegate()) d->sendingBufferDidEmpty(shared_from_this());
    }
    return item;
}

namespace {
// Always returns a value. With no tag only ts is filled, and the other fields keep their defaults.
std::optional<RVSendingBufferItemInfo> infoOf(const RVSendingBufferItem& item) {
    RVSendingBufferItemInfo info;
    info.ts = item.ts;
    if (item.data) {
        info.type = item.data->type;
        info.size = item.data->size;
        info.timestamp = item.data->timestamp;
    }
    return info;
}
}  // namespace

std::optional<RVSendingBufferItemInfo> RVSendingBuffer::firstItem() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (items_.empty()) return std::nullopt;
    return infoOf(items_.front());
}

std::optional<RVSendingBufferItemInfo> RVSendingBuffer::lastItem() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (items_.empty()) return std::nullopt;
    return infoOf(items_.back());
}

uint64_t RVSendingBuffer::currentCount() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return items_.size();
}

bool RVSendingBuffer::isEmpty() const { return currentCount() == 0; }

bool RVSendingBuffer::isFull() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // A maxCount_ of 0 makes the buffer report full at every size.
    return items_.size() >= maxCount_;
}

uint64_t RVSendingBuffer::maxCount() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return maxCount_;
}

void RVSendingBuffer::setMaxCount(uint64_t v) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    maxCount_ = v;
}

double RVSendingBuffer::lowThreshold() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return lowThreshold_;
}

double RVSendingBuffer::highThreshold() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return highThreshold_;
}

void RVSendingBuffer::setLowThreshold(double v) { setThreshold(v, true); }

void RVSendingBuffer::setHighThreshold(double v) { setThreshold(v, false); }

// Rejects values outside 0 to 1, NaN (every comparison with it is false) and unchanged values. It
// keeps low <= high by moving the other threshold along: with low 0.2 and high 0.5,
// setLowThreshold(0.7) sets low to 0.7 and then high to 0.7, each change in its own ChangeScope
// named after the property.
void RVSendingBuffer::setThreshold(double v, bool low) {
    double& mine = low ? lowThreshold_ : highThreshold_;
    double& other = low ? highThreshold_ : lowThreshold_;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (!(v >= 0.0 && v <= 1.0) || v == mine) return;
    }
    bool moveOther = false;
    {
        ChangeScope change(*this, low ? "lowThreshold" : "highThreshold");
        std::lock_guard<std::recursive_mutex> g(lock_);
        mine = v;
        moveOther = low ? other < v : other > v;  // keep low <= high
    }
    if (moveOther) {
        ChangeScope change(*this, low ? "highThreshold" : "lowThreshold");
        std::lock_guard<std::recursive_mutex> g(lock_);
        other = v;
    }
}

uint64_t RVSendingBuffer::totalBytes() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return totalBytes_;
}

uint64_t RVSendingBuffer::highestCount() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return highestCount_;
}

uint64_t RVSendingBuffer::highestBytes() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return highestBytes_;
}

uint64_t RVSendingBuffer::timeBase() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return timeBase_;
}

void RVSendingBuffer::setTimeBase(uint64_t v) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    timeBase_ = v;
}

uint64_t RVSendingBuffer::droppedVideoFrameCount() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return droppedVideoFrameCount_;
}

uint64_t RVSendingBuffer::droppedAudioFrameCount() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return droppedAudioFrameCount_;
}

uint64_t RVSendingBuffer::totalDroppedVideoFrameCount() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return totalDroppedVideoFrameCount_;
}

uint64_t RVSendingBuffer::totalDroppedAudioFrameCount() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return totalDroppedAudioFrameCount_;
}

void RVSendingBuffer::resetDroppedFrameCount() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    droppedVideoFrameCount_ = 0;
    droppedAudioFrameCount_ = 0;
}

// Reads and zeroes the per-interval counters under one lock, so no drop slips between a separate
// read and resetDroppedFrameCount. Lifetime totals are untouched.
RVSendingBufferCounts::DroppedFrames RVSendingBuffer::takeDroppedFrameCounts() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    DroppedFrames d{droppedVideoFrameCount_, droppedAudioFrameCount_};
    droppedVideoFrameCount_ = 0;
    droppedAudioFrameCount_ = 0;
    return d;
}

bool RVSendingBuffer::videoTagAcceptable() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return videoTagAcceptable_;
}

int64_t RVSendingBuffer::state() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return state_;
}

std::shared_ptr<RVSendingBufferDelegate> RVSendingBuffer::delegate() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return delegate_.lock();
}

void RVSendingBuffer::setDelegate(const std::shared_ptr<RVSendingBufferDelegate>& delegate) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    delegate_ = delegate;
}

void RVSendingBuffer::clean() {
    // Clears the queue and the byte total but leaves the video gate, high-water marks and drop
    // counters as they were.
    std::deque<RVSendingBufferItem> released;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        released.swap(items_);
        totalBytes_ = 0;
        state_ = 0;
    }
    // The tags are released here, outside the lock.
}

// Caller must hold lock_. Expects distinct indices, as every caller builds them. Sorting lets one
// forward pass match them in order, since removeAudio collects them newest first. Each removed
// tag's size leaves totalBytes_, clamped at zero.
void RVSendingBuffer::dropIndices(std::vector<size_t>& indices) {
    if (indices.empty()) return;
    std::sort(indices.begin(), indices.end());
    std::deque<RVSendingBufferItem> kept;
    size_t next = 0;
    for (size_t i = 0; i < items_.size(); ++i) {
        if (next < indices.size() && indices[next] == i) {
            ++next;
            const uint64_t size = items_[i].data ? items_[i].data->size : 0;
            totalBytes_ -= std::min(size, totalBytes_);
            continue;  // the item, and with it the tag, goes when `items_` is replaced
        }
        kept.push_back(std::move(items_[i]));
    }
    items_.swap(kept);
}

template <typename Pred>
uint64_t RVSendingBuffer::dropWhere(Pred pred) {
    std::vector<size_t> indices;
    for (size_t i = 0; i < items_.size(); ++i) {
        const auto& item = items_[i];
        if (item.data && pred(*item.data, i)) indices.push_back(i);
    }
    dropIndices(indices);
    return indices.size();
}

// Removes the first key picture and every later video tag stamped after it, up to the next key
// picture, skipping sequence headers, audio and video stamped at or before the key. For example,
// K@100, audio, P@133, P@166, K@200 drops K@100, P@133 and P@166, returns 3 and leaves the gate
// open. With no later key picture the drop runs to the end and the gate stays closed.
uint64_t RVSendingBuffer::removeOldestGOP() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    size_t first = items_.size();
    for (size_t i = 0; i < items_.size(); ++i) {
        if (items_[i].data && isKeyPicture(*items_[i].data)) {
            first = i;
            break;
        }
    }
    if (first == items_.size()) {
        RVLogInfo(kRVLogTagUtils, "[SendingBuffer] cannot find IDR frame, unable to remove GOP");
        return 0;
    }
    const uint32_t keyTimestamp = items_[first].data->timestamp;
    std::vector<size_t> indices{first};
    videoTagAcceptable_ = false;
    for (size_t j = first + 1; j < items_.size(); ++j) {
        const flv_tag* t = items_[j].data.get();
        if (!t || !isVideo(*t) || t->timestamp <= keyTimestamp) continue;
        if (isKeyPicture(*t)) {
            videoTagAcceptable_ = true;
            break;
        }
        if (isVideoSequenceHeader(*t)) continue;  // never dropped
        indices.push_back(j);
    }
    const uint64_t count = indices.size();
    dropIndices(indices);
    RVLogInfo(kRVLogTagUtils, "[SendingBuffer] dropped frame count inside a GOP: %lu", static_cast<unsigned long>(count));
    return count;
}

uint64_t RVSendingBuffer::removeAudio(uint64_t limit, bool expiredOnly) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    const uint32_t now = nowOnTimeBase();
    // Newest first, so the youngest of the selected tags go first.
    std::vector<size_t> indices;
    // Stops once limit indices are collected, and audio sequence headers are always kept.
    for (size_t i = items_.size(); i-- > 0 && indices.size() < limit;) {
        const flv_tag* t = items_[i].data.get();
        if (t && isAudio(*t) && !isAudioSequenceHeader(*t) && (!expiredOnly || isOld(*t, now))) indices.push_back(i);
    }
    dropIndices(indices);
    return indices.size();
}

uint64_t RVSendingBuffer::removeExpiredAudioFrames(uint64_t limit) {
    const uint64_t count = removeAudio(limit, true);
    RVLogInfo(kRVLogTagUtils, "[SendingBuffer] dropped audio frame count: %lu", static_cast<unsigned long>(count));
    return count;
}

uint64_t RVSendingBuffer::removeAudioFrames(uint64_t limit) { return removeAudio(limit, false); }

uint64_t RVSendingBuffer::removeExpiredVideoPFrames() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    const uint32_t now = nowOnTimeBase();
    // Only inter frames older than kExpiredAgeMs on the time base are dropped; key frames and
    // sequence headers stay.
    const uint64_t count = dropWhere([now](const flv_tag& t, size_t) { return isInterFrame(t) && isOld(t, now); });
    RVLogInfo(kRVLogTagUtils, "[SendingBuffer] dropped PFrame count: %lu", static_cast<unsigned long>(count));
    return count;
}

uint64_t RVSendingBuffer::removeVideoPFrames() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return dropWhere([](const flv_tag& t, size_t) { return isInterFrame(t); });
}

uint64_t RVSendingBuffer::removeVideoKeyFrames(bool expiredOnly) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // The newest key frame (a sequence header counts) always stays.
    size_t newest = items_.size();
    for (size_t i = items_.size(); i-- > 0;) {
        if (items_[i].data && isVideoKeyFrame(*items_[i].data)) {
            newest = i;
            break;
        }
    }
    uint64_t count = 0;
    if (newest != items_.size()) {
        const uint32_t now = nowOnTimeBase();
        count = dropWhere([&](const flv_tag& t, size_t i) {
            return i != newest && isKeyPicture(t) && (!expiredOnly || isOld(t, now));
        });
    }
    RVLogInfo(kRVLogTagUtils, "[SendingBuffer] dropped IFrame count: %lu", static_cast<unsigned long>(count));
    return count;
}

uint64_t RVSendingBuffer::removeExpiredVideoIFrames() { return removeVideoKeyFrames(true); }

uint64_t RVSendingBuffer::removeVideoIFrames() { return removeVideoKeyFrames(false); }
