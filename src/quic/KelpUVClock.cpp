/*
 * Every reading is in microseconds: cached nanoseconds and uv_hrtime are divided by 1,000, and
 * wall seconds are multiplied by a million.
 */
#include "quic/KelpUVClock.h"

#include <ctime>

KelpUVClock::KelpUVClock(uv_loop_t* loop) : loopTime_(platform::quic::LoopTime::forLoop(loop)) {}

uint64_t KelpUVClock::ApproximateNow() const { return loopTime_->cachedNs() / 1000; }

uint64_t KelpUVClock::Now() const { return uv_hrtime() / 1000; }

uint64_t KelpUVClock::WallNow() const { return static_cast<uint64_t>(std::time(nullptr)) * 1'000'000ull; }
