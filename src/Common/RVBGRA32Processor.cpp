/*
 * Builds the BGRA compositor out of RVSurfaceCompositor and a small set of GL overrides. create()
 * makes the object, looks for an OpenGL ES 3 context and falls back to ES 2, then hands the
 * context to initialise(). setupFBOs() wraps the reused output buffer as destTexture_ and attaches
 * it to fbo_, and setupShaders() builds the copy program. drawSource() then draws one source per
 * call into that framebuffer. destroyTargets() releases what those two setup steps made.
 */
#include "Common/RVBGRA32Processor.h"

#include "platform/runtime/Log.h"

using platform::gpu::API;
using platform::gpu::Context;

std::shared_ptr<RVBGRA32Processor> RVBGRA32Processor::create(const platform::Size& destFrameSize,
                                                             const RVVideoCompositionDescriptionList& descriptions) {
    std::shared_ptr<RVBGRA32Processor> p(new RVBGRA32Processor(destFrameSize, descriptions));
    auto context = Context::create(API::kOpenGLES3);
    // ES 2 is tried only when no ES 3 context could be made.
    if (!context) context = Context::create(API::kOpenGLES2);
    // Without any context the error is only logged, and initialise() still receives the empty
    // pointer.
    if (!context) {
        RVLogError(kRVLogTagProcessing, "error:bgra32 processor, Error! Unable to create an OpenGL ES 3.0 and 2.0 Context!");
    }
    p->initialise(std::move(context));
    return p;
}

RVBGRA32Processor::RVBGRA32Processor(const platform::Size& destFrameSize,
                                     const RVVideoCompositionDescriptionList& descriptions)
    : RVSurfaceCompositor(destFrameSize, descriptions, "bgra32 processor") {}

RVBGRA32Processor::~RVBGRA32Processor() { teardown(); }

// Any earlier framebuffer is deleted before a new name is generated, so each call for a new size
// leaves exactly one. If there is no texture cache, or the wrap fails, the framebuffer has no
// colour attachment and the completeness check logs its status.
void RVBGRA32Processor::setupFBOs() {
    destTexture_.reset();
    if (fbo_ != 0) glDeleteFramebuffers(1, &fbo_);
    glGenFramebuffers(1, &fbo_);
    if (textureCache_) {
        textureCache_->createTextureFromImage(destPixelBuffer_, GL_TEXTURE_2D, GL_RGBA, outputWidth(), outputHeight(),
                                              GL_BGRA_EXT, GL_UNSIGNED_BYTE, 0, &destTexture_);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    if (destTexture_) {
        glBindTexture(destTexture_->target(), destTexture_->name());
        RVSetTextureParameters();
        destTexture_->attachToFramebuffer(GL_COLOR_ATTACHMENT0);
    }
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        RVLogError(kRVLogTagProcessing, "error:failed to make complete framebuffer object %x", status);
    }
    // Unbinding leaves framebuffer 0 current, so GL work outside this class never lands in the
    // output by accident.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void RVBGRA32Processor::setupShaders() {
    // Unit 0 matches the glActiveTexture(GL_TEXTURE0) that drawSource() selects before binding
    // each source.
    program_ = RVBuildCompositorProgram(kRVCopyFragmentShader, 0);
    matrixLocation_ = glGetUniformLocation(program_, "uMat");
}

// Zeroing the names makes hasTargets() report false, and makes a second call skip the deletes.
void RVBGRA32Processor::destroyTargets() {
    if (fbo_ != 0) glDeleteFramebuffers(1, &fbo_);
    if (program_ != 0) glDeleteProgram(program_);
    fbo_ = 0;
    program_ = 0;
    destTexture_.reset();
}

// The index is unused: the transform arrives already worked out. uMat places the quad, and the
// scissor box keeps writes inside the source's fitted or filled rectangle.
void RVBGRA32Processor::drawSource(size_t, const platform::PixelBufferPtr& source, const RVGLTransformInfo& info) {
    glUseProgram(program_);
    glUniformMatrix4fv(matrixLocation_, 1, GL_FALSE, info.innerMatrix4().data());
    RVSetScissor(info.innerScissorRect());

    glActiveTexture(GL_TEXTURE0);
    if (textureCache_) {
        textureCache_->createTextureFromImage(source, GL_TEXTURE_2D, GL_RGBA, source->width(), source->height(),
                                              GL_BGRA_EXT, GL_UNSIGNED_BYTE, 0, &srcTexture_);
    }
    // A source that could not become a texture is drawn from no texture (black).
    glBindTexture(GL_TEXTURE_2D, srcTexture_ ? srcTexture_->name() : 0);
    RVSetTextureParameters();

    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    // The box is filled with opaque black first, so a source bound as texture 0 reads black. If
    // the scissor test is on, glClear is limited to that box as well.
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    // The viewport covers the whole output; the matrix alone decides where the quad falls within
    // it.
    glViewport(0, 0, outputWidth(), outputHeight());
    // Six vertices make the two triangles of the compositor quad.
    glDrawArrays(GL_TRIANGLES, 0, 6);
}
