/*
 * Implements the GPU helpers that the frame processors share. It picks a texture format for each
 * API, builds a texture-backed framebuffer and reads it back into memory, and hands out outputs
 * from a pixel-buffer pool. It also pads chroma planes that a half-size pass left short, builds
 * the quad's vertex buffer and program, and runs the background and active handlers. A target is
 * created with its context current, bound before a pass draws into it, and read back afterwards;
 * destroy releases its GL names on that same context. The two application-state handlers take the
 * recursive render lock, so they never overlap a frame, and they call the subclass hooks in a
 * fixed order.
 */
#include "Common/RVGPUProcessorSupport.h"

#include <algorithm>
#include <cstring>

#include "platform/gpu/PixelTransfer.h"
#include "platform/gpu/ShaderProgram.h"

using platform::gpu::API;
using platform::gpu::ScopedCurrent;

// OpenGL ES 3 gets the sized R8 internal format. OpenGL ES 2 passes the unsized RED_EXT as both
// internal format and format, because ES 2 texture uploads need the two to match.
RVTargetFormat RVOneChannelFormat(API api) {
    if (api == API::kOpenGLES3) return {GL_R8, GL_RED, 1};
    return {GL_RED_EXT, GL_RED_EXT, 1};
}

// Same split as the one-channel format: sized RG8 on ES 3, unsized RG_EXT in both slots otherwise,
// two bytes per texel.
RVTargetFormat RVTwoChannelFormat(API api) {
    if (api == API::kOpenGLES3) return {GL_RG8, GL_RG, 2};
    return {GL_RG_EXT, GL_RG_EXT, 2};
}

// The BGRA extension has no sized form, so the same enum fills both slots on either API.
RVTargetFormat RVBGRAFormat() { return {GL_BGRA_EXT, GL_BGRA_EXT, 4}; }

GLenum RVRenderTarget::create(const platform::gpu::ContextPtr& context, const RVTargetFormat& format, int width,
                              int height, const float (&clear)[4], bool packBuffer) {
    // Releasing first lets a target be created again on the same object without leaking its
    // previous texture, framebuffer or pack buffer. An early return below then leaves it empty,
    // with isValid false.
    destroy();
    if (!context || width <= 0 || height <= 0) return GL_FRAMEBUFFER_UNSUPPORTED;
    api_ = context->api();
    format_ = format;
    width_ = width;
    height_ = height;
    // When the context cannot read BGRA directly, readInto reads RGBA and swaps bytes 0 and 2 of
    // each texel back into B, G, R, A order.
    swizzleOnRead_ = format.format == GL_BGRA_EXT && !context->hasExtension("GL_EXT_read_format_bgra");
    glGenTextures(1, &texture_);
    glBindTexture(GL_TEXTURE_2D, texture_);
    // A null data pointer only allocates storage; the clear below gives the texels a defined
    // value.
    glTexImage2D(GL_TEXTURE_2D, 0, format.internalFormat, width, height, 0, format.format, GL_UNSIGNED_BYTE, nullptr);
    RVSetTextureParameters();
    glGenFramebuffers(1, &fbo_);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    // Only a complete framebuffer is cleared. An incomplete one still keeps its GL names, so
    // isValid is true; callers must check the returned status.
    if (status == GL_FRAMEBUFFER_COMPLETE) {
        // A target starts with a defined picture; areas no pass draws keep it.
        const GLboolean scissor = glIsEnabled(GL_SCISSOR_TEST);
        // The scissor test would limit glClear to its box. It is switched off for the clear and
        // then restored to its previous state.
        glDisable(GL_SCISSOR_TEST);
        glClearColor(clear[0], clear[1], clear[2], clear[3]);
        glClear(GL_COLOR_BUFFER_BIT);
        if (scissor) glEnable(GL_SCISSOR_TEST);
    }
    // The pack buffer is made only on ES 3. On ES 2 the request is ignored and readInto uses a
    // plain read.
    if (packBuffer && api_ == API::kOpenGLES3) {
        // The sizes are widened to size_t before multiplying. For example, 1280 x 720 BGRA gives
        // 1280 * 720 * 4 = 3,686,400 bytes.
        pboSize_ = static_cast<size_t>(width) * static_cast<size_t>(height) * format.bytesPerTexel;
        glGenBuffers(1, &pbo_);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, pbo_);
        glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(pboSize_), nullptr, GL_DYNAMIC_READ);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    }
    // The default framebuffer is bound again before returning, so later GL calls do not draw into
    // this target by accident.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return status;
}

