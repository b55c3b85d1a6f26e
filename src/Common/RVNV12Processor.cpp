/*
 * Composites NV12 sources into an NV12 destination by drawing each source twice: into a full-size
 * luma framebuffer and a half-size chroma framebuffer. The colour attachments are textures made
 * from the destination buffer's two planes through the texture cache, so drawing writes the buffer
 * directly. setupShaders and setupFBOs build two programs and two framebuffers, both indexed 0 for
 * luma and 1 for chroma. drawSource runs both passes for one source with its transform, and
 * destroyTargets and releaseSourceTextures free the GPU objects. prepareOutput gives an untouched
 * chroma plane a neutral value.
 */
#include "Common/RVNV12Processor.h"

#include <cstring>

#include "platform/runtime/Log.h"

using platform::gpu::API;
using platform::gpu::Context;

std::shared_ptr<RVNV12Processor> RVNV12Processor::create(const platform::Size& destFrameSize,
                                                         const RVVideoCompositionDescriptionList& descriptions) {
    std::shared_ptr<RVNV12Processor> p(new RVNV12Processor(destFrameSize, descriptions));
    // A failed context is only logged; it is still passed to initialise, and the processor is
    // returned either way.
    auto context = Context::create(API::kOpenGLES2);
    if (!context) RVLogError(kRVLogTagProcessing, "error:nv12 processor, Error! Unable to create an OpenGL ES 2.0 Context!");
    p->initialise(std::move(context));
    return p;
}

RVNV12Processor::RVNV12Processor(const platform::Size& destFrameSize,
                                 const RVVideoCompositionDescriptionList& descriptions)
    : RVSurfaceCompositor(destFrameSize, descriptions, "nv12 processor") {}

RVNV12Processor::~RVNV12Processor() { teardown(); }

void RVNV12Processor::prepareOutput(platform::PixelBuffer& output) {
    // Neutral chroma until something is drawn (a zero-filled chroma plane would be green).
    std::memset(output.baseAddressOfPlane(1), 128, output.bytesPerRowOfPlane(1) * static_cast<size_t>(output.heightOfPlane(1)));
}

void RVNV12Processor::setupFBOs() {
    destYTexture_.reset();
    destUVTexture_.reset();
    // Old framebuffers are deleted before new ones are made; on the first call the names are 0,
    // which glDeleteFramebuffers ignores.
    glDeleteFramebuffers(2, fbo_);
    glGenFramebuffers(2, fbo_);
    const int DW = outputWidth();
    const int DH = outputHeight();
    // The chroma plane is half size, so 1280x720 output gives 640x360 chroma render targets.
    const int planeSizes[2][2] = {{DW, DH}, {RVPixelCount(DW * 0.5), RVPixelCount(DH * 0.5)}};
    const GLenum formats[2] = {GL_RED_EXT, GL_RG_EXT};
    platform::gpu::TexturePtr* textures[2] = {&destYTexture_, &destUVTexture_};
    const char* failures[2] = {"error:dest, CVOpenGLESTextureCacheCreateTextureFromImage nv12, y, failed.",
                               "error:dest, CVOpenGLESTextureCacheCreateTextureFromImage nv12, uv, failed."};
    for (int k = 0; k < 2; ++k) {
        glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(k));
        // Without a cache the status stays an error, no texture is attached, and the completeness
        // check below logs the incomplete framebuffer.
        int status = platform::gpu::kTextureCacheErrorInvalidArgument;
        if (textureCache_) {
            status = textureCache_->createTextureFromImage(destPixelBuffer_, GL_TEXTURE_2D, static_cast<GLint>(formats[k]),
                                                           planeSizes[k][0], planeSizes[k][1], formats[k],
                                                           GL_UNSIGNED_BYTE, static_cast<size_t>(k), textures[k]);
        }
        if (status != platform::gpu::kTextureCacheSuccess) RVLogError(kRVLogTagProcessing, "%s", failures[k]);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo_[k]);
        if (*textures[k]) {
            glBindTexture(GL_TEXTURE_2D, (*textures[k])->name());
            RVSetTextureParameters();
            (*textures[k])->attachToFramebuffer(GL_COLOR_ATTACHMENT0);
        }
        const GLenum fbStatus = glCheckFramebufferStatus(GL_FRAMEBUFFER);
        if (fbStatus != GL_FRAMEBUFFER_COMPLETE) {
            RVLogError(kRVLogTagProcessing, "error:failed to make complete framebuffer object %x", fbStatus);
        }
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void RVNV12Processor::setupShaders() {
    const char* fragments[2] = {kRVLumaFragmentShader, kRVChromaFragmentShader};
    for (int k = 0; k < 2; ++k) {
        // The second argument is the texture unit the program samples, matching the unit
        // drawSource binds each source plane to.
        program_[k] = RVBuildCompositorProgram(fragments[k], k);  // luma on unit 0, chroma on unit 1
        matrixLocation_[k] = glGetUniformLocation(program_[k], "uMat");
    }
}

