#pragma once
// Placing a picture of one aspect ratio in a rectangle of another (our
// AVMakeRectWithAspectRatioInsideRect and the layer gravities). Pure functions.
#include <tidecast/Export.h>
#include <tidecast/platform/media/Geometry.h>

namespace platform::ui {

// The largest rectangle with the aspect ratio of `aspectRatio` that fits inside
// `boundingRect`, centred in it. An aspect ratio or a bounding rectangle without area gives
// an empty rectangle at the bounding rectangle's centre.
TIDECAST_API Rect makeRectWithAspectRatioInsideRect(const Size& aspectRatio, const Rect& boundingRect);

// The smallest rectangle with that aspect ratio that covers `boundingRect`, centred on it
// (it overflows on one axis). Empty, as above, for an input without area.
TIDECAST_API Rect makeRectWithAspectRatioFillingRect(const Size& aspectRatio, const Rect& boundingRect);

// How a layer places a video picture in its bounds (our AVLayerVideoGravity).
enum class VideoGravity {
    kResize,            // stretched over the bounds
    kResizeAspect,      // whole picture, aspect kept, bars
    kResizeAspectFill,  // aspect kept, bounds covered, the overflow cut
};

// Where a picture of `pictureSize` goes in `bounds` under `gravity`.
TIDECAST_API Rect rectForVideoGravity(VideoGravity gravity, const Size& pictureSize, const Rect& bounds);

}  // namespace platform::ui
