/*
 * Tests for Image and its neighbours. It builds images from raw BGRA or padded RGBA bytes and
 * checks the refused arguments. It round-trips PNG through files and bytes, and checks that broken
 * PNG input is refused with a specific error code and reason. It also covers scaled copies,
 * drawing into BitmapContext pixels over caller memory or its own buffer, converting BGRA and
 * 4:2:0 YUV pixel buffers into images, and uploading an image as a GL texture. Stored image bytes
 * are compared as BGRA: the tests read channel 2 as red and 3 as alpha. The anonymous helpers
 * build a distinct premultiplied pattern and compare images byte for byte.
 */
#include <tidecast/platform/gpu/Image.h>

#include <cairo.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>

#include "PngFiles.h"
#include "TestSupport.h"
#include <tidecast/platform/gpu/BitmapContext.h>
#include "platform/gpu/Context.h"
#include "platform/gpu/ImagePixelBuffer.h"
#include "platform/gpu/TextureLoader.h"

using platform::PixelBuffer;
using platform::gpu::BitmapContext;
using platform::gpu::Image;
using platform::gpu::ImagePtr;
using platform::gpu::PixelOrder;

namespace {

// A premultiplied BGRA picture whose every pixel is distinct; alpha varies by column.
std::vector<uint8_t> pattern(int w, int h, bool opaque = false) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
            // Alpha runs from 255 down to 56 as x grows; at x = 3 it is 255 - 21 = 234. Each
            // colour channel is taken modulo a + 1, so it never exceeds alpha, which keeps the
            // pixel validly premultiplied.
            const int a = opaque ? 255 : 255 - (x * 7) % 200;
            p[0] = static_cast<uint8_t>((x * 13 + y) % (a + 1));
            p[1] = static_cast<uint8_t>((y * 11 + x * 3) % (a + 1));
            p[2] = static_cast<uint8_t>((x * y) % (a + 1));
            p[3] = static_cast<uint8_t>(a);
        }
    }
    return px;
}

ImagePtr patternImage(int w, int h, bool opaque = false, double scale = 1.0) {
    const auto px = pattern(w, h, opaque);
    return Image::create(w, h, PixelOrder::kBGRA, px.data(), static_cast<size_t>(w) * 4, scale);
}

// Points to pixel (x, y) through the image's own row stride, so padded rows are handled. The pixel
// is 4 bytes wide.
const uint8_t* pixel(const Image& i, int x, int y) { return i.bytes() + static_cast<size_t>(y) * i.bytesPerRow() + 4 * x; }

// Iterates over a's size only, so b must be at least as large as a. It returns the largest
// absolute difference in any channel, with 0 meaning identical bytes.
int maxDifference(const Image& a, const Image& b) {
    int worst = 0;
    for (int y = 0; y < a.pixelHeight(); ++y) {
        for (int x = 0; x < a.pixelWidth(); ++x) {
            for (int c = 0; c < 4; ++c) worst = std::max(worst, std::abs(pixel(a, x, y)[c] - pixel(b, x, y)[c]));
        }
    }
    return worst;
}

}  // namespace

