#pragma once
// Turns a BGRA frame into a horizontally mirrored (or plain) copy and, while a watermark
// image is set, lays the watermark over it with premultiplied-alpha blending (source factor
// one, destination factor one minus source alpha; the watermark is never mirrored).
//
// - process() returns a BGRA buffer of the input's size from a small pool: a buffer the
//   caller still holds is never rewritten by a later call, and one it has let go comes back
//   (so a caller that drops each result gets the same buffer object again). Changing the
//   input size or the mirror flag makes new buffers.
// - The watermark setters may be called from any thread: they take the render lock and only
//   record the change, which the next process() applies (the texture is made there, on the
//   processor's context), so no GL work ever runs on the setter's thread.
// - The watermark is stretched over (position, display size) in output pixels: column x and
//   row y of its first pixel counted from the output's first column and first row in
//   memory. An image whose size in points differs from the display size is first redrawn at
//   exactly the display size (scale 1).
// - In the background (application notifications) the GPU objects are torn down and
//   process() returns the last output without drawing; becoming active rebuilds them.
// - The context and the GPU objects are made at the first process(): a processor made but
//   never used (no watermark, no mirroring asked for) costs no GPU memory.
#include <memory>

#include "Common/RVGPUProcessorSupport.h"
#include <tidecast/platform/gpu/Image.h>
#include "platform/gpu/TextureCache.h"
#include <tidecast/platform/media/Geometry.h>

class RVMirrorWatermarkProcessor final : public RVGPUProcessor,
                                         public std::enable_shared_from_this<RVMirrorWatermarkProcessor> {
public:
    // init: mirroring on, no watermark.
    static std::shared_ptr<RVMirrorWatermarkProcessor> create();
    ~RVMirrorWatermarkProcessor() override;

    void setMirror(bool mirror);
    bool mirror() const;
    // An image, or null to remove the watermark.
    void setWatermarkImage(platform::gpu::ImagePtr image);
    void setWatermarkDisplaySize(const platform::Size& size, const platform::Point& position);

    // A 'BGRA' frame in, the processed frame out; null only when no output could be made.
    platform::PixelBufferPtr process(const platform::PixelBufferPtr& input);

private:
    RVMirrorWatermarkProcessor() = default;
    void initialise();
    // With the render lock held: the context, texture cache and quad, once.
    void setUpGLIfNeeded();

    void logDidEnterBackground() override;
    void logDidBecomeActive() override;
    void destroyGL() override;
    bool hasGPUObjects() const override { return vbo_ != 0; }
    void rebuildAfterBackground() override;

    void setupGL();
    void setupShaders();
    void setupFBOs();
    void convertImageToTexture();
    void deleteWatermarkTexture();
    void cleanUpTexture();

    platform::gpu::TextureCachePtr textureCache_;
    RVOutputPool outputs_;
    RVRenderTarget target_;
    platform::gpu::TexturePtr inTexture_;
    GLuint program_[2] = {0, 0};  // 0: mirror pass, 1: watermark overlay
    GLuint vbo_ = 0;
    GLuint watermarkTexture_ = 0;

    platform::Size renderSize_;
    platform::gpu::ImagePtr watermark_;
    platform::Size watermarkSize_;
    platform::Point watermarkPosition_;
    bool mirror_ = true;
    bool currentMirror_ = true;
    bool addWatermark_ = false;
    bool updateWatermark_ = false;
    bool isDirty_ = true;
    bool glMade_ = false;
};
