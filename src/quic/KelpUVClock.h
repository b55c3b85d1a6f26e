#pragma once
// The QUIC clock on a libuv loop: ApproximateNow is the loop's cached time (the nanosecond copy
// kept beside the loop), Now a fresh reading, WallNow the system time in whole seconds.
#include <memory>

#include "platform/quic/QuicClock.h"

class KelpUVClock : public platform::quic::QuicClock {
public:
    explicit KelpUVClock(uv_loop_t* loop);
    uint64_t ApproximateNow() const override;
    uint64_t Now() const override;
    uint64_t WallNow() const override;

    uv_loop_t* loop() const { return loopTime_->loop(); }
    // Brings the loop's cached time up to date; called at the start of each loop callback.
    void Refresh() const { loopTime_->refresh(); }

private:
    std::shared_ptr<platform::quic::LoopTime> loopTime_;
};
