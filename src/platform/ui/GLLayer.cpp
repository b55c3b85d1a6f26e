/*
 * Backs a GL layer with an offscreen renderbuffer and reads its picture back lazily.
 * renderbufferStorage records which renderbuffer and share group form the drawable.
 * presentRenderbuffer only checks the bound renderbuffer against them, flushes and marks the
 * picture unread. contents() later has it read through the owner's drawable access or the
 * presenting context, and readPresentedPicture copies it into an image flipped top to bottom in B,
 * G, R, A order. Shared state sits behind mutex_, which is not held during the GL read.
 */
#include "platform/ui/GLLayer.h"

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/gpu/Context.h"
#include "platform/gpu/PixelTransfer.h"
#include "platform/runtime/Log.h"

namespace platform::ui {

namespace {

const char* kTag = "Rova-Render";

int roundedPixels(double points, double scale) {
    // Example: 100.4 points at scale 2 gives 201; results above 1e9 are clamped to 1000000000.
    const double v = std::round(points * scale);
    if (!(v > 0)) return 0;  // negative and NaN too
    return v > 1e9 ? 1000000000 : static_cast<int>(v);
}

GLuint boundRenderbuffer() {
    GLint name = 0;
    glGetIntegerv(GL_RENDERBUFFER_BINDING, &name);
    return static_cast<GLuint>(name);
}

void drainGLErrors() {
    // Clears at most 16 pending errors, so the later error check is not tripped by earlier calls.
    for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
    }
}

}  // namespace

std::shared_ptr<GLLayer> GLLayer::create() { return std::shared_ptr<GLLayer>(new GLLayer()); }

DrawableProperties GLLayer::drawableProperties() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return properties_;
}

void GLLayer::setDrawableProperties(const DrawableProperties& properties) {
    std::lock_guard<std::mutex> lock(mutex_);
    properties_ = properties;
}

PixelSize GLLayer::drawablePixelSize() const {
    const Rect b = bounds();
    const double scale = contentsScale();
    return {roundedPixels(b.width, scale), roundedPixels(b.height, scale)};
}

uint64_t GLLayer::presentCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return presents_;
}

bool GLLayer::renderbufferStorage(GLenum target) {
    const auto context = gpu::Context::currentContext();
    if (target != GL_RENDERBUFFER || !context) {
        RVLogError(kTag, "GL layer: no current context or not a renderbuffer target");
        return false;
    }
    const GLuint renderbuffer = boundRenderbuffer();
    if (renderbuffer == 0) {
        RVLogError(kTag, "GL layer: no renderbuffer is bound");
        return false;
    }
    PixelSize size = drawablePixelSize();
    GLint limit = 0;
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &limit);
    bool ok = true;
    // When the size is too large, the renderbuffer is still given 0 x 0 storage and still becomes
    // the drawable, but the call returns false.
    if (size.width > limit || size.height > limit) {
        RVLogError(kTag, "GL layer: drawable %dx%d exceeds the renderbuffer limit %d", size.width, size.height, limit);
        size = {};
        ok = false;
    }
    const GLenum format = drawableProperties().colorFormat == DrawableColorFormat::kRGB565 ? GL_RGB565 : GL_RGBA8;
    drainGLErrors();
    glRenderbufferStorage(GL_RENDERBUFFER, format, size.width, size.height);
    if (!gpu::checkGLError("renderbuffer storage")) ok = false;
    std::lock_guard<std::mutex> lock(mutex_);
    // The drawable is known by renderbuffer name together with share group, since GL names are
    // only meaningful within a group.
    drawableGroup_ = context->sharegroup();
    drawable_ = renderbuffer;
    unread_ = false;  // a picture presented into the old drawable and never asked for is gone
    return ok;
}

bool GLLayer::presentRenderbuffer(GLenum target) {
    const auto context = gpu::Context::currentContext();
    if (target != GL_RENDERBUFFER || !context) {
        RVLogError(kTag, "GL layer: present without a current context");
        return false;
    }
    const GLuint renderbuffer = boundRenderbuffer();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The bound name must be the drawable, and the current context must belong to the group
        // that made its storage.
        if (renderbuffer == 0 || renderbuffer != drawable_ || drawableGroup_.lock() != context->sharegroup()) {
            RVLogError(kTag, "GL layer: the bound renderbuffer %u is not the layer's drawable", renderbuffer);
            return false;
        }
    }
    GLint width = 0;
    GLint height = 0;
    glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, &width);
    glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_HEIGHT, &height);
    // A renderbuffer without storage, as after a refused size, cannot be presented.
    if (width <= 0 || height <= 0) return false;
    // The drawing is handed to the rasteriser now; the picture stays in the drawable until
    // someone asks for it.
    glFlush();
    std::lock_guard<std::mutex> lock(mutex_);
    // Kept weakly so the layer can make this context current for a later read when no drawable
    // access is set.
    presenter_ = context;
    presentedWidth_ = width;
    presentedHeight_ = height;
    unread_ = true;
    ++presents_;
    return true;
}

