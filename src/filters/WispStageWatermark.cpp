/*
 * Draws a watermark image over an output texture. The setters store the image, position, size and
 * grey under one mutex from any thread. On the GL thread, processTex snapshots that state, uploads
 * a newly set image once and draws a blended quad. setWatermarkImage pads the image to
 * renderSizeOfSize before storing it, and processTex samples only the unpadded part through u and
 * v, while placement maps a pixel rectangle on the output to the quad's clip-space corners.
 * setupGL must run first on the drawing context, which the destructor later makes current to
 * delete the program and texture.
 */
#include "filters/WispStageWatermark.h"

#include <cmath>
#include <utility>

#include "filters/WispProcessHelpers.h"
#include "filters/WispShaderStore.h"
#include <tidecast/platform/gpu/BitmapContext.h>

namespace {

// The whole-number part of a side, rounded up to `minimum` or to a multiple of 32.
double renderSide(double side, double minimum) {
    // Non-finite, zero and negative sides count as 0 and so take the minimum. The minimums 256 and
    // 128 are themselves multiples of 32. Example: 300.7 becomes 300, and ceil(300 / 32) * 32 =
    // 320; a height of 100 becomes 128.
    const double whole = std::isfinite(side) && side > 0 ? std::floor(side) : 0.0;
    if (whole < minimum) return minimum;
    return std::ceil(whole / 32.0) * 32.0;
}

}  // namespace

platform::Size WispStageWatermark::renderSizeOfSize(const platform::Size& size) {
    return {renderSide(size.width, 256), renderSide(size.height, 128)};
}

platform::gpu::ImagePtr WispStageWatermark::generateTextureImage(const platform::gpu::ImagePtr& image) {
    if (!image) return nullptr;
    const platform::Size size = image->size();
    const platform::Size render = renderSizeOfSize(size);
    // A side with a fractional part never equals its render size, so such images are always
    // redrawn.
    if (render == size) return image;
    auto context = platform::gpu::BitmapContext::create(static_cast<int>(render.width),
                                                        static_cast<int>(render.height),
                                                        platform::gpu::PixelOrder::kBGRA, 1.0);
    if (!context) return nullptr;
    // The image goes at its own size at the origin of the larger bitmap; the remainder is the
    // padding.
    context->drawImage(*image, {0, 0, size.width, size.height});
    return context->makeImage();
}

WispStageWatermark::Vertices WispStageWatermark::placement(int width, int height, int64_t orientation, bool mirror,
                                                           bool mirrorResult, const platform::Point& position,
                                                           const platform::Size& size, const Vertices& previous) {
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    // Corners are first computed as fractions of the output (0 to 1) and only mapped to clip space
    // at the end. For example, position.x 100 with width 200 on a 1000-wide output gives 0.1 and
    // 0.3, later -0.8 and -0.4.
    const float x0 = static_cast<float>(position.x) / w;
    const float x1 = static_cast<float>(position.x + size.width) / w;
    const bool flip = mirror && mirrorResult;
    // With both mirror flags, y is measured from the opposite edge: position.y 50 and height 100
    // on a 720-high output give top 670 and bottom 570.
    const double top = flip ? height - position.y : position.y + size.height;
    const double bottom = flip ? height - position.y - size.height : position.y;
    const float a = static_cast<float>(top) / h;
    const float b = static_cast<float>(bottom) / h;
    Vertices v = previous;
    // Each case lists the corners in the order of processTex's texture coordinates (0,0), (u,0),
    // (0,v), (u,v). Orientation 3 pairs texture row 0 with y = position.y.
    switch (orientation) {
        case 1: v = {x0, a, x1, a, x0, b, x1, b}; break;
        case 2: v = {x1, b, x0, b, x1, a, x0, a}; break;
        case 3: v = {x0, b, x1, b, x0, a, x1, a}; break;
        case 4: v = {x1, a, x0, a, x1, b, x0, b}; break;
        default: break;
    }
    if (flip) {
        // Vertices 1 and 2 change places with 3 and 4.
        std::swap(v[0], v[4]);
        std::swap(v[1], v[5]);
        std::swap(v[2], v[6]);
        std::swap(v[3], v[7]);
    } else if ((orientation == 3 || orientation == 4) && mirror && !mirrorResult) {
        // In orientations 3 and 4, a mirrored input without a mirrored result reflects every
        // coordinate through the centre, turning the quad half a turn.
        for (float& c : v) c = 1.0f - c;
    }
    // Maps 0..1 onto clip space -1..1.
    for (float& c : v) c = 2.0f * c - 1.0f;
    return v;
}

WispStageWatermark::~WispStageWatermark() {
    if (!context_) return;
    platform::gpu::ScopedCurrent current(context_);
    if (current.ok()) releaseGL();
}

