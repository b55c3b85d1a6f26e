/*
 * Draws pixel buffers into the view's GL layer. setUp makes an ES 2 context and a framebuffer
 * whose renderbuffer takes its storage from the layer. displayPixelBuffer clears, creates the NV12
 * renderer and program on first use, draws a textured strip and presents it. layoutSubviews
 * reallocates the renderbuffer to the layer's current size and recomputes the vertices from the
 * backing size, frame size and content mode. The recursive drawing_ mutex serialises drawing,
 * layout and the layer's drawable-access callback, and canRender_, switched by application-state
 * notifications, gates drawing.
 */
#include "Common/RVMediaGLView.h"

#include <algorithm>

#include "platform/runtime/LogTags.h"
#include <tidecast/platform/foundation/Application.h>
#include "platform/gpu/ShaderProgram.h"
#include "platform/runtime/Log.h"
#include <tidecast/platform/runtime/NotificationCenter.h>
#include "platform/ui/Screen.h"

using platform::gpu::API;
using platform::gpu::Context;
using platform::gpu::ScopedCurrent;

namespace {

// loadShaders binds the position and texcoord attributes to locations 0 and 1. The matrix uniform
// transforms the positions.
const char* const kVertexShader =
    "attribute vec4 position; attribute vec2 texcoord; uniform mat4 modelViewProjectionMatrix; varying vec2 "
    "v_texcoord; void main() { gl_Position = modelViewProjectionMatrix * position; v_texcoord = texcoord.xy; }";

// Row 0 of the buffer at the top of the view.
const float texCoords[8] = {0, 1, 1, 1, 0, 0, 1, 0};

}  // namespace

// Worked example with backing 1000x500 and frame 640x480: rh = 1.0417 and rw = 1.5625. Fit takes
// the smaller, giving x = 0.667 and y = 1.0, with bars at the sides. Any other mode takes the
// larger, giving x = 1.0 and y = 1.5, so the top and bottom are cropped. Non-positive or NaN sizes
// fall back to the full quad.
std::array<float, 8> RVMediaGLView::verticesForContentMode(platform::ui::ContentMode mode, float backingWidth,
                                                           float backingHeight, float frameWidth, float frameHeight) {
    if (!(backingWidth > 0 && backingHeight > 0 && frameWidth > 0 && frameHeight > 0)) {
        return {-1, -1, 1, -1, -1, 1, 1, 1};
    }
    const float rh = backingHeight / frameHeight;
    const float rw = backingWidth / frameWidth;
    const float scale = mode == platform::ui::ContentMode::kScaleAspectFit ? std::min(rh, rw) : std::max(rh, rw);
    const float x = scale * frameWidth / backingWidth;
    const float y = scale * frameHeight / backingHeight;
    return {-x, -y, x, -y, -x, y, x, y};
}

// Only z is negated, so x and y reach clip space unchanged.
platform::gpu::Matrix4 RVMediaGLView::projection() { return platform::gpu::Matrix4::makeScale(1, 1, -1); }

// Returns null when setUp fails, in which case no observers are added. The drawable-access
// callback holds the view weakly and returns false once the view is gone. Otherwise it runs read
// under drawing_ with the context current.
std::shared_ptr<RVMediaGLView> RVMediaGLView::create(const platform::Rect& frame) {
    std::shared_ptr<RVMediaGLView> view(new RVMediaGLView(frame, platform::ui::GLLayer::create()));
    attachToLayer(view);
    if (!view->setUp()) return nullptr;
    view->addObservers(view);
    std::weak_ptr<RVMediaGLView> weak = view;
    view->glLayer_->setDrawableAccess([weak](const std::function<void()>& read) {
        auto self = weak.lock();
        return self && platform::gpu::runWithContextCurrent(self->drawing_, self->context_, read);
    });
    return view;
}

RVMediaGLView::RVMediaGLView(const platform::Rect& frame, std::shared_ptr<platform::ui::GLLayer> layer)
    : View(frame, layer), glLayer_(std::move(layer)), frameWidth_(frame.width), frameHeight_(frame.height) {}

