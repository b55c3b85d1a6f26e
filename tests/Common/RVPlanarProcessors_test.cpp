#include <gtest/gtest.h>

#include <memory>

#include "Common/RVI420Processor.h"
#include "Common/RVYUV420PProcessor.h"
#include "CompositorTestSupport.h"
#include <tidecast/platform/runtime/Error.h>

using namespace compositortest;
using platform::PixelBufferPtr;
using platform::Size;

namespace {

struct I420RecordDeleter {
    void operator()(RVI420PixelBuffer* r) const { RVI420PixelBufferRelease(r); }
};
using I420Record = std::unique_ptr<RVI420PixelBuffer, I420RecordDeleter>;

enum class Layout { kTight, kStrided };

I420Record record(int w, int h, int seed, Layout layout, int block = 0) {
    RVI420PixelBuffer* raw = nullptr;
    const int rc = layout == Layout::kTight ? RVI420PixelBufferCreate(w, h, &raw) : RVI420PixelBufferCreateWithStride(w, h, &raw);
    EXPECT_EQ(rc, 0);
    I420Record r(raw);
    for (int p = 0; p < 3; ++p) {
        fill(planeOf(*r, p), [&](int x, int y, int) { return block ? blockValue(x, y, p, block, seed) : noiseValue(x, y, p, seed); });
    }
    return r;
}

PixelBufferPtr f420(int w, int h, int seed, size_t alignment = 1) {
    return makeBuffer(platform::kPixelFormat420YpCbCr8PlanarFullRange, w, h,
                      [&](int x, int y, int c) { return noiseValue(x, y, c, seed); }, alignment);
}

// The visible part of a platform plane as the compositor draws it (width / 2 for chroma).
Plane drawnPlane(const platform::PixelBuffer& b, size_t plane) {
    auto p = planeOf(b, plane);
    if (plane > 0) {
        p.width = b.width() / 2;
        p.height = b.height() / 2;
    }
    return p;
}

class PlanarTest : public ::testing::TestWithParam<bool> {
protected:
    bool es2() const { return GetParam(); }
    ES3Switch switch_{GetParam()};
};

}  // namespace

// Identity is byte-equal per plane: 'f420' buffers (padded rows, odd width) and I420 records
// of both layouts, the strided one uploaded without its padding columns.
TEST_P(PlanarTest, IdentityIsByteEqualPerPlane) {
    for (const auto& [w, h, alignment] : {std::tuple{64, 48, 1}, std::tuple{1281, 6, 64}}) {
        auto src = f420(w, h, 4, alignment);
        auto p = RVYUV420PProcessor::create({double(w), double(h)}, {whole(w, h)});
        EXPECT_EQ(p->isES3(), !es2());
        auto out = p->processSourceBuffers({RVPixelBuffer::create(src)});
        ASSERT_TRUE(out);
        EXPECT_EQ(out->pixelFormatType(), platform::kPixelFormat420YpCbCr8PlanarFullRange);
        for (size_t plane = 0; plane < 3; ++plane) {
            const auto d = compare(drawnPlane(*out, plane), drawnPlane(*src, plane));
            EXPECT_EQ(d.max, 0) << w << " plane " << plane << ": " << d.describe();
        }
        if (w % 2) {
            // The platform chroma plane's last column is not drawn: it stays grey.
            EXPECT_EQ(planeOf(*out, 1).at(w / 2, 0)[0], 128);
        }
    }
    for (const auto layout : {Layout::kTight, Layout::kStrided}) {
        for (const auto& [w, h] : {std::pair{64, 48}, std::pair{100, 50}, std::pair{1281, 6}}) {
            auto src = record(w, h, 6, layout);
            auto p = RVI420Processor::create({double(w), double(h)}, {whole(w, h)});
            EXPECT_EQ(p->isES3(), !es2());
            RVI420PixelBuffer* out = p->processI420SourceBuffers({RVPixelBuffer::create(src.get(), false)});
            ASSERT_TRUE(out);
            EXPECT_EQ(out->strides[0], 0);
            for (int plane = 0; plane < 3; ++plane) {
                const auto d = compare(planeOf(*out, plane), planeOf(*src, plane));
                EXPECT_EQ(d.max, 0) << w << " plane " << plane << ": " << d.describe();
            }
        }
    }
}