void WispStageWatermark::setupGL() {
    context_ = platform::gpu::Context::currentContext();
    setEnabled(true);
    namespace S = WispShaderStore;
    WispProcessHelpers::deleteProgram(&program_);
    program_ = WispProcessHelpers::loadShadersWithPathForEncryptedVsh(S::piece(S::vshPassThrough_GLES1),
                                                                      S::piece(S::fshWatermark_GLES1));
}

void WispStageWatermark::setWatermarkImage(const platform::gpu::ImagePtr& image) {
    // Only the image is dropped, which makes enabled() false; the uploaded texture and the stored
    // sizes stay as they were.
    if (!image) {
        std::lock_guard<std::mutex> lock(mutex_);
        texImage_ = nullptr;
        return;
    }
    // Padding draws into a bitmap, so it runs before the lock and setters on other threads don't
    // wait on it. A failed padding stores null, which stops drawing and leaves texSize_ empty.
    auto padded = generateTextureImage(image);
    std::lock_guard<std::mutex> lock(mutex_);
    texImage_ = padded;
    originSize_ = image->size();
    texSize_ = padded ? padded->size() : platform::Size{};
    // The upload waits for processTex, which runs with the GL context current.
    needUpdateTexture_ = true;
}

void WispStageWatermark::updateSizewithOutputWidth(int width, int height, int64_t orientation, bool mirror,
                                                   bool mirrorResult) {
    std::lock_guard<std::mutex> lock(mutex_);
    vertices_ = placement(width, height, orientation, mirror, mirrorResult, displayPos_, displaySize_, vertices_);
}

void WispStageWatermark::processTex(GLuint texture, int width, int height, int64_t orientation, bool mirror,
                                    bool mirrorResult) {
    // enabled() and updateSizewithOutputWidth each take the mutex themselves, so they are called
    // before the snapshot block rather than inside it.
    if (!enabled()) return;
    updateSizewithOutputWidth(width, height, orientation, mirror, mirrorResult);
    platform::gpu::ImagePtr upload;
    Vertices vertices;
    float grey = 0;
    float u = 1;
    float v = 1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (needUpdateTexture_) {
            upload = texImage_;
            needUpdateTexture_ = false;
        }
        vertices = vertices_;
        grey = grey_;
        // u and v are the share of the padded texture that the image fills: 300x100 padded to
        // 320x128 gives 0.9375 and 0.78125. Without a padded size they stay 1.
        if (texSize_.width > 0) u = static_cast<float>(originSize_.width / texSize_.width);
        if (texSize_.height > 0) v = static_cast<float>(originSize_.height / texSize_.height);
    }
    if (upload) WispProcessHelpers::loadImage(upload, &texture_);

    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    glViewport(0, 0, width, height);
    glEnable(GL_BLEND);
    // Source factor one expects colours already multiplied by alpha.
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glUseProgram(program_);
    if (program_ != 0) {
        glUniform1i(glGetUniformLocation(program_, "watermark"), 0);
        glUniform1f(glGetUniformLocation(program_, "grey"), grey);
        glUniform1f(glGetUniformLocation(program_, "alpha"), 1.0f);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, texture_);
        const float coordinates[8] = {0, 0, u, 0, 0, v, u, v};
        WispProcessHelpers::renderWithSquareVertices(vertices.data(), coordinates);
    }
    // Blending is switched off again so later passes on the same context draw opaque.
    glDisable(GL_BLEND);
}

void WispStageWatermark::releaseGL() {
    WispProcessHelpers::deleteProgram(&program_);
    WispProcessHelpers::deleteTexture(&texture_);
}

bool WispStageWatermark::enabled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return enabled_ && texImage_ != nullptr;
}
void WispStageWatermark::setEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = enabled;
}
platform::Point WispStageWatermark::displayPos() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return displayPos_;
}
void WispStageWatermark::setDisplayPos(const platform::Point& p) {
    std::lock_guard<std::mutex> lock(mutex_);
    displayPos_ = p;
}
platform::Size WispStageWatermark::displaySize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return displaySize_;
}
void WispStageWatermark::setDisplaySize(const platform::Size& s) {
    std::lock_guard<std::mutex> lock(mutex_);
    displaySize_ = s;
}
float WispStageWatermark::displaryGrey() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return grey_;
}
void WispStageWatermark::setDisplaryGrey(float grey) {
    std::lock_guard<std::mutex> lock(mutex_);
    grey_ = grey;
}
platform::gpu::ImagePtr WispStageWatermark::texImage() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return texImage_;
}
void WispStageWatermark::setTexImage(const platform::gpu::ImagePtr& image) {
    std::lock_guard<std::mutex> lock(mutex_);
    texImage_ = image;
}
platform::Size WispStageWatermark::originSize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return originSize_;
}
platform::Size WispStageWatermark::texSize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return texSize_;
}
bool WispStageWatermark::needUpdateTexture() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return needUpdateTexture_;
}
WispStageWatermark::Vertices WispStageWatermark::watermarkSquareVertices() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return vertices_;
}
