// The GL camera preview: its geometry and rotation tables, the picture it presents for each
// fill mode, the background pause, layout, and drawing and layout on different threads.
#include "Common/RVGLKView.h"

#include <gtest/gtest.h>

#include "CompositorTestSupport.h"
#include "LogCapture.h"
#include "platform/ui/PictureProbe.h"
#include <tidecast/platform/foundation/Application.h>
#include <tidecast/platform/runtime/DispatchQueue.h>
#include "platform/ui/Screen.h"

using platform::Rect;
using platform::Size;
using namespace picture;

// sx and sy are the half extents of the quad in device coordinates. For fit (1), 480 x 640 scaled
// to width 320 is 426.67 tall, and 426.67 / 568 gives sy 0.75117. For fill (2), scaled to height
// 568 it is 426 wide, and 426 / 320 gives sx 1.33125. For 640 x 480: fit gives 240 / 568 =
// 0.42254, and fill gives 757.33 / 320 = 2.36667.
TEST(RVGLKViewGeometryTest, FitFillAndStretchFigures) {
    struct Case {
        int fillMode;
        Size input;
        Size bounds;
        float sx, sy;
    };
    const Case cases[] = {
        // A 480 x 640 frame in a 320 x 568 point view fits into 320 x 426.67.
        {2, {480, 640}, {320, 568}, 1.33125f, 1.0f},
        {1, {480, 640}, {320, 568}, 1.0f, 0.75117f},
        {0, {480, 640}, {320, 568}, 1.0f, 1.0f},
        {7, {480, 640}, {320, 568}, 1.0f, 1.0f},  // unknown modes stretch
        {1, {640, 480}, {320, 568}, 1.0f, 0.42254f},
        {2, {640, 480}, {320, 568}, 2.36667f, 1.0f},
        {2, {300, 100}, {100, 100}, 3.0f, 1.0f},
        {1, {300, 100}, {100, 100}, 1.0f, 0.33333f},
        // Before the first frame (or without a view) the quad covers the view.
        {1, {0, 0}, {320, 568}, 1.0f, 1.0f},
        {2, {480, 640}, {0, 0}, 1.0f, 1.0f},
    };
    for (const auto& k : cases) {
        const auto v = RVGLKView::verticesForFillMode(k.fillMode, k.input, k.bounds);
        // Corner order is (-x, -y), (+x, -y), (-x, +y), (+x, +y), with x and y pairs interleaved.
        const float expected[8] = {-k.sx, -k.sy, k.sx, -k.sy, -k.sx, k.sy, k.sx, k.sy};
        for (int i = 0; i < 8; ++i) {
            EXPECT_NEAR(v[static_cast<size_t>(i)], expected[i], 1e-4)
                << "mode " << k.fillMode << " input " << k.input.width << "x" << k.input.height << " corner " << i;
        }
    }
}

// Each rotation maps to four u, v pairs in the vertex order above, plus whether the stored size
// swaps. Rotations 8 and -1 fall back to the coordinates of entry 0 with no swap.
TEST(RVGLKViewGeometryTest, RotationTable) {
    struct Case {
        int rotation;
        std::array<float, 8> coordinates;
        bool swaps;
    };
    const Case cases[] = {
        {0, {0, 1, 1, 1, 0, 0, 1, 0}, false},  {1, {0, 0, 0, 1, 1, 0, 1, 1}, true},
        {2, {1, 1, 1, 0, 0, 1, 0, 0}, true},   {3, {0, 0, 1, 0, 0, 1, 1, 1}, false},
        {4, {1, 1, 0, 1, 1, 0, 0, 0}, false},  {5, {1, 0, 1, 1, 0, 0, 0, 1}, true},
        {6, {0, 1, 0, 0, 1, 1, 1, 0}, true},   {7, {1, 0, 0, 0, 1, 1, 0, 1}, false},
        {8, {0, 1, 1, 1, 0, 0, 1, 0}, false},  {-1, {0, 1, 1, 1, 0, 0, 1, 0}, false},
    };
    for (const auto& k : cases) {
        const float* t = RVGLKView::textureCoordinatesForRotation(k.rotation);
        // Exact comparison works because every coordinate is 0 or 1.
        for (size_t i = 0; i < 8; ++i) EXPECT_EQ(t[i], k.coordinates[i]) << "rotation " << k.rotation << " at " << i;
        EXPECT_EQ(RVGLKView::rotationSwapsWidthAndHeight(k.rotation), k.swaps) << k.rotation;
    }
}

