#pragma once
// What the two RGB converters that follow the application's state share (RGB to NV12 and
// RGB to planar YUV): a recursive render lock, their own context and texture cache, a BGRA
// input view per frame, one pass per output plane into render targets kept per size, and
// outputs from a small pool, each plane read back from its target.
//
// On a software renderer (platform/gpu/SoftwareRenderer.h) a converter makes no GPU objects
// at all and converts on the CPU (RVSoftwareConverter) into the same pooled outputs, with the
// same values within a level; it then works the same in the background.
//
// process() flow: a new input size makes new targets and new output buffers; while stopped
// (background) it returns the last output without drawing (a new, empty one after a size
// change); an input that is not a 'BGRA' buffer is reported and the last output comes back.
// Chroma passes draw (int)(W / 2) x (int)(H / 2) samples, at least one along each side (a
// picture one pixel wide or tall has a chroma sample there too); where the platform plane is
// a sample wider or taller (odd sizes) the last drawn sample is repeated.
#include <memory>
#include <optional>
#include <vector>

#include "Common/RVPlaneRenderer.h"
#include "Common/RVSoftwareConversion.h"
#include "platform/gpu/TextureCache.h"

class RVRGBConverter : public RVGPUProcessor {
public:
    ~RVRGBConverter() override = default;

    // A 'BGRA' frame in, the converted frame out (null only when no output could be made).
    platform::PixelBufferPtr process(const platform::PixelBufferPtr& input);

protected:
    enum class Event {
        kTextureCacheFailed,       // value: status
        kOutputFailed,             // value: status
        kFramebufferIncomplete,    // value: GL status, plane: which target
        kInputViewFailed,
        kEnteredBackground,
        kBecameActive,
    };

    RVRGBConverter() = default;
    // Whether this converter works on the CPU: decided once, before any context is made
    // (a subclass makes its context only when this is false).
    bool convertsOnTheCPU();
    // Second stage of construction (the object is owned by a shared_ptr): the texture cache,
    // the programs, and the observation of the application's state (nothing on the CPU path).
    template <class Self>
    void initialise(const std::shared_ptr<Self>& self) {
        if (convertsOnTheCPU()) return;
        initialiseGL();
        addObservers(self);
    }
    // First step of a subclass's destructor.
    void teardown();

    virtual std::vector<const char*> fragmentTexts() const = 0;
    virtual std::vector<RVTargetFormat> targetFormats() const = 0;
    virtual platform::OSType outputFormat() const = 0;
    // The output's width for an input `width` pixels wide (the height is the input's).
    virtual int outputWidth(int width) const { return width; }
    virtual bool usesPackBuffers() const { return false; }
    virtual void report(Event event, int value = 0, int plane = 0) = 0;

    platform::gpu::TextureCachePtr textureCache_;

private:
    void initialiseGL();
    void setupGL();
    void setupFBOs();
    void cleanUpTexture();
    void destroyGL() override;
    bool hasGPUObjects() const override { return renderer_.hasTargets(); }
    void rebuildAfterBackground() override;
    void logDidEnterBackground() override { report(Event::kEnteredBackground); }
    void logDidBecomeActive() override { report(Event::kBecameActive); }

    platform::PixelBufferPtr processOnTheCPU(const platform::PixelBufferPtr& input);

    std::optional<bool> software_;
    RVSoftwareConverter softwareConverter_;
    RVPlaneRenderer renderer_;
    RVOutputPool outputs_;
    platform::gpu::TexturePtr rgbTexture_;
    int width_ = 0;   // input
    int height_ = 0;
    bool isDirty_ = true;
};
