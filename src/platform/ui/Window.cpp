/*
 * Creates a view whose layer is flagged a window root and starts hidden.
 */
#include "platform/ui/Window.h"

namespace platform::ui {

std::shared_ptr<Window> Window::create(const Rect& frame) {
    std::shared_ptr<Window> window(new Window(frame));
    // Needs the owning shared_ptr, so it follows construction.
    attachToLayer(window);
    return window;
}

Window::Window(const Rect& frame) : View(frame, nullptr) {
    std::lock_guard<std::mutex> lock(layer()->mutex_);
    layer()->windowRoot_ = true;
    layer()->hidden_ = true;
}

}  // namespace platform::ui
