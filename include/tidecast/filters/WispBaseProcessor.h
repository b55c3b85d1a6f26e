#pragma once
// The beauty filter's GPU engine. It renders skin smoothing, whitening and reddening of a
// BGRA camera frame into an output pixel buffer the caller owns, optionally a second copy
// into a mirror output, optionally a watermark on both, and converts BGRA frames into NV12
// ('420v' / '420f') buffers.
//
// Use: create(), setupWithAPI(2 or 3) once, the strength setters, then one
// renderPixelBuffer() per frame. Every GPU operation runs synchronously on the processor's
// own serial queue "ProcessingQueue" with its own context current there (and released when
// the operation ends), so the calling thread does no GL work. The setters may be called from
// any thread; a frame uses the values it reads when it starts.
//
// The picture (see resources/shaders): the post-process program is assembled from the store's
// pieces for the current switches and rebuilt only when one changes (beautify > 0, local tone
// mapping on, the style or the lens). With beautify > 0 a Gaussian pyramid of the input is
// built (2 levels under OpenGL ES 2, 3 under OpenGL ES 3) and each level pulls the colour
// towards itself where it agrees with the picture, which smooths grain and keeps edges.
// The input's centre is cropped to the output's aspect ratio. With every strength at 0 the
// output is the input (cropped and scaled).
//
// Mirroring: with mirror set the normal output holds the picture flipped left to right and
// the mirror output (when given) the unflipped one; without it both hold the same picture.
// The watermark lands at the same place on both (column displayPos.x and row displayPos.y of
// the output buffer) and is never mirrored.
//
// NV12 conversion: luma and chroma are drawn through RGBA views a quarter of the plane's width
// (four luma bytes, or two Cb/Cr pairs, per texel), with Y = 0.257 R + 0.504 G + 0.098 B +
// 16/256 and Cb, Cr of BT.601 around 128; each chroma pair is the mean of its 2 x 2 block. A
// width that is not a multiple of 4 leaves the last columns of each plane unwritten.
//
// The application's did-enter-background notification stops rendering (operations answer
// false without GL work) and did-become-active resumes it; nothing is released meanwhile.
// Failures answer false and the engine stays usable. A program that cannot be built (shader
// pieces missing or refused by the compiler) is tried again at every frame and reported once
// through the library's log; the other failures are written to the console.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include <tidecast/Export.h>
#include <tidecast/filters/WispFilter.h>
#include <tidecast/platform/gpu/Image.h>
#include <tidecast/platform/media/Geometry.h>
#include <tidecast/platform/media/PixelBuffer.h>
#include <tidecast/platform/runtime/DispatchQueue.h>
#include <tidecast/platform/runtime/Subscription.h>

// The GL side stays inside the library: the stages, the context and the texture caches are
// opaque here, and GL names are held as the 32-bit unsigned integers uint32_t is.
class WispStageGaussianBlur;
class WispStageWatermark;
namespace platform::gpu {
class Context;
using ContextPtr = std::shared_ptr<Context>;
class Texture;
using TexturePtr = std::shared_ptr<Texture>;
class TextureCache;
using TextureCachePtr = std::shared_ptr<TextureCache>;
}  // namespace platform::gpu

class TIDECAST_API WispBaseProcessor : public std::enable_shared_from_this<WispBaseProcessor> {
public:
    using Vertices = std::array<float, 8>;
    // Quads (x, y per vertex, triangle strip) and the full texture coordinates.
    static constexpr Vertices kNormalQuad = {-1, -1, 1, -1, -1, 1, 1, 1};
    static constexpr Vertices kMirroredQuad = {1, -1, -1, -1, 1, 1, -1, 1};
    static constexpr Vertices kFullTextureCoordinates = {0, 0, 1, 0, 0, 1, 1, 1};
    static constexpr int32_t kFrameCountLimit = 12000;

    // init: the queue, empty filter lists, the defaults, the application-state observation.
    static std::shared_ptr<WispBaseProcessor> create();
    ~WispBaseProcessor();
    WispBaseProcessor(const WispBaseProcessor&) = delete;
    WispBaseProcessor& operator=(const WispBaseProcessor&) = delete;

    // 2 = OpenGL ES 2, 3 = OpenGL ES 3. False when a context exists already, when none can be
    // made for that API, or when the resources cannot be made.
    bool setupWithAPI(unsigned api);
    // One frame: a 'BGRA' input into the normal output ('BGRA', any size) and, when given,
    // the mirror output (the normal output's size). The result is the effect pass's.
    bool renderPixelBuffer(const platform::PixelBufferPtr& input, const platform::PixelBufferPtr& outputNormal,
                           const platform::PixelBufferPtr& outputMirror, bool mirror);
    // A 'BGRA' buffer of W x H into a bi-planar buffer whose luma plane holds W x H bytes and
    // whose chroma plane W x H/2 bytes. True when both planes were drawn.
    bool converRGB32PixelBuffer(const platform::PixelBufferPtr& rgb, const platform::PixelBufferPtr& yuv);

