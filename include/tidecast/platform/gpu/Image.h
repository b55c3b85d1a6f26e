#pragma once
// Still pictures in main memory (PNG or raw BGRA), drawn and coded with cairo.
//
// An Image is immutable and shared by reference (ImagePtr = shared_ptr<const Image>), so any
// thread may read or draw it while another holds it. It has:
//  - a bitmap of pixelWidth() x pixelHeight() pixels, 8 bits per channel, alpha
//    premultiplied, stored B, G, R, A in memory (cairo's ARGB32 on a little-endian machine),
//    rows bytesPerRow() apart, first row = top of the picture;
//  - a scale: pixels per point. size() is the size in points (pixels / scale), the size
//    that layout code and the "display size" of a watermark speak of.
// Images come from raw pixels (either byte order, premultiplied), PNG files or PNG bytes,
// or a BitmapContext (BitmapContext.h); inside the library they also come from pixel
// buffers and become GL textures.
//
// PNG files are decoded and written by cairo: a PNG without alpha gives an opaque image;
// straight (non-premultiplied) PNG alpha becomes premultiplied on load and is undone on
// save. Images larger than kMaxDimension on either side, or of more than kMaxPixelCount
// pixels (8192 x 4096: 128 MiB of bitmap), are refused; a PNG is refused from its header,
// before anything is decoded.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <tidecast/Export.h>
#include <tidecast/platform/media/Geometry.h>
#include <tidecast/platform/runtime/Error.h>

namespace platform::gpu {

// Byte order of a 4-byte pixel in memory; alpha is premultiplied in both.
enum class PixelOrder {
    kBGRA,  // B, G, R, A: the platform's "32-bit little-endian, premultiplied alpha first"
    kRGBA,  // R, G, B, A: "premultiplied alpha last", what GL uploads as GL_RGBA
};

// Domain of the errors the image layer reports.
inline constexpr const char* kImageErrorDomain = "platform.gpu.image";
inline constexpr long kImageErrorInvalidArgument = 1;  // empty, oversized or inconsistent input
inline constexpr long kImageErrorDecode = 2;           // not a readable PNG
inline constexpr long kImageErrorWrite = 3;            // the file could not be written
inline constexpr long kImageErrorGL = 4;               // GL refused (TextureLoader)

class Image;
using ImagePtr = std::shared_ptr<const Image>;

class TIDECAST_API Image {
public:
    static constexpr int kMaxDimension = 16384;
    static constexpr int64_t kMaxPixelCount = int64_t{1} << 25;

    // Copies `height` rows of `width` premultiplied pixels in `order`, `bytesPerRow` apart.
    // Null for an empty or oversized picture, a null pointer, rows too short or a scale
    // that is not a positive finite number.
    static ImagePtr create(int width, int height, PixelOrder order, const uint8_t* pixels, size_t bytesPerRow,
                           double scale = 1.0);
    // Decodes a PNG file or PNG bytes. Null, with *error set when given, on failure.
    static ImagePtr createFromPNGFile(const std::string& path, double scale = 1.0, ErrorPtr* error = nullptr);
    static ImagePtr createFromPNGData(std::span<const uint8_t> bytes, double scale = 1.0, ErrorPtr* error = nullptr);

    int pixelWidth() const { return width_; }
    int pixelHeight() const { return height_; }
    double scale() const { return scale_; }
    // Size in points: the pixel size divided by the scale.
    Size size() const { return {width_ / scale_, height_ / scale_}; }
    Size pixelSize() const { return {static_cast<double>(width_), static_cast<double>(height_)}; }

    // The bitmap (premultiplied B, G, R, A).
    const uint8_t* bytes() const { return pixels_.data(); }
    size_t bytesPerRow() const { return stride_; }
    // A copy with rows of exactly width x 4 bytes in the given order.
    std::vector<uint8_t> copyPixels(PixelOrder order) const;

    // The picture stretched over a new bitmap of width x height pixels (each axis on its own,
    // bilinear, edges padded, so a border pixel is never blended with transparency), same
    // scale. Null for an empty or oversized size.
    ImagePtr scaledToPixelSize(int width, int height) const;
    // The same bitmap with another scale (null for a scale that is not positive and finite).
    ImagePtr withScale(double scale) const;

    // PNG of the picture (alpha undone, 8 bits per channel RGBA).
    bool writePNG(const std::string& path, ErrorPtr* error = nullptr) const;
    std::vector<uint8_t> pngData() const;

    // Holds a bitmap the caller has made (premultiplied BGRA, rows `stride` apart, a multiple
    // of 4 at least width x 4). Used by the layer's own makers; prefer create().
    Image(int width, int height, size_t stride, std::vector<uint8_t> pixels, double scale);

private:
    int width_;
    int height_;
    size_t stride_;
    std::vector<uint8_t> pixels_;
    double scale_;
};

// True when the scale is a positive finite number.
TIDECAST_API bool isValidImageScale(double scale);
// True when width x height is a size an Image may have.
TIDECAST_API bool isValidImageSize(int64_t width, int64_t height);

}  // namespace platform::gpu
