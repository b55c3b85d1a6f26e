/*
 * Holds one process-wide screen's bounds and scale behind a mutex, created on first use, and
 * checks each new value before the lock is taken.
 */
#include "platform/ui/Screen.h"

#include <cmath>

namespace platform::ui {

Screen& Screen::mainScreen() {
    static Screen screen;
    return screen;
}

Rect Screen::bounds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bounds_;
}

double Screen::scale() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return scale_;
}

void Screen::setBounds(const Rect& bounds) {
    const bool finite = std::isfinite(bounds.x) && std::isfinite(bounds.y) && std::isfinite(bounds.width) &&
                        std::isfinite(bounds.height);
    // The negated comparisons refuse NaN too, since NaN > 0 is false.
    if (!finite || !(bounds.width > 0) || !(bounds.height > 0)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    bounds_ = bounds;
}

void Screen::setScale(double scale) {
    if (!std::isfinite(scale) || !(scale > 0)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    scale_ = scale;
}

}  // namespace platform::ui