void GLLayer::setDrawableAccess(DrawableAccess access) {
    std::lock_guard<std::mutex> lock(mutex_);
    access_ = std::move(access);
}

uint64_t GLLayer::readbackCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return readbacks_;
}

gpu::ImagePtr GLLayer::contents() const {
    DrawableAccess access;
    std::shared_ptr<gpu::Context> presenter;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // There are three cases. A layer never presented falls back to its own contents. A layer
        // presented and already read returns the cached image. An unread picture takes the reader,
        // which runs after the lock is released.
        if (presents_ == 0) {
            // Never presented: whatever was set like on any layer.
        } else if (!unread_) {
            return presented_;
        } else {
            access = access_;
            presenter = presenter_.lock();
        }
    }
    if (access) {
        // When set, the owner runs the read between frames under its own lock; only without it is
        // the presenting context made current here.
        access([this] { readPresentedPicture(); });
    } else if (presenter) {
        gpu::ScopedCurrent current(presenter);
        if (current.ok()) readPresentedPicture();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // After any present the cached image is returned, and it stays empty until a read
        // succeeds.
        if (presents_ != 0) return presented_;
    }
    return Layer::contents();
}

void GLLayer::readPresentedPicture() const {
    const auto context = gpu::Context::currentContext();
    GLuint renderbuffer = 0;
    int width = 0;
    int height = 0;
    uint64_t serial = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns without reading when another caller already read this present or the current
        // context belongs to another group.
        if (!unread_ || !context || drawableGroup_.lock() != context->sharegroup()) return;
        renderbuffer = drawable_;
        width = presentedWidth_;
        height = presentedHeight_;
        // The present count at the start, so a present that lands during the read leaves its new
        // picture marked unread.
        serial = presents_;
    }
    // Read through a framebuffer of our own, then give the caller its binding back.
    GLint previous = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffer);
    const size_t stride = static_cast<size_t>(width) * 4;
    std::vector<uint8_t> pixels;
    const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    // An image keeps B, G, R, A; GL gives that order itself where it can.
    const bool bgra = context->hasExtension("GL_EXT_read_format_bgra");
    if (complete) {
        pixels.resize(stride * static_cast<size_t>(height));
        gpu::readPixels(context->api(), width, height, bgra ? GL_BGRA_EXT : GL_RGBA, GL_UNSIGNED_BYTE, pixels.data(),
                        stride, 4);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
    glDeleteFramebuffers(1, &fbo);
    // The caller's framebuffer binding is restored before this check, so it is back on failure
    // too.
    if (!complete || !gpu::checkGLError("present read-back")) return;

    // GL's first row is the bottom of the picture; an image's first row is its top. The rows
    // are turned over in place, each fixed up while it is at hand.
    const bool opaque = isOpaque();
    std::vector<uint8_t> spare(stride);
    auto fix = [&](uint8_t* row) {
        for (size_t i = 0; i < stride; i += 4) {
            // Without the BGRA read format GL returned R, G, B, A, so R and B are swapped.
            if (!bgra) std::swap(row[i], row[i + 2]);
            if (opaque) row[i + 3] = 255;
        }
    };
    // Example with height 3: rows 0 and 2 are swapped and both fixed, then row 1 meets itself and
    // is fixed once, so each row is fixed exactly once.
    for (int top = 0, bottom = height - 1; top <= bottom; ++top, --bottom) {
        uint8_t* a = pixels.data() + stride * static_cast<size_t>(top);
        uint8_t* b = pixels.data() + stride * static_cast<size_t>(bottom);
        if (a != b) {
            std::memcpy(spare.data(), a, stride);
            std::memcpy(a, b, stride);
            std::memcpy(b, spare.data(), stride);
            fix(b);
        }
        fix(a);
    }
    auto image = std::make_shared<const gpu::Image>(width, height, stride, std::move(pixels), contentsScale());
    std::lock_guard<std::mutex> lock(mutex_);
    presented_ = std::move(image);
    ++readbacks_;
    if (presents_ == serial) unread_ = false;
}

}  // namespace platform::ui
