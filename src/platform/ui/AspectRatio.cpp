/*
 * Fits a picture's aspect ratio into a rectangle, centred, either wholly inside it or covering it,
 * and picks between these for each video gravity.
 */
#include <tidecast/platform/ui/AspectRatio.h>

#include <algorithm>

namespace platform::ui {

namespace {

bool hasArea(const Size& s) { return s.width > 0 && s.height > 0; }

Rect centredIn(const Rect& bounds, double width, double height) {
    return {bounds.x + (bounds.width - width) / 2, bounds.y + (bounds.height - height) / 2, width, height};
}

Rect scaledToBounds(const Size& aspect, const Rect& bounds, bool cover) {
    // A zero or negative side on either input gives a 0 x 0 rect at the centre of the bounds.
    if (!hasArea(aspect) || !hasArea(bounds.size())) return centredIn(bounds, 0, 0);
    const double sx = bounds.width / aspect.width;
    const double sy = bounds.height / aspect.height;
    // Example: aspect 16 x 9 in 100 x 100 gives sx 6.25 and sy about 11.1. Fitting uses 6.25,
    // giving a 100 x 56.25 rect at y + 21.875. Covering uses 11.1, giving a rect about 177.8 wide
    // at x - 38.9.
    const double s = cover ? std::max(sx, sy) : std::min(sx, sy);
    // The limiting side takes the bounds' own value, so it is exact, not a rounded product.
    const double width = s == sx ? bounds.width : aspect.width * s;
    const double height = s == sy ? bounds.height : aspect.height * s;
    return centredIn(bounds, width, height);
}

}  // namespace

Rect makeRectWithAspectRatioInsideRect(const Size& aspectRatio, const Rect& boundingRect) {
    return scaledToBounds(aspectRatio, boundingRect, false);
}

Rect makeRectWithAspectRatioFillingRect(const Size& aspectRatio, const Rect& boundingRect) {
    return scaledToBounds(aspectRatio, boundingRect, true);
}

Rect rectForVideoGravity(VideoGravity gravity, const Size& pictureSize, const Rect& bounds) {
    switch (gravity) {
        case VideoGravity::kResizeAspect:
            return makeRectWithAspectRatioInsideRect(pictureSize, bounds);
        case VideoGravity::kResizeAspectFill:
            return makeRectWithAspectRatioFillingRect(pictureSize, bounds);
        case VideoGravity::kResize:
            break;
    }
    // kResize stretches the picture over the bounds as they are.
    return bounds;
}

}  // namespace platform::ui
