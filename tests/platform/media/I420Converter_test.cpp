// Conversion of the source formats to the encoders' I420 pictures, with aspect fill.
#include "platform/media/I420Converter.h"

#include <gtest/gtest.h>

using namespace platform;

namespace {

// Vertical colour bands of a BGRA buffer: left quarter red, middle half green, right quarter blue.
PixelBufferPtr bands(int w, int h) {
    auto b = PixelBuffer::create(kPixelFormat32BGRA, w, h);
    PixelBuffer::ScopedLock lock(*b, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = b->baseAddress() + size_t(y) * b->bytesPerRow() + size_t(x) * 4;
            const int band = x < w / 4 ? 0 : x < 3 * w / 4 ? 1 : 2;
            p[0] = band == 2 ? 255 : 0;  // B
            p[1] = band == 1 ? 255 : 0;  // G
            p[2] = band == 0 ? 255 : 0;  // R
            p[3] = 255;
        }
    return b;
}

}  // namespace

TEST(I420Converter, FillsThePictureWithTheCentreOfTheSource) {
    // Green is Y 145, U 54, V 34 in BT.601 limited range.
    struct Case {
        int srcW, srcH, dstW, dstH;
        bool onlyGreen;
    };
    const Case cases[] = {
        {64, 16, 32, 16, true},   // twice as wide: the middle half stays, unscaled
        {128, 32, 32, 16, true},  // the same, scaled down
        {64, 32, 64, 32, false},  // same shape: everything stays
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.srcW) + "x" + std::to_string(c.srcH));
        I420Converter converter(c.dstW, c.dstH);
        I420Picture pic;
        ASSERT_TRUE(converter.convert(*bands(c.srcW, c.srcH), pic));
        ASSERT_EQ(pic.width, c.dstW);
        int green = 0;
        for (int x = 0; x < c.dstW; ++x) green += std::abs(int(pic.planes[0][c.dstH / 2 * pic.strides[0] + x]) - 145) <= 2;
        if (c.onlyGreen)
            EXPECT_EQ(green, c.dstW);
        else
            EXPECT_EQ(green, c.dstW / 2);
        EXPECT_NEAR(pic.planes[1][c.dstH / 4 * pic.strides[1] + c.dstW / 4], 54, 2);
        EXPECT_NEAR(pic.planes[2][c.dstH / 4 * pic.strides[2] + c.dstW / 4], 34, 2);
    }
}

TEST(I420Converter, YCbCrSourcesAndUnsupportedFormats) {
    for (OSType format : {kPixelFormat420YpCbCr8BiPlanarVideoRange, kPixelFormat420YpCbCr8BiPlanarFullRange,
                          kPixelFormat420YpCbCr8Planar, kPixelFormat420YpCbCr8PlanarFullRange}) {
        SCOPED_TRACE(fourCharString(format));
        auto b = PixelBuffer::create(format, 48, 32);
        {
            PixelBuffer::ScopedLock lock(*b, 0);
            for (size_t p = 0; p < b->planeCount(); ++p)
                for (int y = 0; y < b->heightOfPlane(p); ++y)
                    std::fill_n(b->baseAddressOfPlane(p) + size_t(y) * b->bytesPerRowOfPlane(p),
                                size_t(b->widthOfPlane(p)) * b->bytesPerPixelOfPlane(p), uint8_t(p == 0 ? 100 : 150));
        }
        I420Converter converter(24, 16);
        I420Picture pic;
        ASSERT_TRUE(converter.convert(*b, pic));
        EXPECT_EQ(pic.planes[0][5], 100);
        EXPECT_EQ(pic.planes[1][3], 150);
        EXPECT_EQ(pic.planes[2][3], 150);
    }
    I420Converter converter(16, 16);
    I420Picture pic;
    EXPECT_FALSE(I420Converter::supportsFormat(fourCharCode("y416")));
    EXPECT_FALSE(converter.convert(*PixelBuffer::create(fourCharCode("y416"), 16, 16), pic));
}