// Both byte orders hold the same picture; sizes in points follow the scale; bad arguments
// give no image.
TEST(ImageTest, OrdersSizesAndRefusals) {
    const auto bgra = pattern(5, 3);
    std::vector<uint8_t> rgba(bgra);
    // Swapping bytes 0 and 2 of each pixel turns BGRA into RGBA.
    for (size_t i = 0; i < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);
    // RGBA rows padded to 24 bytes.
    std::vector<uint8_t> padded(24 * 3, 0xEE);
    // Each row holds 5 pixels × 4 = 20 real bytes, followed by 4 padding bytes of 0xEE that create
    // must skip by honouring the 24-byte stride.
    for (int y = 0; y < 3; ++y) std::memcpy(&padded[24 * y], &rgba[20 * y], 20);
    auto a = Image::create(5, 3, PixelOrder::kBGRA, bgra.data(), 20, 2.0);
    auto b = Image::create(5, 3, PixelOrder::kRGBA, padded.data(), 24, 2.0);
    ASSERT_TRUE(a && b);
    // Both inputs must give identical stored bytes, and copying back out in RGBA order must return
    // the unpadded rgba rows.
    EXPECT_EQ(maxDifference(*a, *b), 0);
    EXPECT_EQ(b->copyPixels(PixelOrder::kRGBA), rgba);
    // At scale 2, 5 × 3 pixels are 2.5 × 1.5 points. withScale(1) keeps the pixels and makes the
    // point size equal to the pixel size.
    EXPECT_EQ(a->size(), (platform::Size{2.5, 1.5}));
    EXPECT_EQ(a->pixelSize(), (platform::Size{5, 3}));
    EXPECT_EQ(a->withScale(1)->size(), (platform::Size{5, 3}));

    struct Bad {
        int w, h;
        size_t stride;
        double scale;
        bool null;
    };
    // The cases are zero width, negative height, a stride of 19 (less than 5 × 4), scale 0, NaN
    // scale, null pixels, one pixel wider than kMaxDimension, and 8192 × 4097, whose sides pass
    // but whose area is refused.
    for (const Bad& c : {Bad{0, 3, 20, 1, false}, Bad{5, -1, 20, 1, false}, Bad{5, 3, 19, 1, false},
                         Bad{5, 3, 20, 0, false}, Bad{5, 3, 20, NAN, false}, Bad{5, 3, 20, 1, true},
                         Bad{Image::kMaxDimension + 1, 1, 80000, 1, false},
                         Bad{8192, 4097, 8192 * 4, 1, false}}) {
        // Gives each non-null case a real buffer to point at, so the refusal must come from the
        // arguments.
        std::vector<uint8_t> big(c.stride * 3 + 100000);
        EXPECT_FALSE(Image::create(c.w, c.h, PixelOrder::kBGRA, c.null ? nullptr : big.data(), c.stride, c.scale))
            << c.w << "x" << c.h << " stride " << c.stride << " scale " << c.scale;
    }
}

// PNG out and back: opaque pixels exactly, translucent ones within the rounding of undoing
// and redoing premultiplication; files and bytes agree.
TEST(ImageTest, PNGRoundTrip) {
    testsupport::TempDir dir;
    for (bool opaque : {true, false}) {
        auto image = patternImage(33, 17, opaque);
        const auto path = dir.file(opaque ? "opaque.png" : "alpha.png");
        platform::ErrorPtr error;
        ASSERT_TRUE(image->writePNG(path, &error));
        auto back = Image::createFromPNGFile(path, 1.0, &error);
        ASSERT_TRUE(back) << (error ? error->toString() : "");
        ASSERT_EQ(back->pixelWidth(), 33);
        ASSERT_EQ(back->pixelHeight(), 17);
        // Opaque pixels must come back exactly. Translucent ones may differ by 1, the rounding
        // lost when premultiplication is undone for PNG and redone on load.
        EXPECT_LE(maxDifference(*image, *back), opaque ? 0 : 1);
        auto fromBytes = Image::createFromPNGData(image->pngData());
        ASSERT_TRUE(fromBytes);
        EXPECT_EQ(maxDifference(*back, *fromBytes), 0);
    }
}