// The renderbuffer takes its storage from the layer before its size is read and before it is
// attached. On any failure the names already made are left for the destructor.
bool RVMediaGLView::setUp() {
    glLayer_->setOpaque(true);
    glLayer_->setContentsScale(platform::ui::Screen::mainScreen().scale());
    glLayer_->setDrawableProperties({false, platform::ui::DrawableColorFormat::kRGBA8});

    context_ = Context::create(API::kOpenGLES2);
    if (!context_) return false;
    ScopedCurrent current(context_);
    if (!current.ok()) return false;
    glGenFramebuffers(1, &framebuffer_);
    glGenRenderbuffers(1, &renderbuffer_);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer_);
    glLayer_->renderbufferStorage(GL_RENDERBUFFER);
    readBackingSize();
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffer_);
    // glGetError is also checked, so an error from renderbufferStorage fails setup even when the
    // framebuffer reports complete.
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE || glGetError() != GL_NO_ERROR) {
        return false;
    }
    vertices_ = {-1, -1, 1, -1, -1, 1, 1, 1};
    // Drawing is allowed only after setup has fully succeeded.
    canRender_.store(true);
    return true;
}

void RVMediaGLView::addObservers(const std::shared_ptr<RVMediaGLView>& self) {
    // A serial queue of its own: a quick background-foreground pair flips the flag in order.
    observerQueue_ = platform::DispatchQueue::create("RVMediaGLView.observers");
    std::weak_ptr<RVMediaGLView> weak = self;
    auto& center = platform::NotificationCenter::defaultCenter();
    backgroundObserver_ = center.addObserver(platform::kApplicationDidEnterBackgroundNotification, nullptr,
                                             observerQueue_, [weak](const platform::Notification&) {
                                                 if (auto v = weak.lock()) v->canRender_.store(false);
                                             });
    foregroundObserver_ = center.addObserver(platform::kApplicationWillEnterForegroundNotification, nullptr,
                                             observerQueue_, [weak](const platform::Notification&) {
                                                 if (auto v = weak.lock()) v->canRender_.store(true);
                                             });
}

// The observers are removed and the renderer released before the context goes away. If the context
// was current on this thread at entry, it is cleared afterwards so the thread does not keep a
// context being released.
RVMediaGLView::~RVMediaGLView() {
    backgroundObserver_.remove();
    foregroundObserver_.remove();
    render_.reset();
    if (!context_) return;
    const bool wasCurrent = context_->isCurrent();
    {
        ScopedCurrent current(context_);
        if (current.ok()) {
            if (framebuffer_ != 0) glDeleteFramebuffers(1, &framebuffer_);
            if (renderbuffer_ != 0) glDeleteRenderbuffers(1, &renderbuffer_);
            if (program_ != 0) glDeleteProgram(program_);
        }
        framebuffer_ = renderbuffer_ = program_ = 0;
    }
    if (wasCurrent) Context::setCurrentContext(nullptr);
    context_.reset();
}

void RVMediaGLView::readBackingSize() {
    GLint width = 0;
    GLint height = 0;
    glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, &width);
    glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_HEIGHT, &height);
    backingWidth_ = width;
    backingHeight_ = height;
}

void RVMediaGLView::displayPixelBuffer(const platform::PixelBufferPtr& pixelBuffer) {
    // Returns before taking the lock when backgrounded or off screen, so nothing is drawn or
    // presented.
    if (!canRender_.load() || !isShownOnScreen()) return;
    std::lock_guard<std::recursive_mutex> lock(drawing_);
    if (!platform::DispatchQueue::isMainThread()) RVLogError(kRVLogTagRender, "should run on main thread");

    const double width = pixelBuffer ? pixelBuffer->width() : 0;
    const double height = pixelBuffer ? pixelBuffer->height() : 0;
    const double previousWidth = frameWidth_;
    const double previousHeight = frameHeight_;
    // A null or zero-size buffer keeps the previous frame size, so the vertices stay as they were.
    if (width != 0 && height != 0) {
        frameWidth_ = width;
        frameHeight_ = height;
    }
    // Relayout runs only when the frame size changes. layoutSubviews takes drawing_ again, which
    // the recursive mutex allows.
    if (frameWidth_ != 0 && frameHeight_ != 0 && (frameWidth_ != previousWidth || frameHeight_ != previousHeight)) {
        setNeedsLayout();
        layoutIfNeeded();
    }

    ScopedCurrent current(context_);
    if (!current.ok()) return;
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glViewport(0, 0, backingWidth_, backingHeight_);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);

    // The renderer and program are built on the first draw only. If loadShaders fails, program_
    // stays 0 and is not retried, because render_ then already exists.
    createRender();
    glUseProgram(program_);
    render_->renderCVPixelBuffer(pixelBuffer);
    // The strip is drawn only with a linked program and a renderer that is ready; otherwise only
    // the black clear is presented.
    if (program_ != 0 && render_->prepareRender()) {
        glUniformMatrix4fv(uniformMatrix_, 1, GL_FALSE, projection().data());
        glBindBuffer(GL_ARRAY_BUFFER, 0);  // both arrays come from client memory
        // Vertex positions go to location 0 and texture coordinates to location 1, the same
        // locations bound in loadShaders.
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, vertices_.data());
        glEnableVertexAttribArray(0);
        glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, texCoords);
        glEnableVertexAttribArray(1);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    }
    glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer_);
    glLayer_->presentRenderbuffer(GL_RENDERBUFFER);
}

