#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "Common/RVRotateBGRA32Processor.h"
#include "Common/RVRotateNV12Processor.h"
#include <tidecast/Common/RVRotatePixelBufferProcessor.h>
#include "CompositorTestSupport.h"
#include <tidecast/platform/foundation/Application.h>

using namespace compositortest;
using platform::PixelBufferPtr;

namespace {

PixelBufferPtr frame(platform::OSType format, int w, int h, int seed) {
    return makeBuffer(format, w, h, [&](int x, int y, int c) {
        return format == platform::kPixelFormat32BGRA && c == 3 ? uint8_t(255) : noiseValue(x, y, c, seed);
    });
}

// Where output sample (x, y) of a plane comes from in the input plane (w x h) for each mode.
using SourceOf = std::function<std::pair<int, int>(int x, int y, int w, int h)>;
const SourceOf kRotations[] = {
    [](int x, int y, int, int) { return std::pair{x, y}; },                  // 0 none
    [](int x, int y, int, int h) { return std::pair{y, h - 1 - x}; },        // 1 clockwise
    [](int x, int y, int w, int h) { return std::pair{w - 1 - x, h - 1 - y}; },  // 2 half turn
    [](int x, int y, int w, int) { return std::pair{w - 1 - y, x}; },        // 3 counter-clockwise
    [](int x, int y, int, int h) { return std::pair{x, h - 1 - y}; },        // 4 rows reversed
    [](int x, int y, int w, int) { return std::pair{w - 1 - x, y}; },        // 5 rows mirrored
    [](int x, int y, int, int) { return std::pair{x, y}; },                  // 6: none
};

// Largest difference between an output plane and the input plane moved by `source`.
int rotatedDifference(const Plane& out, const Plane& in, const SourceOf& source, std::string* where) {
    int worst = 0;
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            const auto [sx, sy] = source(x, y, in.width, in.height);
            for (int c = 0; c < out.bpp; ++c) {
                const int d = std::abs(out.at(x, y)[c] - in.at(sx, sy)[c]);
                if (d > worst) {
                    worst = d;
                    *where = std::to_string(x) + "," + std::to_string(y) + " c" + std::to_string(c);
                }
            }
        }
    }
    return worst;
}

}  // namespace

// Every rotate mode on BGRA and NV12 frames (full rectangles, stretch): the output is the
// CPU-turned input, plane by plane, with width and height swapped for the quarter turns;
// NV12 comes out labelled full range.
TEST(RotateProcessorTest, RotateTable) {
    const int w = 64, h = 48;
    for (const auto format : {platform::kPixelFormat32BGRA, platform::kPixelFormat420YpCbCr8BiPlanarVideoRange}) {
        auto in = frame(format, w, h, 7);
        auto p = RVRotatePixelBufferProcessor::create({0, 0, w, h}, {0, 0, w, h}, {w, h}, 0);
        for (uint64_t mode = 0; mode <= 6; ++mode) {
            p->setRotateMode(mode);
            auto out = p->processPixelBuffer(in);
            ASSERT_TRUE(out);
            const bool swap = mode == 1 || mode == 3;
            EXPECT_EQ(out->width(), swap ? h : w) << mode;
            EXPECT_EQ(out->height(), swap ? w : h) << mode;
            EXPECT_EQ(out->pixelFormatType(), format == platform::kPixelFormat32BGRA
                                                  ? platform::kPixelFormat32BGRA
                                                  : platform::kPixelFormat420YpCbCr8BiPlanarFullRange);
            for (size_t plane = 0; plane < in->planeCount(); ++plane) {
                std::string where;
                const int d = rotatedDifference(planeOf(*out, plane), planeOf(*in, plane), kRotations[mode], &where);
                EXPECT_EQ(d, 0) << platform::fourCharString(format) << " mode " << mode << " plane " << plane << " at "
                                << where;
            }
        }
    }
}

// Fit and fill without a turn place the picture as the compositors do: fit letterboxes
// (a 128 x 72 frame into 72 x 72 draws rows 15..54 only), fill covers and cuts on the right;
// rows outside the box keep their old picture.
TEST(RotateProcessorTest, FitAndFill) {
    auto in = frame(platform::kPixelFormat32BGRA, 128, 72, 3);
    for (const int32_t aspect : {1, 2}) {
        auto p = RVRotateBGRA32Processor::create({0, 0, 128, 72}, {0, 0, 72, 72}, {72, 72}, aspect);
        auto out = p->processPixelBuffer(in);
        ASSERT_TRUE(out);
        ASSERT_EQ(out->width(), 72);
        auto expected = platform::PixelBuffer::create(platform::kPixelFormat32BGRA, 72, 72);
        fill(planeOf(*expected, 0), [](int, int, int c) { return uint8_t(c == 3 ? 255 : 0); });
        auto d = RVVideoCompositionDescription::create({0, 0, 128, 72}, {0, 0, 72, 72}, 0, aspect == 1 ? 0 : 1);
        referencePass(planeOf(*in, 0), planeOf(*expected, 0), *d, {128, 72}, {72, 72}, 1.0, {0, 0, 0, 255});
        const auto diff = compare(planeOf(*out, 0), planeOf(*expected, 0));
        EXPECT_LE(diff.max, 1) << "aspect " << aspect << ": " << diff.describe();
        if (aspect == 1) {
            EXPECT_EQ(planeOf(*out, 0).at(10, 14)[3], 255);
            EXPECT_EQ(planeOf(*out, 0).at(10, 14)[0], 0);  // above the box: untouched black
            EXPECT_EQ(planeOf(*out, 0).at(10, 55)[1], 0);  // below it
        }
    }
}

