/*
 * The deadline state lives here, and the subclass's SetImpl, CancelImpl and UpdateImpl run only
 * when that state actually changes. A deadline_ of 0 marks the alarm as not set.
 */
#include "platform/quic/QuicAlarm.h"

namespace platform::quic {

void QuicAlarm::Set(uint64_t deadline) {
    if (IsSet()) CancelImpl();
    deadline_ = deadline == 0 ? 1 : deadline;
    SetImpl();
}

void QuicAlarm::Cancel() {
    if (!IsSet()) return;
    deadline_ = 0;
    CancelImpl();
}

void QuicAlarm::Update(uint64_t deadline, uint64_t granularity) {
    if (deadline == 0) {
        Cancel();
        return;
    }
    if (IsSet()) {
        // Absolute difference, taken in whichever order avoids unsigned wrap-around. For example,
        // 1000 against 1003 with granularity 5 gives 3, so the old timer stays.
        uint64_t diff = deadline > deadline_ ? deadline - deadline_ : deadline_ - deadline;
        if (diff < granularity) return;
        deadline_ = deadline;
        UpdateImpl();
        return;
    }
    deadline_ = deadline;
    SetImpl();
}

void QuicAlarm::UpdateImpl() {
    CancelImpl();
    SetImpl();
}

void QuicAlarm::Fire() {
    if (!IsSet()) return;
    // Cleared before the delegate runs, so the delegate may arm the alarm again.
    deadline_ = 0;
    delegate_->OnAlarm();
}

}  // namespace platform::quic
