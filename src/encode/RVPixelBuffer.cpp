/*
 * Wraps either a platform pixel buffer or a raw I420 buffer in a shared RVPixelBuffer; the I420
 * form releases its buffer on destruction only when the caller asked for that.
 */
#include <tidecast/encode/RVPixelBuffer.h>

std::shared_ptr<RVPixelBuffer> RVPixelBuffer::create(platform::PixelBufferPtr pixelBuffer) {
    return std::make_shared<RVPixelBuffer>(std::move(pixelBuffer));
}

std::shared_ptr<RVPixelBuffer> RVPixelBuffer::create(RVI420PixelBuffer* i420pixelBuffer, bool freeWhenDone) {
    return std::make_shared<RVPixelBuffer>(i420pixelBuffer, freeWhenDone);
}

RVPixelBuffer::RVPixelBuffer(RVI420PixelBuffer* i420pixelBuffer, bool freeWhenDone) {
    // A null I420 pointer leaves the object empty, so the destructor releases nothing.
    if (!i420pixelBuffer) return;
    i420pixelBuffer_ = i420pixelBuffer;
    freeWhenDone_ = freeWhenDone;
}

RVPixelBuffer::~RVPixelBuffer() {
    if (i420pixelBuffer_ && freeWhenDone_) RVI420PixelBufferRelease(i420pixelBuffer_);
}
