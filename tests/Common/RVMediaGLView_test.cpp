// The NV12 display view and its renderer: geometry, the colour matrices against a CPU
// reference, one layout per new size, the background pause, buffers without chroma, and
// the main-thread rule.
#include "Common/RVMediaGLView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "CompositorTestSupport.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "platform/ui/PictureProbe.h"
#include <tidecast/platform/foundation/Application.h>
#include <tidecast/platform/runtime/DispatchQueue.h>

using platform::PixelBufferPtr;
using platform::ui::ContentMode;
using namespace picture;

namespace {

// Runs `f` on the main thread, where the view belongs.
void onMain(const std::function<void()>& f) { platform::DispatchQueue::main()->sync(f); }

// Creation runs inside onMain, so the view is built on the main thread; the result can be null, as
// the last test shows for a frame with no area.
std::shared_ptr<RVMediaGLView> makeView(const platform::Rect& frame) {
    std::shared_ptr<RVMediaGLView> view;
    onMain([&] { view = RVMediaGLView::create(frame); });
    return view;
}

// The main queue runs this synchronously, so any present the view makes has finished by the time
// this returns and presentCount or presentedImage can be read at once.
void show(const std::shared_ptr<RVMediaGLView>& view, const PixelBufferPtr& buffer) {
    onMain([&] { view->displayPixelBuffer(buffer); });
}

// One (Y, Cb, Cr) per 8 x 8 luma block, in reading order; the first two are video-range
// black and white.
struct BlockYCbCr {
    int y, cb, cr;
};
BlockYCbCr blockValue(int index) {
    if (index == 0) return {16, 128, 128};
    if (index == 1) return {235, 128, 128};
    return {16 + (index * 37) % 220, 16 + (index * 53) % 225, 16 + (index * 71) % 225};
}

// An NV12 buffer of w x h made of those blocks.
PixelBufferPtr blockFrame(platform::OSType format, int w, int h) {
    // Blocks are numbered row by row, columns to a row; a 64 x 48 frame has 8 columns and 6 rows,
    // the 48 indices the colour test walks.
    const int columns = w / 8;
    return compositortest::makeBuffer(format, w, h, [=](int x, int y, int c) {
        // Luma plane: channel 0 at luma coordinates; chroma plane: channels 4 and 5 at half.
        const int scale = c == 0 ? 8 : 4;
        // The chroma plane is half size, so a 4 x 4 chroma block sits under the same index as its
        // 8 x 8 luma block: chroma (5, 3) and luma (10, 6) both give 0 * 8 + 1 = block 1.
        const BlockYCbCr v = blockValue((y / scale) * columns + x / scale);
        return static_cast<uint8_t>(c == 0 ? v.y : c == 4 ? v.cb : v.cr);
    });
}

// The shader's arithmetic on the CPU: M (column-major) times (Y - 16/255, Cb - 0.5, Cr - 0.5).
BGRA reference(const float* m, const BlockYCbCr& v) {
    // Video-range black, Y 16, maps to 0, and chroma is centred on zero, so neutral Cb = Cr = 128
    // contributes nothing.
    const double yuv[3] = {v.y / 255.0 - 16.0 / 255.0, v.cb / 255.0 - 0.5, v.cr / 255.0 - 0.5};
    int rgb[3];
    for (int row = 0; row < 3; ++row) {
        // Column-major storage puts a row's three coefficients at m[row], m[3 + row] and m[6 +
        // row].
        const double value = m[row] * yuv[0] + m[3 + row] * yuv[1] + m[6 + row] * yuv[2];
        // Values outside 0..1 are clamped before scaling to 0..255 and rounding to the nearest
        // step.
        rgb[row] = static_cast<int>(std::lround(std::clamp(value, 0.0, 1.0) * 255));
    }
    // rgb holds R, G, B; the result is reordered to BGRA with opaque alpha.
    return {rgb[2], rgb[1], rgb[0], 255};
}

}  // namespace

