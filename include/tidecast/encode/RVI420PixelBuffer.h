#pragma once
// A planar I420 picture in main memory: the three planes Y, U (Cb) and V (Cr) in one owned
// block, with the C functions that make, query and free it.
//
// Chroma planes have height / 2 rows. Stride rule, as readers apply it: when the luma stride
// is not 0 and is exactly twice the Cb stride, the three strides are the distances between
// rows; otherwise rows are tightly packed, width, width / 2 and width / 2 bytes apart. A
// reader takes width (luma) or width / 2 (chroma) bytes from each row either way.
// A new record is black: Y bytes 0, U and V bytes 128.
#include <cstddef>
#include <cstdint>

#include <tidecast/Export.h>

struct TIDECAST_API RVI420PixelBuffer {
    int32_t width = 0;
    int32_t height = 0;
    int32_t strides[3] = {0, 0, 0};
    uint8_t* data = nullptr;  // owned: the whole block, which is also the Y plane
    uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    size_t dataSize = 0;  // bytes in `data`, so readers can check a plane lies inside it
};

// Results of the constructors other than 0.
inline constexpr int kRVI420PixelBufferErrorInvalidArgument = -1;  // negative or too large a size
inline constexpr int kRVI420PixelBufferErrorOutOfMemory = -2;

// Explicit strides: a block of height x yStride + (height / 2) x (uStride + vStride) bytes.
TIDECAST_API int RVI420PixelBufferNew(int32_t width, int32_t height, int32_t yStride, int32_t uStride, int32_t vStride,
                                      RVI420PixelBuffer** out);
// Tightly packed: with n = width x height, (3 x n) / 2 bytes, U at n, V at (5 x n) / 4,
// strides stored as 0.
TIDECAST_API int RVI420PixelBufferCreate(int32_t width, int32_t height, RVI420PixelBuffer** out);
// Rows aligned to 16 bytes: c = ceil(width / 2) rounded up to a multiple of 16, strides
// 2c, c, c (so the luma rows are wide enough for an odd width too).
TIDECAST_API int RVI420PixelBufferCreateWithStride(int32_t width, int32_t height, RVI420PixelBuffer** out);
TIDECAST_API void RVI420PixelBufferRelease(RVI420PixelBuffer* buffer);
TIDECAST_API uint8_t* RVI420PixelBufferGetBaseAddress(const RVI420PixelBuffer* buffer);
// Null for a plane index outside 0..2.
TIDECAST_API uint8_t* RVI420PixelBufferGetBaseAddressOfPlane(const RVI420PixelBuffer* buffer, int32_t plane);
// 0 for a plane index outside 0..2.
TIDECAST_API int32_t RVI420PixelBufferGetStrideOfPlane(const RVI420PixelBuffer* buffer, int32_t plane);

// (value + alignment - 1) AND -alignment, in unsigned 32-bit arithmetic.
TIDECAST_API uint32_t RVAlign(uint32_t value, uint32_t alignment);

// How readers see a plane under the stride rule.
struct TIDECAST_API RVI420PlaneLayout {
    int32_t width = 0;       // bytes taken from each row
    int32_t height = 0;      // rows
    size_t rowDistance = 0;  // bytes from one row to the next
    uint8_t* base = nullptr;
};
// The layout of plane 0..2; `valid` false when the plane does not lie inside the block
// (a hand-made record with inconsistent strides), so a reader must not touch it.
TIDECAST_API RVI420PlaneLayout RVI420PixelBufferPlaneLayout(const RVI420PixelBuffer* buffer, int32_t plane,
                                                            bool* valid);
