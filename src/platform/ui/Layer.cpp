/*
 * Keeps a tree of layers with geometry, visibility, background and contents, each guarded by the
 * layer's own mutex, and renders the tree into a bitmap context. Parents hold sublayers strongly
 * and children point up weakly. Calls that touch two layers lock them one at a time and copy what
 * they need, so no mutex is held while drawing, calling a delegate or visiting another layer.
 */
#include <tidecast/platform/ui/Layer.h>

#include <algorithm>
#include <cmath>

namespace platform::ui {

std::shared_ptr<Layer> Layer::create() { return std::shared_ptr<Layer>(new Layer()); }

Layer::~Layer() = default;

Rect Layer::frame() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frame_;
}

void Layer::setFrame(const Rect& frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    frame_ = frame;
    // The frame's size becomes the bounds' size and the bounds' origin is kept; setBounds does the
    // mirror image.
    bounds_.width = frame.width;
    bounds_.height = frame.height;
}

Rect Layer::bounds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bounds_;
}

void Layer::setBounds(const Rect& bounds) {
    std::lock_guard<std::mutex> lock(mutex_);
    bounds_ = bounds;
    frame_.width = bounds.width;
    frame_.height = bounds.height;
}

double Layer::contentsScale() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return contentsScale_;
}

void Layer::setContentsScale(double scale) {
    // Scales rejected by isValidImageScale leave the old scale.
    if (!gpu::isValidImageScale(scale)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    contentsScale_ = scale;
}

bool Layer::isOpaque() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opaque_;
}

void Layer::setOpaque(bool opaque) {
    std::lock_guard<std::mutex> lock(mutex_);
    opaque_ = opaque;
}

bool Layer::isHidden() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hidden_;
}

void Layer::setHidden(bool hidden) {
    std::lock_guard<std::mutex> lock(mutex_);
    hidden_ = hidden;
}

std::optional<gpu::Color> Layer::backgroundColor() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return background_;
}

void Layer::setBackgroundColor(std::optional<gpu::Color> color) {
    std::lock_guard<std::mutex> lock(mutex_);
    background_ = color;
}

gpu::ImagePtr Layer::contents() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return contents_;
}

void Layer::setContents(gpu::ImagePtr image) {
    std::lock_guard<std::mutex> lock(mutex_);
    contents_ = std::move(image);
}

bool Layer::isShownOnScreen() const {
    std::shared_ptr<const Layer> layer = shared_from_this();
    // Walks up the tree: a hidden layer on the way means not shown, a window root means shown, and
    // running out of superlayers means not shown.
    while (layer) {
        std::shared_ptr<const Layer> up;
        {
            std::lock_guard<std::mutex> lock(layer->mutex_);
            if (layer->hidden_) return false;
            if (layer->windowRoot_) return true;
            up = layer->superlayer_.lock();
        }
        layer = std::move(up);
    }
    return false;
}

bool Layer::isAncestorOf(const Layer* layer) const {
    // Starts at the given layer's superlayer, so a layer is not its own ancestor.
    for (auto p = layer ? layer->superlayer() : nullptr; p; p = p->superlayer()) {
        if (p.get() == this) return true;
    }
    return false;
}

void Layer::addSublayer(const std::shared_ptr<Layer>& layer) {
    // Null, self and any ancestor of this layer are refused; the latter two would turn the tree
    // into a cycle.
    if (!layer || layer.get() == this || layer->isAncestorOf(this)) return;
    // Detaches the layer from any old parent first, so re-adding it to the same parent moves it to
    // the end.
    layer->removeFromSuperlayer();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sublayers_.push_back(layer);
    }
    std::lock_guard<std::mutex> lock(layer->mutex_);
    layer->superlayer_ = weak_from_this();
}

void Layer::removeFromSuperlayer() {
    std::shared_ptr<Layer> parent;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        parent = superlayer_.lock();
        superlayer_.reset();
    }
    if (!parent) return;
    std::lock_guard<std::mutex> lock(parent->mutex_);
    auto& subs = parent->sublayers_;
    // Matched by address, removing every entry for this layer.
    subs.erase(std::remove_if(subs.begin(), subs.end(), [this](const auto& l) { return l.get() == this; }),
               subs.end());
}

std::vector<std::shared_ptr<Layer>> Layer::sublayers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sublayers_;
}

std::shared_ptr<Layer> Layer::superlayer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return superlayer_.lock();
}

void Layer::setDelegate(std::weak_ptr<LayerDelegate> delegate) {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = std::move(delegate);
}

void Layer::drawInContext(gpu::BitmapContext& context) {
    Rect bounds;
    std::shared_ptr<LayerDelegate> delegate;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bounds = bounds_;
        delegate = delegate_.lock();
    }
    // Goes through the virtual contents(), so a subclass such as GLLayer supplies its own picture.
    const gpu::ImagePtr contents = this->contents();
    if (contents) context.drawImage(*contents, bounds);
    if (delegate) delegate->drawLayerInContext(*this, context);
}

void Layer::renderInContext(gpu::BitmapContext& context) {
    Rect bounds;
    std::optional<gpu::Color> background;
    std::vector<std::shared_ptr<Layer>> subs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A hidden layer draws neither itself nor its sublayers.
        if (hidden_) return;
        bounds = bounds_;
        background = background_;
        subs = sublayers_;
    }
    if (background) context.fillRect(bounds, *background);
    drawInContext(context);
    for (const auto& sub : subs) {
        const Rect frame = sub->frame();
        const Rect subBounds = sub->bounds();
        context.saveGState();
        // Puts the sublayer's bounds origin at its frame origin in this layer's space; for
        // example, a frame at (10, 20) with bounds at (0, 5) translates by (10, 15).
        context.translateBy(frame.x - subBounds.x, frame.y - subBounds.y);
        sub->renderInContext(context);
        context.restoreGState();
    }
}

gpu::ImagePtr Layer::renderImage(double scale) {
    const Rect b = bounds();
    // Zero, negative and NaN scales fall back to the contents scale.
    if (!(scale > 0)) scale = contentsScale();
    auto context = gpu::BitmapContext::createWithSize(b.size(), scale, gpu::PixelOrder::kBGRA);
    if (!context) return nullptr;
    // Maps the bounds' origin to the context's origin so the bounds fill the bitmap.
    context->translateBy(-b.x, -b.y);
    renderInContext(*context);
    return context->makeImage();
}

}  // namespace platform::ui
