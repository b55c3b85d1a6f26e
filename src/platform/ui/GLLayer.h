#pragma once
// A layer whose content is drawn with OpenGL ES (our CAEAGLLayer). Its drawable is an
// offscreen renderbuffer instead of a window surface:
//  - renderbufferStorage() gives the renderbuffer bound to GL_RENDERBUFFER on the current
//    context storage of the layer's drawable size (bounds x contentsScale, each side
//    rounded to the nearest pixel) in the drawable's colour format, and makes that
//    renderbuffer the layer's drawable. A layer without area gets 0 x 0 storage, which
//    callers see as a width and height of 0; a size past GL's renderbuffer limit is refused
//    the same way.
//  - presentRenderbuffer() reads the drawable back (it must be the renderbuffer bound to
//    GL_RENDERBUFFER on a context of the share group that made its storage) into an image
//    of the layer's scale, first GL row at the bottom as a display shows it, and makes that
//    image the layer's contents: presentedImage() is what a screen would show now. An opaque
//    layer's image is opaque whatever alpha GL holds.
// Both run on the thread whose context is current; the layer's state is locked, so another
// thread may read presentedImage() and presentCount() at any time.
#include <cstdint>
#include <memory>

#include "platform/gpu/GL.h"
#include "platform/ui/Layer.h"

namespace platform::gpu {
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
    // False (logged) when the bound renderbuffer is not the drawable or cannot be read.
    bool presentRenderbuffer(GLenum target);

    gpu::ImagePtr presentedImage() const { return contents(); }
    uint64_t presentCount() const;

private:
    GLLayer() = default;

    DrawableProperties properties_;
    std::weak_ptr<gpu::ShareGroup> drawableGroup_;
    GLuint drawable_ = 0;
    uint64_t presents_ = 0;
};

using GLLayerPtr = std::shared_ptr<GLLayer>;

}  // namespace platform::ui
