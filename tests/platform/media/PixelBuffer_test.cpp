/*
 * Exercises the pixel buffer type and its pool: creation and plane geometry, locking, attachments,
 * copying, wrapping caller memory, and recycling. Most checks run a table of cases through create
 * and compare the reported geometry or status code, so a change to row alignment or plane layout
 * rules shows up as one mismatched row. Creation reports failure twice, as an empty pointer and
 * through an optional status out-parameter. The pool tests rely on a buffer going back to its
 * pool, up to the idle limit, when its last reference is dropped.
 */
#include <tidecast/platform/media/PixelBuffer.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>

using platform::PixelBuffer;
using platform::PixelBufferPool;

namespace {

// One expected layout: the format, size and row alignment handed to create, then per plane the
// width, height, bytes per pixel and bytes per row it must report.
struct PlaneCase {
    platform::OSType format;
    int width;
    int height;
    size_t alignment;
    std::vector<std::array<size_t, 4>> planes;  // width, height, bytes per pixel, bytes per row
};

}  // namespace

// Plane geometry by format, odd sizes and row alignment; planes lie inside the block, start
// on 64-byte boundaries, do not overlap, and a new buffer is zero-filled.
TEST(PixelBuffer, PlaneGeometryByFormat) {
    // Rows round up to the alignment, so BGRA width 5 is 20 bytes at alignment 1 but 64 at
    // alignment 64. The 4:2:0 chroma planes round odd sizes up, so 5x3 gives 3x2, and biplanar
    // chroma holds two bytes per sample, 3 × 2 = 6 bytes a row. At width 1281 and alignment 16,
    // luma's 1281 bytes and chroma's 641 × 2 = 1282 bytes both round up to 1296. An unknown
    // four-character code gets one 4-byte plane.
    const std::vector<PlaneCase> cases = {
        {platform::kPixelFormat32BGRA, 5, 3, 1, {{5, 3, 4, 20}}},
        {platform::kPixelFormat32BGRA, 5, 3, 64, {{5, 3, 4, 64}}},
        {platform::kPixelFormat420YpCbCr8BiPlanarVideoRange, 6, 4, 1, {{6, 4, 1, 6}, {3, 2, 2, 6}}},
        {platform::kPixelFormat420YpCbCr8BiPlanarFullRange, 5, 3, 1, {{5, 3, 1, 5}, {3, 2, 2, 6}}},
        {platform::kPixelFormat420YpCbCr8BiPlanarFullRange, 1281, 3, 16, {{1281, 3, 1, 1296}, {641, 2, 2, 1296}}},
        {platform::kPixelFormat420YpCbCr8PlanarFullRange, 5, 3, 1, {{5, 3, 1, 5}, {3, 2, 1, 3}, {3, 2, 1, 3}}},
        {platform::kPixelFormat420YpCbCr8PlanarFullRange, 8, 4, 8, {{8, 4, 1, 8}, {4, 2, 1, 8}, {4, 2, 1, 8}}},
        {platform::fourCharCode("abcd"), 3, 2, 1, {{3, 2, 4, 12}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::fourCharString(c.format) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height) + " align " + std::to_string(c.alignment));
        // Starts nonzero so the check below proves create wrote the success code rather than
        // leaving the variable alone.
        int status = 1;
        auto b = PixelBuffer::create(c.format, c.width, c.height, {c.alignment}, &status);
        ASSERT_TRUE(b);
        EXPECT_EQ(status, platform::kPixelBufferSuccess);
        EXPECT_EQ(b->pixelFormatType(), c.format);
        ASSERT_EQ(b->planeCount(), c.planes.size());
        EXPECT_EQ(b->isPlanar(), c.planes.size() > 1);
        // Plane 0 starts the allocated block, so distances from it show how far each plane reaches
        // into dataSize.
        const uint8_t* blockStart = b->baseAddressOfPlane(0);
        const uint8_t* previousEnd = blockStart;
        for (size_t i = 0; i < c.planes.size(); ++i) {
            const auto& p = c.planes[i];
            EXPECT_EQ(static_cast<size_t>(b->widthOfPlane(i)), p[0]);
            EXPECT_EQ(static_cast<size_t>(b->heightOfPlane(i)), p[1]);
            EXPECT_EQ(b->bytesPerPixelOfPlane(i), p[2]);
            EXPECT_EQ(b->bytesPerRowOfPlane(i), p[3]);
            const uint8_t* base = b->baseAddressOfPlane(i);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % 64, 0u);
            // Each plane must begin at or after the previous plane's end, which is its bytes per
            // row times height; together these checks rule out overlap.
            EXPECT_GE(base, previousEnd);
            previousEnd = base + p[3] * p[1];
            EXPECT_LE(static_cast<size_t>(previousEnd - blockStart), b->dataSize());
            // The scan covers the row padding too, not just the visible pixels.
            for (size_t k = 0; k < p[3] * p[1]; ++k) ASSERT_EQ(base[k], 0);
        }
        // One past the last plane gives a null address and zero width instead of failing.
        EXPECT_EQ(b->baseAddressOfPlane(c.planes.size()), nullptr);
        EXPECT_EQ(b->widthOfPlane(c.planes.size()), 0);
    }
}

