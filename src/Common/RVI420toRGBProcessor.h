#pragma once
// Converts three 8-bit planes in memory (Y, U, V of a 4:2:0 picture) into a BGRA frame on
// the GPU with the BT.601 inverse of RVColorConversionShaders.h (Y taken unchanged).
//
// The output size is fixed by the first call; a later picture of another size is stretched
// over it. Results come from a small pool of BGRA buffers (a result the caller holds is not
// rewritten by later calls). Its own OpenGL ES 2 context and a plain lock; it does not follow
// the application's state.
#include <cstdint>
#include <memory>
#include <mutex>

#include "Common/RVPlaneRenderer.h"
#include <tidecast/platform/media/Geometry.h>

class RVI420toRGBProcessor {
public:
    static std::shared_ptr<RVI420toRGBProcessor> create();
    ~RVI420toRGBProcessor();
    RVI420toRGBProcessor(const RVI420toRGBProcessor&) = delete;
    RVI420toRGBProcessor& operator=(const RVI420toRGBProcessor&) = delete;

    // Planes of a videoSize picture, rows back to back: Y w x h, U and V (int)(w / 2) x
    // (int)(h / 2) bytes (any width: rows are read with unpack alignment 1). Null for a
    // missing plane or an empty size, or when no output could be made.
    platform::PixelBufferPtr processPlaneY(const uint8_t* planeY, const uint8_t* planeU, const uint8_t* planeV,
                                           const platform::Size& videoSize);

    platform::Size renderSize() const;

private:
    RVI420toRGBProcessor() = default;
    void setupGL();
    void setupFBOs();
    void cleanUpTexture();

    mutable std::mutex lock_;
    platform::gpu::ContextPtr context_;
    RVPlaneRenderer renderer_;
    RVOutputPool outputs_;
    GLuint planeTextures_[3] = {0, 0, 0};
    platform::Size renderSize_;
    bool isDirty_ = true;
};
