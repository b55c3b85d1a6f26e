#pragma once
// A QUIC alarm on a libuv timer: the delay is the deadline minus the clock's ApproximateNow,
// rounded down to whole milliseconds but at least 1 ms when positive, 0 ms when already due
// (it then fires on the next loop turn).
#include <uv.h>

#include "platform/quic/QuicAlarm.h"
#include "quic/KelpUVClock.h"

class KelpUVAlarm : public platform::quic::QuicAlarm {
public:
    KelpUVAlarm(uv_loop_t* loop, const KelpUVClock* clock, std::unique_ptr<Delegate> delegate);
    ~KelpUVAlarm() override;

    // The timer delay for a deadline, in milliseconds.
    static uint64_t DelayMs(uint64_t deadlineUs, uint64_t nowUs);

protected:
    void SetImpl() override;
    void CancelImpl() override;

private:
    static void OnTimer(uv_timer_t* timer);

    uv_loop_t* loop_;
    const KelpUVClock* clock_;
    uv_timer_t* timer_ = nullptr;  // made on first use, freed once closed
};
