/*
 * Draws BGRA pixel buffers into the renderbuffer of a GL layer. create builds the view, attaches
 * it to its layer, sets defaults, and registers two weak callbacks: one for the layer's drawable
 * read-back and one for application-state changes. displayPixelBuffer holds the render lock and
 * skips frames while stopped or off screen. It sets up GL lazily (context, texture cache, program,
 * framebuffer), clears, maps the frame to a texture through the cache, and updates the input size,
 * which may recompute the quad. It then draws a four-vertex strip and presents. Layout, fill mode
 * and input-size changes recompute the quad from the bounds size recorded when the framebuffer was
 * last built.
 */
#include "Common/RVGLKView.h"

#include "Common/RVColorConversionShaders.h"
#include "platform/runtime/LogTags.h"
#include "platform/runtime/Log.h"
#include <tidecast/platform/ui/AspectRatio.h>
#include "platform/ui/Screen.h"

using platform::gpu::API;
using platform::gpu::Context;
using platform::gpu::ScopedCurrent;

namespace {

const char* const kVertexShader =
    "attribute vec4 position;\n"
    "attribute vec4 inputTextureCoordinate;\n"
    "varying vec2 textureCoordinate;\n"
    "void main() {\n"
    "    gl_Position = position;\n"
    "    textureCoordinate = inputTextureCoordinate.xy;\n"
    "}\n";

const char* const kFragmentShader =
    "varying highp vec2 textureCoordinate;\n"
    "uniform sampler2D inputImageTexture;\n"
    "void main() {\n"
    "    gl_FragColor = texture2D(inputImageTexture, textureCoordinate);\n"
    "}\n";

// Each table holds (s, t) for the strip corners bottom-left, bottom-right, top-left, top-right.
// Here the bottom corners take t = 1, so the buffer's first row is drawn at the top.
const float noRotationTextureCoordinates[8] = {0, 1, 1, 1, 0, 0, 1, 0};
const float rotateLeftTextureCoordinates[8] = {0, 0, 0, 1, 1, 0, 1, 1};
const float rotateRightTextureCoordinates[8] = {1, 1, 1, 0, 0, 1, 0, 0};
const float verticalFlipTextureCoordinates[8] = {0, 0, 1, 0, 0, 1, 1, 1};
const float horizontalFlipTextureCoordinates[8] = {1, 1, 0, 1, 1, 0, 0, 0};
const float rotateRightVerticalFlipTextureCoordinates[8] = {1, 0, 1, 1, 0, 0, 0, 1};
const float rotateRightHorizontalFlipTextureCoordinates[8] = {0, 1, 0, 0, 1, 1, 1, 0};
const float rotate180TextureCoordinates[8] = {1, 0, 0, 0, 1, 1, 0, 1};

// Formats as {{x, y}, {w, h}}; doubled braces are literal braces in fmt, so a 375x667 frame at the
// origin gives {{0, 0}, {375, 667}}.
std::string describeRect(const platform::Rect& r) {
    return fmt::format("{{{{{:g}, {:g}}}, {{{:g}, {:g}}}}}", r.x, r.y, r.width, r.height);
}

// Only a size with both sides zero counts; 0x100 is not zero here.
bool isZero(const platform::Size& s) { return s.width == 0 && s.height == 0; }

}  // namespace

// Any rotation outside 1..7, including negative ones, falls to the default and is drawn unrotated.
const float* RVGLKView::textureCoordinatesForRotation(int rotation) {
    switch (rotation) {
        case 1: return rotateLeftTextureCoordinates;
        case 2: return rotateRightTextureCoordinates;
        case 3: return verticalFlipTextureCoordinates;
        case 4: return horizontalFlipTextureCoordinates;
        case 5: return rotateRightVerticalFlipTextureCoordinates;
        case 6: return rotateRightHorizontalFlipTextureCoordinates;
        case 7: return rotate180TextureCoordinates;
        default: return noRotationTextureCoordinates;
    }
}

// These are the four tables that swap the s and t roles, so the picture's width runs along the
// view's height.
bool RVGLKView::rotationSwapsWidthAndHeight(int rotation) {
    return rotation == 1 || rotation == 2 || rotation == 5 || rotation == 6;
}

