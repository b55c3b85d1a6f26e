/*
 * Keeps a stream's received bytes and its written bytes, each as a deque of byte vectors. The
 * sequencer appends incoming chunks, shows them starting at headOffset_ in the front chunk, and
 * drops whole chunks as bytes are consumed, telling the listener each time. The send buffer tracks
 * three absolute offsets with acked_ <= sent_ <= end_. Append grows the tail only within its
 * reserved capacity, so regions returned by PeekUnsent stay valid; OnSent moves sent_, and OnAcked
 * frees chunks that lie wholly below acked_.
 */
#include "platform/quic/QuicStreamBuffers.h"

#include <algorithm>
#include <cstring>

namespace platform::quic {

namespace {
// Smallest capacity reserved for a new send chunk, so small writes share one: ten 100-byte appends
// fill a single 16 KiB chunk.
constexpr size_t kMinChunk = 16 * 1024;
}

void QuicStreamSequencer::Append(const uint8_t* data, size_t len) {
    if (len == 0) return;
    chunks_.emplace_back(data, data + len);
    readable_ += len;
}

void QuicStreamSequencer::Clear() {
    size_t dropped = readable_;
    chunks_.clear();
    headOffset_ = 0;
    readable_ = 0;
    // Dropped bytes count as consumed, so consumed_ plus readable_ still equals the total
    // appended; the listener is not called.
    consumed_ += dropped;
}

int QuicStreamSequencer::GetReadableRegions(QuicIoVec* iov, size_t count) const {
    size_t n = 0;
    for (size_t i = 0; i < chunks_.size() && n < count; ++i) {
        // Only the front chunk has a consumed prefix: with headOffset_ 3 and a 10-byte front
        // chunk, the first region is 7 bytes.
        size_t skip = i == 0 ? headOffset_ : 0;
        iov[n].base = chunks_[i].data() + skip;
        iov[n].len = chunks_[i].size() - skip;
        ++n;
    }
    return static_cast<int>(n);
}

size_t QuicStreamSequencer::Read(uint8_t* dest, size_t len) {
    size_t copied = 0;
    size_t coff = headOffset_;
    for (size_t ci = 0; ci < chunks_.size() && copied < len; ++ci) {
        size_t n = std::min(len - copied, chunks_[ci].size() - coff);
        std::memcpy(dest + copied, chunks_[ci].data() + coff, n);
        copied += n;
        coff = 0;
    }
    if (copied) MarkConsumed(copied);
    return copied;
}

void QuicStreamSequencer::MarkConsumed(size_t bytes) {
    // A request larger than readable_ consumes only what is readable, so the loop never runs past
    // the last chunk.
    bytes = std::min(bytes, readable_);
    if (bytes == 0) return;
    size_t left = bytes;
    while (left > 0) {
        size_t avail = chunks_.front().size() - headOffset_;
        // With a 10-byte front chunk, headOffset_ 4 and left 6, avail is 6, so the chunk is
        // popped; with left 5, headOffset_ becomes 9.
        if (left < avail) {
            headOffset_ += left;
            left = 0;
        } else {
            left -= avail;
            chunks_.pop_front();
            headOffset_ = 0;
        }
    }
    readable_ -= bytes;
    consumed_ += bytes;
    if (onConsumed_) onConsumed_(bytes);
}

void QuicStreamSendBuffer::Append(const uint8_t* data, size_t len) {
    if (len == 0) return;
    if (!chunks_.empty()) {
        auto& tail = chunks_.back().data;
        size_t room = tail.capacity() - tail.size();
        if (room >= len) {  // fits without reallocating, so sent bytes keep their address
            tail.insert(tail.end(), data, data + len);
            end_ += len;
            return;
        }
    }
    Chunk c{end_, {}};
    c.data.reserve(std::max(len, kMinChunk));
    c.data.assign(data, data + len);
    chunks_.push_back(std::move(c));
    end_ += len;
}

void QuicStreamSendBuffer::Clear() {
    chunks_.clear();
    acked_ = sent_ = end_;
}

size_t QuicStreamSendBuffer::PeekUnsent(QuicIoVec* iov, size_t count) const {
    size_t n = 0;
    for (const auto& c : chunks_) {
        if (n == count) break;
        uint64_t cend = c.offset + c.data.size();
        // Fully sent chunks are skipped, and the chunk that straddles sent_ gives only its unsent
        // tail.
        if (cend <= sent_) continue;
        uint64_t from = std::max(c.offset, sent_);
        iov[n].base = c.data.data() + (from - c.offset);
        iov[n].len = static_cast<size_t>(cend - from);
        ++n;
    }
    return n;
}

void QuicStreamSendBuffer::OnSent(uint64_t bytes) { sent_ = std::min(end_, sent_ + bytes); }

void QuicStreamSendBuffer::OnAcked(uint64_t offset, uint64_t len) {
    // acked_ only moves forward and never past sent_; a partly acked chunk keeps its memory until
    // its last byte is acked.
    acked_ = std::min(sent_, std::max(acked_, offset + len));
    while (!chunks_.empty() && chunks_.front().offset + chunks_.front().data.size() <= acked_) chunks_.pop_front();
}

}  // namespace platform::quic
