// The pure computations of the stages and the processor: pyramid sizes and passes, blur
// levels, the crop of the effect pass, the watermark's texture size and placement.
#include <gtest/gtest.h>

#include <vector>

#include <tidecast/filters/WispBaseProcessor.h>
#include "filters/WispStageGaussianBlur.h"
#include "filters/WispStageWatermark.h"

namespace {

using Blur = WispStageGaussianBlur;
using Size = Blur::TextureSize;

TEST(WispStageGaussianBlur, TextureSizesFor1280x720) {
    // Level 1 is a quarter of each side, 320 × 180; level 2 is a sixth, 1280 / 6 = 213 after
    // truncation and 120; levels 3 and 4 are an eighth, 160 × 90. Each X texture has its level's
    // width and the previous level's height, so level 1X keeps the frame's 720.
    const auto s = Blur::textureSizes(1280, 720);
    EXPECT_EQ(s[Blur::kLevel1], (Size{320, 180}));
    EXPECT_EQ(s[Blur::kLevel1X], (Size{320, 720}));
    EXPECT_EQ(s[Blur::kLevel2], (Size{213, 120}));
    EXPECT_EQ(s[Blur::kLevel2X], (Size{213, 180}));
    EXPECT_EQ(s[Blur::kLevel3], (Size{160, 90}));
    EXPECT_EQ(s[Blur::kLevel3X], (Size{160, 120}));
    EXPECT_EQ(s[Blur::kLevel4], (Size{160, 90}));
    EXPECT_EQ(s[Blur::kLevel4X], (Size{160, 90}));
    // Non-positive sizes give 0 × 0.
    EXPECT_EQ(Blur::textureSizes(0, -5)[Blur::kLevel1X], (Size{0, 0}));
}

TEST(WispStageGaussianBlur, PassTableFor1280x720) {
    struct Row {
        Blur::Texture target;
        int source;
        Size viewport;
        bool horizontal;
        double step;
        bool setsInvZoom;
        float invZoom;
    };
    // Each level is a horizontal pass into its X texture and then a vertical pass into the level.
    // The first pass has source -1, and every other pass reads the texture written just before it.
    const Row all[] = {
        {Blur::kLevel1X, -1, {320, 720}, true, 2, true, 0.5f},
        {Blur::kLevel1, Blur::kLevel1X, {320, 180}, false, 2, false, 0},
        {Blur::kLevel2X, Blur::kLevel1, {213, 180}, true, 6, true, 1},
        {Blur::kLevel2, Blur::kLevel2X, {213, 120}, false, 6, false, 0},
        {Blur::kLevel3X, Blur::kLevel2, {160, 120}, true, 14, true, 1},
        {Blur::kLevel3, Blur::kLevel3X, {160, 90}, false, 14, false, 0},
        {Blur::kLevel4X, Blur::kLevel3, {160, 90}, true, 32, true, 1},
        {Blur::kLevel4, Blur::kLevel4X, {160, 90}, false, 32, false, 0},
    };
    const struct {
        int level;
        size_t passes;
    } levels[] = {{-1, 0}, {0, 0}, {1, 2}, {2, 4}, {3, 6}, {4, 8}, {7, 8}};
    for (const auto& l : levels) {
        const auto plan = Blur::passPlan(l.level, 1280, 720, 2.0f);
        ASSERT_EQ(plan.size(), l.passes) << "level " << l.level;
        for (size_t i = 0; i < plan.size(); ++i) {
            const Row& r = all[i];
            EXPECT_EQ(plan[i].target, r.target) << i;
            EXPECT_EQ(plan[i].source, r.source) << i;
            EXPECT_EQ(plan[i].viewport, r.viewport) << i;
            EXPECT_EQ(plan[i].horizontal, r.horizontal) << i;
            // Steps are in frame texels, e.g. level 2's step of 6 gives 6 / 1280 = 0.0046875
            // across and 6 / 720 down.
            EXPECT_FLOAT_EQ(plan[i].stepX, static_cast<float>(r.step / 1280)) << i;
            EXPECT_FLOAT_EQ(plan[i].stepY, static_cast<float>(r.step / 720)) << i;
            // Only horizontal passes set invZoom: 0.5 on the first and 1 on the rest.
            EXPECT_EQ(plan[i].setsInvZoom, r.setsInvZoom) << i;
            if (r.setsInvZoom) {
                EXPECT_FLOAT_EQ(plan[i].invZoom, r.invZoom) << i;
            }
        }
    }
}

TEST(WispBaseProcessor, BlurLevelTable) {
    const struct {
        int w, h;
        float beautify;
        int64_t toneMapping;
        bool gles3;
        int32_t lensBlur, forceHDR, level;
    } cases[] = {
        {1280, 720, 0.5f, 0, false, 0, 0, 2},  // the camera's setting
        {1280, 720, 0.5f, 0, true, 0, 0, 3},
        {1280, 720, 0.0f, 0, true, 0, 0, 0},
        {1280, 720, 0.0f, 1, false, 0, 0, 3},
        {2401, 720, 0.0f, 1, false, 0, 0, 4},
        {720, 2401, 0.5f, 0, true, 0, 0, 3},
        {1280, 720, 0.0f, 0, false, 0, 2, 3},  // forced by the style
        {1280, 720, 0.0f, 0, false, 5, 0, 3},  // the lens's minimum, capped
        {4000, 3000, 0.0f, 0, false, 5, 0, 5},
        {1280, 720, 0.0f, 0, false, 1, 0, 1},
    };
    // Beautify gives level 2 on ES2 and 3 on ES3, and tone mapping gives 3, or 4 at 2401 wide. A
    // forced HDR gives 3, a lens blur of 1 alone gives 1, and a lens blur of 5 is capped at 3 for
    // 1280 × 720 but reaches 5 at 4000 × 3000.
    for (const auto& c : cases) {
        EXPECT_EQ(WispBaseProcessor::calculateBlurLevel(c.w, c.h, c.beautify, c.toneMapping, c.gles3, c.lensBlur,
                                                        c.forceHDR),
                  c.level)
            << c.w << "x" << c.h << " beautify " << c.beautify << " tone mapping " << c.toneMapping;
    }
}

// Landscape 1280 × 720 into portrait 720 × 1280 keeps a centred strip (720/1280) / (1280/720) =
// 0.31640625 wide, with margins of (1 - 0.31640625) / 2 = 0.341796875. The same aspect, 640 × 480
// into 320 × 240 included, keeps everything, and portrait into landscape crops the height instead.
TEST(WispBaseProcessor, TrimmedCoordinatesCropTheCentre) {
    using V = WispBaseProcessor::Vertices;
    const struct {
        int inW, inH, outW, outH;
        V expected;
    } cases[] = {
        {1280, 720, 720, 1280, {0.341796875f, 0, 0.658203125f, 0, 0.341796875f, 1, 0.658203125f, 1}},
        {1280, 720, 1280, 720, {0, 0, 1, 0, 0, 1, 1, 1}},
        {640, 480, 320, 240, {0, 0, 1, 0, 0, 1, 1, 1}},
        {720, 1280, 1280, 720, {0, 0.341796875f, 1, 0.341796875f, 0, 0.658203125f, 1, 0.658203125f}},
    };
    for (const auto& c : cases) {
        const V v = WispBaseProcessor::calTrimmedTexVertices(c.inW, c.inH, c.outW, c.outH);
        // The vertices are four (x, y) pairs, the two at y 0 first and then the two at y 1.
        for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(v[i], c.expected[i]) << c.inW << "x" << c.inH << " " << i;
    }
}

// The whole part of each side is rounded up to a multiple of 32, with a minimum of 256 × 128: 300
// × 200 gives 320 × 224, 256.9 gives 256 but 257 gives 288, and negative or zero sizes give the
// minimum.
TEST(WispStageWatermark, RenderSizes) {
    const struct {
        platform::Size in, out;
    } cases[] = {
        {{100, 50}, {256, 128}},    {{300, 200}, {320, 224}}, {{512, 256}, {512, 256}},
        {{256.9, 128.5}, {256, 128}}, {{257, 129}, {288, 160}}, {{-4, 0}, {256, 128}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WispStageWatermark::renderSizeOfSize(c.in), c.out) << c.in.width << "x" << c.in.height;
    }
}

TEST(WispStageWatermark, PlacementTable) {
    using V = WispStageWatermark::Vertices;
    // A 100 x 50 watermark at (20, 30) on 1280 x 720: x0 = 20/1280, x1 = 120/1280,
    // rows 30/720 and 80/720, in clip coordinates.
    const float x0 = 2 * 20.0f / 1280 - 1;
    // A pixel position p maps to clip space as 2p / size - 1, e.g. x0 = 40 / 1280 - 1 = -0.96875.
    const float x1 = 2 * 120.0f / 1280 - 1;
    const float r30 = 2 * 30.0f / 720 - 1;
    const float r80 = 2 * 80.0f / 720 - 1;
    // Flipped (mirror and mirrorResult): A = 720 - 30, B = 720 - 80.
    const float f690 = 2 * 690.0f / 720 - 1;
    const float f640 = 2 * 640.0f / 720 - 1;
    // The orientation-7 case must leave these values in place, after which 9 maps to 2 × 9 - 1 =
    // 17.
    const V previous = {9, 9, 9, 9, 9, 9, 9, 9};
    const struct {
        int64_t orientation;
        bool mirror, mirrorResult;
        V expected;
    } cases[] = {
        {3, false, false, {x0, r30, x1, r30, x0, r80, x1, r80}},
        {1, false, false, {x0, r80, x1, r80, x0, r30, x1, r30}},
        {2, false, false, {x1, r30, x0, r30, x1, r80, x0, r80}},
        {4, false, false, {x1, r80, x0, r80, x1, r30, x0, r30}},
        // Mirrored without a mirrored result: every coordinate c becomes 1 - c first.
        {3, true, false, {-x0, -r30, -x1, -r30, -x0, -r80, -x1, -r80}},
        {1, true, false, {x0, r80, x1, r80, x0, r30, x1, r30}},
        // Flip: vertices 1, 2 exchange with 3, 4.
        {3, true, true, {x0, f690, x1, f690, x0, f640, x1, f640}},
        {7, false, false, {17, 17, 17, 17, 17, 17, 17, 17}},  // kept, then mapped to clip space
    };
    // Orientation 3 keeps the order, 1 swaps the rows, 2 the columns and 4 both. Mirroring maps c
    // to 1 - c, which in clip space is negation, since 2(1 - c) - 1 = -(2c - 1).
    for (const auto& c : cases) {
        const V v = WispStageWatermark::placement(1280, 720, c.orientation, c.mirror, c.mirrorResult, {20, 30},
                                                  {100, 50}, previous);
        for (int i = 0; i < 8; ++i) {
            EXPECT_NEAR(v[i], c.expected[i], 1e-6) << "orientation " << c.orientation << " mirror " << c.mirror
                                                   << c.mirrorResult << " coordinate " << i;
        }
    }
}

}  // namespace
