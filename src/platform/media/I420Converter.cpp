/*
 * Converts a pixel buffer into an I420 picture of the converter's fixed size. fillRegion picks the
 * centred, even-aligned part of the source that has the target aspect ratio. One libyuv routine,
 * chosen by source format, converts that region into the output store when no scaling is needed,
 * or into scratch_ otherwise; I420Scale then stretches scratch_ bilinearly to the target size.
 * layout packs Y, Cb and Cr into one byte vector, and the picture handed back points into that
 * vector.
 */
#include "platform/media/I420Converter.h"

#include <libyuv.h>

#include <algorithm>

namespace platform {

namespace {

// Rounds up, so an odd dimension keeps a chroma sample for its last column or row: half(5) = 3.
int half(int v) { return (v + 1) / 2; }

struct Planes {
    uint8_t* y;
    uint8_t* u;
    uint8_t* v;
    int strideY;
    int strideC;
};

// Planes at tight strides, Y at w and chroma at half(w); for 640x480 that is 307200 bytes of Y and
// 76800 for each chroma plane, 460800 in all.
Planes layout(std::vector<uint8_t>& store, int w, int h) {
    const size_t ySize = size_t(w) * h;
    const size_t cSize = size_t(half(w)) * half(h);
    // Grows only: a store used again for the same size is neither reallocated nor refilled.
    if (store.size() < ySize + 2 * cSize) store.resize(ySize + 2 * cSize);
    return {store.data(), store.data() + ySize, store.data() + ySize + cSize, w, half(w)};
}

// The part of a w x h source that fills a W x H picture with the same aspect ratio, centred,
// on even coordinates so the chroma planes line up.
struct Region {
    int x, y, width, height;
};

// The cross products compare w/h with W/H without division; rounding adds half the divisor.
// Example 1920x1080 into 640x640: 1228800 > 691200, so width = (1080*640+320)/640 = 1080 and x =
// 420, giving a centred 1080x1080 square; equal ratios keep the whole source.
Region fillRegion(int w, int h, int W, int H) {
    Region r{0, 0, w, h};
    const int64_t lhs = int64_t(w) * H;
    const int64_t rhs = int64_t(W) * h;
    if (lhs > rhs) {  // source wider: cut left and right
        r.width = std::clamp(static_cast<int>((int64_t(h) * W + H / 2) / H) & ~1, 2, w);
        r.x = ((w - r.width) / 2) & ~1;
    } else if (lhs < rhs) {  // source taller: cut top and bottom
        // Example 480x640 into 640x480: 230400 < 409600, so height = (480*480+320)/640 = 360 and y
        // = 140.
        r.height = std::clamp(static_cast<int>((int64_t(w) * H + W / 2) / W) & ~1, 2, h);
        r.y = ((h - r.height) / 2) & ~1;
    }
    return r;
}

}  // namespace

// Sizes picture_ up front so the first convert() does not allocate.
I420Converter::I420Converter(int width, int height) : width_(width), height_(height) {
    layout(picture_, width_, height_);
}

bool I420Converter::supportsFormat(OSType format) {
    switch (format) {
        case kPixelFormat32BGRA:
        case kPixelFormat420YpCbCr8BiPlanarVideoRange:
        case kPixelFormat420YpCbCr8BiPlanarFullRange:
        case kPixelFormat420YpCbCr8Planar:
        case kPixelFormat420YpCbCr8PlanarFullRange:
            return true;
        default:
            return false;
    }
}

bool I420Converter::convert(PixelBuffer& source, I420Picture& picture) {
    return convertInto(source, picture_, picture);
}

bool I420Converter::convertInto(PixelBuffer& source, std::vector<uint8_t>& store, I420Picture& picture) {
    const OSType format = source.pixelFormatType();
    // Checked before the lock is taken, so a rejected source is never locked.
    if (!supportsFormat(format) || width_ <= 0 || height_ <= 0) return false;
    PixelBuffer::ScopedLock lock(source, PixelBuffer::kLockReadOnly);
    const Region r = fillRegion(source.width(), source.height(), width_, height_);
    // False only when the region already has the output size; a 1280x720 source into 640x360 keeps
    // the whole source as region and still scales.
    const bool scale = r.width != width_ || r.height != height_;
    Planes out = layout(store, width_, height_);
    // Without scaling, mid aliases out, so the conversion writes straight into the store.
    Planes mid = scale ? layout(scratch_, r.width, r.height) : out;

    int rc = -1;
    if (format == kPixelFormat32BGRA) {
        // libyuv's ARGB is B, G, R, A in memory, which is this format's byte order; 4 bytes per
        // pixel give the column offset.
        const uint8_t* src = source.baseAddress() + size_t(r.y) * source.bytesPerRow() + size_t(r.x) * 4;
        rc = libyuv::ARGBToI420(src, static_cast<int>(source.bytesPerRow()), mid.y, mid.strideY, mid.u, mid.strideC,
                                mid.v, mid.strideC, r.width, r.height);
    } else if (format == kPixelFormat420YpCbCr8BiPlanarVideoRange || format == kPixelFormat420YpCbCr8BiPlanarFullRange) {
        const uint8_t* y = source.baseAddressOfPlane(0) + size_t(r.y) * source.bytesPerRowOfPlane(0) + r.x;
        // Interleaved CbCr takes 2 bytes per chroma sample, so the byte offset of chroma column
        // r.x/2 is r.x again; the chroma row is r.y/2.
        const uint8_t* uv = source.baseAddressOfPlane(1) + size_t(r.y / 2) * source.bytesPerRowOfPlane(1) + r.x;
        rc = libyuv::NV12ToI420(y, static_cast<int>(source.bytesPerRowOfPlane(0)), uv,
                                static_cast<int>(source.bytesPerRowOfPlane(1)), mid.y, mid.strideY, mid.u, mid.strideC,
                                mid.v, mid.strideC, r.width, r.height);
    } else {
        const uint8_t* y = source.baseAddressOfPlane(0) + size_t(r.y) * source.bytesPerRowOfPlane(0) + r.x;
        // One byte per chroma sample here, so the offset is r.x/2; even region coordinates make
        // the halving exact.
        const uint8_t* u = source.baseAddressOfPlane(1) + size_t(r.y / 2) * source.bytesPerRowOfPlane(1) + r.x / 2;
        const uint8_t* v = source.baseAddressOfPlane(2) + size_t(r.y / 2) * source.bytesPerRowOfPlane(2) + r.x / 2;
        rc = libyuv::I420Copy(y, static_cast<int>(source.bytesPerRowOfPlane(0)), u,
                              static_cast<int>(source.bytesPerRowOfPlane(1)), v,
                              static_cast<int>(source.bytesPerRowOfPlane(2)), mid.y, mid.strideY, mid.u, mid.strideC,
                              mid.v, mid.strideC, r.width, r.height);
    }
    // libyuv returns 0 on success; on failure `picture` is left untouched.
    if (rc != 0) return false;
    if (scale) {
        rc = libyuv::I420Scale(mid.y, mid.strideY, mid.u, mid.strideC, mid.v, mid.strideC, r.width, r.height, out.y,
                               out.strideY, out.u, out.strideC, out.v, out.strideC, width_, height_,
                               libyuv::kFilterBilinear);
        if (rc != 0) return false;
    }
    picture.width = width_;
    picture.height = height_;
    picture.planes[0] = out.y;
    picture.planes[1] = out.u;
    picture.planes[2] = out.v;
    picture.strides[0] = out.strideY;
    picture.strides[1] = out.strideC;
    picture.strides[2] = out.strideC;
    return true;
}

}  // namespace platform
