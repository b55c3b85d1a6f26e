#pragma once
// Images to and from pixel buffers (our UIImage(CVPixelBuffer), the bitmap context over a
// pixel buffer, and the image-to-buffer step of a pushed still picture).
//
// imageFromPixelBuffer reads, with the buffer locked read-only:
//  - 'BGRA': the bytes as they are (taken as premultiplied, which opaque frames trivially are);
//  - NV12 ('420v', '420f') and planar 4:2:0 ('y420', 'f420'): converted on the CPU to RGB.
//    The range follows the format's label ('420v' and 'y420' video range 16..235, '420f' and
//    'f420' full range) and the matrix the buffer's YCbCr-matrix attachment (BT.709 when it
//    says so, BT.601 otherwise) by libyuv; each chroma sample serves its 2 x 2 pixels.
//    Alpha is 255.
//  Any other format gives null.
// pixelBufferFromImage makes a 'BGRA' buffer of the image's pixel size holding its bitmap
// (premultiplied, alpha first in the platform's words), ready for the GPU processors.
#include <tidecast/platform/gpu/Image.h>
#include <tidecast/platform/media/PixelBuffer.h>

namespace platform::gpu {

ImagePtr imageFromPixelBuffer(PixelBuffer& buffer, double scale = 1.0);

// Null (and *status set when given) when the buffer cannot be made.
PixelBufferPtr pixelBufferFromImage(const Image& image, int* status = nullptr);

// Whether imageFromPixelBuffer reads this format.
bool imageSupportsPixelFormat(OSType format);

}  // namespace platform::gpu
