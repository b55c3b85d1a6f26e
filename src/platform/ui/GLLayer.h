#pragma once
// A layer whose content is drawn with OpenGL ES (our CAEAGLLayer). Its drawable is an
// offscreen renderbuffer instead of a window surface:
//  - renderbufferStorage() gives the renderbuffer bound to GL_RENDERBUFFER on the current
//    context storage of the layer's drawable size (bounds x contentsScale, each side
//    rounded to the nearest pixel) in the drawable's colour format, and makes that
//    renderbuffer the layer's drawable. A layer without area gets 0 x 0 storage, which
//    callers see as a width and height of 0; a size past GL's renderbuffer limit is refused
//    the same way.
//  - presentRenderbuffer() (the drawable must be the renderbuffer bound to GL_RENDERBUFFER
//    on a context of the share group that made its storage) makes what the drawable holds
//    the layer's picture. Nothing is copied then: the picture is read back only when someone
//    asks for it (contents(), presentedImage(), rendering the layer), at most once per
//    present, straight into the new image's storage - first GL row at the bottom, as a
//    display shows it, at the layer's scale. An opaque layer's image is opaque whatever
//    alpha GL holds.
//  - Reading needs a context of the drawable's share group and no frame being drawn at that
//    moment. The owner that draws says how (setDrawableAccess: make its context current
//    under its drawing lock and run the read); without one, the context that presented is
//    made current for the read, which fails (logged) while another thread holds it.
//  - A drawable made anew drops a picture presented into the old one and never asked for:
//    the layer then shows the last picture that was read.
// Both GL calls run on the thread whose context is current; the layer's state is locked, so
// another thread may ask for presentedImage() and presentCount() at any time.
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/gpu/GL.h"
#include <tidecast/platform/ui/Layer.h>

namespace platform::gpu {
class Context;
class ShareGroup;
}

namespace platform::ui {

enum class DrawableColorFormat { kRGBA8, kRGB565 };

struct DrawableProperties {
    bool retainedBacking = false;  // recorded; every present reads the drawable anew
    DrawableColorFormat colorFormat = DrawableColorFormat::kRGBA8;
};

struct PixelSize {
    int width = 0;
    int height = 0;
    friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

class GLLayer : public Layer {
public:
    static std::shared_ptr<GLLayer> create();

    DrawableProperties drawableProperties() const;
    void setDrawableProperties(const DrawableProperties& properties);

    // The size a drawable made now would have.
    PixelSize drawablePixelSize() const;

    // False (logged) without a current context, without a bound renderbuffer, for another
    // target than GL_RENDERBUFFER, or when GL refuses the storage.
    bool renderbufferStorage(GLenum target);
    // False (logged) when the bound renderbuffer is not the drawable or has no storage.
    bool presentRenderbuffer(GLenum target);

    // Runs `read` with a context of the drawable's share group current, between two frames;
    // false when that cannot be done now (the owner is gone, its context cannot be made
    // current).
    using DrawableAccess = std::function<bool(const std::function<void()>& read)>;
    void setDrawableAccess(DrawableAccess access);

    // The last presented picture (read back now when it has not been yet); before the first
    // present, the contents set like any layer's.
    gpu::ImagePtr contents() const override;
    gpu::ImagePtr presentedImage() const { return contents(); }
    uint64_t presentCount() const;
    // How many presented pictures have been read back.
    uint64_t readbackCount() const;

private:
    GLLayer() = default;
    // With a context of the drawable's group current: reads the unread picture, if any.
    void readPresentedPicture() const;

    DrawableProperties properties_;
    std::weak_ptr<gpu::ShareGroup> drawableGroup_;
    GLuint drawable_ = 0;
    uint64_t presents_ = 0;
    DrawableAccess access_;
    std::weak_ptr<gpu::Context> presenter_;  // the context of the last present
    int presentedWidth_ = 0;
    int presentedHeight_ = 0;
    mutable bool unread_ = false;  // the drawable holds a presented picture not read yet
    mutable uint64_t readbacks_ = 0;
    mutable gpu::ImagePtr presented_;  // the last picture read
};

using GLLayerPtr = std::shared_ptr<GLLayer>;

}  // namespace platform::ui