// The entry point: '420v' goes to the NV12 processor, 'y420' comes back as the very same
// buffer, and a format change makes a new inner processor each time. Every setter gives a
// new output buffer at the next call.
TEST(RotateProcessorTest, FormatsAndSettings) {
    auto p = RVRotatePixelBufferProcessor::create({0, 0, 32, 16}, {0, 0, 32, 16}, {32, 16}, 0);
    auto bgra = frame(platform::kPixelFormat32BGRA, 32, 16, 1);
    auto nv12 = frame(platform::kPixelFormat420YpCbCr8BiPlanarVideoRange, 32, 16, 2);
    auto planar = frame(platform::kPixelFormat420YpCbCr8Planar, 32, 16, 3);
    EXPECT_EQ(p->processPixelBuffer(planar), planar);
    EXPECT_FALSE(p->processor());
    ASSERT_TRUE(p->processPixelBuffer(bgra));
    const auto first = p->processor();
    ASSERT_TRUE(first);
    EXPECT_EQ(p->processPixelBuffer(nv12)->pixelFormatType(), platform::kPixelFormat420YpCbCr8BiPlanarFullRange);
    EXPECT_NE(p->processor(), first);
    p->processPixelBuffer(bgra);
    EXPECT_NE(p->processor(), first);

    // Settings take effect at the next call.
    auto inner = RVRotateBGRA32Processor::create({0, 0, 32, 16}, {0, 0, 32, 16}, {32, 16}, 0);
    ASSERT_TRUE(inner->processPixelBuffer(bgra));
    inner->setDestFrameSize({16, 32});
    inner->setDestRect({0, 0, 16, 32});
    auto out = inner->processPixelBuffer(bgra);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->width(), 16);
    EXPECT_EQ(out->height(), 32);
    inner->setRotateMode(2);
    inner->setSourceRect({0, 0, 16, 16});
    inner->setAspectMode(2);
    out = inner->processPixelBuffer(bgra);
    ASSERT_TRUE(out);
    // Fill: the frame's left 16 x 16 square scaled by 2 covers the output (cut at its right),
    // then turned by half: the compositors' fill pass, turned on the CPU.
    auto placed = platform::PixelBuffer::create(platform::kPixelFormat32BGRA, 16, 32);
    auto d = RVVideoCompositionDescription::create({0, 0, 16, 16}, {0, 0, 16, 32}, 0, 1);
    referencePass(planeOf(*bgra, 0), planeOf(*placed, 0), *d, {32, 16}, {16, 32}, 1.0, {0, 0, 0, 255});
    std::string where;
    EXPECT_LE(rotatedDifference(planeOf(*out, 0), planeOf(*placed, 0), kRotations[2], &where), 1) << where;
    EXPECT_EQ(inner->sourceRect(), (platform::Rect{0, 0, 16, 16}));
    EXPECT_EQ(inner->rotateMode(), 2u);
}

// A source rectangle without area is refused: nothing is drawn into the new output (it
// stays black), no division by zero; a usable rectangle draws again.
TEST(RotateProcessorTest, ZeroSizedSourceRectIsRefused) {
    auto in = frame(platform::kPixelFormat32BGRA, 32, 16, 4);
    auto p = RVRotateBGRA32Processor::create({0, 0, 32, 16}, {0, 0, 32, 16}, {32, 16}, 1);
    ASSERT_TRUE(p->processPixelBuffer(in));
    auto black = platform::PixelBuffer::create(platform::kPixelFormat32BGRA, 32, 16);
    fill(planeOf(*black, 0), [](int, int, int c) { return uint8_t(c == 3 ? 255 : 0); });
    const auto picture = snapshot(planeOf(*black, 0));
    for (const platform::Rect& bad : {platform::Rect{4, 4, 0, 8}, platform::Rect{4, 4, 8, 0}, platform::Rect{0, 0, -3, 16}}) {
        p->setSourceRect(bad);
        auto refused = p->processPixelBuffer(frame(platform::kPixelFormat32BGRA, 32, 16, 5));
        ASSERT_TRUE(refused);
        EXPECT_EQ(snapshot(planeOf(*refused, 0)), picture);
    }
    p->setSourceRect({0, 0, 32, 16});
    EXPECT_EQ(compare(planeOf(*p->processPixelBuffer(in), 0), planeOf(*in, 0)).max, 0);

    auto fresh = RVRotateNV12Processor::create({0, 0, 0, 0}, {0, 0, 32, 16}, {32, 16}, 2);
    EXPECT_TRUE(fresh->processPixelBuffer(frame(platform::kPixelFormat420YpCbCr8BiPlanarFullRange, 32, 16, 1)));
}

