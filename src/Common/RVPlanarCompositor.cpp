/*
 * Runs the GPU side of the three-plane compositors. Set-up makes a context (OpenGL ES 3 first, ES
 * 2 as fallback) and asks the subclass for the output. It then makes one render texture, one
 * framebuffer and, on ES 3, one pixel-pack buffer per plane, plus one program per plane and the
 * shared quad. composeSources draws each source's three planes in turn: each pass clears its plane
 * inside the scissor box, draws through the source's transform, and reads the plane back into the
 * output's memory. A size change runs destroyGL then setupGL.
 */
#include "Common/RVPlanarCompositor.h"

#include <algorithm>
#include <optional>

#include "Common/RVCompositorSupport.h"
#include "platform/gpu/PixelTransfer.h"

using platform::gpu::API;
using platform::gpu::Context;
using platform::gpu::ScopedCurrent;

namespace {

// Planes 1 and 2 share the chroma shader text, but each still gets its own program below.
const char* const kFragmentShaders[3] = {kRVLumaFragmentShader, kRVChromaFragmentShader, kRVChromaFragmentShader};

}  // namespace

RVPlanarCompositor::RVPlanarCompositor(const platform::Size& destFrameSize,
                                       const RVVideoCompositionDescriptionList& descriptions)
    : RVCompositorBase(destFrameSize, descriptions) {}

// Subclasses tear down in their own destructors (the output is theirs).
RVPlanarCompositor::~RVPlanarCompositor() = default;

void RVPlanarCompositor::rebuildForNewSize() {
    destroyGL();
    setupGL();
}

void RVPlanarCompositor::setupGL() {
    // ES 3 uses one-channel R8 textures; on ES 2 the red-channel extension format serves as both
    // internal and pixel format.
    context_ = Context::create(API::kOpenGLES3);
    if (context_) {
        isES3_ = true;
        internalFormat_ = GL_R8;
        format_ = GL_RED;
    } else {
        reportNoES3Context();
        context_ = Context::create(API::kOpenGLES2);
        reportFallbackToES2();
        isES3_ = false;
        internalFormat_ = GL_RED_EXT;
        format_ = GL_RED_EXT;
    }
    ScopedCurrent current(context_);
    // makeOutput runs before the context is checked, so the output exists even when no GL objects
    // can be made. Targets are made only for a made output.
    const bool haveOutput = makeOutput();
    if (!current.ok()) return;
    if (haveOutput) setupTargets(outputPlanes());
    setupShadersAndBuffers();
}

void RVPlanarCompositor::setupTargets(const RVPlanes& output) {
    // Bytes read back per plane: DW x DH, then a quarter of it for each chroma plane, and
    // never less than the plane itself.
    const double area = static_cast<double>(outputWidth()) * outputHeight();
    // Example: a 1281 x 721 output gives 923601 luma bytes, and a quarter of 230900 (230900.25
    // truncated). A 640 x 360 chroma plane is 230400 bytes, so the quarter stays.
    const size_t quarter = static_cast<size_t>(area * 0.25);
    dataSize_ = {static_cast<size_t>(area), quarter, quarter};
    for (int j = 0; j < 3; ++j) {
        const auto& plane = output[static_cast<size_t>(j)];
        if (isES3_) {
            // The max only grows a buffer when the subclass's plane is larger than the computed
            // share; it only matters on ES 3, where dataSize_ sizes the pack buffers.
            dataSize_[static_cast<size_t>(j)] = std::max(
                dataSize_[static_cast<size_t>(j)], static_cast<size_t>(plane.width) * static_cast<size_t>(plane.height));
            glGenBuffers(1, &pbo_[j]);
            glBindBuffer(GL_PIXEL_PACK_BUFFER, pbo_[j]);
            glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(dataSize_[static_cast<size_t>(j)]), nullptr,
                         GL_DYNAMIC_READ);
            glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        }
        glGenTextures(1, &destTexture_[j]);
        glBindTexture(GL_TEXTURE_2D, destTexture_[j]);
        // The render texture starts from the output plane's current memory.
        platform::gpu::texImage2D(context_->api(), GL_TEXTURE_2D, internalFormat_, plane.width, plane.height, format_,
                                  GL_UNSIGNED_BYTE, plane.base, plane.stride, 1);
        glGenFramebuffers(1, &fbo_[j]);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo_[j]);
        RVSetTextureParameters();
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, destTexture_[j], 0);
        const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
        // An incomplete framebuffer is only reported; its name stays set, and hasTargets looks at
        // fbo_[0] alone.
        if (status != GL_FRAMEBUFFER_COMPLETE) reportIncompleteFramebuffer(j, status);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void RVPlanarCompositor::setupShadersAndBuffers() {
    for (int j = 0; j < 3; ++j) {
        program_[j] = RVBuildCompositorProgram(kFragmentShaders[j], j);
    }
    glGenBuffers(1, &vbo_);
    glBindBuffer(GL_ARRAY_BUFFER, vbo_);
    glBufferData(GL_ARRAY_BUFFER, sizeof(kRVCompositorQuad), kRVCompositorQuad, GL_STATIC_DRAW);
    for (int j = 0; j < 3; ++j) matrixLocation_[j] = glGetUniformLocation(program_[j], "uMat");
    glDisable(GL_DEPTH_TEST);
    // Scissor stays on for every draw, so both the clear and the quad land only inside each
    // source's box. Earlier sources outside that box survive.
    glEnable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    platform::gpu::checkGLError("planar processor set-up");
}

