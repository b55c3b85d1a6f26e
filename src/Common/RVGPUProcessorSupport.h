#pragma once
// What the frame processors (mirror and watermark, colour converters, rotate processors)
// share:
//  - RVRenderTarget: a texture of one plane format with its framebuffer, kept from frame to
//    frame, read back into main memory with pack alignment 1 and the plane's row length
//    (through a pixel-pack buffer when asked, on OpenGL ES 3);
//  - RVOutputPool: the processor's outputs, taken from a small pool of pixel buffers, so a
//    frame that a consumer still holds is never rewritten by a later call. A buffer the
//    consumer has let go comes back and is handed out again;
//  - the quad's vertex buffer and a program builder that binds the attribute locations the
//    quad's pointers use;
//  - RVGPUProcessor: the render lock, the stop flag and the application-state handling of the
//    processors that tear their GPU objects down in the background and rebuild them on
//    becoming active.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Common/RVCompositorSupport.h"
#include "platform/gpu/Context.h"
#include "platform/gpu/GL.h"
#include <tidecast/platform/media/PixelBuffer.h>

// How a target's texels are stored and read back.
struct RVTargetFormat {
    GLint internalFormat = 0;
    GLenum format = 0;
    size_t bytesPerTexel = 0;
};
// One byte (a luma or chroma plane), two (interleaved chroma) and four in B, G, R, A order.
RVTargetFormat RVOneChannelFormat(platform::gpu::API api);
RVTargetFormat RVTwoChannelFormat(platform::gpu::API api);
RVTargetFormat RVBGRAFormat();

class RVRenderTarget {
public:
    RVRenderTarget() = default;
    ~RVRenderTarget() = default;  // destroy() first, with the context current
    RVRenderTarget(const RVRenderTarget&) = delete;
    RVRenderTarget& operator=(const RVRenderTarget&) = delete;

    // On the current context: a width x height texture (linear, clamp-to-edge) attached to
    // a new framebuffer, cleared to `clear` over its whole area; with `packBuffer` (OpenGL
    // ES 3 only) a pixel-pack buffer of the target's size for the read-back. Returns the
    // framebuffer status (GL_FRAMEBUFFER_COMPLETE when usable). A size of 0 makes nothing.
    GLenum create(const platform::gpu::ContextPtr& context, const RVTargetFormat& format, int width, int height,
                  const float (&clear)[4], bool packBuffer = false);
    void destroy();

    bool isValid() const { return fbo_ != 0; }
    GLuint texture() const { return texture_; }
    GLuint framebuffer() const { return fbo_; }
    int width() const { return width_; }
    int height() const { return height_; }

    // Binds the framebuffer and sets the viewport to the whole target.
    void bind() const;
    // Reads the whole target into rows `stride` bytes apart (each at least width x
    // bytes-per-texel); false when GL refused.
    bool readInto(uint8_t* dst, size_t stride) const;

private:
    platform::gpu::API api_ = platform::gpu::API::kOpenGLES2;
    RVTargetFormat format_;
    bool swizzleOnRead_ = false;  // BGRA texels read as RGBA and swapped
    GLuint texture_ = 0;
    GLuint fbo_ = 0;
    GLuint pbo_ = 0;
    size_t pboSize_ = 0;
    int width_ = 0;
    int height_ = 0;
};

// Outputs of one format and size from a small pool. Not locked: its processor's lock
// guards it.
class RVOutputPool {
public:
    static constexpr size_t kIdleBuffers = 3;

    // A new pool for this format and size: the buffers handed out later are new objects.
    // False (status set) when such a buffer cannot be made.
    bool reset(platform::OSType format, int width, int height, int* status);
    // Drops the processor's hold on the previous output and takes the next one; null when
    // there is no pool or no buffer could be made (status set).
    platform::PixelBufferPtr next(int* status = nullptr);
    // The last output handed out (what a stopped processor returns).
    const platform::PixelBufferPtr& last() const { return last_; }
    // The last output, or a new one when none was handed out since the last reset (what a
    // processor that draws nothing returns).
    const platform::PixelBufferPtr& lastOrNew();
    void clear();
    bool isConfigured() const { return static_cast<bool>(pool_); }

private:
    platform::PixelBufferPoolPtr pool_;
    platform::PixelBufferPtr last_;
};

// The chroma samples a half-size pass draws along a side of `lumaSamples` pixels: half of
// them, truncated, but never none for a side of one pixel, whose platform plane still holds
// a sample (ceil(n / 2) samples).
int RVDrawnChromaSamples(int lumaSamples);
// Copies the last drawn chroma column and row of plane `plane` into the samples beyond
// them, where an odd picture size makes the platform plane one sample wider or taller than
// the half-size pass draws. A plane nothing was drawn into gets neutral chroma (128), so
// no output carries the memory a pool handed out.
void RVFillUndrawnChromaEdge(platform::PixelBuffer& buffer, size_t plane, int drawnWidth, int drawnHeight);

// The quad (six vertices x, y, s, t) in a new vertex buffer, with position and texture
// coordinate pointers at attribute locations 0 and 1; RVBindQuad points them again.
GLuint RVMakeQuadBuffer();
void RVBindQuad(GLuint vbo);
// A program whose position attribute (named `position`) is at location 0 and texture
// coordinate attribute (`texcoord`) at location 1; 0 (logged by the builder) on failure.
GLuint RVBuildQuadProgram(const char* vertexShader, const char* fragmentShader, const char* position,
                          const char* texcoord);

// Base of the processors that stop in the background: their recursive render lock, the stop
// flag, their context, and the two application-state handlers. Entering the background
// takes the lock, sets the stop flag, logs, tears the GPU objects down and waits for the GPU;
// becoming active clears the flag and, when the GPU objects are gone, logs and rebuilds them.
class RVGPUProcessor {
public:
    virtual ~RVGPUProcessor() = default;

    std::recursive_mutex& renderLock() const { return renderLock_; }
    bool stopDisplay() const { return stopDisplay_.load(); }
    void setStopDisplay(bool stop) { stopDisplay_.store(stop); }

    void handleApplicationDidEnterBackground();
    void handleApplicationDidBecomeActive();

    bool hasContext() const { return static_cast<bool>(context_); }

protected:
    RVGPUProcessor() = default;

    // Starts observing the application's state for `self` (held weakly).
    template <class Self>
    void addObservers(const std::shared_ptr<Self>& self) {
        observation_ = RVApplicationStateObservation::forObject(std::weak_ptr<Self>(self));
    }
    void removeObservers() { observation_.stop(); }

    virtual void logDidEnterBackground() = 0;
    virtual void logDidBecomeActive() = 0;
    // With the lock held and the context current: delete the GPU objects of the frame path.
    virtual void destroyGL() = 0;
    virtual bool hasGPUObjects() const = 0;
    // With the lock held: build them again (the next frame may rebuild more).
    virtual void rebuildAfterBackground() = 0;

    mutable std::recursive_mutex renderLock_;
    std::atomic<bool> stopDisplay_{false};
    platform::gpu::ContextPtr context_;

private:
    RVApplicationStateObservation observation_;
};