    void setWatermarkImage(const platform::gpu::ImagePtr& image);
    void setWatermarkDisplaySize(const platform::Size& size, const platform::Point& position);
    void setWatermarkGreyness(float grey);

    // Strengths. setBeautify and setLocalToneMappingStrength keep 0..1 (NaN counts as 0);
    // whiten and redden are stored as given (the picture uses them within 0..1).
    void setBeautify(float v);
    void setWhiten(float v) { whiten_.store(v); }
    void setRedden(float v) { redden_.store(v); }
    void setLocalToneMappingStrength(float v);
    // Stores a new type only while the current one is not negative.
    void setLocalToneMappingType(int64_t type);
    void setStretchFace(bool v) { stretchFace_.store(v); }
    // The pyramid and the picture sample with its inverse; a zoom that is not a positive
    // number draws as 1.
    void setDigitalZoom(float v) { digitalZoom_.store(v); }
    void setStyleFilter(int64_t id) { styleFilter_.store(id); }
    void setLensFilter(int64_t id) { lensFilter_.store(id); }
    void setFrameCount(int32_t v) { frameCount_.store(v); }

    float beautify() const { return beautify_.load(); }
    float whiten() const { return whiten_.load(); }
    float redden() const { return redden_.load(); }
    float localToneMappingStrength() const { return localToneMappingStrength_.load(); }
    int64_t localToneMappingType() const { return localToneMappingType_.load(); }
    bool stretchFace() const { return stretchFace_.load(); }
    float digitalZoom() const { return digitalZoom_.load(); }
    int64_t styleFilter() const { return styleFilter_.load(); }
    int64_t lensFilter() const { return lensFilter_.load(); }
    int32_t frameCount() const { return frameCount_.load(); }
    bool canProcess() const { return canProcess_.load(); }
    bool currentBeautifyEnabled() const { return currentBeautifyEnabled_.load(); }
    bool currentLocalToneMappingEnabled() const { return currentLocalToneMappingEnabled_.load(); }
    int64_t currentStyleFilter() const { return currentStyleFilter_.load(); }
    int64_t currentLensFilter() const { return currentLensFilter_.load(); }
    int32_t swapTextureWidth() const { return swapTextureWidth_.load(); }
    int32_t swapTextureHeight() const { return swapTextureHeight_.load(); }
    int32_t lensMinMaxWidth() const { return lensMinMaxWidth_.load(); }
    int32_t lensMinMaxheight() const { return lensMinMaxHeight_.load(); }

    // Per-filter parameters: the first filter with that id in the style (type 0) or lens
    // (type 1) list; nothing, or 0 / the zero point, for anything else.
    void setAngle(float v, int64_t filterID, int64_t filterType);
    void setRadius(float v, int64_t filterID, int64_t filterType);
    void setCenter(const platform::Point& v, int64_t filterID, int64_t filterType);
    void setValue1(float v, int64_t filterID, int64_t filterType);
    void setValue2(float v, int64_t filterID, int64_t filterType);
    void setValue3(float v, int64_t filterID, int64_t filterType);
    float getAngleOfFilter(int64_t filterID, int64_t filterType) const;
    float getRadiusOfFilter(int64_t filterID, int64_t filterType) const;
    platform::Point getCenterOfFilter(int64_t filterID, int64_t filterType) const;
    float getValue1(int64_t filterID, int64_t filterType) const;
    float getValue2(int64_t filterID, int64_t filterType) const;
    float getValue3(int64_t filterID, int64_t filterType) const;
    float getInternalValue1(int64_t filterID, int64_t filterType) const;
    std::vector<WispFilterPtr> styleFilters() const;
    void setStyleFilters(std::vector<WispFilterPtr> filters);
    std::vector<WispFilterPtr> lensFilters() const;
    void setLensFilters(std::vector<WispFilterPtr> filters);

    bool isGLES3() const { return api_.load() == 3; }
    bool needEffectFilter() const;
    bool needMoreEffect() const;

    platform::gpu::ContextPtr context() const;
    const std::shared_ptr<WispStageGaussianBlur>& stageGaussianBlur() const { return stageGaussianBlur_; }
    const std::shared_ptr<WispStageWatermark>& stageWatermark() const { return stageWatermark_; }
    // GL objects (read on the queue).
    uint32_t programPostProcess() const;
    uint32_t programPassThrough() const;
    uint32_t programRGB2Y() const;
    uint32_t programRGB2UV() const;
    uint32_t swapTexture() const;
    uint32_t framebuffer() const;