void RVMediaGLView::createRender() {
    if (render_) return;
    render_ = RVMediaNV12Render::create(context_);
    loadShaders();
}

// Each failure path deletes what it made and sets program_ to 0. A validation failure is logged
// and triggers a relayout; uniforms are still resolved before the program is deleted and false is
// returned.
bool RVMediaGLView::loadShaders() {
    if (program_ != 0) glDeleteProgram(program_);
    program_ = glCreateProgram();
    const GLuint vertexShader = platform::gpu::compileShader(GL_VERTEX_SHADER, kVertexShader);
    if (vertexShader == 0) {
        glDeleteProgram(program_);
        program_ = 0;
        return false;
    }
    const GLuint fragmentShader = platform::gpu::compileShader(GL_FRAGMENT_SHADER, RVMediaNV12Render::fragmentShader());
    if (fragmentShader == 0) {
        glDeleteShader(vertexShader);
        glDeleteProgram(program_);
        program_ = 0;
        return false;
    }
    glAttachShader(program_, vertexShader);
    glAttachShader(program_, fragmentShader);
    // Attribute locations must be bound before glLinkProgram for them to take effect.
    glBindAttribLocation(program_, 0, "position");
    glBindAttribLocation(program_, 1, "texcoord");
    glLinkProgram(program_);
    GLint status = GL_FALSE;
    glGetProgramiv(program_, GL_LINK_STATUS, &status);
    if (status != GL_TRUE) {
        glDeleteShader(vertexShader);
        glDeleteShader(fragmentShader);
        glDeleteProgram(program_);
        program_ = 0;
        return false;
    }
    glValidateProgram(program_);
    GLint valid = GL_FALSE;
    glGetProgramiv(program_, GL_VALIDATE_STATUS, &valid);
    if (valid != GL_TRUE) {
        RVLogError(kRVLogTagRender, "error:Failed to validate program %d", static_cast<int>(program_));
        setNeedsLayout();
        layoutIfNeeded();
    }
    uniformMatrix_ = glGetUniformLocation(program_, "modelViewProjectionMatrix");
    render_->resolveUniforms(program_);
    glDeleteShader(vertexShader);
    glDeleteShader(fragmentShader);
    if (valid == GL_TRUE) return true;
    glDeleteProgram(program_);
    program_ = 0;
    return false;
}

// Reallocates the renderbuffer to the layer's current size and reads the new backing size, then
// recomputes the vertices against it.
void RVMediaGLView::layoutSubviews() {
    View::layoutSubviews();
    std::lock_guard<std::recursive_mutex> lock(drawing_);
    ScopedCurrent current(context_);
    if (!current.ok()) return;
    glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer_);
    glLayer_->renderbufferStorage(GL_RENDERBUFFER);
    readBackingSize();
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
        RVLogDebug(kRVLogTagRender, "Success setup GL framebuffer %d:%d", backingWidth_, backingHeight_);
    }
    updateVertices();
}

void RVMediaGLView::updateVertices() {
    vertices_ = verticesForContentMode(contentMode(), static_cast<float>(backingWidth_),
                                       static_cast<float>(backingHeight_), static_cast<float>(frameWidth_),
                                       static_cast<float>(frameHeight_));
}

// Values 0 to 2 are cast straight to a content mode. Any other value is stored, but the content
// mode stays as it was; the vertices are recomputed either way.
void RVMediaGLView::setFillMode(int fillMode) {
    fillMode_.store(fillMode);
    if (fillMode >= 0 && fillMode <= 2) setContentMode(static_cast<platform::ui::ContentMode>(fillMode));
    updateVertices();
}
