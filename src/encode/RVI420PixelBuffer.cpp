/*
 * Allocates I420 pictures as one malloc'ed block holding the Y, U and V planes back to back, and
 * describes a plane's rows to readers. Each constructor works out the plane sizes in 64-bit
 * arithmetic, lets makeRecord allocate the record and its block, then sets the plane pointers and
 * fills luma with 0 and both chroma planes with 128. The three constructors differ only in stride
 * handling: caller-given strides, tightly packed rows, or rows padded to 16-byte chroma strides.
 * RVI420PixelBufferPlaneLayout checks that a plane's rows lie inside the block before a reader
 * uses them.
 */
#include <tidecast/encode/RVI420PixelBuffer.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace {

// Any block larger than INT32_MAX bytes is refused as an invalid argument, whichever constructor
// asked for it.
constexpr int64_t kMaxBlock = std::numeric_limits<int32_t>::max();

// Makes the record with its block; offsets and fills are checked by the callers.
int makeRecord(int32_t width, int32_t height, int64_t blockSize, RVI420PixelBuffer** out, RVI420PixelBuffer** made) {
    // A null `out` is rejected here, before anything is allocated; `*out` is left untouched on
    // every error path.
    if (!out || blockSize < 0 || blockSize > kMaxBlock) return kRVI420PixelBufferErrorInvalidArgument;
    auto* r = new (std::nothrow) RVI420PixelBuffer();
    if (!r) return kRVI420PixelBufferErrorOutOfMemory;
    // Asks for one byte when the block is empty (for example width or height 0), so that a null
    // from malloc always means out of memory; dataSize still records 0.
    r->data = static_cast<uint8_t*>(std::malloc(blockSize > 0 ? static_cast<size_t>(blockSize) : 1));
    // Deletes the record on failure so nothing leaks, and `*made` is not written.
    if (!r->data) {
        delete r;
        return kRVI420PixelBufferErrorOutOfMemory;
    }
    r->width = width;
    r->height = height;
    r->dataSize = static_cast<size_t>(blockSize);
    *made = r;
    return 0;
}

// Counts of zero or less write nothing, so empty planes never reach memset.
void fill(uint8_t* at, int64_t count, uint8_t value) {
    if (count > 0) std::memset(at, value, static_cast<size_t>(count));
}

}  // namespace

int RVI420PixelBufferNew(int32_t width, int32_t height, int32_t yStride, int32_t uStride, int32_t vStride,
                         RVI420PixelBuffer** out) {
    if (width < 0 || height < 0 || yStride < 0 || uStride < 0 || vStride < 0) {
        return kRVI420PixelBufferErrorInvalidArgument;
    }
    // Chroma planes take height / 2 rows, rounded down. Example: height 5 with strides 8, 4 and 4
    // gives 40 + 8 + 8 = 56 bytes. The width is stored but never checked against the strides.
    const int64_t ySize = int64_t{height} * yStride;
    const int64_t uSize = int64_t{height / 2} * uStride;
    const int64_t vSize = int64_t{height / 2} * vStride;
    RVI420PixelBuffer* r = nullptr;
    if (int rc = makeRecord(width, height, ySize + uSize + vSize, out, &r)) return rc;
    r->strides[0] = yStride;
    r->strides[1] = uStride;
    r->strides[2] = vStride;
    r->planes[0] = r->data;
    // The planes are contiguous: U starts right after the ySize bytes of Y, and V right after U.
    r->planes[1] = r->data + ySize;
    r->planes[2] = r->planes[1] + uSize;
    fill(r->planes[0], ySize, 0);
    fill(r->planes[1], uSize, 128);
    fill(r->planes[2], vSize, 128);
    *out = r;
    return 0;
}

// Tightly packed layout with no strides set. Example: a 4x2 picture gives n = 8, a 12-byte block,
// U at offset 8 and V at offset 10, each 2 bytes.
int RVI420PixelBufferCreate(int32_t width, int32_t height, RVI420PixelBuffer** out) {
    if (width < 0 || height < 0) return kRVI420PixelBufferErrorInvalidArgument;
    const int64_t n = int64_t{width} * height;
    // Checking n first keeps 3n/2 well inside int64; makeRecord still refuses a 3n/2 above
    // kMaxBlock.
    if (n > kMaxBlock) return kRVI420PixelBufferErrorInvalidArgument;
    RVI420PixelBuffer* r = nullptr;
    if (int rc = makeRecord(width, height, (3 * n) / 2, out, &r)) return rc;
    r->planes[0] = r->data;
    r->planes[1] = r->data + n;
    // Equals n + n/4 in integer division, so V follows the n/4 bytes of U.
    r->planes[2] = r->data + (5 * n) / 4;
    fill(r->planes[0], n, 0);
    fill(r->planes[1], n / 4, 128);
    fill(r->planes[2], n / 4, 128);
    *out = r;
    return 0;
}