    // The number of pyramid levels for an input of width x height: the lens's minimum, at
    // least 2 (ES 2) or 3 (ES 3) with beautify > 0, at least 3 (4 above 2400 pixels) with
    // local tone mapping on or forced; at most 3 unless the input is above 2400 pixels.
    static int32_t calculateBlurLevel(int width, int height, float beautify, int64_t localToneMappingType,
                                      bool isGLES3, int32_t lensBlur, int32_t forceHDR);
    int32_t calculateBlurLevelWithWidth(int width, int height) const;
    // Texture coordinates that crop the input's centre to the output's aspect ratio.
    static Vertices calTrimmedTexVertices(int inputWidth, int inputHeight, int outputWidth, int outputHeight);

private:
    WispBaseProcessor();
    void observeApplicationState();

    // On the queue, with the context current.
    bool createResources();
    void releaseAllResources();
    void updateResourceWithWidth(int width, int height);
    void updateStyleFilter(int64_t styleID);
    void updateLensFilter(int64_t lensID, int width, int height);
    void updateFilterProgramWithWidth(int width, int height);
    bool effectFilter(uint32_t inputTexture, int inputWidth, int inputHeight, uint32_t swapTexture,
                      platform::gpu::Texture& outTexture, int outputWidth, int outputHeight, int64_t orientation,
                      bool mirror, bool zoomed);
    bool renderOnQueue(const platform::PixelBufferPtr& input, const platform::PixelBufferPtr& outputNormal,
                       const platform::PixelBufferPtr& outputMirror, bool mirror);
    bool convertOnQueue(const platform::PixelBufferPtr& rgb, const platform::PixelBufferPtr& yuv);
    bool attachTarget(platform::gpu::Texture& texture);
    WispFilterPtr findFilter(int64_t filterID, int64_t filterType) const;

    platform::DispatchQueuePtr queue_;
    std::vector<platform::Subscription> observers_;

    // Parameters: written by the setters on any thread, read by the frames on the queue.
    std::atomic<bool> stretchFace_{false};
    std::atomic<bool> canProcess_{true};
    std::atomic<float> beautify_{0.0f};
    std::atomic<float> whiten_{0.0f};
    std::atomic<float> redden_{0.0f};
    std::atomic<float> localToneMappingStrength_{1.0f};
    std::atomic<float> digitalZoom_{1.0f};
    std::atomic<int64_t> styleFilter_{0};
    std::atomic<int64_t> lensFilter_{0};
    std::atomic<int64_t> localToneMappingType_{0};
    std::atomic<int32_t> frameCount_{0};
    std::mutex localToneMappingTypeMutex_;  // makes its compare-and-store one step

    // State of the frames, written on the queue, readable anywhere.
    std::atomic<bool> currentBeautifyEnabled_{false};
    std::atomic<bool> currentLocalToneMappingEnabled_{false};
    std::atomic<int64_t> currentStyleFilter_{0};
    std::atomic<int64_t> currentLensFilter_{0};
    std::atomic<int32_t> swapTextureWidth_{0};
    std::atomic<int32_t> swapTextureHeight_{0};
    std::atomic<int32_t> lensMinMaxWidth_{0};
    std::atomic<int32_t> lensMinMaxHeight_{0};
    std::atomic<int> api_{0};

    mutable std::mutex filtersMutex_;
    std::vector<WispFilterPtr> styleFilters_;
    std::vector<WispFilterPtr> lensFilters_;

    const std::shared_ptr<WispStageGaussianBlur> stageGaussianBlur_;
    const std::shared_ptr<WispStageWatermark> stageWatermark_;

    // GL state: touched only on the queue (and by the destructor).
    platform::gpu::ContextPtr context_;
    platform::gpu::TextureCachePtr inputTexCache_;
    platform::gpu::TextureCachePtr outputTexNormalCache_;
    platform::gpu::TextureCachePtr outputTexMirrorCache_;
    platform::gpu::TextureCachePtr yuvTexCache_;
    uint32_t framebuffer_ = 0;
    uint32_t swapTexture_ = 0;
    uint32_t programPostProcess_ = 0;
    uint32_t programPassThrough_ = 0;
    uint32_t programRGB2Y_ = 0;
    uint32_t programRGB2UV_ = 0;
    uint32_t style3DLUTTexture_ = 0;
    uint32_t styleAuxilaryTexture_ = 0;
    uint32_t lensAuxilaryTexture_ = 0;
    std::unique_ptr<Vertices> trimmedTexVertices_;
    std::mt19937 random_{std::random_device{}()};
};

// Makes a GL texture of a whole 'BGRA' buffer (plane 0, RGBA) from a cache; the cache's
// status (0 = success). The texture lives while *texture holds it.
TIDECAST_API int cacheTexture(const platform::gpu::TextureCachePtr& cache, const platform::PixelBufferPtr& buffer,
                              platform::gpu::TexturePtr* texture);
