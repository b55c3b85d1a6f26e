/*
 * Each block handed to ngtcp2 carries a hidden Block header in front of the caller's bytes. The
 * header threads the block onto a circular doubly linked list rooted at head_, so the destructor
 * can free every block ngtcp2 still holds. The four callbacks stored in mem_ get this object back
 * as `self`. They take lock_ around every change to the list and to count_.
 */
#include "platform/quic/NgtcpMemory.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace platform::quic {

NgtcpMemory::NgtcpMemory() {
    // ngtcp2 passes user_data back as the `self` argument of every callback, which is how the
    // static functions find this object.
    mem_.user_data = this;
    mem_.malloc = &NgtcpMemory::allocate;
    mem_.free = &NgtcpMemory::release;
    mem_.calloc = &NgtcpMemory::allocateZeroed;
    mem_.realloc = &NgtcpMemory::reallocate;
}

NgtcpMemory::~NgtcpMemory() {
    std::lock_guard<std::mutex> guard(lock_);
    // The list is empty when head_ points back to itself, so this frees every block still linked.
    while (head_.next != &head_) {
        Block* b = head_.next;
        unlink(b);
        std::free(b);
    }
}

size_t NgtcpMemory::outstanding() const {
    std::lock_guard<std::mutex> guard(lock_);
    return count_;
}

void NgtcpMemory::link(Block* b) {
    b->prev = &head_;
    b->next = head_.next;
    head_.next->prev = b;
    head_.next = b;
    ++count_;
}

void NgtcpMemory::unlink(Block* b) {
    b->prev->next = b->next;
    b->next->prev = b->prev;
    --count_;
}

void* NgtcpMemory::allocate(size_t size, void* self) {
    // Rejects sizes whose header plus payload would wrap around size_t.
    if (size > std::numeric_limits<size_t>::max() - sizeof(Block)) return nullptr;
    auto* b = static_cast<Block*>(std::malloc(sizeof(Block) + size));
    if (!b) return nullptr;
    auto* m = static_cast<NgtcpMemory*>(self);
    std::lock_guard<std::mutex> guard(m->lock_);
    m->link(b);
    // The caller gets the bytes just past the header. Block's max_align_t alignment keeps that
    // address aligned for any type, and release finds the header again by stepping back one Block.
    return b + 1;
}

void NgtcpMemory::release(void* ptr, void* self) {
    if (!ptr) return;
    Block* b = static_cast<Block*>(ptr) - 1;
    auto* m = static_cast<NgtcpMemory*>(self);
    {
        std::lock_guard<std::mutex> guard(m->lock_);
        m->unlink(b);
    }
    std::free(b);
}

void* NgtcpMemory::allocateZeroed(size_t count, size_t size, void* self) {
    // Guards count * size against overflow. A size of 0 skips the check and allocates a zero-byte
    // payload.
    if (size != 0 && count > std::numeric_limits<size_t>::max() / size) return nullptr;
    void* p = allocate(count * size, self);
    if (p) std::memset(p, 0, count * size);
    return p;
}

void* NgtcpMemory::reallocate(void* ptr, size_t size, void* self) {
    if (!ptr) return allocate(size, self);
    if (size > std::numeric_limits<size_t>::max() - sizeof(Block)) return nullptr;
    auto* m = static_cast<NgtcpMemory*>(self);
    Block* old = static_cast<Block*>(ptr) - 1;
    std::lock_guard<std::mutex> guard(m->lock_);
    // The block is unlinked before realloc because realloc may move it, which would leave its
    // neighbours pointing at freed memory. The lock stays held, so no other list change sees the
    // gap.
    m->unlink(old);
    auto* b = static_cast<Block*>(std::realloc(old, sizeof(Block) + size));
    if (!b) {
        m->link(old);  // realloc left the old block as it was
        return nullptr;
    }
    m->link(b);
    return b + 1;
}

}  // namespace platform::quic
