/*
 * Builds a four-level blur pyramid on the GPU. passPlan turns a level, an input size and a zoom
 * into an ordered list of passes, and processLevel replays that list. For each pass it attaches
 * the target texture to the bound framebuffer and samples either the input or an earlier level.
 * textureSizes feeds both the plan's viewports and the allocations in resizewithWidth, so textures
 * and viewports match when both are given the same W x H. setupGL must run before processLevel,
 * and resizewithWidth must run whenever the input size changes. releaseGL, or the destructor,
 * deletes the programs and textures on the context that setupGL saw.
 */
#include "filters/WispStageGaussianBlur.h"

#include <algorithm>

#include "filters/WispProcessHelpers.h"
#include "filters/WispShaderStore.h"

namespace {

// The corner order here matches kFullCoordinates corner for corner, so each pass samples its whole
// source.
const float kQuad[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
const float kFullCoordinates[8] = {0, 0, 1, 0, 0, 1, 1, 1};

}  // namespace

std::array<WispStageGaussianBlur::TextureSize, WispStageGaussianBlur::kTextureCount>
WispStageGaussianBlur::textureSizes(int width, int height) {
    // Each intermediate keeps the height of the texture its X pass reads and only narrows it; the
    // Y pass then shrinks the height. For 1280 x 720 the sizes are 320x180 (320x720), 213x120
    // (213x180), 160x90 (160x120), 160x90 (160x90).
    const int w = std::max(width, 0);
    const int h = std::max(height, 0);
    return {{
        {w / 4, h / 4},  // level 1
        {w / 4, h},      // level 1, horizontal
        {w / 6, h / 6},  // level 2
        {w / 6, h / 4},
        {w / 8, h / 8},  // level 3
        {w / 8, h / 6},
        {w / 8, h / 8},  // level 4
        {w / 8, h / 8},
    }};
}

std::vector<WispStageGaussianBlur::Pass> WispStageGaussianBlur::passPlan(int level, int width, int height,
                                                                        float zoom) {
    std::vector<Pass> plan;
    if (level < 1) return plan;
    const auto sizes = textureSizes(width, height);
    // Levels above 4 run the same eight passes as level 4. The plan for a lower level is a prefix
    // of the level-4 plan, because each level reads the result of the one before.
    const int levels = std::min(level, 4);
    static constexpr double kSteps[4] = {2, 6, 14, 32};
    static constexpr Texture kResults[4] = {kLevel1, kLevel2, kLevel3, kLevel4};
    static constexpr Texture kIntermediates[4] = {kLevel1X, kLevel2X, kLevel3X, kLevel4X};
    int source = -1;
    for (int i = 0; i < levels; ++i) {
        // Steps are fractions of the input's size, not of the source texture: step 2 on a
        // 1280-wide input gives 0.0015625 in x.
        const float sx = static_cast<float>(kSteps[i] / width);
        const float sy = static_cast<float>(kSteps[i] / height);
        // A program keeps its uniform values between draws, so later X passes set invZoom to 1 to
        // undo the first pass's 1/zoom (zoom 2 gives 0.5).
        const float invZoom = i == 0 ? static_cast<float>(1.0 / static_cast<double>(zoom)) : 1.0f;
        plan.push_back({kIntermediates[i], source, sizes[kIntermediates[i]], true, sx, sy, true, invZoom});
        plan.push_back({kResults[i], kIntermediates[i], sizes[kResults[i]], false, sx, sy, false, 0.0f});
        source = kResults[i];
    }
    return plan;
}

WispStageGaussianBlur::~WispStageGaussianBlur() {
    if (!context_) return;
    platform::gpu::ScopedCurrent current(context_);
    if (current.ok()) releaseGL();
}

void WispStageGaussianBlur::setupGL() {
    context_ = platform::gpu::Context::currentContext();
    namespace S = WispShaderStore;
    WispProcessHelpers::loadShadersWithPathForEncryptedVsh(S::piece(S::vshPassThrough_GLES1),
                                                           S::piece(S::fshBlurX_GLES1), &programX_);
    WispProcessHelpers::loadShadersWithPathForEncryptedVsh(S::piece(S::vshPassThrough_GLES1),
                                                           S::piece(S::fshBlurY_GLES1), &programY_);
}

void WispStageGaussianBlur::resizewithWidth(int width, int height) {
    const auto sizes = textureSizes(width, height);
    for (int t = 0; t < kTextureCount; ++t) {
        WispProcessHelpers::generateTexture(&textures_[t], sizes[t].width, sizes[t].height, GL_RGBA);
    }
}

void WispStageGaussianBlur::processLevel(int level, GLuint from, int width, int height, float zoom) {
    for (const Pass& pass : passPlan(level, width, height, zoom)) {
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, textures_[pass.target], 0);
        glActiveTexture(GL_TEXTURE0);
        // A source of -1 is the caller's input texture `from`.
        glBindTexture(GL_TEXTURE_2D, pass.source < 0 ? from : textures_[pass.source]);
        glViewport(0, 0, pass.viewport.width, pass.viewport.height);
        const GLuint program = pass.horizontal ? programX_ : programY_;
        glUseProgram(program);
        if (program != 0) {
            glUniform2f(glGetUniformLocation(program, "imagestep"), pass.stepX, pass.stepY);
            if (pass.setsInvZoom) glUniform1f(glGetUniformLocation(program, "invZoom"), pass.invZoom);
        }
        // Nothing to draw into an empty target, or without a program (the level then keeps
        // what it held).
        if (program != 0 && pass.viewport.width > 0 && pass.viewport.height > 0) {
            WispProcessHelpers::renderWithSquareVertices(kQuad, kFullCoordinates);
        }
    }
}

void WispStageGaussianBlur::freeTextures() {
    for (auto& t : textures_) {
        // Names are zeroed even when glIsTexture says no, so a second call, or releaseGL
        // afterwards, finds nothing to delete.
        if (t != 0 && glIsTexture(t)) glDeleteTextures(1, &t);
        t = 0;
    }
}

void WispStageGaussianBlur::releaseGL() {
    WispProcessHelpers::deleteProgram(&programX_);
    WispProcessHelpers::deleteProgram(&programY_);
    freeTextures();
}
