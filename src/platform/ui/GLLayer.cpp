#include "platform/ui/GLLayer.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "platform/gpu/Context.h"
#include "platform/gpu/PixelTransfer.h"
#include "platform/runtime/Log.h"

namespace platform::ui {

namespace {

const char* kTag = "Rova-Render";

int roundedPixels(double points, double scale) {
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
    drawableGroup_ = context->sharegroup();
    drawable_ = renderbuffer;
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
        if (renderbuffer == 0 || renderbuffer != drawable_ || drawableGroup_.lock() != context->sharegroup()) {
            RVLogError(kTag, "GL layer: the bound renderbuffer %u is not the layer's drawable", renderbuffer);
            return false;
        }
    }
    GLint width = 0;
    GLint height = 0;
    glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, &width);
    glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_HEIGHT, &height);
    if (width <= 0 || height <= 0) return false;

    // Read through a framebuffer of our own, then give the caller its binding back.
    GLint previous = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffer);
    const size_t stride = static_cast<size_t>(width) * 4;
    std::vector<uint8_t> rows(stride * static_cast<size_t>(height));
    const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    if (complete) gpu::readPixels(context->api(), width, height, GL_RGBA, GL_UNSIGNED_BYTE, rows.data(), stride, 4);
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
    glDeleteFramebuffers(1, &fbo);
    if (!complete || !gpu::checkGLError("present")) return false;

    // GL's first row is the bottom of the picture; an image's first row is its top.
    std::vector<uint8_t> picture(rows.size());
    for (GLint y = 0; y < height; ++y) {
        std::memcpy(picture.data() + stride * static_cast<size_t>(y),
                    rows.data() + stride * static_cast<size_t>(height - 1 - y), stride);
    }
    if (isOpaque()) {
        for (size_t i = 3; i < picture.size(); i += 4) picture[i] = 255;
    }
    auto image = gpu::Image::create(width, height, gpu::PixelOrder::kRGBA, picture.data(), stride, contentsScale());
    if (!image) return false;
    setContents(std::move(image));
    std::lock_guard<std::mutex> lock(mutex_);
    ++presents_;
    return true;
}

}  // namespace platform::ui