class RVGLKViewTest : public testing::Test {
protected:
    // Screen scale and application state are process-wide, and tests change both. Restoring them
    // here keeps the next test from starting with scale 2 or in the background.
    void TearDown() override {
        platform::ui::Screen::mainScreen().setScale(1);
        platform::Application::shared()->becomeActive();
    }
    // Each call reads back the layer's last presented image, which readbackCount counts. Each
    // channel may be off by up to 2.
    static void expectPicture(const std::shared_ptr<RVGLKView>& view, int x, int y, const BGRA& colour) {
        auto image = view->glLayer()->presentedImage();
        ASSERT_TRUE(image);
        EXPECT_TRUE(near(pixel(*image, x, y), colour, 2)) << "at " << x << "," << y << ": "
                                                          << testing::PrintToString(pixel(*image, x, y));
    }
};

TEST_F(RVGLKViewTest, FillModesPlaceAKnownPattern) {
    auto view = RVGLKView::create({0, 0, 64, 64});
    auto window = onScreen(view);
    EXPECT_EQ(view->fillMode(), 1);
    EXPECT_EQ(view->sizeInPixels(), (Size{64, 64}));
    // A magenta clear colour makes any letterbox area show up as kMagenta in the fit probes.
    view->setBackgroundColorRed(1, 0, 1, 1);
    // A 2:1 frame with red, green, blue and white quadrants (top left, top right, bottom left,
    // bottom right), as the stretch probes show.
    const auto frame = quadrantFrame(32, 16);

    struct Probe {
        int x, y;
        BGRA colour;
    };
    struct Case {
        int fillMode;
        std::vector<Probe> probes;
    };
    const Case cases[] = {
        // Fit: a 64 x 32 picture on rows 16..47, the clear colour above and below.
        {1, {{32, 4, kMagenta}, {32, 59, kMagenta}, {8, 20, kRed}, {56, 20, kGreen}, {8, 43, kBlue}, {56, 43, kWhite}}},
        // Fill: 128 x 64 centred, the sides cut; no clear colour anywhere.
        {2, {{16, 1, kRed}, {48, 1, kGreen}, {16, 62, kBlue}, {48, 62, kWhite}, {1, 20, kRed}, {62, 44, kWhite}}},
        // Stretch: the whole picture over the whole view.
        {0, {{1, 1, kRed}, {62, 1, kGreen}, {1, 62, kBlue}, {62, 62, kWhite}}},
    };
    // Tracked across cases so each displayPixelBuffer is checked to present exactly once.
    uint64_t presents = view->glLayer()->presentCount();
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << "fill mode " << k.fillMode);
        view->setFillMode(k.fillMode);
        view->displayPixelBuffer(frame);
        EXPECT_EQ(view->glLayer()->presentCount(), ++presents);
        auto image = view->glLayer()->presentedImage();
        ASSERT_TRUE(image);
        ASSERT_EQ(image->pixelWidth(), 64);
        ASSERT_EQ(image->pixelHeight(), 64);
        for (const auto& p : k.probes) expectPicture(view, p.x, p.y, p.colour);
    }
    // inputImageSize records the last frame's size, not the view's.
    EXPECT_EQ(view->inputImageSize(), (Size{32, 16}));
}