// Each case expects the quad's corners in the order (-x, -y), (x, -y), (-x, y), (x, y), so only
// the half-extents x and y vary.
TEST(RVMediaGLViewGeometryTest, FitAndFillFigures) {
    struct Case {
        ContentMode mode;
        float backingW, backingH, frameW, frameH;
        float x, y;
    };
    // For 1280 x 720 into 750 x 1334, fit scales by min(750/1280, 1334/720), giving a height of
    // 421.875 / 1334 = 0.31624; fill scales by 1334/720, giving a width of 2371.56 / 750 =
    // 3.16207. A zero renderbuffer leaves the full quad.
    const Case cases[] = {
        // 1280 x 720 in a 750 x 1334 pixel renderbuffer: a 750 x 422 strip, or cut at the sides.
        {ContentMode::kScaleAspectFit, 750, 1334, 1280, 720, 1.0f, 0.31624f},
        {ContentMode::kScaleToFill, 750, 1334, 1280, 720, 3.16207f, 1.0f},
        {ContentMode::kScaleAspectFill, 750, 1334, 1280, 720, 3.16207f, 1.0f},
        {ContentMode::kScaleAspectFit, 64, 64, 64, 32, 1.0f, 0.5f},
        {ContentMode::kScaleAspectFit, 0, 0, 64, 32, 1.0f, 1.0f},  // no renderbuffer yet
    };
    for (const auto& k : cases) {
        const auto v = RVMediaGLView::verticesForContentMode(k.mode, k.backingW, k.backingH, k.frameW, k.frameH);
        const float expected[8] = {-k.x, -k.y, k.x, -k.y, -k.x, k.y, k.x, k.y};
        for (size_t i = 0; i < 8; ++i) {
            EXPECT_NEAR(v[i], expected[i], 1e-4) << static_cast<int>(k.mode) << " " << k.frameW << " corner " << i;
        }
    }
    // The projection only flips z; x and y pass through unchanged.
    const auto p = RVMediaGLView::projection();
    EXPECT_EQ(p, platform::gpu::Matrix4::makeScale(1, 1, -1));
}

TEST(RVMediaGLViewTest, ColourMatrixFollowsTheAttachmentAndMatchesTheCPUReference) {
    auto view = makeView({0, 0, 64, 48});
    ASSERT_TRUE(view);
    // The window is kept for the whole test, since the view presents nothing while it is not on
    // screen.
    auto window = onScreen(view);
    struct Case {
        const char* attachment;  // null: none
        platform::OSType format;
        const float* matrix;
    };
    // A missing or unrecognised matrix label falls back to 709, and a full-range format with the
    // 601 label still gets the 601 matrix.
    const Case cases[] = {
        {platform::kPixelBufferYCbCrMatrix_ITU_R_601_4, platform::kPixelFormat420YpCbCr8BiPlanarVideoRange,
         kcolorConversionMatrix601},
        {platform::kPixelBufferYCbCrMatrix_ITU_R_709_2, platform::kPixelFormat420YpCbCr8BiPlanarVideoRange,
         kcolorConversionMatrix709},
        {nullptr, platform::kPixelFormat420YpCbCr8BiPlanarVideoRange, kcolorConversionMatrix709},
        {"SMPTE_240M_1995", platform::kPixelFormat420YpCbCr8BiPlanarVideoRange, kcolorConversionMatrix709},
        // The full-range label changes nothing: both matrices are video range.
        {platform::kPixelBufferYCbCrMatrix_ITU_R_601_4, platform::kPixelFormat420YpCbCr8BiPlanarFullRange,
         kcolorConversionMatrix601},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.attachment ? k.attachment : "no attachment");
        auto frame = blockFrame(k.format, 64, 48);
        if (k.attachment) frame->setAttachment(platform::kPixelBufferYCbCrMatrixKey, k.attachment);
        show(view, frame);
        // This compares pointers, so the renderer must hand back the very table constant, not a
        // copy of it.
        EXPECT_EQ(view->render()->colorConversionMatrix(), k.matrix);
        auto image = view->glLayer()->presentedImage();
        ASSERT_TRUE(image);
        ASSERT_EQ(image->pixelWidth(), 64);
        ASSERT_EQ(image->pixelHeight(), 48);
        int worst = 0;
        for (int by = 0; by < 6; ++by) {
            for (int bx = 0; bx < 8; ++bx) {
                const BlockYCbCr v = blockValue(by * 8 + bx);
                const BGRA expected = reference(k.matrix, v);
                // Each sample is taken at the centre of its 8 x 8 block, four pixels from the
                // borders it shares with neighbouring blocks.
                const BGRA actual = pixel(*image, bx * 8 + 4, by * 8 + 4);
                // Only the three colour channels count; alpha is skipped.
                for (size_t c = 0; c < 3; ++c) worst = std::max(worst, std::abs(actual[c] - expected[c]));
                EXPECT_TRUE(near(actual, expected, 2))
                    << "block " << bx << "," << by << " Y " << v.y << " Cb " << v.cb << " Cr " << v.cr << ": "
                    << testing::PrintToString(actual) << " expected " << testing::PrintToString(expected);
            }
        }
        EXPECT_LE(worst, 2);
    }
    // Video-range black is black and white is white to within one step.
    auto frame = blockFrame(platform::kPixelFormat420YpCbCr8BiPlanarVideoRange, 64, 48);
    show(view, frame);
    auto image = view->glLayer()->presentedImage();
    // Pixel (4, 4) lies in block 0, video-range black, and (12, 4) in block 1, video-range white.
    EXPECT_TRUE(near(pixel(*image, 4, 4), {0, 0, 0, 255}, 1));
    EXPECT_TRUE(near(pixel(*image, 12, 4), {255, 255, 255, 255}, 1));
    // The two matrices disagree on these blocks by far more than the tolerance, so the
    // check above tells them apart.
    int largest = 0;
    // Blocks 0 and 1 are skipped; only the coloured blocks are compared.
    for (int i = 2; i < 48; ++i) {
        const BGRA a = reference(kcolorConversionMatrix601, blockValue(i));
        const BGRA b = reference(kcolorConversionMatrix709, blockValue(i));
        for (size_t c = 0; c < 3; ++c) largest = std::max(largest, std::abs(a[c] - b[c]));
    }
    // A gap above 20 against a tolerance of 2 means a wrong matrix cannot pass the per-block
    // check.
    EXPECT_GT(largest, 20);
}

