/*
 * Turns pixel data into images. The first function hands the buffer to the platform conversion at
 * scale 1. The second wraps plane 0 of a sample's image in a bitmap context over its own memory
 * while the buffer is locked, and makes the image from that context.
 */
#include "Common/RVImageConversions.h"

#include <tidecast/platform/gpu/BitmapContext.h>
#include "platform/gpu/ImagePixelBuffer.h"

platform::gpu::ImagePtr rv_imageFromeCVPixelBuffer(const platform::PixelBufferPtr& pixelBuffer) {
    if (!pixelBuffer) return nullptr;
    return platform::gpu::imageFromPixelBuffer(*pixelBuffer, 1.0);
}

platform::gpu::ImagePtr imageWithSampleBuffer(const platform::SampleBufferPtr& sampleBuffer) {
    const platform::PixelBufferPtr image = sampleBuffer ? sampleBuffer->imageBuffer() : nullptr;
    if (!image) return nullptr;
    // The lock lasts until return, so it covers makeImage as well as the context creation.
    platform::PixelBuffer::ScopedLock lock(*image, 0);
    // The context reads the plane where it lies; it refuses rows shorter than 4 bytes a pixel.
    auto context = platform::gpu::BitmapContext::createOverMemory(image->baseAddressOfPlane(0), image->width(),
                                                                  image->height(), image->bytesPerRowOfPlane(0),
                                                                  platform::gpu::PixelOrder::kBGRA);
    return context ? context->makeImage() : nullptr;
}
