#pragma once
// Composes bi-planar 4:2:0 platform buffers ('420v' or '420f') into one '420f' output on the
// GPU without colour conversion: the luma plane and the interleaved chroma plane are drawn in
// two passes, each into its own plane of the output, the chroma pass with the same transform
// at half the scissor and viewport. Sources marked '420v' are copied value for value.
//
// Chroma that no source covers is neutral grey (128), in a new output and where a pass
// clears. An odd output width or height gives chroma planes of (width / 2) x (height / 2)
// drawn samples; the platform plane's last column or row then keeps neutral grey.
//
// GPU context (OpenGL ES 2), texture cache, background handling and locking as in
// RVBGRA32Processor.
#include <atomic>
#include <memory>
#include <mutex>

#include "Common/RVCompositorSupport.h"
#include "Common/RVPixelBufferProcessProtocol.h"
#include "platform/gpu/Context.h"
#include "platform/gpu/TextureCache.h"

class RVNV12Processor : public RVPixelBufferProcessProtocol, public std::enable_shared_from_this<RVNV12Processor> {
public:
    static std::shared_ptr<RVNV12Processor> create(const platform::Size& destFrameSize,
                                                   const RVVideoCompositionDescriptionList& descriptions);
    ~RVNV12Processor() override;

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

private:
    RVNV12Processor(const platform::Size& destFrameSize, const RVVideoCompositionDescriptionList& descriptions);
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
    platform::gpu::TexturePtr destYTexture_;
    platform::gpu::TexturePtr destUVTexture_;
    platform::gpu::TexturePtr srcYTexture_;
    platform::gpu::TexturePtr srcUVTexture_;
    GLuint program_[2] = {0, 0};
    GLuint fbo_[2] = {0, 0};
    GLuint vbo_ = 0;
    GLint matrixLocation_[2] = {-1, -1};
    RVTransformInfoCache transformInfos_;
    bool isDirty_ = true;
    std::atomic<bool> stopDisplay_{false};
    RVVideoCompositionDescriptionList videoCompositionDescriptions_;
    mutable std::recursive_mutex renderLock_;
    platform::Size destFrameSize_;
    RVApplicationStateObservation observation_;
};
