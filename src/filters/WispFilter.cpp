/*
 * Holds a filter's adjustable parameters: three values, an angle, a radius and a centre. Each
 * getter and setter takes the same mutex, so they may be called from different threads. Setters
 * never store a NaN or an out-of-range number. Values and the radius are clamped to their ranges,
 * a NaN keeps the previous value, and a finite angle is wrapped into one turn.
 */
#include <tidecast/filters/WispFilter.h>

#include <cmath>
#include <numbers>

namespace {

// Clamps into [lo, hi], with infinities going to the nearer end. NaN needs its own test because
// every comparison with it is false, so the clamp would otherwise pass it through.
float clampValue(float v, float lo, float hi, float previous) {
    if (std::isnan(v)) return previous;
    return v < lo ? lo : (v > hi ? hi : v);
}

double clampCoordinate(double v, double previous) {
    if (std::isnan(v)) return previous;
    // Both centre coordinates are kept within [0.25, 0.75]; for example, 0.9 becomes 0.75.
    return v < 0.25 ? 0.25 : (v > 0.75 ? 0.75 : v);
}

}  // namespace

std::shared_ptr<WispFilter> WispFilter::filterWithType(int64_t filterType, int64_t filterID) {
    return std::make_shared<WispFilter>(filterType, filterID);
}

float WispFilter::value1() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value1_;
}
float WispFilter::value2() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value2_;
}
float WispFilter::value3() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value3_;
}
float WispFilter::angle() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return angle_;
}
float WispFilter::radius() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return radius_;
}
platform::Point WispFilter::center() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return center_;
}

void WispFilter::setValue1(float v) {
    std::lock_guard<std::mutex> lock(mutex_);
    value1_ = clampValue(v, 0.0f, 1.0f, value1_);
}
void WispFilter::setValue2(float v) {
    std::lock_guard<std::mutex> lock(mutex_);
    value2_ = clampValue(v, 0.0f, 1.0f, value2_);
}
void WispFilter::setValue3(float v) {
    std::lock_guard<std::mutex> lock(mutex_);
    value3_ = clampValue(v, 0.0f, 1.0f, value3_);
}

void WispFilter::setAngle(float v) {
    // Infinite or NaN angles cannot be wrapped (the loops would never end): kept out.
    if (!std::isfinite(v)) return;
    constexpr double kTwoPi = 2.0 * std::numbers::pi;
    // Wrapping is done in double: for -1.0 the first loop adds 2π once, giving about 5.283, and
    // for 7.0 the second loop subtracts 2π once, giving about 0.717.
    double a = v;
    // A value far out of range would take many rounds of the loops; fmod brings it close
    // first, and the loops then settle it exactly as they would have.
    if (std::fabs(a) > 64.0 * kTwoPi) a = std::fmod(a, kTwoPi);
    while (a < 0.0) a += kTwoPi;
    while (a >= kTwoPi) a -= kTwoPi;
    // Only the store is guarded; the wrapping uses no shared state, so it runs before the lock is
    // taken.
    std::lock_guard<std::mutex> lock(mutex_);
    angle_ = static_cast<float>(a);
}

void WispFilter::setRadius(float v) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A radius of 0.5 is stored as 0.45, and 0.1 as 0.125.
    radius_ = clampValue(v, 0.125f, 0.45f, radius_);
}

void WispFilter::setCenter(const platform::Point& p) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each coordinate falls back to its own previous value, so {NaN, 0.6} changes only y.
    center_ = {clampCoordinate(p.x, center_.x), clampCoordinate(p.y, center_.y)};
}
