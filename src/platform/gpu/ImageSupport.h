#pragma once
// Internals the image layer's files share: row copies between the two byte orders, cairo
// surfaces over premultiplied BGRA memory, and the stretched draw of an image.
#include <cairo.h>

#include <cstddef>
#include <cstdint>

#include <tidecast/platform/gpu/Image.h>

namespace platform::gpu::detail {

// Copies `height` rows of `width` 4-byte pixels, swapping red and blue when the orders
// differ.
void copyPixelRows(const uint8_t* src, size_t srcStride, PixelOrder srcOrder, uint8_t* dst, size_t dstStride,
                   PixelOrder dstOrder, int width, int height);

// A cairo ARGB32 surface over BGRA memory (rows `stride` apart, a multiple of 4). cairo only
// reads it when it is used as a source. The caller destroys it.
cairo_surface_t* surfaceOver(const uint8_t* bgra, int width, int height, size_t stride);

// Composites `image` stretched over `rect` (user-space units of `cr`), bilinear, edges padded.
void paintImage(cairo_t* cr, const Image& image, double x, double y, double width, double height);

// Rows of an ARGB32 bitmap of `width` pixels: width x 4 bytes.
inline size_t tightStride(int width) { return static_cast<size_t>(width) * 4; }

}  // namespace platform::gpu::detail