// In the background the last output comes back undrawn; after becoming active the next frame
// is placed exactly as before.
TEST(RotateProcessorTest, StopsInTheBackground) {
    auto p = RVRotateNV12Processor::create({0, 0, 32, 16}, {0, 0, 32, 16}, {32, 16}, 0);
    p->setRotateMode(1);
    auto first = frame(platform::kPixelFormat420YpCbCr8BiPlanarFullRange, 32, 16, 1);
    auto out = p->processPixelBuffer(first);
    ASSERT_TRUE(out);
    const auto before = snapshot(planeOf(*out, 0));
    platform::Application::shared()->enterBackground();
    auto second = frame(platform::kPixelFormat420YpCbCr8BiPlanarFullRange, 32, 16, 2);
    EXPECT_EQ(p->processPixelBuffer(second), out);
    EXPECT_EQ(snapshot(planeOf(*out, 0)), before);
    platform::Application::shared()->becomeActive();
    auto again = p->processPixelBuffer(second);
    ASSERT_TRUE(again);
    for (size_t plane = 0; plane < 2; ++plane) {
        std::string where;
        EXPECT_EQ(rotatedDifference(planeOf(*again, plane), planeOf(*second, plane), kRotations[1], &where), 0)
            << "plane " << plane << " at " << where;
    }
}

// The arithmetic on its own: the turn matrices (single-precision cosine and sine) and the
// placements of a 1280 x 720 frame in a 720 x 720 output, fit (letterboxed at row 157.5)
// and fill (the source origin on the box origin, cut on the right), and a quarter turn that
// works in the swapped frame.
TEST(RotateProcessorTest, PlacementArithmetic) {
    struct Turn {
        uint64_t mode;
        float m0, m1, m4, m5;
    };
    for (const Turn& t : {Turn{0, 1, 0, 0, 1}, Turn{1, -4.371139e-8f, 1, -1, -4.371139e-8f},
                          Turn{2, -1, -8.742278e-8f, 8.742278e-8f, -1}, Turn{3, 1.1924881e-8f, -1, 1, 1.1924881e-8f},
                          Turn{4, 1, 0, 0, -1}, Turn{5, -1, 0, 0, 1}, Turn{9, 1, 0, 0, 1}}) {
        const auto m = RVRotateMatrix(t.mode);
        EXPECT_FLOAT_EQ(m.m[0], t.m0) << t.mode;
        EXPECT_FLOAT_EQ(m.m[1], t.m1) << t.mode;
        EXPECT_FLOAT_EQ(m.m[4], t.m4) << t.mode;
        EXPECT_FLOAT_EQ(m.m[5], t.m5) << t.mode;
        EXPECT_EQ(RVRotateModeSwapsSize(t.mode), t.mode == 1 || t.mode == 3);
    }
    const platform::Size frame{1280, 720};
    const platform::Rect full{0, 0, 1280, 720};
    auto fit = RVRotatePlacementFor(frame, full, {0, 0, 720, 720}, {720, 720}, 1, 0);
    ASSERT_TRUE(fit.valid);
    EXPECT_EQ(fit.box, (platform::Rect{0, 157.5, 720, 405}));
    EXPECT_FLOAT_EQ(fit.matrix.m[0], 1);
    EXPECT_FLOAT_EQ(fit.matrix.m[5], 0.5625f);
    EXPECT_NEAR(fit.matrix.m[13], 0, 1e-6);
    auto fill = RVRotatePlacementFor(frame, full, {0, 0, 720, 720}, {720, 720}, 2, 0);
    EXPECT_EQ(fill.box, (platform::Rect{0, 0, 720, 720}));
    // Left edge (x = -1) on the box's left edge; 720 of the 1280 columns fit.
    EXPECT_NEAR(-fill.matrix.m[0] + fill.matrix.m[12], -1, 1e-6);
    EXPECT_NEAR(fill.matrix.m[0] * (720.0 / 1280 * 2 - 1) + fill.matrix.m[12], 1, 1e-5);
    auto turned = RVRotatePlacementFor(frame, full, {0, 0, 1280, 720}, {1280, 720}, 1, 1);
    EXPECT_EQ(turned.box, (platform::Rect{0, 0, 720, 1280}));
    EXPECT_FALSE(RVRotatePlacementFor(frame, {0, 0, 0, 720}, full, {1280, 720}, 1, 0).valid);
    EXPECT_FALSE(RVRotatePlacementFor(frame, full, full, {0, 720}, 1, 0).valid);
    // An empty destination gives an empty box and finite numbers, not a division by zero.
    auto empty = RVRotatePlacementFor(frame, full, {0, 0, 0, 0}, {720, 720}, 1, 0);
    EXPECT_TRUE(std::isfinite(empty.matrix.m[12]));
    EXPECT_EQ(empty.box.width, 0);
}
