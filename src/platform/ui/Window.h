#pragma once
// A window (our UIWindow): the root view of what a screen shows. Nothing reaches a display
// here; a window says which views are on screen, so that work for a view nobody can see (a
// camera preview's drawing, say) is skipped. Like the platform's, a new window is hidden
// until makeKeyAndVisible(); views added to it are shown while neither they nor a view
// above them is hidden (View::isShownOnScreen).
#include <memory>

#include <tidecast/platform/ui/View.h>

namespace platform::ui {

class Window : public View {
public:
    static std::shared_ptr<Window> create(const Rect& frame = {});
    // Shows the window (the host's "make key and visible").
    void makeKeyAndVisible() { setHidden(false); }

private:
    explicit Window(const Rect& frame);
};

using WindowPtr = std::shared_ptr<Window>;

}  // namespace platform::ui
