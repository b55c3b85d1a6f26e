#pragma once
// The two byte buffers of a stream.
//  - QuicStreamSequencer: bytes received in order and not yet consumed by the application,
//    and whether the FIN has arrived.
//  - QuicStreamSendBuffer: bytes the application wrote, split into the unsent part (not yet
//    handed to the transport) and the unacked part (sent; the transport may resend them until
//    the peer acknowledges them, so their memory never moves until then).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace platform::quic {

struct QuicIoVec {
    const uint8_t* base = nullptr;
    size_t len = 0;
};

class QuicStreamSequencer {
public:
    // Called with the number of bytes each time the application consumes some.
    void set_consumed_listener(std::function<void(size_t)> listener) { onConsumed_ = std::move(listener); }

    void Append(const uint8_t* data, size_t len);
    void SetFinReceived() { finReceived_ = true; }
    void Clear();  // drops unread bytes (stream reset); counts them as consumed

    size_t ReadableBytes() const { return readable_; }
    bool HasBytesToRead() const { return readable_ > 0; }
    bool fin_received() const { return finReceived_; }
    // The FIN has arrived and every byte before it has been consumed.
    bool IsClosed() const { return finReceived_ && readable_ == 0; }
    uint64_t NumBytesConsumed() const { return consumed_; }

    // Up to `count` regions of readable bytes, in order, without consuming them.
    int GetReadableRegions(QuicIoVec* iov, size_t count) const;
    // Copies up to `len` bytes into `dest` and consumes what was copied.
    size_t Read(uint8_t* dest, size_t len);
    void MarkConsumed(size_t bytes);

private:
    std::deque<std::vector<uint8_t>> chunks_;
    size_t headOffset_ = 0;  // consumed bytes of chunks_.front()
    size_t readable_ = 0;
    uint64_t consumed_ = 0;
    bool finReceived_ = false;
    std::function<void(size_t)> onConsumed_;
};

class QuicStreamSendBuffer {
public:
    void Append(const uint8_t* data, size_t len);
    void Clear();

    uint64_t unsent() const { return end_ - sent_; }
    uint64_t unacked() const { return sent_ - acked_; }
    uint64_t total_written() const { return end_; }

    // Regions of the unsent bytes, from the first one, at most `count` of them.
    size_t PeekUnsent(QuicIoVec* iov, size_t count) const;
    void OnSent(uint64_t bytes);
    // The peer has acknowledged everything up to offset + len without a gap.
    void OnAcked(uint64_t offset, uint64_t len);

private:
    struct Chunk {
        uint64_t offset;
        std::vector<uint8_t> data;  // never grows past its reserved capacity
    };
    std::deque<Chunk> chunks_;
    uint64_t acked_ = 0;
    uint64_t sent_ = 0;
    uint64_t end_ = 0;
};

}  // namespace platform::quic
