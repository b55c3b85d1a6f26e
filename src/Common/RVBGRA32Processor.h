#pragma once
// Composes BGRA platform buffers into one BGRA output on the GPU.
//
// The output buffer is made once per size and reused by every call. Each source is drawn
// through its description's transform into the output, only inside its scissor rectangle
// (the fitted or filled area); pixels outside every source's rectangle keep what the output
// held before (the previous call's picture, or black for a new output). Sources are drawn in
// ascending z-order, each replacing what lies under it.
//
// The compositor owns its GPU context (OpenGL ES 3, else 2) and texture cache, and stops
// drawing while the application is in the background: the background notification tears
// its GPU objects down (calls then return the last output unchanged) and the active one
// rebuilds them. A recursive render lock serialises processing, the setters and those
// handlers. Processing runs on the caller's thread; the context is current only inside each
// call.
#include <atomic>
#include <memory>
#include <mutex>

#include "Common/RVCompositorSupport.h"
#include "Common/RVPixelBufferProcessProtocol.h"
#include "platform/gpu/Context.h"
#include "platform/gpu/TextureCache.h"

class RVBGRA32Processor : public RVPixelBufferProcessProtocol, public std::enable_shared_from_this<RVBGRA32Processor> {
public:
    // initWithDestFrameSize:videoCompositionDescriptions:
    static std::shared_ptr<RVBGRA32Processor> create(const platform::Size& destFrameSize,
                                                     const RVVideoCompositionDescriptionList& descriptions);
    ~RVBGRA32Processor() override;

    platform::PixelBufferPtr processSourceBuffers(const RVPixelBufferList& sourceBuffers) override;
    RVI420PixelBuffer* processI420SourceBuffers(const RVPixelBufferList&) override { return nullptr; }
    RVVideoCompositionDescriptionList videoCompositionDescriptions() const override;
    void setVideoCompositionDescriptions(const RVVideoCompositionDescriptionList& descriptions) override;
    platform::Size destFrameSize() const override;
    void setDestFrameSize(const platform::Size& size) override;

    std::recursive_mutex& renderLock() const { return renderLock_; }
    bool stopDisplay() const { return stopDisplay_.load(); }
    void setStopDisplay(bool stop) { stopDisplay_.store(stop); }

    void handleApplicationDidEnterBackground();
    void handleApplicationDidBecomeActive();

    // For tests: the API of the context in use (none when there is no context).
    bool hasContext() const { return static_cast<bool>(context_); }
    platform::gpu::API contextAPI() const;

private:
    RVBGRA32Processor(const platform::Size& destFrameSize, const RVVideoCompositionDescriptionList& descriptions);
    void setupCVPixelBuffer();
    void setupGL();
    void setupFBOs();
    void setupShaders();
    void setupBuffers();
    void destroyGL();
    void cleanUpTexture();
    void addObservers();

    platform::gpu::ContextPtr context_;
    platform::gpu::TextureCachePtr textureCache_;
    platform::PixelBufferPtr destPixelBuffer_;
    platform::gpu::TexturePtr destTexture_;
    platform::gpu::TexturePtr srcTexture_;
    GLuint program_ = 0;
    GLuint fbo_ = 0;
    GLuint vbo_ = 0;
    GLint matrixLocation_ = -1;
    RVTransformInfoCache transformInfos_;
    bool isDirty_ = true;
    std::atomic<bool> stopDisplay_{false};
    RVVideoCompositionDescriptionList videoCompositionDescriptions_;
    mutable std::recursive_mutex renderLock_;
    platform::Size destFrameSize_;
    RVApplicationStateObservation observation_;
};