// Scales a unit quad in device coordinates. Example: a 1920x1080 picture in a 375x667 view fits to
// about 375x210.94. Fit gives sx = 1 and sy ≈ 0.316, leaving bars. Fill gives sx = 667/210.94 ≈
// 3.162 and sy = 375/375 = 1, cutting the sides. Stretch keeps 1 and 1.
std::array<float, 8> RVGLKView::verticesForFillMode(int fillMode, const platform::Size& inputImageSize,
                                                    const platform::Size& boundsSize) {
    const double W = boundsSize.width;
    const double H = boundsSize.height;
    const platform::Rect fitted = platform::ui::makeRectWithAspectRatioInsideRect(inputImageSize, {0, 0, W, H});
    double sx = 1;
    double sy = 1;
    // Without a picture or a view there is nothing to keep the aspect of: the quad covers
    // the view rather than being scaled by a division by zero.
    if (fitted.width > 0 && fitted.height > 0) {
        if (fillMode == 1) {
            sx = fitted.width / W;
            sy = fitted.height / H;
        } else if (fillMode == 2) {
            sx = H / fitted.height;
            sy = W / fitted.width;
        }
    }
    const float x = static_cast<float>(sx);
    const float y = static_cast<float>(sy);
    // Corners in strip order: (-x,-y), (x,-y), (-x,y), (x,y), matching the texture coordinate
    // tables.
    return {-x, -y, x, -y, -x, y, x, y};
}

std::shared_ptr<RVGLKView> RVGLKView::create(const platform::Rect& frame, platform::gpu::ContextPtr eaglContext) {
    RVLogDebug(kRVLogTagRender, "init:%s", describeRect(frame));
    // The constructor is private, so make_shared cannot be used here.
    std::shared_ptr<RVGLKView> view(new RVGLKView(frame, platform::ui::GLLayer::create(), std::move(eaglContext)));
    attachToLayer(view);
    view->commonInit();
    std::weak_ptr<RVGLKView> weak = view;
    // The callbacks capture a weak pointer so the layer and the observation never keep the view
    // alive. Read-back reports false once the view is gone, and otherwise runs under the render
    // lock with the context current.
    view->glLayer_->setDrawableAccess([weak](const std::function<void()>& read) {
        auto self = weak.lock();
        return self && platform::gpu::runWithContextCurrent(self->renderLock_, self->eaglContext_, read);
    });
    view->observation_ = RVApplicationStateObservation::forObject(weak);
    return view;
}

RVGLKView::RVGLKView(const platform::Rect& frame, std::shared_ptr<platform::ui::GLLayer> layer,
                     platform::gpu::ContextPtr eaglContext)
    : View(frame, layer), glLayer_(std::move(layer)), eaglContext_(std::move(eaglContext)) {
    // A given context counts as already made, so makeContextIfNeeded never replaces it and
    // eaglRenderingAPI_ stays 0.
    contextMade_ = static_cast<bool>(eaglContext_);
}

void RVGLKView::commonInit() {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    stopDisplay_.store(false);
    // The content scale factor sets the drawable's pixel size, so the renderbuffer is bounds times
    // the screen scale.
    setContentScaleFactor(platform::ui::Screen::mainScreen().scale());
    inputRotation_.store(0);
    setOpaque(true);
    setHidden(false);
    glLayer_->setOpaque(true);
    glLayer_->setDrawableProperties({false, platform::ui::DrawableColorFormat::kRGBA8});
    backgroundColorRed_ = backgroundColorGreen_ = backgroundColorBlue_ = 0;
    backgroundColorAlpha_ = 1;
    fillMode_.store(1);
}

// Only one attempt is made. ES 2 is tried only when ES 3 creation fails, and a failure of both is
// not retried.
void RVGLKView::makeContextIfNeeded() {
    if (contextMade_) return;
    contextMade_ = true;
    eaglContext_ = Context::create(API::kOpenGLES3);
    eaglRenderingAPI_ = 3;
    if (!eaglContext_) {
        eaglContext_ = Context::create(API::kOpenGLES2);
        eaglRenderingAPI_ = 2;
    }
}

