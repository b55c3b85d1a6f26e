/*
 * Holds immutable pictures as tightly packed premultiplied BGRA rows with a scale, and converts
 * them to and from caller pixel buffers and PNG through cairo. Each factory builds pixels into a
 * vector handed to the Image, so an Image never points at caller memory. The detail helpers for
 * copying rows with a channel swap, wrapping pixels as a cairo surface and painting scaled are
 * shared with BitmapContext. PNG input is checked at the header before cairo decodes and across
 * the whole file after cairo fails, so errors name what is wrong.
 */
#include <tidecast/platform/gpu/Image.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/gpu/ImageSupport.h"
#include "platform/gpu/PngCheck.h"

namespace platform::gpu {

namespace detail {

void copyPixelRows(const uint8_t* src, size_t srcStride, PixelOrder srcOrder, uint8_t* dst, size_t dstStride,
                   PixelOrder dstOrder, int width, int height) {
    // Only tightStride(width) bytes per row are read or written, so padding in either stride is
    // left alone.
    const size_t rowBytes = tightStride(width);
    for (int y = 0; y < height; ++y) {
        const uint8_t* s = src + srcStride * static_cast<size_t>(y);
        uint8_t* d = dst + dstStride * static_cast<size_t>(y);
        if (srcOrder == dstOrder) {
            std::memcpy(d, s, rowBytes);
            continue;
        }
        // Differing orders are converted by swapping bytes 0 and 2 of each 4-byte pixel: bytes 10,
        // 20, 30, 255 become 30, 20, 10, 255, with alpha untouched.
        for (size_t i = 0; i < rowBytes; i += 4) {
            d[i + 0] = s[i + 2];
            d[i + 1] = s[i + 1];
            d[i + 2] = s[i + 0];
            d[i + 3] = s[i + 3];
        }
    }
}

cairo_surface_t* surfaceOver(const uint8_t* bgra, int width, int height, size_t stride) {
    // cairo takes a mutable pointer for every surface; as a source it never writes.
    return cairo_image_surface_create_for_data(const_cast<uint8_t*>(bgra), CAIRO_FORMAT_ARGB32, width, height,
                                               static_cast<int>(stride));
}

void paintImage(cairo_t* cr, const Image& image, double x, double y, double width, double height) {
    if (!(width > 0) || !(height > 0)) return;
    // The surface wraps the image's bytes for reading only and is destroyed before returning,
    // along with the pattern made from it.
    cairo_surface_t* source = surfaceOver(image.bytes(), image.pixelWidth(), image.pixelHeight(), image.bytesPerRow());
    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(source);
    // The pattern matrix maps user space to image pixels.
    cairo_matrix_t m;
    // Translate, then scale: a user point is shifted by -x, -y and then multiplied by pixels per
    // unit. For a 100-pixel-wide image drawn at x = 10 with width 50, user x 35 maps to (35 - 10)
    // * 2 = pixel 50.
    cairo_matrix_init_scale(&m, image.pixelWidth() / width, image.pixelHeight() / height);
    cairo_matrix_translate(&m, -x, -y);
    cairo_pattern_set_matrix(pattern, &m);
    cairo_pattern_set_filter(pattern, CAIRO_FILTER_GOOD);
    // PAD repeats the edge pixels past the image, so filtering does not fade the rectangle's
    // border toward transparent.
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    cairo_set_source(cr, pattern);
    cairo_rectangle(cr, x, y, width, height);
    cairo_fill(cr);
    cairo_pattern_destroy(pattern);
    cairo_surface_destroy(source);
}

}  // namespace detail

namespace {

using detail::tightStride;

void setError(ErrorPtr* error, long code, std::string description) {
    if (error) *error = Error::make(kImageErrorDomain, code, std::move(description));
}

struct ReadCursor {
    std::span<const uint8_t> bytes;
    size_t at = 0;
};

cairo_status_t readBytes(void* closure, unsigned char* data, unsigned int length) {
    auto* c = static_cast<ReadCursor*>(closure);
    // at never exceeds the size, so the subtraction cannot wrap; a request past the end fails the
    // read instead of copying beyond the span.
    if (length > c->bytes.size() - c->at) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, c->bytes.data() + c->at, length);
    c->at += length;
    return CAIRO_STATUS_SUCCESS;
}

cairo_status_t appendBytes(void* closure, const unsigned char* data, unsigned int length) {
    auto* out = static_cast<std::vector<uint8_t>*>(closure);
    // Each chunk cairo writes is appended, so the vector ends up holding the whole PNG.
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

bool isValidImageScale(double scale) { return std::isfinite(scale) && scale > 0; }

bool isValidImageSize(int64_t width, int64_t height) {
    // int64_t arguments let two in-range dimensions be multiplied without overflow before the
    // pixel-count limit is checked.
    return width > 0 && height > 0 && width <= Image::kMaxDimension && height <= Image::kMaxDimension &&
           width * height <= Image::kMaxPixelCount;
}

Image::Image(int width, int height, size_t stride, std::vector<uint8_t> pixels, double scale)
    : width_(width), height_(height), stride_(stride), pixels_(std::move(pixels)), scale_(scale) {}

ImagePtr Image::create(int width, int height, PixelOrder order, const uint8_t* pixels, size_t bytesPerRow,
                       double scale) {
    if (!pixels || !isValidImageSize(width, height) || !isValidImageScale(scale) || bytesPerRow < tightStride(width)) {
        return nullptr;
    }
    // The caller's buffer is only read here; the copy is stored as BGRA with tight rows, whatever
    // order came in.
    std::vector<uint8_t> copy(tightStride(width) * static_cast<size_t>(height));
    detail::copyPixelRows(pixels, bytesPerRow, order, copy.data(), tightStride(width), PixelOrder::kBGRA, width, height);
    return std::make_shared<const Image>(width, height, tightStride(width), std::move(copy), scale);
}

namespace {
// A refused PNG in the picture's words: "not a PNG picture", "PNG picture of W x H pixels is
// ...", "PNG picture cannot be decoded: ...".
void setPngRefusal(ErrorPtr* error, const PngRefusal& refusal) {
    switch (refusal.kind) {
        // kNone leaves *error untouched.
        case PngRefusal::Kind::kNone: break;
        case PngRefusal::Kind::kNotPng: setError(error, kImageErrorDecode, "not a PNG picture"); break;
        case PngRefusal::Kind::kSize:
            setError(error, kImageErrorInvalidArgument, "PNG picture of " + refusal.words);
            break;
        case PngRefusal::Kind::kDamaged:
            setError(error, kImageErrorDecode, "PNG picture cannot be decoded: " + refusal.words);
            break;
    }
}
}  // namespace

ImagePtr Image::createFromPNGData(std::span<const uint8_t> bytes, double scale, ErrorPtr* error) {
    // The header first, so a header that claims a huge picture is refused before cairo
    // allocates anything.
    if (const PngRefusal refusal = pngRefusal(bytes, PngCheckExtent::kHeader);
        refusal.kind != PngRefusal::Kind::kNone) {
        setPngRefusal(error, refusal);
        return nullptr;
    }
    // The scale is checked after the header, so bad data is reported ahead of a bad scale.
    if (!isValidImageScale(scale)) {
        setError(error, kImageErrorInvalidArgument, "invalid image scale");
        return nullptr;
    }
    ReadCursor cursor{bytes};
    // On failure cairo returns an error surface rather than null, so the status is checked and the
    // surface is still destroyed.
    cairo_surface_t* decoded = cairo_image_surface_create_from_png_stream(readBytes, &cursor);
    if (cairo_surface_status(decoded) != CAIRO_STATUS_SUCCESS) {
        // cairo gives "out of memory" for nearly every damaged file: name what is wrong.
        PngRefusal refusal = pngRefusal(bytes, PngCheckExtent::kWholeFile);
        // When the whole-file check finds nothing, cairo's own status text becomes the damage
        // description.
        if (refusal.kind == PngRefusal::Kind::kNone)
            refusal = {PngRefusal::Kind::kDamaged, cairo_status_to_string(cairo_surface_status(decoded))};
        setPngRefusal(error, refusal);
        cairo_surface_destroy(decoded);
        return nullptr;
    }
    const int width = cairo_image_surface_get_width(decoded);
    const int height = cairo_image_surface_get_height(decoded);
    // Whatever cairo decoded to (RGB24 for opaque pictures), paint it into premultiplied
    // BGRA with full alpha where the picture had none.
    std::vector<uint8_t> pixels(tightStride(width) * static_cast<size_t>(height));
    cairo_surface_t* target = detail::surfaceOver(pixels.data(), width, height, tightStride(width));
    cairo_t* cr = cairo_create(target);
    // SOURCE replaces the destination pixels outright instead of compositing onto the zeroed
    // buffer.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, decoded, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(target);
    cairo_surface_destroy(target);
    cairo_surface_destroy(decoded);
    return std::make_shared<const Image>(width, height, tightStride(width), std::move(pixels), scale);
}

ImagePtr Image::createFromPNGFile(const std::string& path, double scale, ErrorPtr* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        setError(error, kImageErrorInvalidArgument, "cannot open " + path);
        return nullptr;
    }
    // The whole file is read into memory; the extra parentheses keep this from parsing as a
    // function declaration.
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return createFromPNGData(bytes, scale, error);
}

std::vector<uint8_t> Image::copyPixels(PixelOrder order) const {
    std::vector<uint8_t> out(tightStride(width_) * static_cast<size_t>(height_));
    // Pixels come back with tight rows in the requested order, whatever the internal stride.
    detail::copyPixelRows(bytes(), stride_, PixelOrder::kBGRA, out.data(), tightStride(width_), order, width_, height_);
    return out;
}

ImagePtr Image::scaledToPixelSize(int width, int height) const {
    if (!isValidImageSize(width, height)) return nullptr;
    std::vector<uint8_t> pixels(tightStride(width) * static_cast<size_t>(height));
    cairo_surface_t* target = detail::surfaceOver(pixels.data(), width, height, tightStride(width));
    cairo_t* cr = cairo_create(target);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    detail::paintImage(cr, *this, 0, 0, width, height);
    cairo_destroy(cr);
    cairo_surface_flush(target);
    cairo_surface_destroy(target);
    // The point scale is kept, so resampling to a new pixel size also changes the size in points.
    return std::make_shared<const Image>(width, height, tightStride(width), std::move(pixels), scale_);
}

ImagePtr Image::withScale(double scale) const {
    if (!isValidImageScale(scale)) return nullptr;
    // The pixels are unchanged; only the scale, and so the size in points, differs.
    return std::make_shared<const Image>(width_, height_, stride_, pixels_, scale);
}

std::vector<uint8_t> Image::pngData() const {
    std::vector<uint8_t> out;
    cairo_surface_t* s = detail::surfaceOver(bytes(), width_, height_, stride_);
    // A failed encode yields an empty vector, which writePNG treats as an error.
    if (cairo_surface_write_to_png_stream(s, appendBytes, &out) != CAIRO_STATUS_SUCCESS) out.clear();
    cairo_surface_destroy(s);
    return out;
}

bool Image::writePNG(const std::string& path, ErrorPtr* error) const {
    const auto png = pngData();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // An empty encode, a failed write and a failed flush all give the same kImageErrorWrite error.
    if (png.empty() || !out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size())) ||
        !out.flush()) {
        setError(error, kImageErrorWrite, "cannot write " + path);
        return false;
    }
    return true;
}

}  // namespace platform::gpu
