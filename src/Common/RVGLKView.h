#pragma once
// The camera preview drawn with OpenGL ES: a view over a GL layer (its drawable an
// offscreen renderbuffer of bounds x content scale, read back only when someone asks for
// its picture) that draws each BGRA frame it is given, stretched, fitted (bars in the clear
// colour) or filled (cut) by its fill mode, turned by its input rotation. It draws only
// while it is shown on screen (in a visible window, nothing above it hidden) and the
// application is not in the background; a preview nothing shows costs nothing. Its GL
// objects (context, texture cache, program, drawable) are made when it first draws, or when
// its context is asked for.
//
// Threads: displayPixelBuffer runs on the camera's render queue; layout, the fill mode and
// the application-state handlers on the main thread. All of them, destruction and the
// layer's read-back of a picture hold the recursive render lock, and every use of the
// context makes it current only for its own scope, so drawing on one thread and a
// framebuffer rebuild on another never have the context current at the same time. The stop
// flag and the rotation are atomics; the remaining state is guarded by the render lock.
#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "Common/RVCompositorSupport.h"
#include "platform/gpu/Context.h"
#include "platform/gpu/ShaderProgram.h"
#include "platform/gpu/TextureCache.h"
#include <tidecast/platform/media/Geometry.h>
#include <tidecast/platform/media/PixelBuffer.h>
#include "platform/ui/GLLayer.h"
#include <tidecast/platform/ui/View.h>

class RVGLKView : public platform::ui::View {
public:
    // A view with a context of its own (OpenGL ES 3, else 2), or drawing with `eaglContext`
    // (the application's) when one is given.
    static std::shared_ptr<RVGLKView> create(const platform::Rect& frame, platform::gpu::ContextPtr eaglContext = nullptr);
    ~RVGLKView() override;

    // Draws one 'BGRA' frame and presents it.
    void displayPixelBuffer(const platform::PixelBufferPtr& pixelBuffer);

    // 0 stretch, 1 fit (1 at creation), 2 fill; any other value stretches.
    int fillMode() const { return fillMode_.load(); }
    void setFillMode(int fillMode);
    void layoutSubviews() override;
    void setBackgroundColorRed(float red, float green, float blue, float alpha);
    int inputRotation() const { return inputRotation_.load(); }
    void setInputRotation(int rotation) { inputRotation_.store(rotation); }
    // Stores the frame size (swapped when the rotation swaps the sides) and recomputes the
    // geometry when it changed.
    void setInputSize(const platform::Size& size);
    platform::Size inputImageSize() const;
    std::array<float, 8> imageVertices() const;
    // The renderbuffer's size, or maximumOutputSize() while there is none.
    platform::Size sizeInPixels() const;
    // The bounds size times the content scale factor.
    platform::Size maximumOutputSize() const;
    bool stopDisplay() const { return stopDisplay_.load(); }
    void setStopDisplay(bool stop) { stopDisplay_.store(stop); }
    std::recursive_mutex& renderLock() const { return renderLock_; }
    // The context the view draws with (made now when the view has none yet).
    platform::gpu::ContextPtr context();
    // 3 or 2 for a context the view made, 0 for the application's (the context is made now
    // when the view has none yet).
    unsigned long eaglRenderingAPI();
    const std::shared_ptr<platform::ui::GLLayer>& glLayer() const { return glLayer_; }

    void handleApplicationDidEnterBackground();
    void handleApplicationDidBecomeActive();

    // Texture coordinates of the strip corners bottom-left, bottom-right, top-left,
    // top-right for a rotation; rotations outside 1..7 use no rotation.
    static const float* textureCoordinatesForRotation(int rotation);
    static bool rotationSwapsWidthAndHeight(int rotation);
    // The quad's corners (x, y) in strip order for a picture of `inputImageSize` in a view
    // of `boundsSize` points.
    static std::array<float, 8> verticesForFillMode(int fillMode, const platform::Size& inputImageSize,
                                                    const platform::Size& boundsSize);

private:
    RVGLKView(const platform::Rect& frame, std::shared_ptr<platform::ui::GLLayer> layer,
              platform::gpu::ContextPtr eaglContext);
    void commonInit();
    // With the render lock held: the context (ES 3, else ES 2) when there is none yet.
    void makeContextIfNeeded();
    // With the render lock held: the context, texture cache, program and drawable, once.
    void setUpGLIfNeeded();
    void loadShaders();
    void createDisplayFramebuffer();
    void destroyDisplayFramebuffer();
    void setDisplayFramebuffer();
    void presentFramebuffer();
    void recalculateViewGeometry();
    void cleanUpTexture();

    std::shared_ptr<platform::ui::GLLayer> glLayer_;
    std::atomic<int> inputRotation_{0};
    unsigned long eaglRenderingAPI_ = 0;
    bool contextMade_ = false;  // the one attempt to make a context was made (or one was given)
    bool glSetUp_ = false;
    platform::gpu::ContextPtr eaglContext_;
    platform::gpu::TexturePtr texture_;
    platform::gpu::TextureCachePtr textureCache_;
    GLuint displayRenderbuffer_ = 0;
    GLuint displayFramebuffer_ = 0;
    std::unique_ptr<platform::gpu::GLProgram> displayProgram_;
    GLint displayPositionAttribute_ = -1;
    GLint displayTextureCoordinateAttribute_ = -1;
    GLint displayInputTextureUniform_ = -1;
    platform::Size inputImageSize_;
    std::array<float, 8> imageVertices_{};
    float backgroundColorRed_ = 0;
    float backgroundColorGreen_ = 0;
    float backgroundColorBlue_ = 0;
    float backgroundColorAlpha_ = 1;
    platform::Size boundsSizeAtFrameBufferEpoch_;
    std::atomic<bool> stopDisplay_{false};
    std::atomic<int> fillMode_{1};
    mutable std::recursive_mutex renderLock_;
    platform::Size sizeInPixels_;
    RVApplicationStateObservation observation_;
};