TEST_F(RVGLKViewTest, TheDrawableIsBoundsTimesTheScreenScale) {
    // Set before the view is made, so the view takes scale 2 from the start.
    platform::ui::Screen::mainScreen().setScale(2);
    auto view = RVGLKView::create({0, 0, 40, 30});
    auto window = onScreen(view);
    EXPECT_EQ(view->contentScaleFactor(), 2);
    // The drawable is in pixels: 40 x 30 points times 2 gives 80 x 60. image->size() below stays
    // in points.
    EXPECT_EQ(view->maximumOutputSize(), (Size{80, 60}));
    EXPECT_EQ(view->sizeInPixels(), (Size{80, 60}));
    view->displayPixelBuffer(quadrantFrame(16, 12));
    auto image = view->glLayer()->presentedImage();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixelWidth(), 80);
    EXPECT_EQ(image->pixelHeight(), 60);
    EXPECT_EQ(image->size(), (Size{40, 30}));
    // 16 x 12 and 80 x 60 are both 4:3, so under the default fit the picture covers the whole
    // drawable. Its corners show red and white with no clear colour.
    expectPicture(view, 2, 2, kRed);
    expectPicture(view, 77, 57, kWhite);
}

TEST_F(RVGLKViewTest, RotationTurnsThePictureAndSwapsTheStoredSize) {
    auto view = RVGLKView::create({0, 0, 32, 32});
    auto window = onScreen(view);
    view->setFillMode(0);
    view->setInputRotation(8);  // outside the table: as no rotation
    view->displayPixelBuffer(quadrantFrame(16, 8));
    // No swap for an out-of-table rotation, so the stored size stays 16 x 8.
    EXPECT_EQ(view->inputImageSize(), (Size{16, 8}));
    expectPicture(view, 1, 1, kRed);
    expectPicture(view, 30, 30, kWhite);

    // Turned right: the left column of the frame becomes the top row.
    view->setInputRotation(2);
    view->displayPixelBuffer(quadrantFrame(16, 8));
    // Rotation 2 swaps, so 16 x 8 is stored as 8 x 16.
    EXPECT_EQ(view->inputImageSize(), (Size{8, 16}));
    expectPicture(view, 1, 1, kBlue);
    expectPicture(view, 30, 1, kRed);
    expectPicture(view, 1, 30, kWhite);
    expectPicture(view, 30, 30, kGreen);
}

TEST_F(RVGLKViewTest, NothingIsDrawnInTheBackground) {
    LogCapture log;
    auto view = RVGLKView::create({0, 0, 16, 16});
    auto window = onScreen(view);
    const auto frame = quadrantFrame(16, 16);
    view->displayPixelBuffer(frame);
    EXPECT_EQ(view->glLayer()->presentCount(), 1u);

    // In the background, stopDisplay is set and both frames are dropped. The stop message is
    // logged once, not once per frame.
    platform::Application::shared()->enterBackground();
    EXPECT_TRUE(view->stopDisplay());
    view->displayPixelBuffer(frame);
    view->displayPixelBuffer(frame);
    EXPECT_EQ(view->glLayer()->presentCount(), 1u);
    EXPECT_EQ(log.count("[D]", "endter background stop render", "Rova-Render"), 1u);

    // Becoming active clears the stop, logs the restart once, and the next frame presents.
    platform::Application::shared()->becomeActive();
    EXPECT_FALSE(view->stopDisplay());
    view->displayPixelBuffer(frame);
    EXPECT_EQ(view->glLayer()->presentCount(), 2u);
    EXPECT_EQ(log.count("[D]", "become active start render", "Rova-Render"), 1u);
}

