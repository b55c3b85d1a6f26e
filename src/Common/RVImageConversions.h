#pragma once
// Pixel data to images (the image class's CVPixelBuffer and SampleBuffer extensions).
//  - rv_imageFromeCVPixelBuffer: the whole buffer as an image of scale 1, read with the
//    buffer locked read-only: 'BGRA' as it is, NV12 ('420v', '420f') and planar 4:2:0
//    ('y420', 'f420') converted to RGB by their range and YCbCr-matrix attachment. Null for
//    a null buffer or a format that cannot be read. Keeps no reference to the buffer.
//  - imageWithSampleBuffer: a sample buffer holding a 'BGRA' image, its plane 0 taken as
//    premultiplied B, G, R, A rows as they lie in memory (a copy). Null when the sample has
//    no image or the image's rows are too short to be 4-byte pixels (a planar buffer).
#include <tidecast/platform/gpu/Image.h>
#include <tidecast/platform/media/PixelBuffer.h>
#include <tidecast/platform/media/SampleBuffer.h>

platform::gpu::ImagePtr rv_imageFromeCVPixelBuffer(const platform::PixelBufferPtr& pixelBuffer);

platform::gpu::ImagePtr imageWithSampleBuffer(const platform::SampleBufferPtr& sampleBuffer);
