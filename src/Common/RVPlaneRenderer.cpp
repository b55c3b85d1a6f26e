/*
 * Builds and draws the plane passes of a converter, using one shared quad buffer, and draws only
 * the passes whose target exists.
 */
#include "Common/RVPlaneRenderer.h"

#include "Common/RVColorConversionShaders.h"

void RVPlaneRenderer::setupPrograms(const std::vector<const char*>& fragmentTexts) {
    // Everything is deleted first, targets included, so new setupTarget calls must follow.
    destroy();
    for (const char* text : fragmentTexts) {
        const GLuint program = RVBuildQuadProgram(kRVQuadVertexShader, text, "position", "texcoord");
        glUseProgram(program);
        // The sampler is set while its program is bound; the last program stays in use on return.
        glUniform1i(glGetUniformLocation(program, "tex"), 0);
        programs_.push_back(program);
    }
    vbo_ = RVMakeQuadBuffer();
}

GLenum RVPlaneRenderer::setupTarget(size_t pass, const platform::gpu::ContextPtr& context, const RVTargetFormat& format,
                                    int width, int height, const float (&clear)[4], bool packBuffer) {
    // A pass index past kMaxPasses returns an incomplete status rather than touching targets_.
    if (pass >= kMaxPasses) return GL_FRAMEBUFFER_UNSUPPORTED;
    return targets_[pass].create(context, format, width, height, clear, packBuffer);
}

void RVPlaneRenderer::draw() const {
    RVBindQuad(vbo_);
    for (size_t j = 0; j < programs_.size() && j < kMaxPasses; ++j) {
        // Passes without a valid target are skipped; programs past kMaxPasses are never drawn.
        if (!targets_[j].isValid()) continue;
        glUseProgram(programs_[j]);
        targets_[j].bind();
        // The quad covers the whole viewport: no clear needed before it.
        glDrawArrays(GL_TRIANGLES, 0, 6);
    }
}

void RVPlaneRenderer::destroyTargets() {
    for (auto& t : targets_) t.destroy();
}

void RVPlaneRenderer::destroy() {
    destroyTargets();
    for (GLuint p : programs_) {
        if (p != 0) glDeleteProgram(p);
    }
    programs_.clear();
    if (vbo_ != 0) glDeleteBuffers(1, &vbo_);
    vbo_ = 0;
}
