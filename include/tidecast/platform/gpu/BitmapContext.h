#pragma once
// A drawing surface over a bitmap of premultiplied 4-byte pixels (our CGBitmapContext and
// UIGraphics image context), drawn with cairo.
//
// Coordinates are in points with the origin at the bitmap's first row and y growing towards
// the last row (no flip); a context of scale s has s x s pixels per point, so an image
// context of 100 x 50 points at scale 2 is a bitmap of 200 x 100 pixels. Drawing composites
// source-over (premultiplied), like the platform's default.
//
// The bitmap is the context's own (create) or memory the caller owns (createOverMemory,
// e.g. a locked pixel buffer's plane 0): every drawing call leaves its result in that memory
// before it returns, in the context's byte order. A context is used from one thread at a time.
//
// Graphics state: drawing goes through an origin offset (translateBy) and an optional clip
// rectangle (clipToRect), both in points; saveGState / restoreGState keep and bring back
// the state in pairs, so a view tree can draw each layer in its own coordinates.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <tidecast/Export.h>
#include <tidecast/platform/gpu/Image.h>
#include <tidecast/platform/media/Geometry.h>

namespace platform::gpu {

// A straight (not premultiplied) colour, each channel 0..1.
struct TIDECAST_API Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
};

class TIDECAST_API BitmapContext {
public:
    // A transparent bitmap of width x height pixels (as points x scale, rounded up by the
    // caller). Null for an empty or oversized size or an invalid scale.
    static std::unique_ptr<BitmapContext> create(int pixelWidth, int pixelHeight, PixelOrder order,
                                                 double scale = 1.0);
    // An image context of a size in points (each side times the scale, rounded up).
    static std::unique_ptr<BitmapContext> createWithSize(const Size& points, double scale, PixelOrder order);
    // Draws into `pixels` (height rows, bytesPerRow apart; at least width x 4 bytes each);
    // what the memory holds is the starting picture. Null for bad arguments.
    static std::unique_ptr<BitmapContext> createOverMemory(uint8_t* pixels, int pixelWidth, int pixelHeight,
                                                           size_t bytesPerRow, PixelOrder order);
    ~BitmapContext();
    BitmapContext(const BitmapContext&) = delete;
    BitmapContext& operator=(const BitmapContext&) = delete;

    int pixelWidth() const { return width_; }
    int pixelHeight() const { return height_; }
    double scale() const { return scale_; }
    PixelOrder order() const { return order_; }
    uint8_t* data() const { return data_; }
    size_t bytesPerRow() const { return stride_; }

    // Draws the image stretched over `rect` (points), each axis on its own, composited over
    // what is there. An empty rectangle draws nothing.
    void drawImage(const Image& image, const Rect& rect);
    // Composites a colour over `rect`.
    void fillRect(const Rect& rect, const Color& color);
    // Every pixel transparent black (whatever the graphics state).
    void clear();

    // Moves the origin of later drawing by (dx, dy) points.
    void translateBy(double dx, double dy);
    // Limits later drawing to the intersection of the current clip and `rect` (current
    // coordinates). An empty rectangle clips everything away.
    void clipToRect(const Rect& rect);
    void saveGState();
    // Brings back the state of the matching saveGState; without one it changes nothing.
    void restoreGState();

    // A copy of the bitmap as an image of the context's scale.
    ImagePtr makeImage() const;

private:
    BitmapContext(uint8_t* data, int width, int height, size_t stride, PixelOrder order, double scale);
    template <class Draw>
    void draw(const Draw& draw);

    uint8_t* data_;
    int width_;
    int height_;
    size_t stride_;
    PixelOrder order_;
    double scale_;
    struct GState {
        double tx = 0;  // origin offset, points
        double ty = 0;
        std::optional<Rect> clip;  // in untranslated points
    };
    GState state_;
    std::vector<GState> saved_;
    std::vector<uint8_t> own_;      // the bitmap when the context owns it
    std::vector<uint8_t> scratch_;  // BGRA working copy of an RGBA bitmap
};

}  // namespace platform::gpu
