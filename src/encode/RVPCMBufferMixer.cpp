/*
 * Mixes 16-bit PCM from several sources into a queue of chunks of bytesPerPacket bytes each. The
 * first source's audio is appended. mixAudioBuffer locates later buffers by timestamp from
 * lowerBoundTimestamp_, the start time of the front chunk, and mixes them sample by sample into
 * the queued chunks. Any tail that reaches past the queue is appended. firstDataWithASBD pops
 * complete chunks and moves the lower bound past them. lastDataBytesRemain_ counts the unwritten
 * bytes of the last chunk.
 */
#include "encode/RVPCMBufferMixer.h"

#include <algorithm>
#include <cstring>

namespace {

// Counts whole frames only; 0 when the format gives no bytes per frame.
uint64_t framesIn(size_t bytes, const platform::AudioStreamBasicDescription& asbd) {
    return asbd.mBytesPerFrame ? bytes / asbd.mBytesPerFrame : 0;
}

}  // namespace

RVPCMBufferMixer::RVPCMBufferMixer(int32_t bytesPerPacket) : bytesPerPacket_(bytesPerPacket) {}

// Truncates to whole milliseconds: 4096 bytes at 4 bytes per frame and 44100 Hz is 1024 frames,
// 23.2 ms, giving 23. Huge results stop just below kUnsetTimestamp, so a duration never equals the
// unset marker.
uint64_t RVPCMBufferMixer::durationMs(size_t bytes, const platform::AudioStreamBasicDescription& asbd) {
    if (!(asbd.mSampleRate > 0)) return 0;
    const double ms = double(framesIn(bytes, asbd)) * 1000.0 / asbd.mSampleRate;
    return ms >= 1.8e19 ? kUnsetTimestamp - 1 : static_cast<uint64_t>(ms);
}

size_t RVPCMBufferMixer::filledLength(size_t index) const {
    const size_t size = bufferList_[index].size();
    if (index + 1 == bufferList_.size() && lastDataBytesRemain_ > 0) return size - size_t(lastDataBytesRemain_);
    return size;
}

// Same sign: h + l minus h*l/32768, clamped to the sign's limit, so 16384 and 16384 give 24576.
// Otherwise the second formula applies, and 0 with 100 gives 100.
int16_t RVPCMBufferMixer::mixSample(int16_t queued, int16_t incoming) {
    const int32_t h = queued, l = incoming;
    const int32_t s = (h > 0) - (h < 0);
    const bool sameSign = (h > 0 && l > 0) || (h < 0 && l < 0) || (h == 0 && l == 0);
    int32_t r;
    if (sameSign) {
        r = h + l - s * ((h * l) >> 15);
        if (r >= 32768 || r <= -32768) r = s * 32767;
    } else {
        r = 2 * (h + l) - (((h + 32768) * (l + 32768)) >> 15) + 32768;
    }
    return static_cast<int16_t>(r);
}

void RVPCMBufferMixer::appendAudioBuffer(const platform::AudioBuffer& buffer, uint64_t timestamp) {
    // The lower bound is lowered even when the buffer is empty and nothing is appended.
    lowerBoundTimestamp_ = std::min(lowerBoundTimestamp_, timestamp);
    if (buffer.mDataByteSize == 0 || !buffer.mData || bytesPerPacket_ <= 0) return;
    const auto* src = static_cast<const uint8_t*>(buffer.mData);
    size_t remaining = buffer.mDataByteSize;
    while (remaining > 0) {
        // Fills the last chunk's free tail, then opens zeroed chunks. With 2048-byte chunks and
        // 500 bytes free, appending 3000 bytes fills the 500, adds one full chunk and puts 452
        // bytes in another, which leaves 1596 free.
        if (lastDataBytesRemain_ <= 0 || bufferList_.empty()) {
            bufferList_.emplace_back(size_t(bytesPerPacket_), uint8_t(0));
            lastDataBytesRemain_ = bytesPerPacket_;
        }
        auto& chunk = bufferList_.back();
        const size_t n = std::min(remaining, size_t(lastDataBytesRemain_));
        std::memcpy(chunk.data() + (chunk.size() - size_t(lastDataBytesRemain_)), src, n);
        src += n;
        remaining -= n;
        lastDataBytesRemain_ -= int32_t(n);
    }
}