void RVPlanarCompositor::cleanUpTexture() {
    for (auto& t : srcTexture_) {
        if (t != 0) glDeleteTextures(1, &t);
        t = 0;
    }
}

void RVPlanarCompositor::composeSources(const RVPixelBufferList& sources) {
    RVCheckCompositionCount(sources.size(), videoCompositionDescriptions_.size());
    ScopedCurrent current(context_);
    if (!current.ok() || !hasTargets()) return;
    const RVPlanes output = outputPlanes();
    for (size_t i = 0; i < sources.size(); ++i) {
        RVPlanes planes;
        // A source the subclass cannot map is skipped; the remaining sources still draw.
        if (!sourcePlanes(sources[i].get(), i, &planes)) continue;
        std::optional<platform::PixelBuffer::ScopedLock> sourceLock;
        // Only sources with a platform buffer are locked, read-only. The lock lasts through the
        // draw and read-back of all three planes.
        if (const auto& buffer = sources[i]->pixelBuffer()) sourceLock.emplace(*buffer, platform::PixelBuffer::kLockReadOnly);
        // The transform is looked up by the luma plane's size.
        const platform::Size sourceSize{static_cast<double>(planes[0].width), static_cast<double>(planes[0].height)};
        drawSource(planes, transformFor(i, sourceSize), output);
    }
    glFlush();
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void RVPlanarCompositor::drawSource(const RVPlanes& source, const RVGLTransformInfo& info, const RVPlanes& output) {
    // Textures from the previous source are deleted here, not after drawing, so the last source's
    // textures live until the next draw or destroyGL.
    cleanUpTexture();
    for (int j = 0; j < 3; ++j) {
        const auto& in = source[static_cast<size_t>(j)];
        const auto& out = output[static_cast<size_t>(j)];
        glBindBuffer(GL_ARRAY_BUFFER, vbo_);
        // Each vertex is 16 bytes: two floats of position, then two floats of texture coordinate
        // at offset 8.
        glVertexAttribPointer(kRVCompositorPositionAttribute, 2, GL_FLOAT, GL_FALSE, 16, nullptr);
        glEnableVertexAttribArray(kRVCompositorPositionAttribute);
        glVertexAttribPointer(kRVCompositorCoordAttribute, 2, GL_FLOAT, GL_FALSE, 16, reinterpret_cast<const void*>(8));
        glEnableVertexAttribArray(kRVCompositorCoordAttribute);
        glUseProgram(program_[j]);
        glUniformMatrix4fv(matrixLocation_[j], 1, GL_FALSE, info.innerMatrix4().data());
        // The matrix works in normalised device coordinates: the half-size planes only need
        // the scissor box halved.
        RVSetScissor(info.innerScissorRect(), j == 0 ? 1.0 : 0.5);

        // Each plane samples from its own texture unit: 0, 1 or 2.
        glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(j));
        glGenTextures(1, &srcTexture_[j]);
        glBindTexture(GL_TEXTURE_2D, srcTexture_[j]);
        platform::gpu::texImage2D(context_->api(), GL_TEXTURE_2D, internalFormat_, in.width, in.height, format_,
                                  GL_UNSIGNED_BYTE, in.base, in.stride, 1);
        RVSetTextureParameters();

        glBindFramebuffer(GL_FRAMEBUFFER, fbo_[j]);
        // Inside the scissor box, luma clears to 0 and chroma to kRVNeutralChroma before the quad
        // is drawn.
        const float clear = j == 0 ? 0.0f : kRVNeutralChroma;
        glClearColor(clear, clear, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glViewport(0, 0, out.width, out.height);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 6);

        // An output plane with no memory or no size is still drawn; only its read-back is skipped.
        if (!out.base || out.width <= 0 || out.height <= 0) continue;
        if (isES3_) {
            glReadBuffer(GL_COLOR_ATTACHMENT0);
            // Every plane is read back after every source, so the output memory holds all sources
            // drawn so far.
            platform::gpu::readPixelsThroughPackBuffer(pbo_[j], dataSize_[static_cast<size_t>(j)], out.width,
                                                       out.height, format_, GL_UNSIGNED_BYTE, out.base, out.stride, 1);
        } else {
            platform::gpu::readPixels(context_->api(), out.width, out.height, format_, GL_UNSIGNED_BYTE, out.base,
                                      out.stride, 1);
        }
    }
}

void RVPlanarCompositor::destroyGL() {
    {
        ScopedCurrent current(context_);
        if (current.ok()) {
            // glDelete* ignores zero names, so slots that were never made need no check here.
            glDeleteFramebuffers(3, fbo_);
            glDeleteTextures(3, destTexture_);
            glDeleteTextures(3, srcTexture_);
            if (isES3_) glDeleteBuffers(3, pbo_);
            for (GLuint p : program_) {
                if (p != 0) glDeleteProgram(p);
            }
            if (vbo_ != 0) glDeleteBuffers(1, &vbo_);
        }
    }
    // Names are zeroed even when the context could not be made current, so hasTargets reads false
    // afterwards.
    for (int j = 0; j < 3; ++j) {
        fbo_[j] = destTexture_[j] = srcTexture_[j] = pbo_[j] = program_[j] = 0;
        matrixLocation_[j] = -1;
    }
    vbo_ = 0;
    // The output is released after the GL objects, and the context is dropped last.
    releaseOutput();
    context_.reset();
}