TEST(RVMediaGLViewTest, OneLayoutPerNewBufferSize) {
    LogCapture log;
    auto view = makeView({0, 0, 32, 32});
    ASSERT_TRUE(view);
    auto window = onScreen(view);
    // Each call counts the framebuffer-setup log lines since the previous call and then clears the
    // log.
    auto layouts = [&] {
        const size_t n = log.count("[D]", "Success setup GL framebuffer 32:32", "Rova-Render");
        log.clear();
        return n;
    };
    auto nv12 = [](int w, int h) {
        return platform::PixelBuffer::create(platform::kPixelFormat420YpCbCr8BiPlanarVideoRange, w, h);
    };
    // A buffer the size of the view, 32 x 32, needs no new layout.
    show(view, nv12(32, 32));  // the view's own size: no layout
    EXPECT_EQ(layouts(), 0u);
    show(view, nv12(64, 48));
    EXPECT_EQ(layouts(), 1u);
    // Content mode 0 fills: 64 x 48 covers 32 x 32 by its height.
    const auto filled = view->vertices();
    EXPECT_NEAR(filled[2], 1.3333f, 1e-3);
    EXPECT_NEAR(filled[5], 1.0f, 1e-3);
    // Repeating a size already laid out adds no layout.
    show(view, nv12(64, 48));
    show(view, nv12(64, 48));
    EXPECT_EQ(layouts(), 0u);
    show(view, nv12(32, 16));
    EXPECT_EQ(layouts(), 1u);

    // Fill mode 1 maps to aspect fit; the last buffer, 32 x 16, fits at scale 1, so x = 1 and y =
    // 16 / 32 = 0.5.
    onMain([&] { view->setFillMode(1); });
    EXPECT_EQ(view->contentMode(), ContentMode::kScaleAspectFit);
    const auto fitted = view->vertices();
    EXPECT_NEAR(fitted[2], 1.0f, 1e-4);
    EXPECT_NEAR(fitted[5], 0.5f, 1e-4);
    // A fill mode with no mapping is stored as given, but the content mode keeps its previous
    // value.
    onMain([&] { view->setFillMode(7); });  // recorded; the content mode stays
    EXPECT_EQ(view->fillMode(), 7);
    EXPECT_EQ(view->contentMode(), ContentMode::kScaleAspectFit);
}

TEST(RVMediaGLViewTest, PausesInTheBackgroundUntilTheForeground) {
    auto view = makeView({0, 0, 16, 16});
    ASSERT_TRUE(view);
    auto window = onScreen(view);
    auto frame = blockFrame(platform::kPixelFormat420YpCbCr8BiPlanarVideoRange, 16, 16);
    show(view, frame);
    EXPECT_EQ(view->glLayer()->presentCount(), 1u);

    auto app = platform::Application::shared();
    app->enterBackground();
    // The background state reaches the view asynchronously, so the test polls until canRender
    // turns false.
    ASSERT_TRUE(testsupport::waitFor([&] { return !view->canRender(); }));
    // A frame shown while paused is not presented; the count stays at 1.
    show(view, frame);
    EXPECT_EQ(view->glLayer()->presentCount(), 1u);

    app->enterForeground();
    ASSERT_TRUE(testsupport::waitFor([&] { return view->canRender(); }));
    show(view, frame);
    EXPECT_EQ(view->glLayer()->presentCount(), 2u);
    // The application object is shared, so it is left active for the tests that follow.
    app->becomeActive();
}

