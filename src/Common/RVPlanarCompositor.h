#pragma once
// What the two three-plane compositors (RVYUV420PProcessor and RVI420Processor) share: the
// description list, the transform cache, a plain lock, and the GPU engine - its own context
// (OpenGL ES 3, else 2, made anew at every set-up), one program, render texture and
// framebuffer per plane, the quad, and per-source drawing of the three planes with the
// read-back of every plane into main memory after every source (through pixel-pack buffers
// on OpenGL ES 3, straight reads on OpenGL ES 2). A subclass makes the output and says where
// the sources' and the output's planes are.
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "Common/RVCompositorBase.h"
#include "platform/gpu/Context.h"
#include "platform/gpu/GL.h"

// One plane in main memory: `width` bytes taken from each of `height` rows, `stride` apart.
struct RVPlane {
    uint8_t* base = nullptr;
    size_t stride = 0;
    int width = 0;
    int height = 0;
};
using RVPlanes = std::array<RVPlane, 3>;

// setDestFrameSize rebuilds the GPU objects and the output at the new size; the previous
// output is released (a record returned before is freed).
class RVPlanarCompositor : public RVCompositorBase<std::mutex> {
public:
    ~RVPlanarCompositor() override;

    bool isES3() const { return isES3_; }

protected:
    RVPlanarCompositor(const platform::Size& destFrameSize, const RVVideoCompositionDescriptionList& descriptions);

    // The subclass reports these its own way.
    virtual void reportNoES3Context() = 0;
    virtual void reportFallbackToES2() = 0;
    virtual void reportIncompleteFramebuffer(int plane, GLenum status) = 0;
    // Makes the output of destFrameSize(); false when it could not (reported by the subclass).
    virtual bool makeOutput() = 0;
    virtual void releaseOutput() = 0;
    // The output's planes (plane sizes DW x DH and (DW / 2) x (DH / 2)).
    virtual RVPlanes outputPlanes() const = 0;
    // Source i's planes; false (reported by the subclass) to skip the source.
    virtual bool sourcePlanes(const RVPixelBuffer* source, size_t index, RVPlanes* planes) = 0;

    // Set-up and teardown of the GPU objects and the output; the caller holds lock_.
    void setupGL();
    void destroyGL();
    // The processing call, with lock_ held: count check (throws before drawing), every
    // source drawn and read back, flush.
    void composeSources(const RVPixelBufferList& sources);

private:
    void rebuildForNewSize() final;
    void setupTargets(const RVPlanes& output);
    void setupShadersAndBuffers();
    void drawSource(const RVPlanes& source, const RVGLTransformInfo& info, const RVPlanes& output);
    void cleanUpTexture();
    bool hasTargets() const { return fbo_[0] != 0; }

    platform::gpu::ContextPtr context_;
    bool isES3_ = false;
    GLint internalFormat_ = 0;
    GLenum format_ = 0;
    GLuint destTexture_[3] = {0, 0, 0};
    GLuint srcTexture_[3] = {0, 0, 0};
    GLuint program_[3] = {0, 0, 0};
    GLuint vbo_ = 0;
    GLuint fbo_[3] = {0, 0, 0};
    GLint matrixLocation_[3] = {-1, -1, -1};
    GLuint pbo_[3] = {0, 0, 0};
    std::array<size_t, 3> dataSize_{};
};
