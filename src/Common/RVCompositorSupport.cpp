/*
 * Shared helpers of the GPU compositors: the quad and shader texts with a program builder, sorting
 * and dirty marking of description lists, placement math with its per-source cache, GL coordinate
 * clamping and scissor setting, and application-state observers. A compositor keeps its
 * descriptions sorted and asks RVTransformInfoCache for each source's transform. The cache
 * recomputes through RVGenerateTransformInfo only when a description is dirty or the source size
 * has changed, then clears the dirty flag. The result supplies the uMat matrix and the scissor
 * rectangle.
 */
#include "Common/RVCompositorSupport.h"

#include <algorithm>
#include <cmath>

#include <tidecast/platform/foundation/Application.h>
#include "platform/gpu/ShaderProgram.h"
#include <tidecast/platform/media/PixelBuffer.h>
#include <tidecast/platform/runtime/Error.h>
#include <tidecast/platform/runtime/NotificationCenter.h>

// Rows of x, y, u, v with a stride of four floats: two triangles covering clip space, with texture
// corners matching the positions.
const float kRVCompositorQuad[24] = {
    -1, -1, 0, 0,  //
    1,  -1, 1, 0,  //
    -1, 1,  0, 1,  //
    1,  -1, 1, 0,  //
    1,  1,  1, 1,  //
    -1, 1,  0, 1,
};

const char* const kRVCompositorVertexShader =
    "attribute vec2 aPos;\n"
    "attribute vec2 aCoord;\n"
    "uniform mat4 uMat;\n"
    "varying vec2 vCoord;\n"
    "void main() {\n"
    "    gl_Position = uMat * vec4(aPos.x, aPos.y, 0.0, 1.0);\n"
    "    vCoord = aCoord;\n"
    "}\n";

const char* const kRVCopyFragmentShader =
    "precision mediump float;\n"
    "varying vec2 vCoord;\n"
    "uniform sampler2D uTex;\n"
    "void main() {\n"
    "    gl_FragColor = texture2D(uTex, vCoord);\n"
    "}\n";

const char* const kRVLumaFragmentShader =
    "precision mediump float;\n"
    "varying vec2 vCoord;\n"
    "uniform sampler2D uTex;\n"
    "void main() {\n"
    "    gl_FragColor = vec4(texture2D(uTex, vCoord).r, 0.0, 0.0, 1.0);\n"
    "}\n";

const char* const kRVChromaFragmentShader =
    "precision mediump float;\n"
    "varying vec2 vCoord;\n"
    "uniform sampler2D uTex;\n"
    "void main() {\n"
    "    vec4 c = texture2D(uTex, vCoord);\n"
    "    gl_FragColor = vec4(c.r, c.g, 0.0, 1.0);\n"
    "}\n";

// The program is left current, with uTex pointed at the given texture unit.
GLuint RVBuildCompositorProgram(const char* fragmentShader, GLint textureUnit) {
    const GLuint program = platform::gpu::buildProgram(
        kRVCompositorVertexShader, fragmentShader,
        {{kRVCompositorPositionAttribute, "aPos"}, {kRVCompositorCoordAttribute, "aCoord"}});
    glUseProgram(program);
    glUniform1i(glGetUniformLocation(program, "uTex"), textureUnit);
    return program;
}

void RVCheckCompositionCount(size_t sources, size_t descriptions) {
    if (sources != descriptions) {
        // Any mismatch between the two counts throws rather than drawing with mismatched indexes.
        throw platform::Exception("NSInvalidArgumentException",
                                  "videoCompositionDescriptions' count and sourceBuffers' count not equal, please "
                                  "make sure they are equal");
    }
}

// Null entries are dropped. stable_sort keeps the given order among equal z-orders, and every
// returned entry is marked dirty so its transform is recomputed.
RVVideoCompositionDescriptionList RVSortedCompositionDescriptions(const RVVideoCompositionDescriptionList& list) {
    RVVideoCompositionDescriptionList sorted;
    sorted.reserve(list.size());
    for (const auto& d : list) {
        if (d) sorted.push_back(d);
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a->zOrder() < b->zOrder(); });
    RVMarkCompositionDescriptionsDirty(sorted);
    return sorted;
}

void RVMarkCompositionDescriptionsDirty(const RVVideoCompositionDescriptionList& list) {
    for (const auto& d : list) {
        if (d) d->setIsDirty(true);
    }
}

