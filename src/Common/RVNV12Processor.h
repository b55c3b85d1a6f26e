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
// Its own context (OpenGL ES 2) and texture cache; background handling and the recursive
// render lock as in RVSurfaceCompositor.
#include <memory>

#include "Common/RVSurfaceCompositor.h"

class RVNV12Processor final : public RVSurfaceCompositor {
public:
    static std::shared_ptr<RVNV12Processor> create(const platform::Size& destFrameSize,
                                                   const RVVideoCompositionDescriptionList& descriptions);
    ~RVNV12Processor() override;

private:
    RVNV12Processor(const platform::Size& destFrameSize, const RVVideoCompositionDescriptionList& descriptions);
    platform::OSType outputFormat() const override { return platform::kPixelFormat420YpCbCr8BiPlanarFullRange; }
    void prepareOutput(platform::PixelBuffer& output) override;
    void setupFBOs() override;
    void setupShaders() override;
    void destroyTargets() override;
    void releaseSourceTextures() override;
    bool hasTargets() const override { return fbo_[0] != 0 && fbo_[1] != 0; }
    void drawSource(size_t index, const platform::PixelBufferPtr& source, const RVGLTransformInfo& info) override;

    platform::gpu::TexturePtr destYTexture_;
    platform::gpu::TexturePtr destUVTexture_;
    platform::gpu::TexturePtr srcYTexture_;
    platform::gpu::TexturePtr srcUVTexture_;
    GLuint program_[2] = {0, 0};
    GLuint fbo_[2] = {0, 0};
    GLint matrixLocation_[2] = {-1, -1};
};
