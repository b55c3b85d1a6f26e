#include "Common/RVNV12Processor.h"

#include <gtest/gtest.h>

#include "CompositorTestSupport.h"
#include <tidecast/platform/foundation/Application.h>
#include <tidecast/platform/runtime/Error.h>

using namespace compositortest;
using platform::PixelBufferPtr;
using platform::Rect;
using platform::Size;

namespace {

PixelBufferPtr nv12(platform::OSType format, int w, int h, int seed, int block = 0, size_t alignment = 1) {
    return makeBuffer(format, w, h,
                      [&](int x, int y, int c) { return block ? blockValue(x, y, c, block, seed) : noiseValue(x, y, c, seed); },
                      alignment);
}

}  // namespace

// '420v' and '420f' sources come out as '420f' with both planes equal to the source's,
// padded source rows included.
TEST(RVNV12Processor, IdentityIsByteEqualPerPlane) {
    for (const auto format : {platform::kPixelFormat420YpCbCr8BiPlanarVideoRange,
                              platform::kPixelFormat420YpCbCr8BiPlanarFullRange}) {
        auto src = nv12(format, 64, 48, 3, 0, 32);
        auto p = RVNV12Processor::create({64, 48}, {whole(64, 48)});
        auto out = p->processSourceBuffers(sources({src}));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->pixelFormatType(), platform::kPixelFormat420YpCbCr8BiPlanarFullRange);
        for (size_t plane = 0; plane < 2; ++plane) {
            const auto d = compare(planeOf(*out, plane), planeOf(*src, plane));
            EXPECT_EQ(d.max, 0) << "plane " << plane << ": " << d.describe();
        }
    }
}

// An odd output width: the chroma pass draws 640 pairs of the platform plane's 641; the last
// pair stays neutral grey and nothing is written past the plane (AddressSanitizer watches).
TEST(RVNV12Processor, OddWidthKeepsChromaInBounds) {
    auto src = nv12(platform::kPixelFormat420YpCbCr8BiPlanarFullRange, 1281, 6, 5);
    auto p = RVNV12Processor::create({1281, 6}, {whole(1281, 6)});
    auto out = p->processSourceBuffers(sources({src}));
    ASSERT_TRUE(out);
    EXPECT_EQ(compare(planeOf(*out, 0), planeOf(*src, 0)).max, 0);
    const auto chroma = planeOf(*out, 1);
    ASSERT_EQ(chroma.width, 641);
    auto drawn = chroma;
    drawn.width = 640;
    auto srcChroma = planeOf(*src, 1);
    srcChroma.width = 640;
    EXPECT_EQ(compare(drawn, srcChroma).max, 0);
    for (int y = 0; y < chroma.height; ++y) {
        EXPECT_EQ(chroma.at(640, y)[0], 128);
        EXPECT_EQ(chroma.at(640, y)[1], 128);
    }
}

// A source into the right half: the luma box is the right half, the chroma box half of it;
// the left half of both planes keeps the previous picture; chroma no source covers is grey.
TEST(RVNV12Processor, RightHalfAndNeutralChroma) {
    auto first = nv12(platform::kPixelFormat420YpCbCr8BiPlanarFullRange, 64, 48, 1);
    auto second = nv12(platform::kPixelFormat420YpCbCr8BiPlanarFullRange, 64, 48, 2, 4);
    auto desc = whole(64, 48);
    auto p = RVNV12Processor::create({64, 48}, {desc});
    auto out = p->processSourceBuffers(sources({first}));
    const auto luma = snapshot(planeOf(*out, 0));
    const auto chroma = snapshot(planeOf(*out, 1));

    desc->setDestRect({32, 0, 32, 48});
    desc->setSourceRect({0, 0, 64, 48});
    desc->setAspectMode(0);  // fit: half size, letterboxed in the right half
    EXPECT_EQ(RVScissorBoxOf(RVGenerateTransformInfo({64, 48}, *desc, {64, 48}).innerScissorRect()),
              (RVScissorBox{32, 12, 32, 24}));
    EXPECT_EQ(RVScissorBoxOf(RVGenerateTransformInfo({64, 48}, *desc, {64, 48}).innerScissorRect(), 0.5),
              (RVScissorBox{16, 6, 16, 12}));
    p->processSourceBuffers(sources({second}));

    auto expected = platform::PixelBuffer::create(platform::kPixelFormat420YpCbCr8BiPlanarFullRange, 64, 48);
    restore(planeOf(*expected, 0), luma);
    restore(planeOf(*expected, 1), chroma);
    referencePass(planeOf(*second, 0), planeOf(*expected, 0), *desc, {64, 48}, {64, 48}, 1.0, {0});
    referencePass(planeOf(*second, 1), planeOf(*expected, 1), *desc, {64, 48}, {64, 48}, 0.5, {128, 128});
    for (size_t plane = 0; plane < 2; ++plane) {
        const auto d = compare(planeOf(*out, plane), planeOf(*expected, plane));
        EXPECT_LE(d.max, 1) << "plane " << plane << ": " << d.describe();
    }

    // A fresh output's chroma is neutral grey, not green.
    auto q = RVNV12Processor::create({64, 48}, {RVVideoCompositionDescription::create({0, 0, 64, 48}, {0, 0, 16, 16}, 0, 1)});
    auto fresh = q->processSourceBuffers(sources({second}));
    EXPECT_EQ(planeOf(*fresh, 1).at(20, 20)[0], 128);
    EXPECT_EQ(planeOf(*fresh, 1).at(20, 20)[1], 128);
}

TEST(RVNV12Processor, CountMismatchBackgroundAndNewSize) {
    auto desc = whole(32, 32);
    auto p = RVNV12Processor::create({32, 32}, {desc});
    auto first = nv12(platform::kPixelFormat420YpCbCr8BiPlanarFullRange, 32, 32, 1);
    auto out = p->processSourceBuffers(sources({first}));
    EXPECT_THROW(p->processSourceBuffers({}), platform::Exception);

    platform::Application::shared()->enterBackground();
    auto second = nv12(platform::kPixelFormat420YpCbCr8BiPlanarFullRange, 32, 32, 2);
    EXPECT_EQ(p->processSourceBuffers(sources({second})), out);
    EXPECT_EQ(compare(planeOf(*out, 0), planeOf(*first, 0)).max, 0);
    platform::Application::shared()->becomeActive();
    p->processSourceBuffers(sources({second}));
    EXPECT_EQ(compare(planeOf(*out, 0), planeOf(*second, 0)).max, 0);
    EXPECT_EQ(compare(planeOf(*out, 1), planeOf(*second, 1)).max, 0);

    p->setDestFrameSize({16, 8});
    desc->setDestRect({0, 0, 16, 8});
    auto small = p->processSourceBuffers(sources({second}));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->width(), 16);
    EXPECT_EQ(small->heightOfPlane(1), 4);
}
