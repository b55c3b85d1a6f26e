#pragma once
// Composes BGRA platform buffers into one BGRA output on the GPU.
//
// The output buffer is made once per size and reused by every call. Each source is drawn
// through its description's transform into the output, only inside its scissor rectangle
// (the fitted or filled area); pixels outside every source's rectangle keep what the output
// held before (the previous call's picture, or black for a new output). Sources are drawn in
// ascending z-order, each replacing what lies under it.
//
// Its own context (OpenGL ES 3, else 2) and texture cache; background handling and the
// recursive render lock as in RVSurfaceCompositor. Processing runs on the caller's thread;
// the context is current only inside each call.
#include <memory>

#include "Common/RVSurfaceCompositor.h"

class RVBGRA32Processor final : public RVSurfaceCompositor {
public:
    // initWithDestFrameSize:videoCompositionDescriptions:
    static std::shared_ptr<RVBGRA32Processor> create(const platform::Size& destFrameSize,
                                                     const RVVideoCompositionDescriptionList& descriptions);
    ~RVBGRA32Processor() override;

private:
    RVBGRA32Processor(const platform::Size& destFrameSize, const RVVideoCompositionDescriptionList& descriptions);
    platform::OSType outputFormat() const override { return platform::kPixelFormat32BGRA; }
    void setupFBOs() override;
    void setupShaders() override;
    void destroyTargets() override;
    void releaseSourceTextures() override { srcTexture_.reset(); }
    bool hasTargets() const override { return fbo_ != 0; }
    void drawSource(size_t index, const platform::PixelBufferPtr& source, const RVGLTransformInfo& info) override;

    platform::gpu::TexturePtr destTexture_;
    platform::gpu::TexturePtr srcTexture_;
    GLuint program_ = 0;
    GLuint fbo_ = 0;
    GLint matrixLocation_ = -1;
};
