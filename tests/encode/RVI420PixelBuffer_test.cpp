/*
 * Tests the C record of an I420 frame and its wrapper. Each constructor puts luma, then U, then V
 * in one block, luma filled with 0 and chroma with 128; the stride constructor pads chroma rows to
 * a multiple of 16 and makes luma rows twice as wide. PlaneLayout tells readers the distance
 * between rows and whether a plane lies within the block. Bad sizes or a null out-pointer give an
 * error and no record, and RVPixelBuffer frees the record only when told to own it.
 */
#include <tidecast/encode/RVI420PixelBuffer.h>

#include <gtest/gtest.h>

#include <memory>

#include <tidecast/encode/RVPixelBuffer.h>

namespace {

// Releases the record at scope exit, so a failed ASSERT still frees it.
struct RecordDeleter {
    void operator()(RVI420PixelBuffer* r) const { RVI420PixelBufferRelease(r); }
};
using Record = std::unique_ptr<RVI420PixelBuffer, RecordDeleter>;

void expectFilled(const uint8_t* p, size_t n, uint8_t value) {
    // ASSERT in a void helper returns at the first wrong byte, reporting one index instead of
    // every byte after it.
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(p[i], value) << "at " << i;
}

}  // namespace

// The constructors' layouts: block size, plane offsets, strides, black content.
TEST(RVI420PixelBuffer, ConstructorLayouts) {
    // block is dataSize; u and v are the offsets of planes 1 and 2 from data; ySize and cSize are
    // the bytes checked in each plane. For 4x2: luma 8, each chroma 2x1 = 2, so U at 8, V at 10,
    // block 12, and strides read 0 for tight rows.
    struct Case {
        const char* name;
        std::function<int(RVI420PixelBuffer**)> make;
        size_t block;
        size_t u;
        size_t v;
        int32_t strides[3];
        size_t ySize;
        size_t cSize;
    };
    const Case cases[] = {
        {"Create 4x2", [](auto** r) { return RVI420PixelBufferCreate(4, 2, r); }, 12, 8, 10, {0, 0, 0}, 8, 2},
        {"CreateWithStride 100x50", [](auto** r) { return RVI420PixelBufferCreateWithStride(100, 50, r); }, 9600, 6400,
         8000, {128, 64, 64}, 6400, 1600},
        {"CreateWithStride 640x480", [](auto** r) { return RVI420PixelBufferCreateWithStride(640, 480, r); }, 460800,
         307200, 384000, {640, 320, 320}, 307200, 76800},
        {"New 640x480", [](auto** r) { return RVI420PixelBufferNew(640, 480, 640, 320, 320, r); }, 460800, 307200,
         384000, {640, 320, 320}, 307200, 76800},
        {"Create 8x4", [](auto** r) { return RVI420PixelBufferCreate(8, 4, r); }, 48, 32, 40, {0, 0, 0}, 32, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RVI420PixelBuffer* raw = nullptr;
        ASSERT_EQ(c.make(&raw), 0);
        Record r(raw);
        EXPECT_EQ(r->dataSize, c.block);
        EXPECT_EQ(RVI420PixelBufferGetBaseAddress(r.get()), r->data);
        EXPECT_EQ(RVI420PixelBufferGetBaseAddressOfPlane(r.get(), 0), r->data);
        EXPECT_EQ(static_cast<size_t>(RVI420PixelBufferGetBaseAddressOfPlane(r.get(), 1) - r->data), c.u);
        EXPECT_EQ(static_cast<size_t>(RVI420PixelBufferGetBaseAddressOfPlane(r.get(), 2) - r->data), c.v);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(RVI420PixelBufferGetStrideOfPlane(r.get(), i), c.strides[i]);
        expectFilled(r->planes[0], c.ySize, 0);
        expectFilled(r->planes[1], c.cSize, 128);
        expectFilled(r->planes[2], c.cSize, 128);
    }
}

// Rows of the aligned record are wide enough for an odd width: half the width is rounded up
// before the alignment, so luma rows never run into the next row.
TEST(RVI420PixelBuffer, AlignedRowsFitOddWidths) {
    // For width 33: half rounded up is 17, aligned to 32, luma stride 64 ≥ 33; width 1 gives 16
    // and 32.
    for (int32_t width : {1, 15, 31, 33, 99, 101, 1281}) {
        RVI420PixelBuffer* raw = nullptr;
        ASSERT_EQ(RVI420PixelBufferCreateWithStride(width, 3, &raw), 0);
        Record r(raw);
        EXPECT_GE(r->strides[0], width) << width;
        EXPECT_GE(r->strides[1], (width + 1) / 2) << width;
        EXPECT_EQ(r->strides[0], 2 * r->strides[1]);
        EXPECT_EQ(r->strides[1] % 16, 0);
        for (int p = 0; p < 3; ++p) {
            bool valid = false;
            RVI420PixelBufferPlaneLayout(r.get(), p, &valid);
            EXPECT_TRUE(valid) << width << " plane " << p;
        }
    }
}

TEST(RVI420PixelBuffer, BadArgumentsMakeNoRecord) {
    RVI420PixelBuffer* r = nullptr;
    EXPECT_EQ(RVI420PixelBufferCreate(-1, 2, &r), kRVI420PixelBufferErrorInvalidArgument);
    // 70000x70000 is refused as well; its luma plane alone, 4.9e9 bytes, is beyond what a 32-bit
    // int holds.
    EXPECT_EQ(RVI420PixelBufferCreate(70000, 70000, &r), kRVI420PixelBufferErrorInvalidArgument);
    EXPECT_EQ(RVI420PixelBufferNew(4, 4, -4, 2, 2, &r), kRVI420PixelBufferErrorInvalidArgument);
    EXPECT_EQ(RVI420PixelBufferCreateWithStride(4, -2, &r), kRVI420PixelBufferErrorInvalidArgument);
    EXPECT_EQ(RVI420PixelBufferCreate(4, 2, nullptr), kRVI420PixelBufferErrorInvalidArgument);
    // No failing call wrote a record, so r is still null.
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(RVI420PixelBufferGetBaseAddressOfPlane(nullptr, 0), nullptr);
    // Both accept null without a record to act on.
    RVI420PixelBufferRelease(nullptr);
}

TEST(RVI420PixelBuffer, Align) {
    // Rounds up to the next multiple of 16; a multiple, zero included, is unchanged.
    EXPECT_EQ(RVAlign(17, 16), 32u);
    EXPECT_EQ(RVAlign(32, 16), 32u);
    EXPECT_EQ(RVAlign(0, 16), 0u);
    EXPECT_EQ(RVAlign(100, 16), 112u);
}

// The stride rule readers apply, and a hand-made record whose planes run past its block.
TEST(RVI420PixelBuffer, PlaneLayoutFollowsTheStrideRule) {
    RVI420PixelBuffer* raw = nullptr;
    ASSERT_EQ(RVI420PixelBufferCreateWithStride(100, 50, &raw), 0);
    Record strided(raw);
    bool valid = false;
    auto l = RVI420PixelBufferPlaneLayout(strided.get(), 1, &valid);
    EXPECT_TRUE(valid);
    // Chroma of 100x50: rows 64 apart, 50 wide, 25 high.
    EXPECT_EQ(l.rowDistance, 64u);
    EXPECT_EQ(l.width, 50);
    EXPECT_EQ(l.height, 25);

    ASSERT_EQ(RVI420PixelBufferCreate(10, 6, &raw), 0);
    Record tight(raw);
    l = RVI420PixelBufferPlaneLayout(tight.get(), 0, &valid);
    EXPECT_TRUE(valid);
    // A tight record reports stride 0, so rows are read as far apart as the plane is wide.
    EXPECT_EQ(l.rowDistance, 10u);

    // Strides that are not 2:1 are read as tight rows.
    ASSERT_EQ(RVI420PixelBufferNew(8, 4, 16, 16, 16, &raw), 0);
    Record notTwice(raw);
    l = RVI420PixelBufferPlaneLayout(notTwice.get(), 2, &valid);
    EXPECT_TRUE(valid);
    // V plane of 8x4 is 4 wide, so tight rows are 4 apart whatever the stored 16.
    EXPECT_EQ(l.rowDistance, 4u);

    // Luma stride 2:1 with chroma but narrower than the width: rows overlap; the last row of
    // the V plane would end past the block.
    ASSERT_EQ(RVI420PixelBufferNew(64, 8, 16, 8, 8, &raw), 0);
    Record narrow(raw);
    RVI420PixelBufferPlaneLayout(narrow.get(), 2, &valid);
    EXPECT_FALSE(valid);
}

TEST(RVPixelBuffer, OwnsWhatItIsTold) {
    RVI420PixelBuffer* raw = nullptr;
    ASSERT_EQ(RVI420PixelBufferCreate(4, 2, &raw), 0);
    {
        auto kept = RVPixelBuffer::create(raw, false);
        EXPECT_EQ(kept->i420pixelBuffer(), raw);
        EXPECT_FALSE(kept->pixelBuffer());
    }
    // The non-owning wrapper left the block alive and readable.
    EXPECT_EQ(raw->planes[1][0], 128);  // still ours
    {
        // Owning wrapper releases the block when it goes out of scope.
        auto owner = RVPixelBuffer::create(raw, true);  // frees it (LeakSanitizer checks)
        EXPECT_TRUE(owner->freeWhenDone());
    }
    auto empty = RVPixelBuffer::create(nullptr, true);
    // Nothing to own, so it does not claim ownership even when told to.
    EXPECT_FALSE(empty->freeWhenDone());
    EXPECT_EQ(empty->i420pixelBuffer(), nullptr);

    auto pb = platform::PixelBuffer::create(platform::kPixelFormat32BGRA, 2, 2);
    std::weak_ptr<platform::PixelBuffer> weak = pb;
    auto wrapper = RVPixelBuffer::create(std::move(pb));
    // Setting the buffer it already holds keeps it alive; after the move the wrapper holds the
    // only reference, so clearing it lets the weak pointer expire.
    wrapper->setPixelBuffer(wrapper->pixelBuffer());  // the same buffer stays alive
    EXPECT_FALSE(weak.expired());
    wrapper->setPixelBuffer(nullptr);
    EXPECT_TRUE(weak.expired());
}
