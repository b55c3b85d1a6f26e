#pragma once
// What the two inner rotate processors (BGRA and NV12) share: the settings and their
// setters, the placement (RVRotatePlacementFor), one pass per plane into render targets of
// the turned output size, read back into outputs from a small pool, their own OpenGL ES 2
// context and texture cache, the recursive render lock, and the application-state handling
// (GPU objects torn down in the background, processing then returning the last output).
//
// Each setter rebuilds the targets and the pool, so the next call returns a new buffer
// object. Targets keep their picture between calls: pixels outside the drawn box keep what
// the previous frames left (black at first).
#include <memory>
#include <string>
#include <vector>

#include "Common/RVGPUProcessorSupport.h"
#include <tidecast/Common/RVRotatePixelBufferProcessorProtocol.h>
#include "platform/gpu/TextureCache.h"

class RVRotateProcessorBase : public RVGPUProcessor, public RVRotatePixelBufferProcessorProtocol {
public:
    ~RVRotateProcessorBase() override = default;

    platform::PixelBufferPtr processPixelBuffer(const platform::PixelBufferPtr& buffer) final;
    platform::Rect sourceRect() const final;
    void setSourceRect(const platform::Rect& rect) final;
    platform::Rect destRect() const final;
    void setDestRect(const platform::Rect& rect) final;
    platform::Size destFrameSize() const final;
    void setDestFrameSize(const platform::Size& size) final;
    int32_t aspectMode() const final;
    void setAspectMode(int32_t mode) final;
    uint64_t rotateMode() const final;
    void setRotateMode(uint64_t mode) final;

protected:
    // One plane of the input drawn into the same plane of the output.
    struct Plane {
        GLint viewInternalFormat;  // how the input plane is sampled
        GLenum viewFormat;
        bool halfSize;             // chroma: (int)(w / 2) x (int)(h / 2)
        const char* fragmentShader;  // samples "uTex"
        GLint textureUnit;
        bool chroma;               // target cleared to neutral chroma instead of black
        const char* viewFailure;   // console message when the input plane cannot be viewed
    };

    RVRotateProcessorBase(const platform::Rect& sourceRect, const platform::Rect& destRect,
                          const platform::Size& destFrameSize, int32_t aspectMode, const char* name,
                          platform::OSType outputFormat, std::vector<Plane> planes);
    // Second stage of construction (owned by a shared_ptr): context, cache, output, GPU
    // objects, observation.
    template <class Self>
    void initialise(const std::shared_ptr<Self>& self) {
        initialiseGL();
        addObservers(self);
    }
    void teardown();

private:
    void initialiseGL();
    void setupCVPixelBuffer();
    void setupGL();
    void setupTransform();
    void cleanUpSrcTexture();
    void rebuild();
    void destroyGL() override;
    bool hasGPUObjects() const override { return targets_[0].isValid(); }
    void rebuildAfterBackground() override;
    void logDidEnterBackground() override;
    void logDidBecomeActive() override;
    int outputWidth() const;
    int outputHeight() const;

    const char* name_;
    const platform::OSType outputFormat_;
    const std::vector<Plane> planes_;
    platform::gpu::TextureCachePtr textureCache_;
    RVOutputPool outputs_;
    RVRenderTarget targets_[2];
    platform::gpu::TexturePtr srcTextures_[2];
    GLuint programs_[2] = {0, 0};
    GLint matrixLocations_[2] = {-1, -1};
    GLint rotateMatrixLocations_[2] = {-1, -1};
    GLuint vbo_ = 0;
    RVRotatePlacement placement_;
    bool reportedRefusal_ = false;

    platform::Size sourceFrameSize_;
    platform::Rect sourceRect_;
    platform::Rect destRect_;
    platform::Size destFrameSize_;
    int32_t aspectMode_ = 0;
    uint64_t rotateMode_ = 0;
};
