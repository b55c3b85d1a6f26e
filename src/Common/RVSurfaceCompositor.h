#pragma once
// What the BGRA and NV12 compositors share: a platform output buffer made once per size,
// their own context and texture cache, render targets that are texture-cache views of the
// output (written back where each call finishes), the quad, a recursive render lock, and the
// application-state handling - entering the background tears the GPU objects down and
// processing then returns the last output unchanged; becoming active rebuilds them.
//
// A subclass names itself for the log lines ("bgra32 processor"), makes its context, says
// which output format it wants, and builds, draws and tears down its own passes.
#include <atomic>
#include <memory>
#include <mutex>

#include "Common/RVCompositorBase.h"
#include "platform/gpu/Context.h"
#include "platform/gpu/TextureCache.h"

class RVSurfaceCompositor : public RVCompositorBase<std::recursive_mutex>,
                            public std::enable_shared_from_this<RVSurfaceCompositor> {
public:
    ~RVSurfaceCompositor() override = default;

    platform::PixelBufferPtr processSourceBuffers(const RVPixelBufferList& sourceBuffers) final;
    RVI420PixelBuffer* processI420SourceBuffers(const RVPixelBufferList&) final { return nullptr; }

    std::recursive_mutex& renderLock() const { return lock_; }
    bool stopDisplay() const { return stopDisplay_.load(); }
    void setStopDisplay(bool stop) { stopDisplay_.store(stop); }

    void handleApplicationDidEnterBackground();
    void handleApplicationDidBecomeActive();

    bool hasContext() const { return static_cast<bool>(context_); }
    platform::gpu::API contextAPI() const;

protected:
    RVSurfaceCompositor(const platform::Size& destFrameSize, const RVVideoCompositionDescriptionList& descriptions,
                        const char* name);

    // Second stage of construction, once the object is owned by a shared_ptr: takes the
    // context, makes the texture cache, the output and the GPU objects, and starts observing.
    void initialise(platform::gpu::ContextPtr context);
    // First step of a subclass's destructor: everything GPU, under the lock.
    void teardown();

    virtual platform::OSType outputFormat() const = 0;
    // A new output buffer was made (fill what a new picture needs).
    virtual void prepareOutput(platform::PixelBuffer&) {}
    // Framebuffers and their render-target views of the output, and the programs.
    virtual void setupFBOs() = 0;
    virtual void setupShaders() = 0;
    // Deletes framebuffers and programs and drops every texture view.
    virtual void destroyTargets() = 0;
    virtual void releaseSourceTextures() = 0;
    virtual bool hasTargets() const = 0;
    // Draws source i through its transform into the output.
    virtual void drawSource(size_t index, const platform::PixelBufferPtr& source, const RVGLTransformInfo& info) = 0;

    const char* name_;
    platform::gpu::ContextPtr context_;
    platform::gpu::TextureCachePtr textureCache_;
    platform::PixelBufferPtr destPixelBuffer_;

private:
    void rebuildForNewSize() final;
    void setupCVPixelBuffer();
    void setupGL();
    void setupBuffers();
    void destroyGL();
    void cleanUpTexture();

    GLuint vbo_ = 0;
    bool isDirty_ = true;
    std::atomic<bool> stopDisplay_{false};
    RVApplicationStateObservation observation_;
};