TEST_F(RVGLKViewTest, LayoutRebuildsTheDrawableOnlyForANewSize) {
    LogCapture log;
    auto view = RVGLKView::create({0, 0, 40, 40});
    auto window = onScreen(view);
    view->displayPixelBuffer(quadrantFrame(8, 8));  // the first frame makes the drawable
    // The drawable is set up on the first frame at the view size, logged as "40:40".
    EXPECT_EQ(log.count("[I]", "Success setup GL framebuffer 40:40", "Rova-Render"), 1u);
    log.clear();
    view->layoutIfNeeded();  // same size: the geometry only
    EXPECT_EQ(log.take("Success setup GL framebuffer"), 0u);

    view->setFrame({0, 0, 60, 30});
    // Two layouts after one size change rebuild the drawable once: the second finds the size
    // already current.
    view->layoutIfNeeded();
    view->layoutIfNeeded();
    EXPECT_EQ(log.count("[I]", "Success setup GL framebuffer 60:30", "Rova-Render"), 1u);
    EXPECT_EQ(view->sizeInPixels(), (Size{60, 30}));
    view->displayPixelBuffer(quadrantFrame(8, 8));
    // The next frame presents at the rebuilt width of 60.
    EXPECT_EQ(view->glLayer()->presentedImage()->pixelWidth(), 60);

    log.clear();
    view->setFrame({0, 0, 0, 0});  // a zero size changes nothing
    view->layoutIfNeeded();
    EXPECT_EQ(log.take("GL framebuffer"), 0u);
    // The zero frame is ignored, so the drawable keeps 60 x 30.
    EXPECT_EQ(view->sizeInPixels(), (Size{60, 30}));

    // A view made without area gets its drawable at its first layout with a size.
    auto late = RVGLKView::create({0, 0, 0, 0});
    auto lateWindow = onScreen(late);
    EXPECT_EQ(late->sizeInPixels(), (Size{0, 0}));
    late->displayPixelBuffer(quadrantFrame(8, 8));
    // With no drawable yet, the frame is dropped and nothing is presented.
    EXPECT_EQ(late->glLayer()->presentCount(), 0u);
    late->setFrame({0, 0, 20, 10});
    late->layoutIfNeeded();
    late->displayPixelBuffer(quadrantFrame(8, 8));
    ASSERT_EQ(late->glLayer()->presentCount(), 1u);
    EXPECT_EQ(late->glLayer()->presentedImage()->pixelWidth(), 20);
}

TEST_F(RVGLKViewTest, DrawingAndLayoutOnTwoThreadsNeverShareTheContext) {
    LogCapture log;
    auto render = platform::DispatchQueue::create("rova.queue.camera.render");
    auto view = RVGLKView::create({0, 0, 32, 32});
    auto window = onScreen(view);
    view->setFillMode(2);
    const auto frame = quadrantFrame(16, 16);
    // sync runs the draw on the render queue and returns when it has finished. Drawing is on that
    // queue, while layout stays on the test thread.
    render->sync([&] { view->displayPixelBuffer(frame); });
    ASSERT_EQ(view->glLayer()->presentCount(), 1u);

    // The render thread let the context go, so this thread can rebuild the drawable.
    view->setFrame({0, 0, 48, 24});
    view->layoutIfNeeded();
    EXPECT_EQ(view->sizeInPixels(), (Size{48, 24}));
    render->sync([&] { view->displayPixelBuffer(frame); });
    ASSERT_EQ(view->glLayer()->presentCount(), 2u);
    EXPECT_EQ(view->glLayer()->presentedImage()->pixelWidth(), 48);

    // Frames keep coming while this thread changes the size back and forth.
    constexpr int kFrames = 30;
    // Thirty draws are queued, then the loop alternates between 48 x 24 and 32 x 32. Every layout
    // is a real size change, so rebuilds interleave with draws.
    for (int i = 0; i < kFrames; ++i) render->async([view, frame] { view->displayPixelBuffer(frame); });
    for (int i = 0; i < kFrames; ++i) {
        view->setFrame(i % 2 ? Rect{0, 0, 48, 24} : Rect{0, 0, 32, 32});
        view->layoutIfNeeded();
    }
    // The empty sync is the wait before counting. All 30 queued frames must have presented, giving
    // 2 + 30 = 32.
    render->sync([] {});
    EXPECT_EQ(view->glLayer()->presentCount(), 2u + kFrames);
    // Neither thread failed to take the context or to build the drawable.
    EXPECT_EQ(log.take("eglMakeCurrent failed"), 0u);
    EXPECT_EQ(log.take("Fail setup GL framebuffer"), 0u);
}

TEST_F(RVGLKViewTest, AFrameThatCannotBeMappedIsSkipped) {
    LogCapture log;
    auto view = RVGLKView::create({0, 0, 16, 16});
    auto window = onScreen(view);
    // A freshly created NV12 buffer and a null buffer each log their own mapping error once, and
    // neither is presented.
    view->displayPixelBuffer(platform::PixelBuffer::create(platform::kPixelFormat420YpCbCr8BiPlanarFullRange, 16, 16));
    view->displayPixelBuffer(nullptr);
    EXPECT_EQ(log.count("[E]", "error:Mapping texture:-6680", "Rova-Render"), 1u);
    EXPECT_EQ(log.count("[E]", "error:Mapping texture:-6661", "Rova-Render"), 1u);
    EXPECT_EQ(view->glLayer()->presentCount(), 0u);
}

