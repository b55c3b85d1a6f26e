#pragma once
// A view for the application that shows bi-planar 4:2:0 pixel buffers (NV12) with OpenGL ES
// 2.0 on a GL layer (its drawable an offscreen renderbuffer, read back only when someone asks
// for its picture), fitted inside the view (fill mode 1, bars) or filling it (0 and 2, cut).
// It draws only while it is shown on screen (in a visible window, nothing above it hidden).
//
// Drawing, layout and release belong on the main thread; a frame given on another thread
// is logged and drawn anyway. The context is current only for the scope of each use, under
// a drawing lock that the layer's read-back of a picture takes too. The view pauses when
// the application enters the background and resumes when it will enter the foreground:
// observers on the view's own serial queue flip an atomic flag that each frame reads first.
#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "Common/RVMediaNV12Render.h"
#include "platform/gpu/Context.h"
#include <tidecast/platform/gpu/Matrix4.h>
#include <tidecast/platform/media/PixelBuffer.h>
#include <tidecast/platform/runtime/DispatchQueue.h>
#include <tidecast/platform/runtime/Subscription.h>
#include "platform/ui/GLLayer.h"
#include <tidecast/platform/ui/View.h>

class RVMediaGLView : public platform::ui::View {
public:
    // initWithFrame: null when the GPU set-up fails (no context, or an incomplete
    // framebuffer, as for a frame without area).
    static std::shared_ptr<RVMediaGLView> create(const platform::Rect& frame);
    ~RVMediaGLView() override;

    void displayPixelBuffer(const platform::PixelBufferPtr& pixelBuffer);

    int fillMode() const { return fillMode_.load(); }
    // Values 0 to 2 also become the view's content mode; the vertices follow.
    void setFillMode(int fillMode);
    bool canRender() const { return canRender_.load(); }
    void setCanRender(bool canRender) { canRender_.store(canRender); }
    void layoutSubviews() override;

    const std::shared_ptr<platform::ui::GLLayer>& glLayer() const { return glLayer_; }
    const std::shared_ptr<RVMediaNV12Render>& render() const { return render_; }
    std::array<float, 8> vertices() const { return vertices_; }
    int backingWidth() const { return backingWidth_; }
    int backingHeight() const { return backingHeight_; }

    // The quad's corners for a picture of frameWidth x frameHeight in a renderbuffer of
    // backingWidth x backingHeight pixels: content mode 1 fits, any other fills. Sizes
    // without area give the whole view.
    static std::array<float, 8> verticesForContentMode(platform::ui::ContentMode mode, float backingWidth,
                                                       float backingHeight, float frameWidth, float frameHeight);
    // Orthographic projection of the cube -1..1.
    static platform::gpu::Matrix4 projection();

private:
    explicit RVMediaGLView(const platform::Rect& frame, std::shared_ptr<platform::ui::GLLayer> layer);
    bool setUp();
    void addObservers(const std::shared_ptr<RVMediaGLView>& self);
    bool loadShaders();
    void createRender();
    void updateVertices();
    void readBackingSize();

    std::shared_ptr<platform::ui::GLLayer> glLayer_;
    platform::gpu::ContextPtr context_;
    GLuint framebuffer_ = 0;
    GLuint renderbuffer_ = 0;
    int backingWidth_ = 0;
    int backingHeight_ = 0;
    GLuint program_ = 0;
    GLint uniformMatrix_ = -1;
    std::array<float, 8> vertices_{-1, -1, 1, -1, -1, 1, 1, 1};
    double frameWidth_ = 0;
    double frameHeight_ = 0;
    std::shared_ptr<RVMediaNV12Render> render_;
    std::atomic<bool> canRender_{false};
    std::atomic<int> fillMode_{0};
    std::recursive_mutex drawing_;  // drawing, layout and the layer's read-back
    platform::DispatchQueuePtr observerQueue_;
    platform::Subscription backgroundObserver_;
    platform::Subscription foregroundObserver_;
};