// Only non-zero names are deleted, and every field is then reset, so calling destroy twice, or
// before create, does nothing.
void RVRenderTarget::destroy() {
    if (fbo_ != 0) glDeleteFramebuffers(1, &fbo_);
    if (texture_ != 0) glDeleteTextures(1, &texture_);
    if (pbo_ != 0) glDeleteBuffers(1, &pbo_);
    fbo_ = texture_ = pbo_ = 0;
    pboSize_ = 0;
    width_ = height_ = 0;
}

void RVRenderTarget::bind() const {
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glViewport(0, 0, width_, height_);
}

bool RVRenderTarget::readInto(uint8_t* dst, size_t stride) const {
    // Fails without touching GL when there is no framebuffer, no destination, or rows too short
    // for a whole line. A 640-wide one-channel target needs a stride of at least 640 bytes.
    if (fbo_ == 0 || !dst || stride < static_cast<size_t>(width_) * format_.bytesPerTexel) return false;
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    const GLenum readFormat = swizzleOnRead_ ? GLenum(GL_RGBA) : format_.format;
    bool ok = true;
    if (pbo_ != 0) {
        glReadBuffer(GL_COLOR_ATTACHMENT0);
        // The pack-buffer path reports its own result in ok; the plain readPixels path below
        // returns nothing, so ok stays true there.
        ok = platform::gpu::readPixelsThroughPackBuffer(pbo_, pboSize_, width_, height_, readFormat, GL_UNSIGNED_BYTE,
                                                        dst, stride, format_.bytesPerTexel);
    } else {
        platform::gpu::readPixels(api_, width_, height_, readFormat, GL_UNSIGNED_BYTE, dst, stride,
                                  format_.bytesPerTexel);
    }
    // Only the first width * 4 bytes of each row are swapped; any padding up to the stride is left
    // as read.
    if (swizzleOnRead_) {
        for (int y = 0; y < height_; ++y) {
            uint8_t* row = dst + stride * static_cast<size_t>(y);
            for (int x = 0; x < width_; ++x) std::swap(row[4 * x], row[4 * x + 2]);
        }
    }
    // checkGLError is evaluated first, so it runs even when the pack-buffer read already failed.
    return platform::gpu::checkGLError("target read-back") && ok;
}

// clear() drops the previous output and pool first, so buffers of the old format or size are never
// handed out again. The status comes from PixelBufferPool::create.
bool RVOutputPool::reset(platform::OSType format, int width, int height, int* status) {
    clear();
    platform::PixelBufferPool::Options options;
    options.format = format;
    options.width = width;
    options.height = height;
    options.maximumIdleCount = kIdleBuffers;
    options.bufferOptions.zeroFilled = false;  // every output is read back over all of it
    pool_ = platform::PixelBufferPool::create(options, status);
    return static_cast<bool>(pool_);
}

// The processor's hold on the previous output is dropped before a new buffer is taken. That buffer
// can then return to the pool once no consumer holds it either.
platform::PixelBufferPtr RVOutputPool::next(int* status) {
    last_.reset();
    if (!pool_) {
        if (status) *status = platform::kPixelBufferErrorInvalidSize;
        return nullptr;
    }
    // last_ is null when the pool cannot make a buffer. A later lastOrNew then tries again.
    last_ = pool_->createPixelBuffer(status);
    return last_;
}

const platform::PixelBufferPtr& RVOutputPool::lastOrNew() {
    // If next() fails here too, the returned reference is to a null pointer.
    if (!last_) next();
    return last_;
}

void RVOutputPool::clear() {
    last_.reset();
    pool_.reset();
}

// Worked values: 0 or negative gives 0, 1 gives max(1, 0) = 1, 5 gives 2, and 6 gives 3.
int RVDrawnChromaSamples(int lumaSamples) { return lumaSamples > 0 ? std::max(1, lumaSamples / 2) : 0; }