// A PNG without alpha (cairo writes RGB24 surfaces that way) loads opaque.
TEST(ImageTest, PNGWithoutAlphaIsOpaque) {
    testsupport::TempDir dir;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 4, 2);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 1, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    ASSERT_EQ(cairo_surface_write_to_png(s, dir.file("rgb.png").c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(s);
    auto image = Image::createFromPNGFile(dir.file("rgb.png"));
    ASSERT_TRUE(image);
    for (int x = 0; x < 4; ++x) {
        const uint8_t* p = pixel(*image, x, 1);
        // The surface was painted pure red, and the loaded bytes are BGRA, so each pixel reads B =
        // 0, G = 0, R = 255 with alpha 255.
        EXPECT_EQ((std::array<int, 4>{p[0], p[1], p[2], p[3]}), (std::array<int, 4>{0, 0, 255, 255}));
    }
}

// Broken or hostile PNG input is refused with an error, never decoded past its header.
TEST(ImageTest, BadPNGIsRefused) {
    const auto good = patternImage(8, 8)->pngData();
    // The picture's header given another size, its checksum made right.
    auto withSize = [&](uint32_t width, uint32_t height) {
        auto header = testsupport::pngChunkData(good, "IHDR");
        for (int i = 0; i < 4; ++i) {
            // PNG stores width and then height as big-endian 32-bit values at the start of the
            // IHDR data, so the most significant byte is written first.
            header[i] = static_cast<uint8_t>(width >> (24 - 8 * i));
            header[4 + i] = static_cast<uint8_t>(height >> (24 - 8 * i));
        }
        return testsupport::withPngChunkData(good, "IHDR", header);
    };
    // The width is enormous while the height stays 8, so the header alone must cause the refusal.
    const auto hugeHeader = withSize(0x7f000008, 8);
    std::vector<uint8_t> truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
    const auto zeroSize = withSize(0, 8);
    // 16000 x 16000: each side allowed, but a gigabyte of bitmap.
    const auto hugeArea = withSize(16000, 16000);
    const std::string text = "not a picture at all, but long enough";
    const std::vector<uint8_t> garbage(text.begin(), text.end());
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        long code;
    };
    // Input that cannot be parsed is a decode error. A header with a zero or too-large size is an
    // invalid argument, rejected before any pixels are decoded.
    for (const auto& c : {Case{"garbage", garbage, platform::gpu::kImageErrorDecode},
                          Case{"empty", {}, platform::gpu::kImageErrorDecode},
                          Case{"huge header", hugeHeader, platform::gpu::kImageErrorInvalidArgument},
                          Case{"zero size", zeroSize, platform::gpu::kImageErrorInvalidArgument},
                          Case{"huge area", hugeArea, platform::gpu::kImageErrorInvalidArgument},
                          Case{"truncated", truncated, platform::gpu::kImageErrorDecode}}) {
        platform::ErrorPtr error;
        EXPECT_FALSE(Image::createFromPNGData(c.bytes, 1.0, &error)) << c.name;
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->domain, platform::gpu::kImageErrorDomain);
        EXPECT_EQ(error->code, c.code) << c.name;
    }
    platform::ErrorPtr tooLarge;
    EXPECT_FALSE(Image::createFromPNGData(hugeArea, 1.0, &tooLarge));
    ASSERT_TRUE(tooLarge);
    // The too-large refusal names the requested pixel size in its description.
    EXPECT_NE(tooLarge->description.find("16000 x 16000 pixels is too large to load"), std::string::npos)
        << tooLarge->description;
    platform::ErrorPtr error;
    EXPECT_FALSE(Image::createFromPNGFile("/nonexistent/dir/x.png", 1.0, &error));
    EXPECT_TRUE(error);
    testsupport::TempDir dir;
    // Writing fails because the missing subdirectory is not created. The error from the failed
    // load above is overwritten with the write code.
    EXPECT_FALSE(patternImage(2, 2)->writePNG(dir.path() + "/missing/x.png", &error));
    EXPECT_EQ(error->code, platform::gpu::kImageErrorWrite);
}

using testsupport::pngChunkAt;
using testsupport::pngChunkData;
using testsupport::withPngChunkData;

