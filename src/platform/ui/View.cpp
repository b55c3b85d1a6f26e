/*
 * Keeps a tree of views, each owning a layer that mirrors it: subviews are held strongly,
 * superview and recognizer-to-view links weakly, each under its view's mutex, taken one at a time.
 * A tap is hit-tested to the frontmost visible, interactive view, then passed up its superviews to
 * the first enabled recognizer. Conversions between views are translations by frame and bounds
 * origins.
 */
#include <tidecast/platform/ui/View.h>

#include <algorithm>
#include <utility>

namespace platform::ui {

std::shared_ptr<TapGestureRecognizer> TapGestureRecognizer::create(Action action) {
    return std::shared_ptr<TapGestureRecognizer>(new TapGestureRecognizer(std::move(action)));
}

std::shared_ptr<View> TapGestureRecognizer::view() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return view_.lock();
}

Point TapGestureRecognizer::locationInView(const View* view) const {
    Point location;
    std::shared_ptr<const View> root;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        location = location_;
        root = root_.lock();
    }
    // With no view the stored point is returned, in the coordinates of the tapped tree's root.
    if (!view) return location;
    // The view's origin in root coordinates; the mapping is a translation.
    const Point origin = view->convertPoint({0, 0}, root.get());
    return {location.x - origin.x, location.y - origin.y};
}

void TapGestureRecognizer::fire(const std::shared_ptr<const View>& root, const Point& pointInRoot) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stored before the action runs, so locationInView called from the action sees this tap.
        root_ = root;
        location_ = pointInRoot;
    }
    if (action_) action_(*this);
}

std::shared_ptr<View> View::create(const Rect& frame) {
    std::shared_ptr<View> view(new View(frame, nullptr));
    // The layer's weak delegate link needs the owning shared_ptr, so it is set after construction.
    attachToLayer(view);
    return view;
}

View::View(const Rect& frame, std::shared_ptr<Layer> layer) : layer_(layer ? std::move(layer) : Layer::create()) {
    layer_->setFrame(frame);
}

View::~View() = default;

void View::attachToLayer(const std::shared_ptr<View>& view) {
    view->layer_->setDelegate(std::weak_ptr<LayerDelegate>(std::static_pointer_cast<LayerDelegate>(view)));
}

void View::setFrame(const Rect& frame) {
    const Size before = bounds().size();
    layer_->setFrame(frame);
    if (frame.size() != before) setNeedsLayout();
}

void View::setBounds(const Rect& bounds) {
    const Size before = this->bounds().size();
    layer_->setBounds(bounds);
    if (bounds.size() != before) setNeedsLayout();
}

bool View::isAncestorOf(const View* view) const {
    // Starts at the argument's superview, so a view is not its own ancestor.
    for (auto p = view ? view->superview() : nullptr; p; p = p->superview()) {
        if (p.get() == this) return true;
    }
    return false;
}

void View::addSubview(const std::shared_ptr<View>& view) {
    // Refuses null, self and any ancestor of this view, which would form a cycle.
    if (!view || view.get() == this || view->isAncestorOf(this)) return;
    // Leaving any old superview first keeps one parent per view; the view then joins at the end,
    // frontmost for hit-testing.
    view->removeFromSuperview();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        subviews_.push_back(view);
    }
    {
        std::lock_guard<std::mutex> lock(view->mutex_);
        view->superview_ = weak_from_this();
    }
    layer_->addSublayer(view->layer_);
}

void View::removeFromSuperview() {
    std::shared_ptr<View> parent;
    {
        // The own link is cleared under this view's lock, then the parent's list under the
        // parent's, never both held together.
        std::lock_guard<std::mutex> lock(mutex_);
        parent = superview_.lock();
        superview_.reset();
    }
    if (!parent) return;
    {
        std::lock_guard<std::mutex> lock(parent->mutex_);
        auto& subs = parent->subviews_;
        subs.erase(std::remove_if(subs.begin(), subs.end(), [this](const auto& v) { return v.get() == this; }),
                   subs.end());
    }
    layer_->removeFromSuperlayer();
}

std::vector<std::shared_ptr<View>> View::subviews() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return subviews_;
}

std::shared_ptr<View> View::superview() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return superview_.lock();
}

void View::setNeedsLayout() {
    std::lock_guard<std::mutex> lock(mutex_);
    needsLayout_ = true;
}