void RVGLKView::setUpGLIfNeeded() {
    if (glSetUp_) return;
    // The flag is set first, so a setup that fails partway is not repeated on later frames.
    glSetUp_ = true;
    makeContextIfNeeded();
    ScopedCurrent current(eaglContext_);
    if (!current.ok()) RVLogError(kRVLogTagRender, "failed to setup EAGLContext");

    int status = platform::gpu::kTextureCacheSuccess;
    textureCache_ = platform::gpu::TextureCache::create(eaglContext_, &status);
    if (status != platform::gpu::kTextureCacheSuccess) {
        RVLogError(kRVLogTagRender, "CVOpenGLESTextureCacheCreate: %d", status);
    }
    // Shaders need a current context; the framebuffer call checks currency itself.
    if (current.ok()) loadShaders();
    createDisplayFramebuffer();
}

platform::gpu::ContextPtr RVGLKView::context() {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    makeContextIfNeeded();
    return eaglContext_;
}

unsigned long RVGLKView::eaglRenderingAPI() {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    makeContextIfNeeded();
    return eaglRenderingAPI_;
}

void RVGLKView::loadShaders() {
    displayProgram_ = std::make_unique<platform::gpu::GLProgram>(kVertexShader, kFragmentShader);
    // A program not yet linked gets its attribute names bound before linking; on link failure the
    // logs are written and the program is dropped.
    if (!displayProgram_->isLinked()) {
        displayProgram_->addAttribute("position");
        displayProgram_->addAttribute("inputTextureCoordinate");
        if (!displayProgram_->link()) {
            RVLogError(kRVLogTagRender, "Program link log: %s", displayProgram_->programLog());
            RVLogError(kRVLogTagRender, "Fragment shader compile log: %s", displayProgram_->fragmentShaderLog());
            RVLogError(kRVLogTagRender, "Vertex shader compile log: %s", displayProgram_->vertexShaderLog());
            displayProgram_.reset();
            RVLogError(kRVLogTagRender, "Filter shader link failed");
        }
    }
    if (!displayProgram_) {
        // With no program, the indices are -1 and displayPixelBuffer skips drawing but still
        // clears and presents.
        displayPositionAttribute_ = displayTextureCoordinateAttribute_ = displayInputTextureUniform_ = -1;
        return;
    }
    displayPositionAttribute_ = displayProgram_->attributeIndex("position");
    displayTextureCoordinateAttribute_ = displayProgram_->attributeIndex("inputTextureCoordinate");
    displayInputTextureUniform_ = displayProgram_->uniformIndex("inputImageTexture");
    displayProgram_->use();
    glEnableVertexAttribArray(static_cast<GLuint>(displayPositionAttribute_));
    glEnableVertexAttribArray(static_cast<GLuint>(displayTextureCoordinateAttribute_));
}

RVGLKView::~RVGLKView() {
    {
        std::lock_guard<std::recursive_mutex> lock(renderLock_);
        // This records whether the view's context was current on this thread before teardown, so
        // it can be cleared afterwards.
        const bool wasCurrent = eaglContext_ && eaglContext_->isCurrent();
        {
            ScopedCurrent current(eaglContext_);
            if (current.ok()) {
                destroyDisplayFramebuffer();
                displayProgram_.reset();
            }
            // The texture and cache are released even when the context could not be made current.
            cleanUpTexture();
            textureCache_.reset();
        }
        // This leaves the thread with no current context rather than one that is about to be
        // released.
        if (wasCurrent) Context::setCurrentContext(nullptr);
        eaglContext_.reset();
        RVLogDebug(kRVLogTagRender, "dealloc:%p", static_cast<const void*>(this));
    }
    // Stopping runs after the lock is released.
    observation_.stop();
}