// A damaged PNG is refused with what is wrong with it, not cairo's "out of memory".
TEST(ImageTest, DamagedPNGIsRefusedWithItsReason) {
    const auto good = patternImage(64, 48)->pngData();
    ASSERT_NE(pngChunkAt(good, "IDAT"), std::string::npos);
    const auto compressed = pngChunkData(good, "IDAT");
    // The first deflate block given the reserved block type: undecodable, checksum right.
    auto badBlock = compressed;
    // Byte 2 follows the two-byte zlib header and begins the first deflate block. Its bits 1 and 2
    // hold the block type, and setting both selects the reserved type.
    badBlock[2] |= 0x06;
    auto zeroedHeaderCrc = good;
    // The 8-byte PNG signature, then IHDR's 4-byte length and 4-byte type, then its 13 data bytes,
    // lead to its 4-byte checksum, which is zeroed here.
    std::memset(&zeroedHeaderCrc[8 + 8 + 13], 0, 4);
    const std::vector<uint8_t> halfData(compressed.begin(),
                                        compressed.begin() + static_cast<long>(compressed.size() / 2));
    // The file ends 20 bytes past the start of the IDAT chunk: 8 header bytes plus 12 data bytes.
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(pngChunkAt(good, "IDAT") + 20));
    // Sound compressed data holding the first half of the rows only.
    std::vector<uint8_t> rows(48 * (1 + 64 * 4));
    uLongf rowsSize = rows.size();
    ASSERT_EQ(uncompress(rows.data(), &rowsSize, compressed.data(), compressed.size()), Z_OK);
    ASSERT_EQ(rowsSize, rows.size());
    std::vector<uint8_t> halfRows(compressBound(rows.size() / 2));
    uLongf halfRowsSize = halfRows.size();
    // Recompressing only the first half of the raw scanlines (24 rows) gives a stream that
    // decompresses cleanly but is too short for 48 rows.
    ASSERT_EQ(compress(halfRows.data(), &halfRowsSize, rows.data(), rows.size() / 2), Z_OK);
    halfRows.resize(halfRowsSize);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* reason;
    };
    const Case cases[] = {
        {"damaged compressed data", withPngChunkData(good, "IDAT", badBlock),
         "its compressed picture data is damaged (invalid block type)"},
        {"zeroed header checksum", zeroedHeaderCrc, "its IHDR chunk fails its checksum"},
        {"compressed data cut in half", withPngChunkData(good, "IDAT", halfData),
         "its compressed picture data ends early"},
        {"file cut inside the data", cut, "the file is cut short (it ends inside its IDAT chunk)"},
        {"half the rows", withPngChunkData(good, "IDAT", halfRows),
         "its picture data is shorter than a 64 x 48 picture needs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ErrorPtr error;
        EXPECT_FALSE(Image::createFromPNGData(c.bytes, 1.0, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, platform::gpu::kImageErrorDecode);
        EXPECT_NE(error->description.find(c.reason), std::string::npos) << error->description;
        // Every case must report its real reason and never fall back to cairo's out-of-memory
        // message.
        EXPECT_EQ(error->description.find("out of memory"), std::string::npos) << error->description;
    }
    // The helpers themselves keep a sound file sound.
    EXPECT_TRUE(Image::createFromPNGData(withPngChunkData(good, "IDAT", compressed)));
}

// Stretched draws: the same size copies exactly; halving averages 2 x 2 blocks; a uniform
// picture stays uniform up to its edges (no blending with transparency at the border).
TEST(ImageTest, ScaledCopies) {
    auto image = patternImage(20, 10);
    EXPECT_EQ(maxDifference(*image, *image->scaledToPixelSize(20, 10)), 0);

    std::vector<uint8_t> checker(200 * 100 * 4);
    for (int y = 0; y < 100; ++y) {
        for (int x = 0; x < 200; ++x) {
            // v alternates between 200 and 40 in 2 × 2 blocks. Inside a block, the (x + y) parity
            // gives two pixels v and two v + 20, so each block averages to v + 10.
            const uint8_t v = ((x / 2 + y / 2) % 2) ? 200 : 40;
            uint8_t* p = &checker[(static_cast<size_t>(y) * 200 + x) * 4];
            p[0] = p[1] = p[2] = ((x + y) % 2) ? v : static_cast<uint8_t>(v + 20);
            p[3] = 255;
        }
    }
    auto big = Image::create(200, 100, PixelOrder::kBGRA, checker.data(), 800);
    auto half = big->scaledToPixelSize(100, 50);
    ASSERT_TRUE(half);
    for (int y = 0; y < 50; ++y) {
        for (int x = 0; x < 100; ++x) {
            // Half-size pixel (x, y) covers source block (x, y), whose v depends on the parity of
            // x + y. For example, pixel (0, 0) is expected near 40 + 10 = 50.
            const int v = ((x + y) % 2) ? 200 : 40;
            ASSERT_NEAR(pixel(*half, x, y)[0], v + 10, 1) << x << "," << y;
            ASSERT_EQ(pixel(*half, x, y)[3], 255);
        }
    }

    std::vector<uint8_t> flat(3 * 3 * 4);
    for (size_t i = 0; i < flat.size(); i += 4) {
        flat[i] = 10, flat[i + 1] = 20, flat[i + 2] = 30, flat[i + 3] = 255;
    }
    // Growing a uniform 3 × 3 image to 17 × 9 must keep full alpha and red 30 at every pixel. A
    // pixel at the border would fall short if edge sampling mixed in transparency.
    auto grown = Image::create(3, 3, PixelOrder::kBGRA, flat.data(), 12)->scaledToPixelSize(17, 9);
    for (int y = 0; y < 9; ++y) {
        for (int x = 0; x < 17; ++x) {
            ASSERT_EQ(pixel(*grown, x, y)[3], 255) << x << "," << y;
            ASSERT_EQ(pixel(*grown, x, y)[2], 30) << x << "," << y;
        }
    }
    // A zero target width gives no image.
    EXPECT_FALSE(image->scaledToPixelSize(0, 5));
}

// A context over caller memory in RGBA order at scale 1 and an own context at scale 2: an
// image drawn at a rectangle lands on exactly its pixels, in the context's byte order, and
// composites over what was there.
TEST(ImageTest, BitmapContextDrawsWhereAsked) {
    auto image = patternImage(4, 2, true);
    std::vector<uint8_t> memory(10 * 36, 0);  // 10 rows of 9 RGBA pixels
    // Every pixel starts opaque black, so untouched pixels must read 0, 0, 0, 255.
    for (size_t i = 0; i < memory.size(); i += 4) memory[i + 3] = 255;  // opaque black
    auto ctx = BitmapContext::createOverMemory(memory.data(), 9, 10, 36, PixelOrder::kRGBA);
    ASSERT_TRUE(ctx);
    // At scale 1 the rectangle (3, 5, 4, 2) covers pixels x 3..6 and y 5..6, exactly the image's 4
    // × 2 pixels, so each one is copied unchanged.
    ctx->drawImage(*image, {3, 5, 4, 2});
    for (int y = 0; y < 10; ++y) {
        for (int x = 0; x < 9; ++x) {
            const uint8_t* got = &memory[static_cast<size_t>(y) * 36 + 4 * x];
            const bool inside = x >= 3 && x < 7 && y >= 5 && y < 7;
            const uint8_t* want = inside ? pixel(*image, x - 3, y - 5) : nullptr;
            const std::array<int, 4> expected =
                inside ? std::array<int, 4>{want[2], want[1], want[0], want[3]} : std::array<int, 4>{0, 0, 0, 255};
            ASSERT_EQ((std::array<int, 4>{got[0], got[1], got[2], got[3]}), expected) << x << "," << y;
        }
    }
    // Half-transparent white over the black: premultiplied 128-ish grey, opaque.
    ctx->fillRect({0, 0, 1, 1}, {1, 1, 1, 0.5});
    // White at alpha 0.5 over opaque black gives 255 × 0.5 = 127.5 in red, so near 128. Alpha
    // stays 255 because the destination was already opaque.
    EXPECT_NEAR(memory[0], 128, 1);
    EXPECT_EQ(memory[3], 255);

    // 5 × 3 points at scale 2 need a 10 × 6 pixel buffer.
    auto scaled = BitmapContext::createWithSize({5, 3}, 2.0, PixelOrder::kBGRA);
    ASSERT_TRUE(scaled);
    EXPECT_EQ(scaled->pixelWidth(), 10);
    EXPECT_EQ(scaled->pixelHeight(), 6);
    // Points (1, 1, 2, 1) become pixel x 2..5 and y 2..3, exactly the image's 4 × 2 pixels, so no
    // resampling happens.
    scaled->drawImage(*image, {1, 1, 2, 1});  // points: pixels (2, 2) .. (6, 4)
    auto made = scaled->makeImage();
    EXPECT_EQ(made->scale(), 2.0);
    EXPECT_EQ(made->size(), (platform::Size{5, 3}));
    // Pixels just outside the drawn area must be fully transparent, so a fresh context starts
    // clear.
    EXPECT_EQ(pixel(*made, 1, 2)[3], 0);
    EXPECT_EQ(pixel(*made, 2, 1)[3], 0);
    EXPECT_EQ(std::memcmp(pixel(*made, 2, 2), pixel(*image, 0, 0), 4), 0);
    EXPECT_EQ(std::memcmp(pixel(*made, 5, 3), pixel(*image, 3, 1), 4), 0);
    EXPECT_EQ(pixel(*made, 6, 2)[3], 0);
}

// Pixel buffers to images: BGRA as it is; NV12 and planar 4:2:0 by their range label and
// matrix attachment, against the textbook equations (within libyuv's fixed-point error).
TEST(ImageTest, ImageFromPixelBuffer) {
    auto bgra = platform::gpu::pixelBufferFromImage(*patternImage(7, 5));
    ASSERT_TRUE(bgra);
    EXPECT_EQ(maxDifference(*platform::gpu::imageFromPixelBuffer(*bgra), *patternImage(7, 5)), 0);

    struct Case {
        platform::OSType format;
        bool bt709;
        bool fullRange;
    };
    for (const Case& c : {Case{platform::kPixelFormat420YpCbCr8BiPlanarFullRange, false, true},
                          Case{platform::kPixelFormat420YpCbCr8BiPlanarVideoRange, false, false},
                          Case{platform::kPixelFormat420YpCbCr8PlanarFullRange, false, true},
                          Case{platform::kPixelFormat420YpCbCr8Planar, true, false}}) {
        // With width 9 the chroma plane has a fifth column, and pixel 8 alone maps to it, because
        // chroma is indexed by x / 2.
        const int w = 9, h = 6;  // odd width: the last chroma column serves one pixel
        auto b = PixelBuffer::create(c.format, w, h);
        ASSERT_TRUE(b);
        if (c.bt709) b->setAttachment(platform::kPixelBufferYCbCrMatrixKey, platform::kPixelBufferYCbCrMatrix_ITU_R_709_2);
        auto luma = [](int x, int y) { return 40 + x * 17 + y * 5; };
        auto cb = [](int x, int y) { return 90 + x * 11 + y * 3; };
        auto cr = [](int x, int y) { return 170 - x * 9 + y * 7; };
        for (int y = 0; y < h; ++y) {
            // The luma plane holds one byte per pixel and is written through its own row stride,
            // which may exceed the width.
            for (int x = 0; x < w; ++x) b->baseAddressOfPlane(0)[y * b->bytesPerRowOfPlane(0) + x] = uint8_t(luma(x, y));
        }
        for (int y = 0; y < b->heightOfPlane(1); ++y) {
            for (int x = 0; x < b->widthOfPlane(1); ++x) {
                // Two planes mean interleaved Cb, Cr pairs in plane 1. Three planes keep Cb in
                // plane 1 and Cr in plane 2.
                if (b->planeCount() == 2) {
                    uint8_t* p = b->baseAddressOfPlane(1) + y * b->bytesPerRowOfPlane(1) + 2 * x;
                    p[0] = uint8_t(cb(x, y));
                    p[1] = uint8_t(cr(x, y));
                } else {
                    b->baseAddressOfPlane(1)[y * b->bytesPerRowOfPlane(1) + x] = uint8_t(cb(x, y));
                    b->baseAddressOfPlane(2)[y * b->bytesPerRowOfPlane(2) + x] = uint8_t(cr(x, y));
                }
            }
        }
        auto image = platform::gpu::imageFromPixelBuffer(*b);
        ASSERT_TRUE(image);
        // BT.601 coefficients apply unless the BT.709 matrix attachment was set, and kg follows
        // from the coefficients summing to 1.
        const double kr = c.bt709 ? 0.2126 : 0.299, kb = c.bt709 ? 0.0722 : 0.114, kg = 1 - kr - kb;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                double Y = luma(x, y), U = cb(x / 2, y / 2) - 128.0, V = cr(x / 2, y / 2) - 128.0;
                if (!c.fullRange) {
                    // Video range maps luma 16..235 and chroma ±112 onto the full 0..255 and
                    // ±127.5 scales.
                    Y = (Y - 16) * 255 / 219;
                    U = U * 255 / 224;
                    V = V * 255 / 224;
                }
                const double R = Y + 2 * (1 - kr) * V;
                const double B = Y + 2 * (1 - kb) * U;
                // Green is solved from Y = kr·R + kg·G + kb·B using unclamped R and B. For
                // full-range BT.601 at pixel (0, 0): Y 40, U -38 and V 42 give R ≈ 98.9, B ≈ -27.3
                // (clamped to 0) and G ≈ 23.1.
                const double G = (Y - kr * R - kb * B) / kg;
                auto q = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 255.0))); };
                const uint8_t* p = pixel(*image, x, y);
                // Image bytes are BGRA, so channel 2 is red and channel 0 is blue. A tolerance of
                // 4 covers libyuv's fixed-point arithmetic.
                EXPECT_NEAR(p[2], q(R), 4) << platform::fourCharString(c.format) << " " << x << "," << y;
                EXPECT_NEAR(p[1], q(G), 4) << platform::fourCharString(c.format) << " " << x << "," << y;
                EXPECT_NEAR(p[0], q(B), 4) << platform::fourCharString(c.format) << " " << x << "," << y;
                ASSERT_EQ(p[3], 255);
            }
        }
    }
    auto other = PixelBuffer::create(platform::fourCharCode("RGBA"), 4, 4);
    // Only the listed YUV formats and BGRA convert, so an RGBA pixel buffer gives no image.
    EXPECT_FALSE(platform::gpu::imageFromPixelBuffer(*other));
}

