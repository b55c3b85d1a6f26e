/*
 * Checks the transform arithmetic: RVGenerateTransformInfo maps a source size, a description's
 * rectangles and aspect mode, and an output size to a clip-space matrix, a scissor rectangle and a
 * source size; RVScissorBoxOf makes whole-pixel plane boxes, RVTransformInfoCache keeps results
 * per key, and RVPixelCount bounds dimensions.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Common/RVCompositorSupport.h"
#include <tidecast/platform/media/PixelBuffer.h>

using platform::Rect;
using platform::Size;

namespace {

// Expected results are the scissor, the x and y scales on the diagonal, and the x and y shifts in
// column 3.
struct TransformCase {
    const char* name;
    Size source;
    Rect sourceRect;
    Rect destRect;
    int64_t aspectMode;
    Size output;
    Rect scissor;
    float ax, ay, m30, m31;
};

}  // namespace

// The transform arithmetic: matrix, scissor rectangle and the source size it was made for.
TEST(RVTransform, Table) {
    // Fit puts 720 x 1280 into 1280 x 720 at scale 0.5625, so the picture is 405 wide and centred
    // at 437.5. Fill on the left half scales by the larger of 1280/960 and 720/1080, which makes
    // the whole source twice the output; a shift of 1 keeps its -1 edges on the output's -1 edges.
    const TransformCase cases[] = {
        {"fill, same aspect (identity)", {1920, 1080}, {0, 0, 1920, 1080}, {0, 0, 1280, 720}, 1, {1280, 720},
         {0, 0, 1280, 720}, 1, 1, 0, 0},
        {"fit, portrait into landscape", {720, 1280}, {0, 0, 720, 1280}, {0, 0, 1280, 720}, 0, {1280, 720},
         {437.5, 0, 405, 720}, 405.0f / 1280.0f, 1, 0, 0},
        {"fill, left half of the source", {1920, 1080}, {0, 0, 960, 1080}, {0, 0, 1280, 720}, 1, {1280, 720},
         {0, 0, 1280, 720}, 2, 2, 1, 1},
        {"fill, right half of the output", {1280, 720}, {0, 0, 1280, 720}, {640, 0, 640, 720}, 1, {1280, 720},
         {640, 0, 640, 720}, 1, 1, 1, 0},
        {"fit, equal ratios map exactly", {640, 480}, {0, 0, 640, 480}, {0, 0, 320, 240}, 0, {640, 480},
         {0, 0, 320, 240}, 0.5f, 0.5f, -0.5f, -0.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RVVideoCompositionDescription d(c.sourceRect, c.destRect, 0, c.aspectMode);
        const auto info = RVGenerateTransformInfo(c.source, d, c.output);
        EXPECT_EQ(info.innerScissorRect(), c.scissor);
        EXPECT_EQ(info.innerSourceFrameSize(), c.source);
        const auto& m = info.innerMatrix4();
        EXPECT_FLOAT_EQ(m.at(0, 0), c.ax);
        EXPECT_FLOAT_EQ(m.at(1, 1), c.ay);
        EXPECT_FLOAT_EQ(m.at(2, 2), 1);
        EXPECT_FLOAT_EQ(m.at(3, 3), 1);
        EXPECT_NEAR(m.at(3, 0), c.m30, 1e-6);
        EXPECT_NEAR(m.at(3, 1), c.m31, 1e-6);
        for (int col = 0; col < 4; ++col) {
            for (int row = 0; row < 4; ++row) {
                // Only the diagonal and the x and y shifts may be set; every other entry must be
                // exactly zero.
                if (col == row || (col == 3 && row < 2)) continue;
                EXPECT_EQ(m.at(col, row), 0) << col << "," << row;
            }
        }
    }
}

// Each value of the scissor rectangle is truncated on its own; the chroma planes use half.
TEST(RVTransform, ScissorBoxes) {
    // Each value truncates toward zero on its own: 437.5 gives 437, -3.5 gives -3, and at half
    // scale 1281 gives 640.5, then 640.
    const std::tuple<Rect, double, RVScissorBox> cases[] = {
        {{437.5, 0, 405, 720}, 1.0, {437, 0, 405, 720}},
        {{640, 0, 640, 720}, 1.0, {640, 0, 640, 720}},
        {{640, 0, 640, 720}, 0.5, {320, 0, 320, 360}},
        {{0, 0, 1281, 721}, 0.5, {0, 0, 640, 360}},
        {{-3.5, 2.9, 10.9, 4}, 1.0, {-3, 2, 10, 4}},
    };
    for (const auto& [rect, factor, box] : cases) {
        EXPECT_EQ(RVScissorBoxOf(rect, factor), box) << rect.x << " x" << factor;
    }
}

TEST(RVTransform, CacheRecomputesOnlyWhenNeeded) {
    RVTransformInfoCache cache;
    RVVideoCompositionDescription d({0, 0, 100, 100}, {0, 0, 50, 50}, 0, 1);
    const Size out{100, 100};
    // The first call computes the transform and clears the description's dirty flag.
    const auto first = cache.transformFor(0, {100, 100}, d, out).innerScissorRect();
    EXPECT_FALSE(d.isDirty());
    EXPECT_EQ(first, (Rect{0, 0, 50, 50}));

    // Unchanged description and source size: the cached entry stands even if the output
    // size given differs (an output change marks the descriptions dirty instead).
    EXPECT_EQ(cache.transformFor(0, {100, 100}, d, {200, 200}).innerMatrix4(),
              RVGenerateTransformInfo({100, 100}, d, out).innerMatrix4());

    // Changing the destination dirties the description, so the next call recomputes.
    d.setDestRect({10, 10, 50, 50});
    EXPECT_EQ(cache.transformFor(0, {100, 100}, d, out).innerScissorRect(), (Rect{10, 10, 50, 50}));

    // Another source size recomputes without the description being dirty.
    EXPECT_EQ(cache.transformFor(0, {200, 100}, d, out).innerSourceFrameSize(), (Size{200, 100}));
    // Both calls used key 0, so the entry was replaced rather than added; key 1 adds the second.
    EXPECT_EQ(cache.size(), 1u);
    cache.transformFor(1, {100, 100}, d, out);
    EXPECT_EQ(cache.size(), 2u);
}

// The value truncates, negatives and NaN become 0, and the result is capped at the buffer's
// largest dimension.
TEST(RVTransform, PixelCountsAreBounded) {
    EXPECT_EQ(RVPixelCount(1280.9), 1280);
    EXPECT_EQ(RVPixelCount(-5), 0);
    EXPECT_EQ(RVPixelCount(std::nan("")), 0);
    EXPECT_EQ(RVPixelCount(1e12), platform::PixelBuffer::kMaxDimension);
}