std::optional<std::vector<uint8_t>> RVPCMBufferMixer::firstDataWithASBD(
    const platform::AudioStreamBasicDescription& asbd) {
    // Two or more chunks mean the front one is full, because a new chunk opens only when the last
    // one is full.
    const bool ready = bufferList_.size() >= 2 || (bufferList_.size() == 1 && lastDataBytesRemain_ == 0);
    if (!ready) return std::nullopt;
    std::vector<uint8_t> first = std::move(bufferList_.front());
    bufferList_.pop_front();
    if (bufferList_.empty()) {
        lowerBoundTimestamp_ = kUnsetTimestamp;
    } else {
        // The bound moves by the popped chunk's duration; an empty queue returns it to unset.
        lowerBoundTimestamp_ += durationMs(first.size(), asbd);
    }
    return first;
}

RVAudioDataLocation RVPCMBufferMixer::locateBufferDataWithTimestamp(
    uint64_t timestamp, const platform::AudioStreamBasicDescription& asbd) const {
    constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
    if (lowerBoundTimestamp_ == kUnsetTimestamp) return {kNone, kNone};
    // Timestamps before the queue start map to the start of the first chunk.
    if (timestamp < lowerBoundTimestamp_) return {0, 0};
    uint64_t start = lowerBoundTimestamp_;
    for (size_t i = 0; i < bufferList_.size(); ++i) {
        const size_t filled = filledLength(i);
        const uint64_t duration = durationMs(filled, asbd);
        // Chunks with zero duration never match, so the division below never divides by zero.
        // Offset example: a 2048-byte chunk lasting 23 ms from 100, at timestamp 110, gives 2048 x
        // 10 / 23 = 890.
        if (start + duration > timestamp) {
            const double offset = double(filled) * double(timestamp - start) / double(duration);
            return {uint32_t(i), uint32_t(offset)};
        }
        start += duration;
    }
    // Past the end, the index is beyond every chunk, so mixAudioBuffer mixes nothing and appends
    // the whole buffer.
    return {uint32_t(bufferList_.size() + 1), 0};
}

std::optional<RVPCMMetadata> RVPCMBufferMixer::mixAudioBuffer(const platform::AudioBuffer& buffer, uint64_t timestamp,
                                                              const platform::AudioStreamBasicDescription& asbd) {
    int64_t frames = int64_t(framesIn(buffer.mDataByteSize, asbd));
    // With nothing complete queued yet, the buffer is appended as is and all its frames are
    // reported.
    if (bufferList_.empty() || (bufferList_.size() == 1 && lastDataBytesRemain_ > 0)) {
        appendAudioBuffer(buffer, timestamp);
        return RVPCMMetadata(RVMetaData(timestamp, timestamp), uint64_t(frames));
    }
    const RVAudioDataLocation location = locateBufferDataWithTimestamp(timestamp, asbd);
    const auto* incoming = static_cast<const uint8_t*>(buffer.mData);
    int64_t remaining = incoming ? int64_t(buffer.mDataByteSize) : 0;
    size_t read = 0;
    if (location.index < bufferList_.size()) {
        // Each chunk is mixed from its own byte 0, and the incoming data continues where the
        // previous chunk stopped.
        for (size_t i = location.index; i < bufferList_.size(); ++i) {
            const size_t filled = filledLength(i);
            const size_t samples = std::min(size_t(remaining), filled) / 2;
            uint8_t* queued = bufferList_[i].data();
            for (size_t k = 0; k < samples; ++k) {
                int16_t h, l;
                std::memcpy(&h, queued + 2 * k, 2);
                std::memcpy(&l, incoming + read + 2 * k, 2);
                const int16_t r = mixSample(h, l);
                std::memcpy(queued + 2 * k, &r, 2);
            }
            remaining -= int64_t(filled);
            // Incoming data that ends inside a chunk has already been mixed there, so nothing is
            // appended and no metadata is returned.
            if (remaining < 0) return std::nullopt;
            read += filled;
            frames -= int64_t(framesIn(filled, asbd));
            timestamp += durationMs(filled, asbd);
        }
    }
    if (remaining <= 0) return std::nullopt;
    // Only the part beyond the queued chunks is appended, stamped at the time where the mixed part
    // ended.
    appendAudioBuffer({buffer.mNumberChannels, uint32_t(remaining), const_cast<uint8_t*>(incoming + read)}, timestamp);
    if (frames <= 0) return std::nullopt;
    return RVPCMMetadata(RVMetaData(timestamp, timestamp), uint64_t(frames));
}
