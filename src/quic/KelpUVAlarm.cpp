/*
 * Drives a QUIC alarm with a one-shot libuv timer that is made on the first Set and whose data
 * field points back at the alarm.
 */
#include "quic/KelpUVAlarm.h"

KelpUVAlarm::KelpUVAlarm(uv_loop_t* loop, const KelpUVClock* clock, std::unique_ptr<Delegate> delegate)
    : QuicAlarm(std::move(delegate)), loop_(loop), clock_(clock) {}

KelpUVAlarm::~KelpUVAlarm() {
    if (timer_) {
        // Clearing data keeps a callback that is still queued from reaching the destroyed alarm;
        // the handle is deleted only in the close callback, once libuv has let go of it.
        timer_->data = nullptr;
        uv_close(reinterpret_cast<uv_handle_t*>(timer_), [](uv_handle_t* h) { delete reinterpret_cast<uv_timer_t*>(h); });
    }
}

uint64_t KelpUVAlarm::DelayMs(uint64_t deadlineUs, uint64_t nowUs) {
    if (deadlineUs <= nowUs) return 0;
    uint64_t ms = (deadlineUs - nowUs) / 1000;
    // E.g. 2,900 µs left gives 2 ms, and 400 µs gives 1 ms.
    return ms == 0 ? 1 : ms;
}

void KelpUVAlarm::SetImpl() {
    if (!timer_) {
        timer_ = new uv_timer_t;
        uv_timer_init(loop_, timer_);
        timer_->data = this;
    }
    uv_timer_start(timer_, &KelpUVAlarm::OnTimer, DelayMs(deadline(), clock_->ApproximateNow()), 0);
}

void KelpUVAlarm::CancelImpl() {
    if (timer_) uv_timer_stop(timer_);
}

void KelpUVAlarm::OnTimer(uv_timer_t* timer) {
    auto* self = static_cast<KelpUVAlarm*>(timer->data);
    if (!self || uv_is_closing(reinterpret_cast<uv_handle_t*>(timer))) return;
    self->clock_->Refresh();
    self->Fire();
}
