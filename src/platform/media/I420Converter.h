#pragma once
// Turns pixel buffers into I420 pictures of one fixed size, as the encoders want them.
// A source of another aspect ratio is scaled to fill the picture and its overflow is cut off
// equally on both sides (aspect fill); a source of the same size is converted without
// scaling. Sources: 'BGRA', NV12 ('420v', '420f') and planar 4:2:0 ('y420', 'f420').
// BGRA becomes BT.601 limited-range YCbCr; YCbCr sources keep their values.
//
// One converter is used from one thread at a time; the picture it returns stays valid until
// its next conversion.
#include <cstdint>
#include <vector>

#include <tidecast/platform/media/PixelBuffer.h>

namespace platform {

struct I420Picture {
    int width = 0;
    int height = 0;
    const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    int strides[3] = {0, 0, 0};
};

class I420Converter {
public:
    I420Converter(int width, int height);

    static bool supportsFormat(OSType format);
    // The source (locked read-only while it is read) as a picture of the converter's size;
    // false for an unsupported format or a conversion failure.
    bool convert(PixelBuffer& source, I420Picture& picture);
    // The same, written straight into `store` (tightly packed Y, Cb, Cr; resized when too
    // small, never cleared: every byte of the picture is written), so a caller can hand the
    // picture on without copying it. `picture` points into `store`.
    bool convertInto(PixelBuffer& source, std::vector<uint8_t>& store, I420Picture& picture);

    int width() const { return width_; }
    int height() const { return height_; }

private:
    int width_;
    int height_;
    std::vector<uint8_t> picture_;  // the converted picture: Y, then Cb, then Cr
    std::vector<uint8_t> scratch_;  // the source region before scaling
};

}  // namespace platform
