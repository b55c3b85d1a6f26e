#pragma once
// Layers: rectangles in a tree that render into a bitmap context, with a
// background colour, a contents image stretched over the bounds, the owner's drawing
// (LayerDelegate) and their sublayers on top, in order. Nothing is shown on a display:
// renderInContext / renderImage draw the tree offscreen (snapshots, overlays, tests).
//
// Geometry: a layer's frame is its rectangle in its superlayer's bounds coordinates; its
// bounds are its own coordinates (origin usually 0, 0; size = frame size). Setting the frame
// sets the bounds size. Sizes are in points; contentsScale is pixels per point (1 until set).
//
// On screen: a layer is shown while it lies in the tree of a window's layer (the library's
// offscreen window, which stands for a screen) and neither it nor any layer above it is
// hidden; work for a layer nothing shows can be skipped.
//
// Thread-safe: every property may be read and set from any thread, and the tree is changed
// from one thread at a time (the main thread, as a host would); rendering takes a copy of
// the state it needs and draws without holding the layer's lock, so a delegate may read
// the layer while it draws.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <tidecast/Export.h>
#include <tidecast/platform/gpu/BitmapContext.h>
#include <tidecast/platform/gpu/Image.h>
#include <tidecast/platform/media/Geometry.h>

namespace platform::ui {

class Layer;

// The owner of a layer that draws its content (a view): called while the layer renders,
// with the context in the layer's bounds coordinates.
class TIDECAST_API LayerDelegate {
public:
    virtual ~LayerDelegate() = default;
    virtual void drawLayerInContext(Layer& layer, gpu::BitmapContext& context) = 0;
};

class TIDECAST_API Layer : public std::enable_shared_from_this<Layer> {
public:
    static std::shared_ptr<Layer> create();
    virtual ~Layer();
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    Rect frame() const;
    void setFrame(const Rect& frame);
    Rect bounds() const;
    void setBounds(const Rect& bounds);
    double contentsScale() const;
    void setContentsScale(double scale);  // a scale that is not positive and finite is ignored
    bool isOpaque() const;
    void setOpaque(bool opaque);
    bool isHidden() const;
    void setHidden(bool hidden);
    std::optional<gpu::Color> backgroundColor() const;
    void setBackgroundColor(std::optional<gpu::Color> color);
    // What the layer shows (null: nothing of its own). A layer drawn by GL makes it on demand.
    virtual gpu::ImagePtr contents() const;
    void setContents(gpu::ImagePtr image);
    // In a window's tree, with no hidden layer on the way up (the window's own included).
    bool isShownOnScreen() const;

    // Adding a layer that has a superlayer moves it; adding a layer to itself or to one of
    // its own sublayers is refused (the tree stays a tree).
    void addSublayer(const std::shared_ptr<Layer>& layer);
    void removeFromSuperlayer();
    std::vector<std::shared_ptr<Layer>> sublayers() const;
    std::shared_ptr<Layer> superlayer() const;

    void setDelegate(std::weak_ptr<LayerDelegate> delegate);

    // Draws this layer and its sublayers into `context`, whose current coordinates are taken
    // as this layer's bounds coordinates. A hidden layer draws nothing.
    void renderInContext(gpu::BitmapContext& context);
    // The layer tree rendered into a new transparent image of the bounds size at `scale`
    // (0: the layer's contentsScale); null when the bounds have no area.
    gpu::ImagePtr renderImage(double scale = 0);

protected:
    Layer() = default;
    // The layer's own content, drawn after the background and before the sublayers, in
    // bounds coordinates: by default the contents stretched over the bounds, then the
    // delegate's drawing.
    virtual void drawInContext(gpu::BitmapContext& context);

    mutable std::mutex mutex_;

private:
    friend class Window;
    bool isAncestorOf(const Layer* layer) const;

    Rect frame_;
    Rect bounds_;
    double contentsScale_ = 1.0;
    bool opaque_ = false;
    bool hidden_ = false;
    bool windowRoot_ = false;  // a window's layer: the top of what a screen shows
    std::optional<gpu::Color> background_;
    gpu::ImagePtr contents_;
    std::weak_ptr<Layer> superlayer_;
    std::vector<std::shared_ptr<Layer>> sublayers_;
    std::weak_ptr<LayerDelegate> delegate_;
};

using LayerPtr = std::shared_ptr<Layer>;

}  // namespace platform::ui