TEST(RVMediaGLViewTest, ABufferWithoutChromaShowsGreyNotThePreviousColours) {
    auto view = makeView({0, 0, 16, 16});
    ASSERT_TRUE(view);
    auto window = onScreen(view);
    // Strongly coloured NV12 first, so a stale chroma texture would show.
    auto coloured = compositortest::makeBuffer(platform::kPixelFormat420YpCbCr8BiPlanarVideoRange, 16, 16,
                                               [](int, int, int c) { return uint8_t(c == 0 ? 128 : c == 4 ? 240 : 16); });
    struct Case {
        const char* name;
        platform::OSType format;
    };
    const Case cases[] = {{"BGRA", platform::kPixelFormat32BGRA}, {"y420", platform::kPixelFormat420YpCbCr8Planar}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        show(view, coloured);
        auto before = pixel(*view->glLayer()->presentedImage(), 8, 8);
        // Index 0 is blue and index 2 is red in BGRA order.
        EXPECT_GT(std::abs(before[0] - before[2]), 100) << testing::PrintToString(before);  // blue, no red
        EXPECT_NE(view->render()->textureName(1), 0u);

        // Neither BGRA nor three-plane y420 supplies the two-channel chroma plane, so the view
        // releases texture 1 and keeps only texture 0.
        show(view, compositortest::makeBuffer(k.format, 16, 16, [](int, int, int) { return uint8_t{128}; }));
        EXPECT_EQ(view->render()->textureName(1), 0u);
        EXPECT_NE(view->render()->textureName(0), 0u);
        // With no chroma, the expected pixel is Y 128 with neutral chroma, which no old chroma
        // texture can tint.
        const BGRA grey = reference(kcolorConversionMatrix709, {128, 128, 128});
        EXPECT_TRUE(near(pixel(*view->glLayer()->presentedImage(), 8, 8), grey, 2))
            << testing::PrintToString(pixel(*view->glLayer()->presentedImage(), 8, 8));
    }
}

TEST(RVMediaGLViewTest, NothingIsDrawnWhileTheViewIsNotOnScreen) {
    auto view = makeView({0, 0, 16, 16});
    ASSERT_TRUE(view);
    auto frame = blockFrame(platform::kPixelFormat420YpCbCr8BiPlanarVideoRange, 16, 16);
    show(view, frame);
    // The view has no window yet, so nothing is presented.
    EXPECT_EQ(view->glLayer()->presentCount(), 0u);
    auto window = onScreen(view);
    show(view, frame);
    EXPECT_EQ(view->glLayer()->presentCount(), 1u);
    // A hidden view stops presenting even though it is still in a window.
    onMain([&] { view->setHidden(true); });
    show(view, frame);
    EXPECT_EQ(view->glLayer()->presentCount(), 1u);
    // The window and view are released on the main thread, where the view belongs.
    onMain([&] {
        window.reset();
        view.reset();
    });
}

TEST(RVMediaGLViewTest, FramesOffTheMainThreadAreLoggedAndDrawnAnyway) {
    LogCapture log;
    auto view = makeView({0, 0, 16, 16});
    ASSERT_TRUE(view);
    auto window = onScreen(view);
    auto frame = blockFrame(platform::kPixelFormat420YpCbCr8BiPlanarVideoRange, 16, 16);
    show(view, frame);
    EXPECT_EQ(log.count("[E]", "should run on main thread", "Rova-Render"), 0u);
    // Called straight from the test thread, this logs the main-thread error once, yet the frame is
    // still presented, so the count becomes 2.
    view->displayPixelBuffer(frame);
    EXPECT_EQ(log.count("[E]", "should run on main thread", "Rova-Render"), 1u);
    EXPECT_EQ(view->glLayer()->presentCount(), 2u);
    onMain([&] {
        window.reset();
        view.reset();
    });

    // A view without area cannot have a complete framebuffer.
    EXPECT_EQ(makeView({0, 0, 0, 0}), nullptr);
}
