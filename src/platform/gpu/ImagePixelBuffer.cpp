/*
 * Turns a pixel buffer into an Image and copies an Image back into a new BGRA pixel buffer. BGRA
 * buffers go to Image::create as they are, while biplanar and three-plane 4:2:0 YCbCr buffers are
 * converted by libyuv into a tight BGRA vector that the Image then owns. imageSupportsPixelFormat
 * gates the read, and constantsFor picks the colour matrix from the format's range and the
 * buffer's matrix attachment. Each direction holds the buffer's lock for its whole read or write.
 */
#include "platform/gpu/ImagePixelBuffer.h"

#include <libyuv.h>

#include <vector>

#include "platform/gpu/ImageSupport.h"

namespace platform::gpu {

namespace {

bool isNV12(OSType f) {
    return f == kPixelFormat420YpCbCr8BiPlanarVideoRange || f == kPixelFormat420YpCbCr8BiPlanarFullRange;
}
bool isPlanar420(OSType f) { return f == kPixelFormat420YpCbCr8Planar || f == kPixelFormat420YpCbCr8PlanarFullRange; }

// There are four outcomes: a 709 attachment gives F709 constants for full range or H709 for video
// range, and any other attachment value gives the JPEG constants for full range or I601 for video
// range.
const libyuv::YuvConstants* constantsFor(const PixelBuffer& buffer) {
    const OSType f = buffer.pixelFormatType();
    const bool fullRange = f == kPixelFormat420YpCbCr8BiPlanarFullRange || f == kPixelFormat420YpCbCr8PlanarFullRange;
    const bool bt709 = buffer.attachment(kPixelBufferYCbCrMatrixKey) == std::string(kPixelBufferYCbCrMatrix_ITU_R_709_2);
    if (bt709) return fullRange ? &libyuv::kYuvF709Constants : &libyuv::kYuvH709Constants;
    return fullRange ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
}

// libyuv takes strides as int, so each plane's row pitch is narrowed here.
int stride(const PixelBuffer& b, size_t plane) { return static_cast<int>(b.bytesPerRowOfPlane(plane)); }

}  // namespace

bool imageSupportsPixelFormat(OSType format) {
    return format == kPixelFormat32BGRA || isNV12(format) || isPlanar420(format);
}

ImagePtr imageFromPixelBuffer(PixelBuffer& buffer, double scale) {
    const OSType f = buffer.pixelFormatType();
    if (!imageSupportsPixelFormat(f)) return nullptr;
    // The base addresses are read only while this lock is held, and it lasts until the Image has
    // been made from them.
    PixelBuffer::ScopedLock lock(buffer, PixelBuffer::kLockReadOnly);
    const int w = buffer.width();
    const int h = buffer.height();
    if (f == kPixelFormat32BGRA) {
        return Image::create(w, h, PixelOrder::kBGRA, buffer.baseAddress(), buffer.bytesPerRow(), scale);
    }
    // These checks apply only on the conversion path, before allocating w x h x 4 bytes: 1920 x
    // 1080 gives 7680-byte rows and 8294400 bytes.
    if (!isValidImageSize(w, h) || !isValidImageScale(scale)) return nullptr;
    std::vector<uint8_t> bgra(detail::tightStride(w) * static_cast<size_t>(h));
    const int dstStride = static_cast<int>(detail::tightStride(w));
    int rc = -1;
    // libyuv's ARGB output lies in memory as B, G, R, A, which matches the BGRA Image. NV12 passes
    // plane 1 as interleaved chroma, and the planar case passes planes 1 and 2 separately.
    if (isNV12(f)) {
        rc = libyuv::NV12ToARGBMatrix(buffer.baseAddressOfPlane(0), stride(buffer, 0), buffer.baseAddressOfPlane(1),
                                      stride(buffer, 1), bgra.data(), dstStride, constantsFor(buffer), w, h);
    } else {
        rc = libyuv::I420ToARGBMatrix(buffer.baseAddressOfPlane(0), stride(buffer, 0), buffer.baseAddressOfPlane(1),
                                      stride(buffer, 1), buffer.baseAddressOfPlane(2), stride(buffer, 2), bgra.data(),
                                      dstStride, constantsFor(buffer), w, h);
    }
    // A nonzero libyuv result returns null, never a partly filled image.
    if (rc != 0) return nullptr;
    return std::make_shared<const Image>(w, h, detail::tightStride(w), std::move(bgra), scale);
}

PixelBufferPtr pixelBufferFromImage(const Image& image, int* status) {
    auto buffer = PixelBuffer::create(kPixelFormat32BGRA, image.pixelWidth(), image.pixelHeight(), {}, status);
    if (!buffer) return nullptr;
    // Lock flags of 0 lock for writing. The rows are copied with the same order on both sides, so
    // nothing is swapped, and the buffer's rows may be wider than the image's.
    PixelBuffer::ScopedLock lock(*buffer, 0);
    detail::copyPixelRows(image.bytes(), image.bytesPerRow(), PixelOrder::kBGRA, buffer->baseAddress(),
                          buffer->bytesPerRow(), PixelOrder::kBGRA, image.pixelWidth(), image.pixelHeight());
    return buffer;
}

}  // namespace platform::gpu
