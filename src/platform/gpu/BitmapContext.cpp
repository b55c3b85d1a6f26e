/*
 * Provides a drawing target of width by height 4-byte pixels, either in a zeroed buffer the
 * context owns or over caller memory with the caller's stride. Each drawing call builds a fresh
 * cairo surface and cairo context through draw(), so the only state between calls is state_: an
 * accumulated translation and an optional clip in point units. saveGState and restoreGState push
 * and pop copies of state_, and makeImage snapshots the current pixels into an Image.
 */
#include <tidecast/platform/gpu/BitmapContext.h>

#include <algorithm>
#include <cmath>

#include "platform/gpu/ImageSupport.h"

namespace platform::gpu {

using detail::tightStride;

std::unique_ptr<BitmapContext> BitmapContext::create(int pixelWidth, int pixelHeight, PixelOrder order, double scale) {
    if (!isValidImageSize(pixelWidth, pixelHeight) || !isValidImageScale(scale)) return nullptr;
    std::unique_ptr<BitmapContext> c(
        new BitmapContext(nullptr, pixelWidth, pixelHeight, tightStride(pixelWidth), order, scale));
    // Owned rows are tightStride(width) bytes, zero-filled; data_ is set only after the assign, so
    // it points at the vector's final storage.
    c->own_.assign(tightStride(pixelWidth) * static_cast<size_t>(pixelHeight), 0);
    c->data_ = c->own_.data();
    return c;
}

std::unique_ptr<BitmapContext> BitmapContext::createWithSize(const Size& points, double scale, PixelOrder order) {
    if (!isValidImageScale(scale) || !(points.width > 0) || !(points.height > 0)) return nullptr;
    // Pixel size rounds up so a partial pixel is still covered: 10.5 by 4 points at scale 2 gives
    // 21 by 8 pixels, and 10.2 points gives ceil(20.4) = 21.
    const double w = std::ceil(points.width * scale);
    const double h = std::ceil(points.height * scale);
    // Checked in double before the int cast, so an infinite or huge size cannot overflow the cast;
    // the negated comparison also rejects NaN.
    if (!(w <= Image::kMaxDimension) || !(h <= Image::kMaxDimension)) return nullptr;
    return create(static_cast<int>(w), static_cast<int>(h), order, scale);
}

std::unique_ptr<BitmapContext> BitmapContext::createOverMemory(uint8_t* pixels, int pixelWidth, int pixelHeight,
                                                               size_t bytesPerRow, PixelOrder order) {
    if (!pixels || !isValidImageSize(pixelWidth, pixelHeight) || bytesPerRow < tightStride(pixelWidth)) return nullptr;
    // The memory is borrowed: the caller keeps it alive with height rows of bytesPerRow bytes
    // each, and the scale is fixed at 1.
    return std::unique_ptr<BitmapContext>(new BitmapContext(pixels, pixelWidth, pixelHeight, bytesPerRow, order, 1.0));
}

BitmapContext::BitmapContext(uint8_t* data, int width, int height, size_t stride, PixelOrder order, double scale)
    : data_(data), width_(width), height_(height), stride_(stride), order_(order), scale_(scale) {}

BitmapContext::~BitmapContext() = default;

template <class Draw>
void BitmapContext::draw(const Draw& drawing) {
    // cairo draws premultiplied BGRA with rows a multiple of 4 bytes apart. A bitmap of that
    // layout is drawn in place; any other goes through a BGRA working copy, refreshed from
    // the memory first so that what the caller put there is the starting picture.
    const bool direct = order_ == PixelOrder::kBGRA && stride_ % 4 == 0;
    uint8_t* pixels = data_;
    size_t stride = stride_;
    if (!direct) {
        scratch_.resize(tightStride(width_) * static_cast<size_t>(height_));
        detail::copyPixelRows(data_, stride_, order_, scratch_.data(), tightStride(width_), PixelOrder::kBGRA, width_,
                              height_);
        pixels = scratch_.data();
        stride = tightStride(width_);
    }
    cairo_surface_t* surface = detail::surfaceOver(pixels, width_, height_, stride);
    cairo_t* cr = cairo_create(surface);
    // Scale, then clip, then translate: the stored clip already includes the translation, so it
    // has to be set before the translation is applied.
    cairo_scale(cr, scale_, scale_);
    if (state_.clip) {
        cairo_rectangle(cr, state_.clip->x, state_.clip->y, state_.clip->width, state_.clip->height);
        cairo_clip(cr);
    }
    cairo_translate(cr, state_.tx, state_.ty);
    drawing(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
    // The working copy goes back row by row, so bytes past the pixels in a wider caller stride
    // keep their contents.
    if (!direct) {
        detail::copyPixelRows(scratch_.data(), tightStride(width_), PixelOrder::kBGRA, data_, stride_, order_, width_,
                              height_);
    }
}

void BitmapContext::drawImage(const Image& image, const Rect& rect) {
    if (!(rect.width > 0) || !(rect.height > 0)) return;
    draw([&](cairo_t* cr) { detail::paintImage(cr, image, rect.x, rect.y, rect.width, rect.height); });
}

void BitmapContext::fillRect(const Rect& rect, const Color& color) {
    if (!(rect.width > 0) || !(rect.height > 0)) return;
    draw([&](cairo_t* cr) {
        cairo_set_source_rgba(cr, color.red, color.green, color.blue, color.alpha);
        cairo_rectangle(cr, rect.x, rect.y, rect.width, rect.height);
        cairo_fill(cr);
    });
}

void BitmapContext::clear() {
    // Only the pixel bytes of each row are zeroed; padding in a wider stride is left as it was.
    for (int y = 0; y < height_; ++y) {
        std::fill_n(data_ + stride_ * static_cast<size_t>(y), tightStride(width_), uint8_t{0});
    }
}

void BitmapContext::translateBy(double dx, double dy) {
    state_.tx += dx;
    state_.ty += dy;
}

void BitmapContext::clipToRect(const Rect& rect) {
    // The current translation is folded into the stored clip so that later translations do not
    // move it; negative sizes become empty.
    Rect r{rect.x + state_.tx, rect.y + state_.ty, std::max(rect.width, 0.0), std::max(rect.height, 0.0)};
    if (state_.clip) {
        const Rect& c = *state_.clip;
        const double x0 = std::max(r.x, c.x);
        const double y0 = std::max(r.y, c.y);
        const double x1 = std::min(r.x + r.width, c.x + c.width);
        const double y1 = std::min(r.y + r.height, c.y + c.height);
        // Intersection with the earlier clip: disjoint rectangles give a zero-size clip, which
        // hides all later drawing rather than removing the clip.
        r = {x0, y0, std::max(x1 - x0, 0.0), std::max(y1 - y0, 0.0)};
    }
    state_.clip = r;
}

void BitmapContext::saveGState() { saved_.push_back(state_); }

void BitmapContext::restoreGState() {
    // An unmatched restore is ignored.
    if (saved_.empty()) return;
    state_ = saved_.back();
    saved_.pop_back();
}

ImagePtr BitmapContext::makeImage() const { return Image::create(width_, height_, order_, data_, stride_, scale_); }

}  // namespace platform::gpu