bool View::needsLayout() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return needsLayout_;
}

void View::layoutIfNeeded() {
    bool layout = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The flag is cleared before layoutSubviews runs, so a setNeedsLayout made during layout
        // stays set for a later pass.
        layout = std::exchange(needsLayout_, false);
    }
    if (layout) layoutSubviews();
    // Subviews are visited even when this view needed no layout.
    for (const auto& sub : subviews()) sub->layoutIfNeeded();
}

void View::addGestureRecognizer(const TapGestureRecognizerPtr& recognizer) {
    if (!recognizer) return;
    // A recognizer belongs to one view; its previous view lets it go first.
    if (auto previous = recognizer->view()) previous->removeGestureRecognizer(recognizer);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        recognizers_.push_back(recognizer);
    }
    std::lock_guard<std::mutex> lock(recognizer->mutex_);
    recognizer->view_ = weak_from_this();
}

void View::removeGestureRecognizer(const TapGestureRecognizerPtr& recognizer) {
    if (!recognizer) return;
    bool removed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find(recognizers_.begin(), recognizers_.end(), recognizer);
        if (it != recognizers_.end()) {
            recognizers_.erase(it);
            removed = true;
        }
    }
    if (!removed) return;
    std::lock_guard<std::mutex> lock(recognizer->mutex_);
    recognizer->view_.reset();
}

std::vector<TapGestureRecognizerPtr> View::gestureRecognizers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return recognizers_;
}

bool View::pointInside(const Point& point) const {
    const Rect b = bounds();
    // Half-open: with bounds (0,0,100,50), x = 100 is outside.
    return point.x >= b.x && point.y >= b.y && point.x < b.x + b.width && point.y < b.y + b.height;
}

std::shared_ptr<View> View::hitTest(const Point& point) {
    if (isHidden() || !isUserInteractionEnabled() || !pointInside(point)) return nullptr;
    const auto subs = subviews();
    // Later subviews are tested first, so the last added wins where siblings overlap.
    for (auto it = subs.rbegin(); it != subs.rend(); ++it) {
        const Rect f = (*it)->frame();
        const Rect b = (*it)->bounds();
        // Parent bounds coordinates to the subview's: with frame origin (10,20) and bounds origin
        // (0,0), (15,25) becomes (5,5).
        if (auto hit = (*it)->hitTest({point.x - f.x + b.x, point.y - f.y + b.y})) return hit;
    }
    return shared_from_this();
}

bool View::tap(const Point& point) {
    const auto target = hitTest(point);
    if (!target) return false;
    std::shared_ptr<const View> root;
    const Point inRoot = pointInRoot(point, &root);
    // From the hit view up to the root, the first enabled recognizer found fires and ends the
    // walk; a hit with no enabled recognizer returns false.
    for (auto v = target; v; v = v->superview()) {
        for (const auto& recognizer : v->gestureRecognizers()) {
            if (!recognizer->isEnabled()) continue;
            recognizer->fire(root, inRoot);
            return true;
        }
    }
    return false;
}

Point View::pointInRoot(const Point& point, std::shared_ptr<const View>* root) const {
    Point p = point;
    std::shared_ptr<const View> v = shared_from_this();
    for (auto parent = v->superview(); parent; parent = v->superview()) {
        const Rect f = v->frame();
        const Rect b = v->bounds();
        // The inverse of hitTest's step: (5,5) in a view framed at (10,20) with bounds origin
        // (0,0) becomes (15,25) in its parent.
        p = {p.x - b.x + f.x, p.y - b.y + f.y};
        v = parent;
    }
    *root = std::move(v);
    return p;
}

Point View::convertPoint(const Point& point, const View* view) const {
    std::shared_ptr<const View> root;
    const Point inRoot = pointInRoot(point, &root);
    if (!view) return inRoot;
    std::shared_ptr<const View> otherRoot;
    const Point origin = view->pointInRoot({0, 0}, &otherRoot);
    // Views in different trees share no coordinates, so the point is returned unchanged.
    if (otherRoot != root) return point;
    return {inRoot.x - origin.x, inRoot.y - origin.y};
}

void View::drawRect(gpu::BitmapContext&, const Rect&) {}

// Draws through drawRect over the whole bounds; the base drawRect draws nothing.
void View::drawLayerInContext(Layer&, gpu::BitmapContext& context) { drawRect(context, bounds()); }

}  // namespace platform::ui