TEST_F(RVGLKViewTest, APreviewNothingShowsIsNeitherDrawnNorSetUp) {
    LogCapture log;
    auto view = RVGLKView::create({0, 0, 16, 16});
    // The view sits in a parent that is not yet in any window.
    auto parent = platform::ui::View::create({0, 0, 16, 16});
    parent->addSubview(view);
    auto window = platform::ui::Window::create({0, 0, 16, 16});
    const auto frame = quadrantFrame(16, 16);
    struct Case {
        const char* what;
        std::function<void()> apply;
    };
    // The cases run in order and build on each other. They end with a visible window, the view
    // shown, and its parent hidden.
    const Case cases[] = {
        {"in no window", [] {}},
        {"in a window not made visible", [&] { window->addSubview(parent); }},
        {"itself hidden", [&] {
             window->makeKeyAndVisible();
             view->setHidden(true);
         }},
        {"under a hidden view", [&] {
             view->setHidden(false);
             parent->setHidden(true);
         }},
    };
    for (const auto& c : cases) {
        c.apply();
        view->displayPixelBuffer(frame);
        EXPECT_EQ(view->glLayer()->presentCount(), 0u) << c.what;
    }
    // Nothing was made for it either: no drawable, no program.
    EXPECT_EQ(log.take("GL framebuffer"), 0u);

    // Once the parent is shown, nothing hides the view, so the first frame both sets it up and
    // presents.
    parent->setHidden(false);
    view->displayPixelBuffer(frame);
    EXPECT_EQ(view->glLayer()->presentCount(), 1u);
    EXPECT_EQ(view->glLayer()->readbackCount(), 0u);  // drawn, and read only when asked for
    expectPicture(view, 2, 2, kRed);
    // The single readback is the one expectPicture just made.
    EXPECT_EQ(view->glLayer()->readbackCount(), 1u);
}

TEST_F(RVGLKViewTest, ContextsAndRelease) {
    {
        auto own = RVGLKView::create({0, 0, 8, 8});
        // A view that creates its own context reports API 3 and an ES3 context.
        EXPECT_EQ(own->eaglRenderingAPI(), 3u);
        EXPECT_EQ(own->context()->api(), platform::gpu::API::kOpenGLES3);
    }
    {
        // While es2 is in scope, the view is made with API 2 and still presents a frame.
        compositortest::ES3Switch es2(true);
        auto fallback = RVGLKView::create({0, 0, 8, 8});
        auto window = onScreen(fallback);
        EXPECT_EQ(fallback->eaglRenderingAPI(), 2u);
        fallback->displayPixelBuffer(quadrantFrame(8, 8));
        EXPECT_EQ(fallback->glLayer()->presentCount(), 1u);
    }
    // The application's context: used as given, and not left current when the view goes.
    auto appContext = platform::gpu::Context::create(platform::gpu::API::kOpenGLES2);
    auto view = RVGLKView::create({0, 0, 8, 8}, appContext);
    auto window = onScreen(view);
    EXPECT_EQ(view->context(), appContext);
    // A view given a context reports 0 here, and uses appContext itself.
    EXPECT_EQ(view->eaglRenderingAPI(), 0u);
    view->displayPixelBuffer(quadrantFrame(8, 8));
    EXPECT_EQ(view->glLayer()->presentCount(), 1u);
    // Drawing does not leave any context current on this thread.
    EXPECT_EQ(platform::gpu::Context::currentContext(), nullptr);
    // appContext is made current on purpose, so that tearing down the window and view can be seen
    // to clear it.
    ASSERT_TRUE(platform::gpu::Context::setCurrentContext(appContext));
    window.reset();
    view.reset();
    EXPECT_EQ(platform::gpu::Context::currentContext(), nullptr);
}