void RVGLKView::createDisplayFramebuffer() {
    ScopedCurrent current(eaglContext_);
    if (!current.ok()) return;
    glGenFramebuffers(1, &displayFramebuffer_);
    glBindFramebuffer(GL_FRAMEBUFFER, displayFramebuffer_);
    glGenRenderbuffers(1, &displayRenderbuffer_);
    glBindRenderbuffer(GL_RENDERBUFFER, displayRenderbuffer_);
    // The layer allocates the storage from its drawable. For a view without area the size reads
    // back 0, the objects are deleted and displayFramebuffer_ stays 0.
    glLayer_->renderbufferStorage(GL_RENDERBUFFER);
    GLint width = 0;
    GLint height = 0;
    glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, &width);
    glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_HEIGHT, &height);
    if (width == 0 || height == 0) {
        destroyDisplayFramebuffer();
        return;
    }
    sizeInPixels_ = {static_cast<double>(width), static_cast<double>(height)};
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, displayRenderbuffer_);
    // An incomplete framebuffer is only logged; it stays bound and in use.
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
        RVLogInfo(kRVLogTagRender, "Success setup GL framebuffer %d:%d", width, height);
    } else {
        RVLogError(kRVLogTagRender, "Fail setup GL framebuffer %d:%d", width, height);
    }
    // Recording the bounds at build time lets layoutSubviews tell a resize that needs a rebuild
    // from one that does not.
    boundsSizeAtFrameBufferEpoch_ = bounds().size();
    recalculateViewGeometry();
}

void RVGLKView::destroyDisplayFramebuffer() {
    ScopedCurrent current(eaglContext_);
    if (!current.ok()) return;
    if (displayFramebuffer_ != 0) {
        glDeleteFramebuffers(1, &displayFramebuffer_);
        displayFramebuffer_ = 0;
    }
    if (displayRenderbuffer_ != 0) {
        glDeleteRenderbuffers(1, &displayRenderbuffer_);
        displayRenderbuffer_ = 0;
    }
}

void RVGLKView::setDisplayFramebuffer() {
    // If creation fails, framebuffer 0 is bound with the previous viewport; the caller checks
    // displayFramebuffer_ afterwards.
    if (displayFramebuffer_ == 0) createDisplayFramebuffer();
    glBindFramebuffer(GL_FRAMEBUFFER, displayFramebuffer_);
    glViewport(0, 0, static_cast<GLint>(sizeInPixels_.width), static_cast<GLint>(sizeInPixels_.height));
}

void RVGLKView::presentFramebuffer() {
    glBindRenderbuffer(GL_RENDERBUFFER, displayRenderbuffer_);
    glLayer_->presentRenderbuffer(GL_RENDERBUFFER);
}

void RVGLKView::recalculateViewGeometry() {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    // Uses the bounds recorded at the last framebuffer build, not the current bounds, so the quad
    // matches the renderbuffer in use.
    imageVertices_ = verticesForFillMode(fillMode_.load(), inputImageSize_, boundsSizeAtFrameBufferEpoch_);
}

void RVGLKView::cleanUpTexture() {
    texture_.reset();
    // Flushing lets the cache free textures of frames already released.
    if (textureCache_) textureCache_->flush();
}

void RVGLKView::setFillMode(int fillMode) {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    fillMode_.store(fillMode);
    recalculateViewGeometry();
}

void RVGLKView::setBackgroundColorRed(float red, float green, float blue, float alpha) {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    backgroundColorRed_ = red;
    backgroundColorGreen_ = green;
    backgroundColorBlue_ = blue;
    backgroundColorAlpha_ = alpha;
}

void RVGLKView::setInputSize(const platform::Size& size) {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    platform::Size rotated = size;
    // Example: 1920x1080 with rotation 2 is stored as 1080x1920. An unchanged size returns early
    // without recomputing the quad.
    if (rotationSwapsWidthAndHeight(inputRotation_.load())) rotated = {size.height, size.width};
    if (rotated == inputImageSize_) return;
    inputImageSize_ = rotated;
    recalculateViewGeometry();
}

platform::Size RVGLKView::inputImageSize() const {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    return inputImageSize_;
}

std::array<float, 8> RVGLKView::imageVertices() const {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    return imageVertices_;
}

platform::Size RVGLKView::sizeInPixels() const {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    // Before a renderbuffer exists this falls back to bounds times scale, e.g. 375x667 at scale 2
    // gives 750x1334.
    if (isZero(sizeInPixels_)) return maximumOutputSize();
    return sizeInPixels_;
}