// Worked example: a 1920x1080 source and rect into a 1280x1280 destination at 0,0 in fit mode
// gives rx 0.667 and ry 1.185. That picks s = 0.667, w 1280 and h 720, so L = 0 and T = 280. Then
// ax = 1.0, ay = 0.5625 and tx = ty = 0, a centred letterbox with scissor {0, 280, 1280, 720}.
RVGLTransformInfo RVGenerateTransformInfo(const platform::Size& sourceFrameSize,
                                          const RVVideoCompositionDescription& description,
                                          const platform::Size& destFrameSize) {
    const double SW = sourceFrameSize.width;
    const double SH = sourceFrameSize.height;
    const double DW = destFrameSize.width;
    const double DH = destFrameSize.height;
    const auto& src = description.sourceRect();
    const auto& dst = description.destRect();
    const double rx = dst.width / src.width;
    const double ry = dst.height / src.height;
    double s = 0;
    double w = 0;
    double h = 0;
    // Non-zero aspect mode fills: it takes the larger ratio and keeps the whole destination
    // rectangle. Mode 0 fits: it takes the smaller ratio and shrinks one side to the source's
    // aspect.
    if (description.aspectMode() != 0) {
        s = rx > ry ? rx : ry;
        w = dst.width;
        h = dst.height;
    } else if (rx > ry) {
        s = ry;
        w = src.width * dst.height / src.height;
        h = dst.height;
    } else {
        s = rx;
        w = dst.width;
        h = src.height * dst.width / src.width;
    }
    // Centres the w x h rectangle inside the destination rectangle.
    const double L = dst.x + (dst.width - w) / 2;
    const double T = dst.y + (dst.height - h) / 2;
    const double ax = (SW / DW) * s;
    const double ay = (SH / DH) * s;
    // The offset is divided by the scale, so it is expressed in the quad's own units before
    // scaling.
    const double tx = 2 * ((L - DW / 2) / DW - ((src.x - SW / 2) / SW) * ax) / ax;
    const double ty = 2 * ((T - DH / 2) / DH - ((src.y - SH / 2) / SH) * ay) / ay;

    const auto matrix = platform::gpu::Matrix4::makeScale(static_cast<float>(ax), static_cast<float>(ay), 1.0f)
                            .translated(static_cast<float>(tx), static_cast<float>(ty), 0.0f);
    RVGLTransformInfo info;
    info.setInnerMatrix4(matrix);
    info.setInnerScissorRect({L, T, w, h});
    info.setInnerSourceFrameSize(sourceFrameSize);
    return info;
}

const RVGLTransformInfo& RVTransformInfoCache::transformFor(size_t index, const platform::Size& sourceFrameSize,
                                                            RVVideoCompositionDescription& description,
                                                            const platform::Size& destFrameSize) {
    // Reuse needs three things: an existing slot, a clean description and the same source size.
    if (index < infos_.size() && !description.isDirty() && infos_[index].innerSourceFrameSize() == sourceFrameSize) {
        return infos_[index];
    }
    auto info = RVGenerateTransformInfo(sourceFrameSize, description, destFrameSize);
    if (index < infos_.size()) {
        infos_[index] = info;
    } else {
        infos_.resize(index + 1);
        infos_[index] = info;
    }
    // The flag is cleared only after a recompute, so later frames hit the cache until the
    // description or list changes again.
    description.setIsDirty(false);
    return infos_[index];
}

int RVPixelCount(double value) {
    // NaN, zero and negative sizes all give 0; at or above kMaxDimension the result is capped.
    // Anything else is truncated, so 719.9 becomes 719.
    if (!(value > 0)) return 0;
    if (value >= platform::PixelBuffer::kMaxDimension) return platform::PixelBuffer::kMaxDimension;
    return static_cast<int>(value);
}

GLint RVGLCoordinate(double value) {
    constexpr double kBound = 1 << 30;
    if (std::isnan(value)) return 0;
    // Clamping to plus or minus 2^30 keeps the cast within GLint, and NaN becomes 0.
    return static_cast<GLint>(std::clamp(value, -kBound, kBound));
}

RVScissorBox RVScissorBoxOf(const platform::Rect& rect, double factor) {
    // Negative widths and heights become 0, because glScissor rejects negative sizes.
    return {RVGLCoordinate(rect.x * factor), RVGLCoordinate(rect.y * factor),
            std::max<GLint>(0, RVGLCoordinate(rect.width * factor)),
            std::max<GLint>(0, RVGLCoordinate(rect.height * factor))};
}

void RVSetTextureParameters() {
    // These apply to whatever texture is bound to GL_TEXTURE_2D on the active unit, so callers
    // bind first.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

void RVSetScissor(const platform::Rect& rect, double factor) {
    const auto box = RVScissorBoxOf(rect, factor);
    glScissor(box.x, box.y, box.width, box.height);
}

RVApplicationStateObservation::RVApplicationStateObservation(std::function<void()> didEnterBackground,
                                                             std::function<void()> didBecomeActive) {
    auto& center = platform::NotificationCenter::defaultCenter();
    // The two callbacks are moved into the observer closures; the returned tokens are kept so that
    // stop() can remove both registrations.
    background_ = center.addObserver(platform::kApplicationDidEnterBackgroundNotification,
                                     [f = std::move(didEnterBackground)](const platform::Notification&) { f(); });
    active_ = center.addObserver(platform::kApplicationDidBecomeActiveNotification,
                                 [f = std::move(didBecomeActive)](const platform::Notification&) { f(); });
}

void RVApplicationStateObservation::stop() {
    background_.remove();
    active_.remove();
}
