#pragma once
// What the four compositors share: the description list (sorted by z-order, dirty marking),
// the transform arithmetic and its per-index cache, the count check, the full-frame quad and
// the vertex shader, pixel-size conversions, and the application-state observation of the
// compositors that stop in the background.
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "Common/RVGLTransformInfo.h"
#include <tidecast/encode/RVVideoCompositionDescription.h>
#include "platform/runtime/LogTags.h"
#include "platform/gpu/GL.h"
#include <tidecast/platform/media/Geometry.h>
#include <tidecast/platform/runtime/Subscription.h>

// Six vertices (x, y, s, t) of the quad, 16 bytes apart: 96 bytes.
extern const float kRVCompositorQuad[24];
// Chroma that no source covers: neutral grey (128), never the green of a zero.
inline constexpr float kRVNeutralChroma = 128.0f / 255.0f;
// Clear colours of a luma plane (black) and of a chroma plane (neutral grey).
inline constexpr float kRVLumaClear[4] = {0, 0, 0, 1};
inline constexpr float kRVChromaClear[4] = {kRVNeutralChroma, kRVNeutralChroma, 0, 1};

inline constexpr GLuint kRVCompositorPositionAttribute = 0;  // "aPos"
inline constexpr GLuint kRVCompositorCoordAttribute = 1;     // "aCoord"
// aPos, aCoord, uMat -> vCoord.
extern const char* const kRVCompositorVertexShader;
// Fragment shaders sampling the texture uniform "uTex" at vCoord: the colour unchanged; the
// red channel alone (luma planes); red and green (interleaved chroma, or one chroma plane
// whose one-channel target keeps red).
extern const char* const kRVCopyFragmentShader;
extern const char* const kRVLumaFragmentShader;
extern const char* const kRVChromaFragmentShader;
// A program of the vertex shader and `fragmentShader`, with "uTex" on `textureUnit`, used.
GLuint RVBuildCompositorProgram(const char* fragmentShader, GLint textureUnit);

// Throws the count-mismatch exception when the numbers differ.
void RVCheckCompositionCount(size_t sources, size_t descriptions);

// A copy without null entries, stably sorted by ascending z-order, every entry marked dirty.
RVVideoCompositionDescriptionList RVSortedCompositionDescriptions(const RVVideoCompositionDescriptionList& list);
void RVMarkCompositionDescriptionsDirty(const RVVideoCompositionDescriptionList& list);

// The transform of one description for a source of sourceFrameSize into an output of
// destFrameSize (fit or fill; see the description's header).
RVGLTransformInfo RVGenerateTransformInfo(const platform::Size& sourceFrameSize,
                                          const RVVideoCompositionDescription& description,
                                          const platform::Size& destFrameSize);

// Transforms cached by description index; recomputed when the description is dirty or the
// source size changed, which clears the description's isDirty.
class RVTransformInfoCache {
public:
    const RVGLTransformInfo& transformFor(size_t index, const platform::Size& sourceFrameSize,
                                          RVVideoCompositionDescription& description,
                                          const platform::Size& destFrameSize);
    size_t size() const { return infos_.size(); }

private:
    std::vector<RVGLTransformInfo> infos_;
};

// A pixel count from a size value, truncated towards zero; NaN and negatives give 0 and
// values past the largest buffer the largest buffer's size.
int RVPixelCount(double value);
// A window coordinate for glScissor / glViewport, truncated towards zero and bounded.
GLint RVGLCoordinate(double value);
// The scissor box of a rectangle scaled by `factor`, each value truncated on its own.
struct RVScissorBox {
    GLint x = 0;
    GLint y = 0;
    GLint width = 0;
    GLint height = 0;
    friend bool operator==(const RVScissorBox&, const RVScissorBox&) = default;
};
RVScissorBox RVScissorBoxOf(const platform::Rect& rect, double factor = 1.0);
// Linear filtering and clamp-to-edge for the texture bound to GL_TEXTURE_2D.
void RVSetTextureParameters();
// glScissor with that box.
void RVSetScissor(const platform::Rect& rect, double factor = 1.0);

// Observes the application's did-enter-background and did-become-active notifications
// (platform::Application, any sender) for a compositor; handlers run on the posting thread.
// Dropping the object stops the observation.
class RVApplicationStateObservation {
public:
    RVApplicationStateObservation() = default;
    RVApplicationStateObservation(std::function<void()> didEnterBackground, std::function<void()> didBecomeActive);
    // Calls the object's handleApplicationDidEnterBackground / handleApplicationDidBecomeActive
    // while it lives (held weakly).
    template <class T>
    static RVApplicationStateObservation forObject(std::weak_ptr<T> weak) {
        return RVApplicationStateObservation(
            [weak] {
                if (auto self = weak.lock()) self->handleApplicationDidEnterBackground();
            },
            [weak] {
                if (auto self = weak.lock()) self->handleApplicationDidBecomeActive();
            });
    }
    void stop();

private:
    platform::Subscription background_;
    platform::Subscription active_;
};
