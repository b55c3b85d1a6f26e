#pragma once
// Converts a BGRA frame into an I420 record (RVI420PixelBuffer.h: tightly packed Y w x h,
// U and V (w / 2) x (h / 2)) on the GPU, in three passes read back into the record (through
// pixel-pack buffers on OpenGL ES 3). Values follow the BT.601 equations of
// RVColorConversionShaders.h; each chroma sample is the mean of its 2 x 2 block.
//
// The records belong to the converter and rotate among three: the record a call returns
// keeps its contents through the next two calls, so up to three frames can be in flight.
// A new input size frees them all (a pointer from before is then invalid), and so does the
// converter's release. Its own context (OpenGL ES 3, else 2) and a plain lock; it does not
// follow the application's state. One instance is meant for one thread at a time.
#include <array>
#include <memory>
#include <mutex>

#include <tidecast/encode/RVI420PixelBuffer.h>
#include "Common/RVPlaneRenderer.h"
#include "platform/gpu/TextureCache.h"

class RVRGBtoI420Processor {
public:
    static constexpr size_t kRecordCount = 3;

    static std::shared_ptr<RVRGBtoI420Processor> create();
    ~RVRGBtoI420Processor();
    RVRGBtoI420Processor(const RVRGBtoI420Processor&) = delete;
    RVRGBtoI420Processor& operator=(const RVRGBtoI420Processor&) = delete;

    // A 'BGRA' frame in. Null when no record could be made; for an input that cannot be read
    // as BGRA, the previous result unchanged.
    RVI420PixelBuffer* process(const platform::PixelBufferPtr& input);

    bool isES3() const { return isES3_; }

private:
    RVRGBtoI420Processor() = default;
    void setupGL();
    void setupFBOs();
    void freeRecords();

    std::mutex lock_;
    platform::gpu::ContextPtr context_;
    platform::gpu::TextureCachePtr textureCache_;
    RVPlaneRenderer renderer_;
    platform::gpu::TexturePtr rgbTexture_;
    std::array<RVI420PixelBuffer*, kRecordCount> records_{};
    size_t nextRecord_ = 0;
    RVI420PixelBuffer* last_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    bool isES3_ = false;
};