void RVFillUndrawnChromaEdge(platform::PixelBuffer& buffer, size_t plane, int drawnWidth, int drawnHeight) {
    const int width = buffer.widthOfPlane(plane);
    const int height = buffer.heightOfPlane(plane);
    const size_t bpp = buffer.bytesPerPixelOfPlane(plane);
    const size_t stride = buffer.bytesPerRowOfPlane(plane);
    uint8_t* base = buffer.baseAddressOfPlane(plane);
    if (!base || width <= 0 || height <= 0) return;
    // With nothing drawn, every byte of each row's width * bpp span becomes 128. Row padding past
    // that span is not touched.
    if (drawnWidth <= 0 || drawnHeight <= 0) {
        for (int y = 0; y < height; ++y) {
            std::memset(base + stride * static_cast<size_t>(y), 128, bpp * static_cast<size_t>(width));
        }
        return;
    }
    // A drawn size larger than the plane is clamped to the plane. When nothing is left undrawn,
    // the plane is returned as it is.
    drawnWidth = std::min(drawnWidth, width);
    drawnHeight = std::min(drawnHeight, height);
    if (drawnWidth == width && drawnHeight == height) return;
    // The right edge is filled first. For a plane 3 samples wide with 2 drawn, each drawn row
    // copies sample 1 into sample 2.
    for (int y = 0; y < drawnHeight; ++y) {
        uint8_t* row = base + stride * static_cast<size_t>(y);
        for (int x = drawnWidth; x < width; ++x) {
            std::memcpy(row + bpp * static_cast<size_t>(x), row + bpp * static_cast<size_t>(drawnWidth - 1), bpp);
        }
    }
    // The rows below copy the last drawn row whole. They pick up its already filled right edge,
    // which is why the column loop has to run first.
    const uint8_t* lastRow = base + stride * static_cast<size_t>(drawnHeight - 1);
    for (int y = drawnHeight; y < height; ++y) {
        std::memcpy(base + stride * static_cast<size_t>(y), lastRow, bpp * static_cast<size_t>(width));
    }
}

// The caller owns the returned buffer. It is left bound to GL_ARRAY_BUFFER with both attribute
// arrays enabled.
GLuint RVMakeQuadBuffer() {
    GLuint vbo = 0;
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof(kRVCompositorQuad), kRVCompositorQuad, GL_STATIC_DRAW);
    RVBindQuad(vbo);
    return vbo;
}

void RVBindQuad(GLuint vbo) {
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    // A stride of 16 bytes is four floats per vertex (x, y, s, t). Position starts at offset 0 and
    // the texture coordinate at offset 8, after two floats.
    glVertexAttribPointer(kRVCompositorPositionAttribute, 2, GL_FLOAT, GL_FALSE, 16, nullptr);
    glEnableVertexAttribArray(kRVCompositorPositionAttribute);
    glVertexAttribPointer(kRVCompositorCoordAttribute, 2, GL_FLOAT, GL_FALSE, 16, reinterpret_cast<const void*>(8));
    glEnableVertexAttribArray(kRVCompositorCoordAttribute);
}

GLuint RVBuildQuadProgram(const char* vertexShader, const char* fragmentShader, const char* position,
                          const char* texcoord) {
    return platform::gpu::buildProgram(vertexShader, fragmentShader,
                                       {{kRVCompositorPositionAttribute, position}, {kRVCompositorCoordAttribute, texcoord}});
}

// Holding the render lock keeps any frame from running during teardown. If the context cannot be
// made current, the GPU objects stay alive but the stop flag is still set. glFinish waits for the
// deletions to finish on the GPU.
void RVGPUProcessor::handleApplicationDidEnterBackground() {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    stopDisplay_.store(true);
    logDidEnterBackground();
    ScopedCurrent current(context_);
    if (!current.ok()) return;
    destroyGL();
    glFinish();
}

// The stop flag is cleared first in every case. When the GPU objects still exist, as happens when
// the background teardown could not run, the handler returns early without logging or rebuilding.
void RVGPUProcessor::handleApplicationDidBecomeActive() {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    stopDisplay_.store(false);
    if (hasGPUObjects()) return;
    logDidBecomeActive();
    ScopedCurrent current(context_);
    rebuildAfterBackground();
}