TEST(PixelBuffer, RefusesBadSizesAndAlignment) {
    // Each row is width, height, alignment and the status create must report; bad sizes, including
    // one over kMaxDimension, and a zero alignment map to different codes.
    const std::vector<std::tuple<int, int, size_t, int>> cases = {
        {0, 10, 1, platform::kPixelBufferErrorInvalidSize},
        {10, -1, 1, platform::kPixelBufferErrorInvalidSize},
        {PixelBuffer::kMaxDimension + 1, 2, 1, platform::kPixelBufferErrorInvalidSize},
        {10, 10, 0, platform::kPixelBufferErrorInvalidArgument},
    };
    for (const auto& [w, h, align, expected] : cases) {
        int status = 0;
        EXPECT_FALSE(PixelBuffer::create(platform::kPixelFormat32BGRA, w, h, {align}, &status));
        EXPECT_EQ(status, expected) << w << "x" << h;
    }
}

TEST(PixelBuffer, LocksPairByKind) {
    auto b = PixelBuffer::create(platform::kPixelFormat32BGRA, 4, 4);
    EXPECT_FALSE(b->isLocked());
    // Unlocking a buffer that holds no lock fails with invalid argument.
    EXPECT_EQ(b->unlockBaseAddress(PixelBuffer::kLockReadOnly), platform::kPixelBufferErrorInvalidArgument);
    EXPECT_EQ(b->lockBaseAddress(PixelBuffer::kLockReadOnly), 0);
    EXPECT_TRUE(b->isLocked());
    // A read-write unlock does not release a read-only lock.
    EXPECT_EQ(b->unlockBaseAddress(0), platform::kPixelBufferErrorInvalidArgument);
    EXPECT_EQ(b->unlockBaseAddress(PixelBuffer::kLockReadOnly), 0);
    EXPECT_FALSE(b->isLocked());
    {
        // Flags 0 take the read-write lock for the scope's lifetime; leaving the scope releases
        // it.
        PixelBuffer::ScopedLock lock(*b, 0);
        EXPECT_TRUE(b->isLocked());
    }
    EXPECT_FALSE(b->isLocked());
}

TEST(PixelBuffer, AttachmentsAndCopy) {
    // The two buffers differ in row alignment, so their bytes per row may differ and copyTo has to
    // go row by row.
    auto a = PixelBuffer::create(platform::kPixelFormat420YpCbCr8BiPlanarFullRange, 5, 3, {16});
    auto b = PixelBuffer::create(platform::kPixelFormat420YpCbCr8BiPlanarFullRange, 5, 3);
    a->setAttachment(platform::kPixelBufferYCbCrMatrixKey, platform::kPixelBufferYCbCrMatrix_ITU_R_709_2);
    EXPECT_EQ(a->attachment(platform::kPixelBufferYCbCrMatrixKey), platform::kPixelBufferYCbCrMatrix_ITU_R_709_2);
    EXPECT_FALSE(a->attachment("other"));
    for (size_t p = 0; p < 2; ++p) {
        for (int y = 0; y < a->heightOfPlane(p); ++y) {
            // Every byte, padding included, gets a value from column, row and plane, so a shifted
            // or swapped row would fail the comparison.
            for (size_t x = 0; x < a->bytesPerRowOfPlane(p); ++x) a->baseAddressOfPlane(p)[y * a->bytesPerRowOfPlane(p) + x] = uint8_t(x + 7 * y + 50 * p);
        }
    }
    ASSERT_EQ(a->copyTo(*b), 0);
    for (size_t p = 0; p < 2; ++p) {
        // Only the visible bytes of each row are compared, because the two buffers' padding
        // differs in length.
        const size_t rowBytes = static_cast<size_t>(a->widthOfPlane(p)) * a->bytesPerPixelOfPlane(p);
        for (int y = 0; y < a->heightOfPlane(p); ++y) {
            EXPECT_EQ(0, std::memcmp(a->baseAddressOfPlane(p) + y * a->bytesPerRowOfPlane(p),
                                     b->baseAddressOfPlane(p) + y * b->bytesPerRowOfPlane(p), rowBytes));
        }
    }
    // copyTo carries the attachments across as well as the pixels.
    EXPECT_EQ(b->attachments(), a->attachments());
    a->removeAttachment(platform::kPixelBufferYCbCrMatrixKey);
    EXPECT_TRUE(a->attachments().empty());
    auto other = PixelBuffer::create(platform::kPixelFormat32BGRA, 5, 3);
    // A buffer of another format is refused with invalid argument.
    EXPECT_EQ(a->copyTo(*other), platform::kPixelBufferErrorInvalidArgument);
}

