#pragma once
// What the rotate processors offer: place a rectangle of each input frame into a rectangle
// of an output frame, scaled by an aspect mode, then turn or mirror the result by a rotate
// mode, on the GPU.
//
// Geometry is in pixels with the origin at a buffer's first pixel of its first row (x along
// the row, y with the row index); the source frame is the latest input.
//  - aspectMode: 1 fit (one factor, the scaled source rectangle centred in the destination
//    rectangle, only that box drawn), 2 fill (the larger factor, the source rectangle's
//    origin on the destination rectangle's origin, cut at the far sides), any other value
//    stretch (the whole source frame over the whole output frame; only the destination
//    rectangle is drawn).
//  - rotateMode: 0 none, 1 a quarter turn clockwise, 2 a half turn, 3 a quarter turn
//    counter-clockwise, 4 rows reversed (top to bottom), 5 each row reversed (left to right);
//    any other value none. Modes 1 and 3 swap the output's width and height; the placement
//    is then worked out in the turned frame.
// Pixels outside the drawn box keep what the output held before. A source rectangle without
// area is refused: nothing is drawn and an error is logged until a usable one is set.
#include <cstdint>

#include <tidecast/Export.h>
#include <tidecast/platform/gpu/Matrix4.h>
#include <tidecast/platform/media/Geometry.h>
#include <tidecast/platform/media/PixelBuffer.h>

class TIDECAST_API RVRotatePixelBufferProcessorProtocol {
public:
    virtual ~RVRotatePixelBufferProcessorProtocol() = default;

    // The processed frame; the result is the processor's, from a small pool (a frame the
    // caller still holds is not rewritten), and new buffers follow every setting.
    virtual platform::PixelBufferPtr processPixelBuffer(const platform::PixelBufferPtr& buffer) = 0;
    virtual platform::Rect sourceRect() const = 0;
    virtual void setSourceRect(const platform::Rect& rect) = 0;
    virtual platform::Rect destRect() const = 0;
    virtual void setDestRect(const platform::Rect& rect) = 0;
    virtual platform::Size destFrameSize() const = 0;
    virtual void setDestFrameSize(const platform::Size& size) = 0;
    virtual int32_t aspectMode() const = 0;
    virtual void setAspectMode(int32_t mode) = 0;
    virtual uint64_t rotateMode() const = 0;
    virtual void setRotateMode(uint64_t mode) = 0;
};

// The turn of a rotate mode as a matrix on normalised device coordinates (the identity for
// modes without one); near-zero entries are the single-precision cosine and sine.
TIDECAST_API platform::gpu::Matrix4 RVRotateMatrix(uint64_t rotateMode);
// Modes 1 and 3.
TIDECAST_API bool RVRotateModeSwapsSize(uint64_t rotateMode);

// The placement of one source frame: the vertex matrix applied before the turn and the box
// that may be written, in the output's pixels. `valid` is false (nothing to draw) for a source
// rectangle without area, a source frame without pixels or an empty output frame.
struct TIDECAST_API RVRotatePlacement {
    platform::gpu::Matrix4 matrix;
    platform::Rect box;
    bool valid = false;
};
TIDECAST_API RVRotatePlacement RVRotatePlacementFor(const platform::Size& sourceFrameSize,
                                                    const platform::Rect& sourceRect, const platform::Rect& destRect,
                                                    const platform::Size& destFrameSize, int32_t aspectMode,
                                                    uint64_t rotateMode);