void RVNV12Processor::destroyTargets() {
    // Names are zeroed after deletion, so a repeated teardown deletes nothing twice.
    glDeleteFramebuffers(2, fbo_);
    for (GLuint p : program_) {
        if (p != 0) glDeleteProgram(p);
    }
    fbo_[0] = fbo_[1] = 0;
    program_[0] = program_[1] = 0;
    destYTexture_.reset();
    destUVTexture_.reset();
}

void RVNV12Processor::releaseSourceTextures() {
    srcYTexture_.reset();
    srcUVTexture_.reset();
}

void RVNV12Processor::drawSource(size_t, const platform::PixelBufferPtr& source, const RVGLTransformInfo& info) {
    for (int k = 0; k < 2; ++k) {
        // Uniforms are per program, so the source's matrix is loaded into both before either pass
        // draws.
        glUseProgram(program_[k]);
        glUniformMatrix4fv(matrixLocation_[k], 1, GL_FALSE, info.innerMatrix4().data());
    }
    if (textureCache_) {
        glActiveTexture(GL_TEXTURE0);
        if (textureCache_->createTextureFromImage(source, GL_TEXTURE_2D, GL_RED_EXT, source->width(), source->height(),
                                                  GL_RED_EXT, GL_UNSIGNED_BYTE, 0,
                                                  &srcYTexture_) != platform::gpu::kTextureCacheSuccess) {
            RVLogError(kRVLogTagProcessing, "error:CVOpenGLESTextureCacheCreateTextureFromImage nv12, y, failed.");
        }
        glBindTexture(GL_TEXTURE_2D, srcYTexture_ ? srcYTexture_->name() : 0);
        RVSetTextureParameters();
        glActiveTexture(GL_TEXTURE1);
        // Source chroma is half size by integer division: 1920x1080 gives 960x540.
        if (textureCache_->createTextureFromImage(source, GL_TEXTURE_2D, GL_RG_EXT, source->width() / 2,
                                                  source->height() / 2, GL_RG_EXT, GL_UNSIGNED_BYTE, 1,
                                                  &srcUVTexture_) != platform::gpu::kTextureCacheSuccess) {
            RVLogError(kRVLogTagProcessing, "error:CVOpenGLESTextureCacheCreateTextureFromImage nv12, uv, failed.");
        }
        glBindTexture(GL_TEXTURE_2D, srcUVTexture_ ? srcUVTexture_->name() : 0);
        RVSetTextureParameters();
    }

    // Luma pass.
    RVSetScissor(info.innerScissorRect());
    glUseProgram(program_[0]);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_[0]);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glViewport(0, 0, outputWidth(), outputHeight());
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 6);

    // Chroma pass: the matrix works in normalised device coordinates, so only the scissor
    // box and the viewport are halved.
    RVSetScissor(info.innerScissorRect(), 0.5);
    glUseProgram(program_[1]);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_[1]);
    // The chroma target is cleared to the neutral chroma value in both channels, not to zero,
    // which would read as green.
    glClearColor(kRVNeutralChroma, kRVNeutralChroma, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    // The viewport is halved by RVPixelCount: 1920x1080 output gives a 960x540 chroma viewport.
    glViewport(0, 0, RVPixelCount(outputWidth() * 0.5), RVPixelCount(outputHeight() * 0.5));
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 6);
}
