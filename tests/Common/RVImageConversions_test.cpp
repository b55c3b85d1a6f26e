// Pixel buffers and sample buffers to images.
#include "Common/RVImageConversions.h"

#include <gtest/gtest.h>

#include "CompositorTestSupport.h"
#include "platform/ui/PictureProbe.h"

using namespace picture;

TEST(RVImageConversionsTest, PixelBuffersOfEachReadableFormat) {
    struct Case {
        const char* name;
        platform::OSType format;
        std::function<uint8_t(int, int, int)> fill;
        BGRA expected;
        int tolerance;
    };
    auto yuv = [](int y, int cb, int cr) {
        // Plane 0 luma, then interleaved chroma (4, 5) or the Cb and Cr planes (4, 8).
        return [=](int, int, int c) { return uint8_t(c == 0 ? y : c == 4 ? cb : cr); };
    };
    // Each YUV case fills every plane from the yuv helper. Luma 235 in video range and 255 in full
    // range both give white, and 16 in video range gives black. The red case allows 3 for
    // rounding.
    const Case cases[] = {
        {"BGRA", platform::kPixelFormat32BGRA, [](int, int, int c) { return uint8_t(c == 3 ? 255 : 40 * (c + 1)); },
         {40, 80, 120, 255}, 0},
        {"420v white", platform::kPixelFormat420YpCbCr8BiPlanarVideoRange, yuv(235, 128, 128), kWhite, 2},
        {"420f white", platform::kPixelFormat420YpCbCr8BiPlanarFullRange, yuv(255, 128, 128), kWhite, 2},
        {"y420 black", platform::kPixelFormat420YpCbCr8Planar, yuv(16, 128, 128), {0, 0, 0, 255}, 2},
        {"f420 red", platform::kPixelFormat420YpCbCr8PlanarFullRange, yuv(76, 85, 255), kRed, 3},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // A 6 x 4 buffer probed at its last pixel (5, 3). After conversion the buffer must be
        // unlocked again.
        auto buffer = compositortest::makeBuffer(k.format, 6, 4, k.fill);
        auto image = rv_imageFromeCVPixelBuffer(buffer);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->pixelWidth(), 6);
        EXPECT_EQ(image->pixelHeight(), 4);
        EXPECT_EQ(image->scale(), 1);
        EXPECT_TRUE(near(pixel(*image, 5, 3), k.expected, k.tolerance)) << testing::PrintToString(pixel(*image, 5, 3));
        EXPECT_FALSE(buffer->isLocked());
    }
    EXPECT_EQ(rv_imageFromeCVPixelBuffer(nullptr), nullptr);
    // A null buffer, or a format outside the handled cases, gives no image.
    EXPECT_EQ(rv_imageFromeCVPixelBuffer(platform::PixelBuffer::create(platform::fourCharCode("2vuy"), 4, 4)), nullptr);
}

TEST(RVImageConversionsTest, SampleBuffersWithABGRAImage) {
    // Rows padded to 64 bytes: the picture comes from the visible pixels only.
    auto buffer = compositortest::makeBuffer(platform::kPixelFormat32BGRA, 5, 3,
                                             [](int x, int y, int c) { return uint8_t(c == 3 ? 255 : x * 40 + y * 10 + c); }, 64);
    // 5 pixels take 20 bytes, but rows are 64 apart. The reader must step by bytesPerRow, not
    // width times 4.
    ASSERT_EQ(buffer->bytesPerRow(), 64u);
    auto sample = platform::SampleBuffer::createForImageBuffer(buffer, {});
    auto image = imageWithSampleBuffer(sample);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->pixelWidth(), 5);
    ASSERT_EQ(image->pixelHeight(), 3);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 5; ++x) {
            // B, G and R are x * 40 + y * 10 plus 0, 1 and 2, so pixel (4, 2) is 180, 181, 182
            // with alpha 255.
            EXPECT_EQ(pixel(*image, x, y), (BGRA{x * 40 + y * 10, x * 40 + y * 10 + 1, x * 40 + y * 10 + 2, 255}));
        }
    }
    EXPECT_FALSE(buffer->isLocked());

    // A planar image has rows too short for 4-byte pixels; an audio sample has no image.
    auto nv12 = platform::PixelBuffer::create(platform::kPixelFormat420YpCbCr8BiPlanarFullRange, 8, 8);
    EXPECT_EQ(imageWithSampleBuffer(platform::SampleBuffer::createForImageBuffer(nv12, {})), nullptr);
    platform::AudioStreamBasicDescription asbd;
    asbd.mSampleRate = 48000;
    asbd.mFormatID = platform::kAudioFormatLinearPCM;
    asbd.mFormatFlags = platform::kAudioFormatFlagIsSignedInteger | platform::kAudioFormatFlagIsPacked;
    asbd.mBytesPerPacket = asbd.mBytesPerFrame = 2;
    asbd.mFramesPerPacket = 1;
    asbd.mChannelsPerFrame = 1;
    asbd.mBitsPerChannel = 16;
    // Four bytes hold two 16-bit mono frames, so the sample is valid audio that carries no image.
    auto audio = platform::SampleBuffer::createForAudio(asbd, std::vector<uint8_t>(4), 2, {});
    ASSERT_TRUE(audio);
    EXPECT_EQ(imageWithSampleBuffer(audio), nullptr);
    EXPECT_EQ(imageWithSampleBuffer(nullptr), nullptr);
}
