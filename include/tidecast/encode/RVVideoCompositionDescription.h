#pragma once
// Where one source goes in a composed output: the part of the source to show (sourceRect, in
// source pixels), where it goes (destRect, in output pixels), the stacking order (larger
// zOrder is drawn later, on top) and the aspect rule (0 fits the source inside the
// destination, centred; any other value fills the destination from its top-left corner and
// clips). Rectangles use the buffers' row order: y grows from the first row in memory.
//
// Descriptions are shared: a compositor keeps the caller's objects, reads their layout at
// every call and clears isDirty once it has recomputed its transform, so a layout change
// made between two calls (setSourceRect, setDestRect, setAspectMode) takes effect at the
// next one. setZOrder takes effect when the list is set again.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <tidecast/Export.h>
#include <tidecast/platform/media/Geometry.h>

class TIDECAST_API RVVideoCompositionDescription {
public:
    // A source rectangle drawn into a destination rectangle at a z-order (truncated towards zero;
    // negative and NaN give 0, values past the unsigned range its maximum).
    static std::shared_ptr<RVVideoCompositionDescription> create(const platform::Rect& sourceRect,
                                                                 const platform::Rect& destRect, double zOrder,
                                                                 int64_t aspectMode);
    RVVideoCompositionDescription(const platform::Rect& sourceRect, const platform::Rect& destRect, double zOrder,
                                  int64_t aspectMode);

    bool isDirty() const { return isDirty_; }
    void setIsDirty(bool dirty) { isDirty_ = dirty; }
    uint64_t zOrder() const { return zOrder_; }
    void setZOrder(uint64_t zOrder) { zOrder_ = zOrder; }  // leaves isDirty alone
    int64_t aspectMode() const { return aspectMode_; }
    void setAspectMode(int64_t mode);
    const platform::Rect& sourceRect() const { return sourceRect_; }
    void setSourceRect(const platform::Rect& rect);
    const platform::Rect& destRect() const { return destRect_; }
    void setDestRect(const platform::Rect& rect);

    // Same rectangles, z-order and aspect mode (isDirty is not compared).
    bool isEqualToCompositionDescription(const RVVideoCompositionDescription& other) const;
    // Same object, or an equal description; false for null.
    bool isEqual(const std::shared_ptr<const RVVideoCompositionDescription>& other) const;
    // Agrees with isEqualToCompositionDescription.
    size_t hash() const;

    friend bool operator==(const RVVideoCompositionDescription& a, const RVVideoCompositionDescription& b) {
        return a.isEqualToCompositionDescription(b);
    }

private:
    bool isDirty_ = true;
    uint64_t zOrder_ = 0;
    int64_t aspectMode_ = 0;
    platform::Rect sourceRect_;
    platform::Rect destRect_;
};

using RVVideoCompositionDescriptionPtr = std::shared_ptr<RVVideoCompositionDescription>;
using RVVideoCompositionDescriptionList = std::vector<RVVideoCompositionDescriptionPtr>;

template <>
struct std::hash<RVVideoCompositionDescription> {
    size_t operator()(const RVVideoCompositionDescription& d) const { return d.hash(); }
};