// The loader uploads premultiplied RGBA with the first row at t = 0: read back through a
// framebuffer, row 0 is the image's first row. Without a context it refuses.
TEST(ImageTest, TextureLoader) {
    auto image = patternImage(7, 3);  // odd width: 28-byte rows, unpack alignment 1
    platform::ErrorPtr error;
    // With no context current, the loader returns texture name 0 and sets the error.
    EXPECT_EQ(platform::gpu::loadTexture(*image, &error).name, 0u);
    ASSERT_TRUE(error);

    auto context = platform::gpu::Context::create(platform::gpu::API::kOpenGLES2);
    ASSERT_TRUE(context);
    platform::gpu::ScopedCurrent current(context);
    const auto info = platform::gpu::loadTexture(*image, &error);
    ASSERT_NE(info.name, 0u);
    EXPECT_EQ(info.width, 7);
    EXPECT_EQ(info.height, 3);
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    // Attaching the texture to a framebuffer lets its contents be read back with glReadPixels.
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, info.name, 0);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    std::vector<uint8_t> back(7 * 3 * 4);
    // Rows are packed tightly, so back holds exactly 7 × 3 × 4 bytes with no row padding.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // glReadPixels returns the row at y = 0 first. Matching copyPixels therefore shows the image's
    // first row sits at t = 0, in premultiplied RGBA.
    glReadPixels(0, 0, 7, 3, GL_RGBA, GL_UNSIGNED_BYTE, back.data());
    EXPECT_EQ(back, image->copyPixels(PixelOrder::kRGBA));
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &info.name);
}