platform::Size RVGLKView::maximumOutputSize() const {
    const platform::Size size = bounds().size();
    const double scale = contentScaleFactor();
    return {size.width * scale, size.height * scale};
}

void RVGLKView::layoutSubviews() {
    // The base layout runs before the render lock is taken.
    View::layoutSubviews();
    RVLogDebug(kRVLogTagRender, "layout subviews");
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    const platform::Size size = bounds().size();
    // Without GL objects yet there is nothing to rebuild: the first frame drawn makes them
    // at the size of the moment.
    if (isZero(size) || !glSetUp_) return;
    // A changed size rebuilds the renderbuffer at the new drawable size; otherwise only the quad
    // is recomputed, e.g. after a fill-mode or input change.
    if (size != boundsSizeAtFrameBufferEpoch_) {
        destroyDisplayFramebuffer();
        createDisplayFramebuffer();
    } else {
        recalculateViewGeometry();
    }
}

void RVGLKView::handleApplicationDidEnterBackground() {
    RVLogDebug(kRVLogTagRender, "endter background stop render");
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    stopDisplay_.store(true);
}

void RVGLKView::handleApplicationDidBecomeActive() {
    RVLogDebug(kRVLogTagRender, "become active start render");
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    stopDisplay_.store(false);
}

void RVGLKView::displayPixelBuffer(const platform::PixelBufferPtr& pixelBuffer) {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    RVLogVerbose(kRVLogTagRender, "display pixelbuffer");
    // Frames are dropped, not queued, while stopped or hidden.
    if (stopDisplay_.load() || !isShownOnScreen()) return;
    setUpGLIfNeeded();
    // Current for this frame only: the next layout may come from another thread.
    ScopedCurrent current(eaglContext_);
    if (!current.ok()) return;
    if (displayProgram_) displayProgram_->use();
    setDisplayFramebuffer();
    if (displayFramebuffer_ == 0) return;  // no drawable yet (a view without area)

    glClearColor(backgroundColorRed_, backgroundColorGreen_, backgroundColorBlue_, backgroundColorAlpha_);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    // Releases the previous frame's texture before mapping the new one.
    cleanUpTexture();

    // Unit 4 must match the sampler value set by glUniform1i below.
    glActiveTexture(GL_TEXTURE4);
    int status = platform::gpu::kTextureCacheErrorInvalidArgument;
    if (pixelBuffer) {
        // The buffer stays locked read-only only while the texture is created.
        platform::PixelBuffer::ScopedLock bufferLock(*pixelBuffer, platform::PixelBuffer::kLockReadOnly);
        status = RVMakeBGRAView(textureCache_.get(), pixelBuffer, &texture_);
    }
    // A null buffer leaves status at invalid argument and is logged like a mapping failure. The
    // cleared framebuffer is then not presented.
    if (status != platform::gpu::kTextureCacheSuccess || !texture_) {
        RVLogError(kRVLogTagRender, "error:Mapping texture:%d", status);
        return;
    }
    glBindTexture(texture_->target(), texture_->name());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glUniform1i(displayInputTextureUniform_, 4);

    // Calling this on every frame lets a size or rotation change take effect on the same frame,
    // before the vertices are read.
    setInputSize({static_cast<double>(pixelBuffer->width()), static_cast<double>(pixelBuffer->height())});

    if (displayProgram_) {
        glBindBuffer(GL_ARRAY_BUFFER, 0);  // the quad comes from client memory
        const auto position = static_cast<GLuint>(displayPositionAttribute_);
        const auto coordinate = static_cast<GLuint>(displayTextureCoordinateAttribute_);
        // Pointers and enables are set on each frame, since other GL users may have changed the
        // attribute state between frames.
        glVertexAttribPointer(position, 2, GL_FLOAT, GL_FALSE, 0, imageVertices_.data());
        glEnableVertexAttribArray(position);
        glVertexAttribPointer(coordinate, 2, GL_FLOAT, GL_FALSE, 0,
                              textureCoordinatesForRotation(inputRotation_.load()));
        glEnableVertexAttribArray(coordinate);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    }
    presentFramebuffer();
}
