#pragma once
// Views and tap recognizers, rendered offscreen into bitmaps.
//
// A view owns a layer (Layer, or a subclass such as GLLayer chosen by the view's class) that
// holds its geometry: frame in the superview's bounds coordinates, bounds in its own, the
// content scale factor (the layer's contentsScale, 1 until set). Subviews' layers are
// sublayers of the view's layer, so rendering the view's layer renders the whole tree.
//
// Layout: changing the bounds size marks the view as needing layout (so does
// setNeedsLayout, and a new view starts marked); layoutIfNeeded runs layoutSubviews once on
// a marked view and then walks its subviews the same way. With no window system the host
// (or the test) drives layout passes by calling layoutIfNeeded on its root view, the way a
// run loop's layout pass would.
//
// Taps: tap(point) delivers a tap at a point in the view's coordinates. The deepest visible
// view under the point whose whole chain allows user interaction is hit; from it upwards,
// the first view with an enabled tap recognizer has that recognizer fire (its action runs
// on the caller's thread, the main thread in a host). A view with user interaction off
// hides its subtree from taps.
//
// Views are driven from one thread at a time (the main thread, as a host would); reading
// their properties from another thread is safe.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <tidecast/Export.h>
#include <tidecast/platform/gpu/BitmapContext.h>
#include <tidecast/platform/media/Geometry.h>
#include <tidecast/platform/ui/Layer.h>

namespace platform::ui {

// How a view lays out its content when its size changes.
enum class ContentMode : int {
    kScaleToFill = 0,
    kScaleAspectFit = 1,
    kScaleAspectFill = 2,
    kRedraw = 3,
    kCenter = 4,
    kTop = 5,
    kBottom = 6,
    kLeft = 7,
    kRight = 8,
    kTopLeft = 9,
    kTopRight = 10,
    kBottomLeft = 11,
    kBottomRight = 12,
};

class View;

class TIDECAST_API TapGestureRecognizer {
public:
    using Action = std::function<void(TapGestureRecognizer&)>;
    static std::shared_ptr<TapGestureRecognizer> create(Action action);

    bool isEnabled() const { return enabled_.load(); }
    void setEnabled(bool enabled) { enabled_.store(enabled); }
    // The view it is attached to (null when none).
    std::shared_ptr<View> view() const;
    // Where the last tap it recognised was, in `view`'s coordinates (null: the root's).
    Point locationInView(const View* view) const;

private:
    friend class View;
    explicit TapGestureRecognizer(Action action) : action_(std::move(action)) {}
    void fire(const std::shared_ptr<const View>& root, const Point& pointInRoot);

    Action action_;
    std::atomic<bool> enabled_{true};
    mutable std::mutex mutex_;
    std::weak_ptr<View> view_;
    std::weak_ptr<const View> root_;
    Point location_;  // in root coordinates
};

using TapGestureRecognizerPtr = std::shared_ptr<TapGestureRecognizer>;

class TIDECAST_API View : public std::enable_shared_from_this<View>, public LayerDelegate {
public:
    static std::shared_ptr<View> create(const Rect& frame = {});
    ~View() override;
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    const std::shared_ptr<Layer>& layer() const { return layer_; }

    Rect frame() const { return layer_->frame(); }
    void setFrame(const Rect& frame);
    Rect bounds() const { return layer_->bounds(); }
    void setBounds(const Rect& bounds);
    double contentScaleFactor() const { return layer_->contentsScale(); }
    void setContentScaleFactor(double scale) { layer_->setContentsScale(scale); }
    ContentMode contentMode() const { return static_cast<ContentMode>(contentMode_.load()); }
    void setContentMode(ContentMode mode) { contentMode_.store(static_cast<int>(mode)); }
    bool isOpaque() const { return layer_->isOpaque(); }
    void setOpaque(bool opaque) { layer_->setOpaque(opaque); }
    bool isHidden() const { return layer_->isHidden(); }
    void setHidden(bool hidden) { layer_->setHidden(hidden); }
    // In a window's view tree (the library's offscreen window, which stands for a screen),
    // with no hidden view on the way up: what a screen shows.
    bool isShownOnScreen() const { return layer_->isShownOnScreen(); }
    std::optional<gpu::Color> backgroundColor() const { return layer_->backgroundColor(); }
    void setBackgroundColor(std::optional<gpu::Color> color) { layer_->setBackgroundColor(color); }
    bool isUserInteractionEnabled() const { return userInteraction_.load(); }
    void setUserInteractionEnabled(bool enabled) { userInteraction_.store(enabled); }

    // Adding a view that has a superview moves it; adding a view to itself or into its own
    // subtree is refused.
    void addSubview(const std::shared_ptr<View>& view);
    void removeFromSuperview();
    std::vector<std::shared_ptr<View>> subviews() const;
    std::shared_ptr<View> superview() const;

    void setNeedsLayout();
    bool needsLayout() const;
    void layoutIfNeeded();
    // Lays out the subviews; the base does nothing. Overrides call the base first.
    virtual void layoutSubviews() {}

    void addGestureRecognizer(const TapGestureRecognizerPtr& recognizer);
    void removeGestureRecognizer(const TapGestureRecognizerPtr& recognizer);
    std::vector<TapGestureRecognizerPtr> gestureRecognizers() const;

    bool pointInside(const Point& point) const;
    // The deepest view under `point` (this view's coordinates) that taps can reach, or null.
    std::shared_ptr<View> hitTest(const Point& point);
    // True when a recognizer fired.
    bool tap(const Point& point);
    // `point` in this view's coordinates converted to `view`'s (null: the root view's);
    // unchanged when the two are not in one tree.
    Point convertPoint(const Point& point, const View* view) const;

    // The view tree rendered into a new image of the bounds size (0: at the content scale).
    gpu::ImagePtr snapshot(double scale = 0) { return layer_->renderImage(scale); }

protected:
    // `layer` null: a plain Layer.
    View(const Rect& frame, std::shared_ptr<Layer> layer);
    // Makes `view` its layer's drawing delegate; every create() calls it once.
    static void attachToLayer(const std::shared_ptr<View>& view);
    // The view's own drawing, in bounds coordinates (nothing by default).
    virtual void drawRect(gpu::BitmapContext& context, const Rect& rect);

private:
    void drawLayerInContext(Layer& layer, gpu::BitmapContext& context) override;
    bool isAncestorOf(const View* view) const;
    // This view's point in the root's bounds coordinates, and the root.
    Point pointInRoot(const Point& point, std::shared_ptr<const View>* root) const;

    std::shared_ptr<Layer> layer_;
    std::atomic<int> contentMode_{static_cast<int>(ContentMode::kScaleToFill)};
    std::atomic<bool> userInteraction_{true};
    mutable std::mutex mutex_;
    std::weak_ptr<View> superview_;
    std::vector<std::shared_ptr<View>> subviews_;
    std::vector<TapGestureRecognizerPtr> recognizers_;
    bool needsLayout_ = true;
};

using ViewPtr = std::shared_ptr<View>;

}  // namespace platform::ui
