#pragma once

#include <cstddef>
#include <mutex>

#include <ngtcp2/ngtcp2.h>

namespace platform::quic {

// The allocator handed to one ngtcp2 connection. ngtcp2 0.12 can lose a block: a STREAM frame
// with more data pieces than its pooled frames hold is allocated on the heap, may later be cut
// in place for a retransmission, and is then handed back to the pool, which never frees it.
// Every block the connection takes is tracked here, and whatever is still held when this
// object goes (after ngtcp2_conn_del) is freed with it. Declare it before the connection it
// serves, so it outlives the ngtcp2_conn_del.
class NgtcpMemory {
public:
    NgtcpMemory();
    ~NgtcpMemory();
    NgtcpMemory(const NgtcpMemory&) = delete;
    NgtcpMemory& operator=(const NgtcpMemory&) = delete;

    const ngtcp2_mem* mem() const { return &mem_; }
    // Blocks taken and not yet given back.
    size_t outstanding() const;

private:
    struct alignas(std::max_align_t) Block {
        Block* prev;
        Block* next;
    };
    static void* allocate(size_t size, void* self);
    static void release(void* ptr, void* self);
    static void* allocateZeroed(size_t count, size_t size, void* self);
    static void* reallocate(void* ptr, size_t size, void* self);
    void link(Block* b);
    void unlink(Block* b);

    ngtcp2_mem mem_{};
    mutable std::mutex lock_;
    Block head_{&head_, &head_};
    size_t count_ = 0;
};

}  // namespace platform::quic
