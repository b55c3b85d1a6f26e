/*
 * A process-wide registry holds weak pointers, so there is one LoopTime per libuv loop. The object
 * lives while some user holds it, and a forLoop call after that creates a fresh one.
 */
#include "platform/quic/QuicClock.h"

#include <map>
#include <mutex>

namespace platform::quic {

namespace {
std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}
std::map<uv_loop_t*, std::weak_ptr<LoopTime>>& registry() {
    static std::map<uv_loop_t*, std::weak_ptr<LoopTime>> r;
    return r;
}
}  // namespace

LoopTime::LoopTime(uv_loop_t* loop) : loop_(loop), cachedNs_(uv_hrtime()) {}

LoopTime::~LoopTime() {
    std::lock_guard<std::mutex> lock(registryMutex());
    auto it = registry().find(loop_);
    // Only an expired slot is erased. Once the last owner is gone, forLoop may already have stored
    // a new LoopTime for the same loop before this destructor takes the lock.
    if (it != registry().end() && it->second.expired()) registry().erase(it);
}

std::shared_ptr<LoopTime> LoopTime::forLoop(uv_loop_t* loop) {
    std::lock_guard<std::mutex> lock(registryMutex());
    // operator[] inserts an empty weak_ptr for a loop seen for the first time, and lock() on it
    // yields null.
    auto& slot = registry()[loop];
    if (auto existing = slot.lock()) return existing;
    std::shared_ptr<LoopTime> created(new LoopTime(loop));
    slot = created;
    return created;
}

void LoopTime::refresh() {
    uv_update_time(loop_);
    uint64_t now = uv_hrtime();
    // Never step back: a reading taken on this thread is never older than the cached one.
    uint64_t prev = cachedNs_.load(std::memory_order_relaxed);
    if (now > prev) cachedNs_.store(now, std::memory_order_relaxed);
}

}  // namespace platform::quic
