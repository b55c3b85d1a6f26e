#pragma once
// When sending is in trouble, judged alike by the bitrate and the frame-rate controllers: a
// mean send time above kLongSendTimeMs, or above kRiskySendTimeMs while the sending buffer is
// filled beyond kRiskyBufferFill of its capacity.

namespace rvadapt {
inline constexpr double kLongSendTimeMs = 50.0;
inline constexpr double kRiskySendTimeMs = 20.0;
inline constexpr double kRiskyBufferFill = 0.2;
}  // namespace rvadapt