// A source into the right half at half size: the scissor boxes are the right half's
// letterbox and half of it for U and V; the left half keeps the previous picture.
TEST_P(PlanarTest, RightHalfKeepsTheLeft) {
    auto desc = whole(64, 48);
    auto p = RVI420Processor::create({64, 48}, {desc});
    auto first = record(64, 48, 1, Layout::kTight);
    auto second = record(64, 48, 2, Layout::kTight, 4);
    RVI420PixelBuffer* out = p->processI420SourceBuffers({RVPixelBuffer::create(first.get(), false)});
    ASSERT_TRUE(out);
    std::array<std::vector<uint8_t>, 3> before;
    for (int j = 0; j < 3; ++j) before[static_cast<size_t>(j)] = snapshot(planeOf(*out, j));

    desc->setDestRect({32, 0, 32, 48});
    desc->setAspectMode(0);
    EXPECT_EQ(p->processI420SourceBuffers({RVPixelBuffer::create(second.get(), false)}), out);
    RVI420PixelBuffer* raw = nullptr;
    ASSERT_EQ(RVI420PixelBufferCreate(64, 48, &raw), 0);
    I420Record expected(raw);
    for (int j = 0; j < 3; ++j) {
        restore(planeOf(*expected, j), before[static_cast<size_t>(j)]);
        referencePass(planeOf(*second, j), planeOf(*expected, j), *desc, {64, 48}, {64, 48}, j == 0 ? 1.0 : 0.5,
                      {uint8_t(j == 0 ? 0 : 128)});
        const auto d = compare(planeOf(*out, j), planeOf(*expected, j));
        EXPECT_LE(d.max, 1) << "plane " << j << ": " << d.describe();
    }
}

// The output record is packed; a new size frees the old record and makes another.
TEST_P(PlanarTest, OutputRecordAndNewSize) {
    auto desc = whole(8, 4);
    auto p = RVI420Processor::create({8, 4}, {desc});
    auto src = record(8, 4, 3, Layout::kTight);
    RVI420PixelBuffer* out = p->processI420SourceBuffers({RVPixelBuffer::create(src.get(), false)});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->dataSize, 48u);
    EXPECT_EQ(out->planes[1] - out->data, 32);
    EXPECT_EQ(out->planes[2] - out->data, 40);
    EXPECT_EQ(p->processSourceBuffers({}), nullptr);  // not this compositor's call

    p->setDestFrameSize({16, 8});
    desc->setDestRect({0, 0, 16, 8});
    RVI420PixelBuffer* bigger = p->processI420SourceBuffers({RVPixelBuffer::create(src.get(), false)});
    ASSERT_TRUE(bigger);
    EXPECT_EQ(bigger->width, 16);
    EXPECT_EQ(bigger->dataSize, 192u);

    auto y = RVYUV420PProcessor::create({8, 4}, {whole(8, 4)});
    auto first = y->processSourceBuffers({RVPixelBuffer::create(f420(8, 4, 1))});
    y->setDestFrameSize({10, 6});
    auto second = y->processSourceBuffers({RVPixelBuffer::create(f420(8, 4, 1))});
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_EQ(second->width(), 10);
}

// Sources the compositors cannot read are skipped with an error line, and counts are checked
// before anything is drawn.
TEST_P(PlanarTest, BadSourcesAndCounts) {
    auto p = RVI420Processor::create({16, 16}, {whole(16, 16)});
    auto good = record(16, 16, 1, Layout::kTight);
    RVI420PixelBuffer* out = p->processI420SourceBuffers({RVPixelBuffer::create(good.get(), false)});
    const auto before = snapshot(planeOf(*out, 0));
    // Strides that say 2:1 but are narrower than the picture: planes run past the block.
    RVI420PixelBuffer* raw = nullptr;
    ASSERT_EQ(RVI420PixelBufferNew(16, 16, 8, 4, 4, &raw), 0);
    I420Record broken(raw);
    p->processI420SourceBuffers({RVPixelBuffer::create(broken.get(), false)});
    p->processI420SourceBuffers({RVPixelBuffer::create(platform::PixelBufferPtr())});
    EXPECT_EQ(snapshot(planeOf(*out, 0)), before);
    EXPECT_THROW(p->processI420SourceBuffers({}), platform::Exception);

    auto y = RVYUV420PProcessor::create({16, 16}, {whole(16, 16)});
    auto bgra = platform::PixelBuffer::create(platform::kPixelFormat32BGRA, 16, 16);
    EXPECT_TRUE(y->processSourceBuffers({RVPixelBuffer::create(bgra)}));  // skipped, output returned
    EXPECT_THROW(y->processSourceBuffers({RVPixelBuffer::create(bgra), RVPixelBuffer::create(bgra)}),
                 platform::Exception);
}

INSTANTIATE_TEST_SUITE_P(APIs, PlanarTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ES2" : "ES3"; });