TEST(PixelBuffer, WrapsCallerMemoryAndReleasesItOnce) {
    std::vector<uint8_t> luma(8 * 2), chroma(8 * 1);
    int released = 0;
    {
        // The buffer wraps caller-owned planes, each given as a pointer and bytes per row, and
        // takes a callback to run on release.
        auto b = PixelBuffer::createWithPlanes(platform::kPixelFormat420YpCbCr8BiPlanarFullRange, 4, 2,
                                               {{luma.data(), 8}, {chroma.data(), 8}}, [&] { released++; });
        ASSERT_TRUE(b);
        // The wrapped pointer is used as it is, not copied into a new block.
        EXPECT_EQ(b->baseAddressOfPlane(1), chroma.data());
        EXPECT_EQ(b->bytesPerRowOfPlane(0), 8u);
        // A second reference, so the count of one below proves the callback waits for the last
        // owner, not the first.
        auto copy = b;
    }
    EXPECT_EQ(released, 1);
    int status = 0;
    // Too few planes, a row narrower than the plane, a null plane.
    EXPECT_FALSE(PixelBuffer::createWithPlanes(platform::kPixelFormat420YpCbCr8BiPlanarFullRange, 4, 2,
                                               {{luma.data(), 8}}, nullptr, &status));
    EXPECT_EQ(status, platform::kPixelBufferErrorInvalidArgument);
    // BGRA width 4 needs 16 bytes a row, so a stride of 15 is too narrow.
    EXPECT_FALSE(PixelBuffer::createWithPlanes(platform::kPixelFormat32BGRA, 4, 2, {{luma.data(), 15}}, nullptr));
    EXPECT_FALSE(PixelBuffer::createWithPlanes(platform::kPixelFormat32BGRA, 4, 2, {{nullptr, 16}}, nullptr));
}

TEST(PixelBufferPool, RecyclesBuffersUpToTheIdleLimit) {
    // Format, width, height, the fourth field left at its default, and an idle limit of 2.
    auto pool = PixelBufferPool::create({platform::kPixelFormat32BGRA, 8, 4, {}, 2});
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->idleCount(), 1u);  // made while checking the options
    std::set<const PixelBuffer*> seen;
    {
        auto a = pool->createPixelBuffer();
        auto b = pool->createPixelBuffer();
        // Three live buffers, one more than the idle limit; all are distinct and none is idle.
        auto c = pool->createPixelBuffer();
        a->setAttachment("k", "v");
        seen = {a.get(), b.get(), c.get()};
        EXPECT_EQ(seen.size(), 3u);
        EXPECT_EQ(pool->idleCount(), 0u);
    }
    EXPECT_EQ(pool->idleCount(), 2u);  // the third went away
    auto again = pool->createPixelBuffer();
    // A recycled buffer comes back, but the attachment set on it earlier is gone.
    EXPECT_TRUE(seen.count(again.get()));
    EXPECT_TRUE(again->attachments().empty());
    EXPECT_EQ(again->width(), 8);
    // flush drops every idle buffer.
    pool->flush();
    EXPECT_EQ(pool->idleCount(), 0u);
    // A buffer that outlives its pool is simply freed.
    pool.reset();
    again.reset();
    // A pool whose width is zero cannot be created.
    EXPECT_FALSE(PixelBufferPool::create({platform::kPixelFormat32BGRA, 0, 4}));
}
