#pragma once
// The screen's facts (our UIScreen.mainScreen): its bounds in points and its scale (pixels
// per point). No display is opened: the host says what screen its views stand for, and
// views that size themselves after the screen read these values. Until the host sets them
// the screen is 360 x 640 points at scale 1. Safe to read and set from any thread.
#include <mutex>

#include <tidecast/platform/media/Geometry.h>

namespace platform::ui {

class Screen {
public:
    static Screen& mainScreen();

    Rect bounds() const;
    double scale() const;
    // An empty, negative or non-finite size, or a scale that is not a positive finite
    // number, is refused (the old value stays).
    void setBounds(const Rect& bounds);
    void setScale(double scale);

private:
    Screen() = default;
    mutable std::mutex mutex_;
    Rect bounds_{0, 0, 360, 640};
    double scale_ = 1.0;
};

}  // namespace platform::ui