int RVI420PixelBufferCreateWithStride(int32_t width, int32_t height, RVI420PixelBuffer** out) {
    if (width < 0 || height < 0) return kRVI420PixelBufferErrorInvalidArgument;
    // Half the width rounded up, so the luma rows (2c) hold an odd width as well.
    const int64_t c = ((int64_t{width} + 1) / 2 + 15) / 16 * 16;
    const int64_t ySize = 2 * c * height;
    const int64_t cSize = c * (height / 2);
    // This bound makes the int32_t stride casts below exact; the total size is checked again in
    // makeRecord.
    if (2 * c > kMaxBlock) return kRVI420PixelBufferErrorInvalidArgument;
    RVI420PixelBuffer* r = nullptr;
    if (int rc = makeRecord(width, height, ySize + 2 * cSize, out, &r)) return rc;
    r->strides[0] = static_cast<int32_t>(2 * c);
    r->strides[1] = static_cast<int32_t>(c);
    r->strides[2] = static_cast<int32_t>(c);
    r->planes[0] = r->data;
    r->planes[1] = r->data + ySize;
    r->planes[2] = r->planes[1] + cSize;
    fill(r->planes[0], ySize, 0);
    fill(r->planes[1], cSize, 128);
    fill(r->planes[2], cSize, 128);
    *out = r;
    return 0;
}

// A null buffer is ignored. Otherwise the plane block and the record are freed together, so plane
// pointers must not be used afterwards.
void RVI420PixelBufferRelease(RVI420PixelBuffer* buffer) {
    if (!buffer) return;
    std::free(buffer->data);
    delete buffer;
}

uint8_t* RVI420PixelBufferGetBaseAddress(const RVI420PixelBuffer* buffer) { return buffer ? buffer->data : nullptr; }

uint8_t* RVI420PixelBufferGetBaseAddressOfPlane(const RVI420PixelBuffer* buffer, int32_t plane) {
    // A plane index outside 0..2, or a null buffer, gives null.
    if (!buffer || plane < 0 || plane > 2) return nullptr;
    return buffer->planes[plane];
}

int32_t RVI420PixelBufferGetStrideOfPlane(const RVI420PixelBuffer* buffer, int32_t plane) {
    if (!buffer || plane < 0 || plane > 2) return 0;
    return buffer->strides[plane];
}

// Rounds up to a multiple of `alignment` by masking with its two's complement, which only works
// for a power of two. Example: RVAlign(33, 16) = 48 & ~15 = 48.
uint32_t RVAlign(uint32_t value, uint32_t alignment) { return (value + alignment - 1) & (0u - alignment); }

RVI420PlaneLayout RVI420PixelBufferPlaneLayout(const RVI420PixelBuffer* buffer, int32_t plane, bool* valid) {
    RVI420PlaneLayout l;
    bool ok = buffer && buffer->data && plane >= 0 && plane <= 2 && buffer->width >= 0 && buffer->height >= 0;
    if (ok) {
        // Rows count as padded only in the shape CreateWithStride makes (luma stride nonzero and
        // twice the U stride). Any other buffer is read as packed rows of the plane's width, as
        // Create lays them out.
        const bool strided = buffer->strides[0] != 0 && buffer->strides[0] == 2 * int64_t{buffer->strides[1]};
        // Chroma planes are half size, rounded down.
        l.width = plane == 0 ? buffer->width : buffer->width / 2;
        l.height = plane == 0 ? buffer->height : buffer->height / 2;
        const int32_t distance = strided ? buffer->strides[plane] : l.width;
        l.rowDistance = distance > 0 ? static_cast<size_t>(distance) : 0;
        l.base = buffer->planes[plane];
        // The plane must start inside the block and its last row must end inside it.
        const auto begin = reinterpret_cast<uintptr_t>(buffer->data);
        const auto end = begin + buffer->dataSize;
        const auto base = reinterpret_cast<uintptr_t>(l.base);
        // A base equal to the block's end is allowed, for an empty plane that sits at the end of
        // the block.
        ok = distance >= 0 && base >= begin && base <= end && l.rowDistance >= static_cast<size_t>(l.width);
        if (ok && l.height > 0 && l.width > 0) {
            // The last row needs only its width, not a full stride. Example: CreateWithStride at
            // 33x3 gives luma 64 * 2 + 33 = 161 <= 256; for plane U, 16 bytes from offset 192 fit
            // within 64.
            const size_t need = l.rowDistance * static_cast<size_t>(l.height - 1) + static_cast<size_t>(l.width);
            ok = need <= end - base;
        }
    }
    // The layout is filled in even when it is invalid, so callers must check `valid`, which may be
    // null.
    if (valid) *valid = ok;
    return l;
}
