/*
 * Converts a BGRA buffer into bi-planar or three-plane YCbCr with libyuv. convert checks the
 * formats and sizes. When the output has the source's width and both sides are even, one libyuv
 * call converts the whole picture. Any other fitting size goes to convertSampled, which runs luma
 * and chroma through sampler_ into the row_ and chroma_ scratch vectors and then fills the chroma
 * edge left undrawn.
 */
#include "Common/RVSoftwareConversion.h"

#include <libyuv.h>

#include "Common/RVGPUProcessorSupport.h"

namespace {

bool isBiPlanar(platform::OSType f) {
    return f == platform::kPixelFormat420YpCbCr8BiPlanarFullRange || f == platform::kPixelFormat420YpCbCr8BiPlanarVideoRange;
}

bool isThreePlane(platform::OSType f) {
    return f == platform::kPixelFormat420YpCbCr8PlanarFullRange || f == platform::kPixelFormat420YpCbCr8Planar;
}

// Converts `rows` rows of BGRA (width w, `stride` apart) into the output's planes from row
// `y` (even) on.
int convertRows(const uint8_t* bgra, int stride, platform::PixelBuffer& out, int y, int w, int rows) {
    // Address of row `row` of plane p, from the plane's own bytes per row.
    auto plane = [&](size_t p, int row) {
        return out.baseAddressOfPlane(p) + out.bytesPerRowOfPlane(p) * static_cast<size_t>(row);
    };
    auto pitch = [&](size_t p) { return static_cast<int>(out.bytesPerRowOfPlane(p)); };
    if (isBiPlanar(out.pixelFormatType())) {
        // libyuv's ARGB is B, G, R, A in memory, which is the BGRA buffer's byte order; chroma
        // rows are half the luma rows, hence y / 2 with y even.
        return libyuv::ARGBToNV12(bgra, stride, plane(0, y), pitch(0), plane(1, y / 2), pitch(1), w, rows);
    }
    return libyuv::ARGBToI420(bgra, stride, plane(0, y), pitch(0), plane(1, y / 2), pitch(1), plane(2, y / 2),
                              pitch(2), w, rows);
}

}  // namespace

bool RVSoftwareConverter::convert(platform::PixelBuffer& source, platform::PixelBuffer& output) {
    const platform::OSType format = output.pixelFormatType();
    const int w = source.width();
    const int h = source.height();
    const int W = output.width();
    if (source.pixelFormatType() != platform::kPixelFormat32BGRA || !(isBiPlanar(format) || isThreePlane(format)) ||
        w <= 0 || h <= 0 || W < w || output.height() != h) {
        return false;
    }
    // Example: 640 x 360 into 640 x 360 takes the single pass; a 642-wide output or a height of
    // 361 is sampled. This check runs before the locks below, so convertSampled takes its own.
    if (W != w || w % 2 != 0 || h % 2 != 0) return convertSampled(source, output);
    platform::PixelBuffer::ScopedLock in(source, platform::PixelBuffer::kLockReadOnly);
    platform::PixelBuffer::ScopedLock out(output, 0);
    // libyuv returns 0 on success.
    return convertRows(source.baseAddress(), static_cast<int>(source.bytesPerRow()), output, 0, w, h) == 0;
}

bool RVSoftwareConverter::convertSampled(platform::PixelBuffer& source, platform::PixelBuffer& output) {
    platform::PixelBuffer::ScopedLock in(source, platform::PixelBuffer::kLockReadOnly);
    platform::PixelBuffer::ScopedLock out(output, 0);
    const int w = source.width();
    const int h = source.height();
    const int W = output.width();
    const uint8_t* base = source.baseAddress();
    const size_t stride = source.bytesPerRow();

    // Luma: every output pixel, the picture stretched over the output's width.
    uint8_t* luma = output.baseAddressOfPlane(0);
    const int lumaPitch = static_cast<int>(output.bytesPerRowOfPlane(0));
    // Same width but an odd size: luma needs no resampling, only chroma does.
    if (W == w) {
        if (libyuv::ARGBToI400(base, static_cast<int>(stride), luma, lumaPitch, w, h) != 0) return false;
    } else {
        // Horizontal step w / W, vertical step 1: example w 640, W 642 gives about 0.997 source
        // pixels per output column.
        sampler_.prepare({0, static_cast<double>(w) / W, 0, 1}, w, h, 0, W, 0, h);
        row_.resize(static_cast<size_t>(W) * 4);
        for (int y = 0; y < h; ++y) {
            sampler_.sampleRow(base, stride, y, row_.data());
            libyuv::ARGBToI400(row_.data(), W * 4, luma + static_cast<size_t>(lumaPitch) * y, lumaPitch, W, 1);
        }
    }

    // Chroma: (int)(W / 2) x (int)(h / 2) samples (at least one each way) spread over the
    // whole source.
    const int cw = RVDrawnChromaSamples(W);
    const int ch = RVDrawnChromaSamples(h);
    // Example: W 641 gives cw 320 and a step of 641 / 320, about 2.003 source pixels per chroma
    // sample.
    sampler_.prepare({0, static_cast<double>(w) / cw, 0, static_cast<double>(h) / ch}, w, h, 0, cw, 0, ch);
    row_.resize(static_cast<size_t>(cw) * 4);
    chroma_.resize(static_cast<size_t>(cw) * 3);
    uint8_t* cy = chroma_.data();
    uint8_t* cu = cy + cw;
    // chroma_ holds three cw-long rows: a Y row that is discarded, then U and V.
    uint8_t* cv = cu + cw;
    const bool biPlanar = isBiPlanar(output.pixelFormatType());
    for (int r = 0; r < ch; ++r) {
        sampler_.sampleRow(base, stride, r, row_.data());
        uint8_t* u = output.baseAddressOfPlane(1) + output.bytesPerRowOfPlane(1) * static_cast<size_t>(r);
        if (biPlanar) {
            // ARGBToI444 gives one U and V per sampled pixel; MergeUVPlane interleaves them into
            // the bi-planar CbCr row.
            libyuv::ARGBToI444(row_.data(), cw * 4, cy, cw, cu, cw, cv, cw, cw, 1);
            libyuv::MergeUVPlane(cu, cw, cv, cw, u, static_cast<int>(output.bytesPerRowOfPlane(1)), cw, 1);
        } else {
            uint8_t* v = output.baseAddressOfPlane(2) + output.bytesPerRowOfPlane(2) * static_cast<size_t>(r);
            // For three-plane output U and V go straight into planes 1 and 2, with cy taking the
            // unused Y row.
            libyuv::ARGBToI444(row_.data(), cw * 4, cy, cw, u, cw, v, cw, cw, 1);
        }
    }
    const size_t chromaPlanes = isBiPlanar(output.pixelFormatType()) ? 1 : 2;
    // Where a chroma plane is one wider or taller than the drawn cw x ch, the last sample is
    // repeated into it.
    for (size_t p = 1; p <= chromaPlanes; ++p) RVFillUndrawnChromaEdge(output, p, cw, ch);
    return true;
}
