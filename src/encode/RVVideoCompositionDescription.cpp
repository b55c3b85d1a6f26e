/*
 * Describes where one video source is drawn: a source rect, a destination rect, a z-order and an
 * aspect mode. The rect and aspect-mode setters mark the description dirty, equality compares the
 * four values, and the hash mixes those same values. The z-order arrives as a double and is kept
 * as an unsigned integer.
 */
#include <tidecast/encode/RVVideoCompositionDescription.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Non-positive and NaN z-orders give 0, values too large for uint64_t clamp to its maximum, and
// the rest truncate, so 2.9 becomes 2.
uint64_t zOrderFromDouble(double z) {
    if (!(z > 0)) return 0;  // negative, zero and NaN
    if (z >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(z);
}

// Hashes the double's bit pattern, so two values hash alike when their bits match once zero is
// folded.
size_t hashDouble(double v) {
    if (v == 0) v = 0;  // +0 and -0 compare equal, so they must hash alike
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    return std::hash<uint64_t>{}(bits);
}

// Mixes h into the seed together with shifted copies of the seed, so the order in which values are
// combined changes the result.
void combine(size_t& seed, size_t h) { seed ^= h + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); }

}  // namespace

std::shared_ptr<RVVideoCompositionDescription> RVVideoCompositionDescription::create(const platform::Rect& sourceRect,
                                                                                     const platform::Rect& destRect,
                                                                                     double zOrder,
                                                                                     int64_t aspectMode) {
    return std::make_shared<RVVideoCompositionDescription>(sourceRect, destRect, zOrder, aspectMode);
}

// The z-order is clamped and truncated here, so 1.2 and 1.9 build descriptions that compare equal.
RVVideoCompositionDescription::RVVideoCompositionDescription(const platform::Rect& sourceRect,
                                                             const platform::Rect& destRect, double zOrder,
                                                             int64_t aspectMode)
    : isDirty_(true),
      zOrder_(zOrderFromDouble(zOrder)),
      aspectMode_(aspectMode),
      sourceRect_(sourceRect),
      destRect_(destRect) {}

void RVVideoCompositionDescription::setAspectMode(int64_t mode) {
    aspectMode_ = mode;
    isDirty_ = true;
}

void RVVideoCompositionDescription::setSourceRect(const platform::Rect& rect) {
    sourceRect_ = rect;
    isDirty_ = true;
}

void RVVideoCompositionDescription::setDestRect(const platform::Rect& rect) {
    destRect_ = rect;
    isDirty_ = true;
}

// The dirty flag takes no part, so a modified description can equal one that was never touched.
bool RVVideoCompositionDescription::isEqualToCompositionDescription(const RVVideoCompositionDescription& o) const {
    return sourceRect_ == o.sourceRect_ && destRect_ == o.destRect_ && zOrder_ == o.zOrder_ &&
           aspectMode_ == o.aspectMode_;
}

// A null pointer is never equal; the same object is equal without its fields being compared.
bool RVVideoCompositionDescription::isEqual(const std::shared_ptr<const RVVideoCompositionDescription>& other) const {
    if (!other) return false;
    if (other.get() == this) return true;
    return isEqualToCompositionDescription(*other);
}

// Hashes the fields that equality compares: the z-order, the aspect mode and the eight rect
// doubles, combined in a fixed order.
size_t RVVideoCompositionDescription::hash() const {
    size_t seed = std::hash<uint64_t>{}(zOrder_);
    combine(seed, std::hash<int64_t>{}(aspectMode_));
    for (double v : {sourceRect_.x, sourceRect_.y, sourceRect_.width, sourceRect_.height, destRect_.x, destRect_.y,
                     destRect_.width, destRect_.height}) {
        combine(seed, hashDouble(v));
    }
    return seed;
}
