// Layers rendered offscreen, the aspect-ratio placements and the GL layer's drawable.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <mutex>
#include <thread>
#include <cstdint>
#include <vector>

#include "platform/gpu/Context.h"
#include "platform/gpu/GL.h"
#include <tidecast/platform/ui/AspectRatio.h>
#include "platform/ui/GLLayer.h"
#include <tidecast/platform/ui/Layer.h>
#include "platform/ui/PictureProbe.h"

using platform::Rect;
using platform::Size;
using platform::gpu::Color;
using platform::gpu::Image;
using platform::gpu::PixelOrder;
using platform::ui::GLLayer;
using platform::ui::Layer;

namespace {

using namespace picture;

// Compares each of the four fields to within 0.01, so expected rectangles can be written to three
// decimals, such as 70.667.
void expectRect(const Rect& actual, const Rect& expected) {
    EXPECT_NEAR(actual.x, expected.x, 0.01);
    EXPECT_NEAR(actual.y, expected.y, 0.01);
    EXPECT_NEAR(actual.width, expected.width, 0.01);
    EXPECT_NEAR(actual.height, expected.height, 0.01);
}

}  // namespace

TEST(AspectRatioTest, FitFillAndGravityPlacements) {
    using platform::ui::VideoGravity;
    // Each case gives the picture's size, the bounds to place it in, and the expected rectangles
    // for placing it wholly inside the bounds (fit) and for covering them (fill).
    struct Case {
        Size picture;
        Rect bounds;
        Rect fit;
        Rect fill;
    };
    // Worked first case: fitting 480 x 640 into 320 x 568 scales by min(320/480, 568/640) = 0.667,
    // giving 320 x 426.667 centred at y = (568 - 426.667) / 2 = 70.667. Filling scales by the max,
    // 0.8875, giving 426 x 568 centred at x = (320 - 426) / 2 = -53. The second case adds the
    // bounds origin, so y = 20 + (100 - 56.25) / 2 = 41.875.
    const Case cases[] = {
        // A 3:4 camera frame in a 320 x 568 point view: bars above and below, or sides cut.
        {{480, 640}, {0, 0, 320, 568}, {0, 70.667, 320, 426.667}, {-53, 0, 426, 568}},
        {{1280, 720}, {10, 20, 100, 100}, {10, 41.875, 100, 56.25}, {-28.889, 20, 177.778, 100}},
        {{50, 50}, {0, 0, 40, 40}, {0, 0, 40, 40}, {0, 0, 40, 40}},
        // Nothing to keep the aspect of: an empty rectangle at the centre.
        {{0, 10}, {0, 0, 40, 20}, {20, 10, 0, 0}, {20, 10, 0, 0}},
        {{10, 10}, {0, 0, 0, 20}, {0, 10, 0, 0}, {0, 10, 0, 0}},
    };
    // Every case goes through both the direct helpers and rectForVideoGravity. The aspect gravity
    // must agree with the inside placement and aspect fill with the filling one. Plain resize must
    // return the bounds unchanged, even for a zero-sized picture or zero-sized bounds.
    for (const auto& k : cases) {
        // Labels any failure with the picture's size, which tells the cases apart.
        SCOPED_TRACE(testing::Message() << k.picture.width << "x" << k.picture.height);
        expectRect(platform::ui::makeRectWithAspectRatioInsideRect(k.picture, k.bounds), k.fit);
        expectRect(platform::ui::makeRectWithAspectRatioFillingRect(k.picture, k.bounds), k.fill);
        expectRect(platform::ui::rectForVideoGravity(VideoGravity::kResizeAspect, k.picture, k.bounds), k.fit);
        expectRect(platform::ui::rectForVideoGravity(VideoGravity::kResizeAspectFill, k.picture, k.bounds), k.fill);
        expectRect(platform::ui::rectForVideoGravity(VideoGravity::kResize, k.picture, k.bounds), k.bounds);
    }
}

TEST(LayerRenderTest, TreeDrawsBackgroundsContentsAndSublayersInTheirFrames) {
    // root 40 x 30 red, rendered at scale 2; a blue sublayer at (10, 5) whose bounds origin
    // is shifted by (2, 0), holding a green-contents layer at (2, 0, 5, 5) of its bounds,
    // so that one lands at (10, 5) of the root; a hidden layer over everything.
    auto root = Layer::create();
    root->setFrame({0, 0, 40, 30});
    root->setBackgroundColor(Color{1, 0, 0, 1});
    auto blue = Layer::create();
    blue->setFrame({10, 5, 20, 20});
    // Moving the bounds origin to (2, 0) makes (2, 0) blue's top-left corner in its sublayers'
    // coordinates, so sublayer frames are read relative to it.
    blue->setBounds({2, 0, 20, 20});
    blue->setBackgroundColor(Color{0, 0, 1, 1});
    auto green = Layer::create();
    green->setFrame({2, 0, 5, 5});
    const std::vector<uint8_t> greenPixel{0, 255, 0, 255};
    // The bytes are in B, G, R, A order, with 4 bytes per row for the single pixel. The probes
    // show this one pixel stretched over green's whole 5 x 5 point frame.
    green->setContents(Image::create(1, 1, PixelOrder::kBGRA, greenPixel.data(), 4));
    auto hidden = Layer::create();
    hidden->setFrame({0, 0, 40, 30});
    hidden->setBackgroundColor(Color{1, 1, 1, 1});
    // It is added last and covers the whole root in white, yet the probes see red, blue and green,
    // so a hidden layer is not drawn.
    hidden->setHidden(true);
    root->addSublayer(blue);
    blue->addSublayer(green);
    root->addSublayer(hidden);
    // The frame gives the bounds their size, with the origin left at zero.
    EXPECT_EQ(green->bounds(), (Rect{0, 0, 5, 5}));

    // At scale 2 each point becomes two pixels. The 40 x 30 root gives 80 x 60, and blue covers
    // pixels (20, 10) to (60, 50). Green sits at blue's bounds point (2, 0), which is blue's
    // top-left corner, so it covers (20, 10) to (30, 20).
    auto image = root->renderImage(2);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->pixelWidth(), 80);
    ASSERT_EQ(image->pixelHeight(), 60);
    EXPECT_EQ(image->scale(), 2);
    struct Probe {
        int x, y;  // pixels
        std::array<int, 4> bgra;
    };
    // The probes sit in pairs on each side of every edge: (19, 9) is red just before green's
    // corner at (20, 10), and (29, 19) is green just before blue starts at (30, 10). An off-by-one
    // in placement or scaling therefore fails.
    const Probe probes[] = {
        {1, 1, kRed},   {19, 9, kRed},    {20, 10, kGreen}, {29, 19, kGreen}, {30, 10, kBlue},
        {20, 20, kBlue}, {59, 49, kBlue}, {60, 50, kRed},   {79, 59, kRed},
    };
    // pixel reads raw bytes, so the expected values are in B, G, R, A order.
    for (const auto& p : probes) EXPECT_EQ(pixel(*image, p.x, p.y), p.bgra) << p.x << "," << p.y;

    // A layer without a background draws nothing of its own.
    auto empty = Layer::create();
    empty->setFrame({0, 0, 4, 4});
    auto clear = empty->renderImage();
    ASSERT_TRUE(clear);
    // With no background and no contents, the layer's pixels stay fully transparent, all four
    // channels zero.
    EXPECT_EQ(pixel(*clear, 2, 2), kClear);
    // A layer whose frame was never set has zero size, and rendering it yields no image rather
    // than an empty one.
    EXPECT_EQ(Layer::create()->renderImage(), nullptr);  // no area
}

// Each GL test runs once per API value listed where the suite is instantiated at the end of the
// file, and each makes its own context.
class GLLayerTest : public testing::TestWithParam<platform::gpu::API> {};

TEST_P(GLLayerTest, DrawableStorageFollowsBoundsTimesScale) {
    auto context = platform::gpu::Context::create(GetParam());
    ASSERT_TRUE(context);
    // ScopedCurrent makes the context current on this thread for the test's scope. ok() is
    // asserted because the GL calls below act on whatever context is current.
    platform::gpu::ScopedCurrent current(context);
    ASSERT_TRUE(current.ok());
    GLuint rb = 0;
    glGenRenderbuffers(1, &rb);
    // renderbufferStorage takes only a target, so it allocates into whatever renderbuffer is bound
    // there; the test binds its own first.
    glBindRenderbuffer(GL_RENDERBUFFER, rb);
    auto layer = GLLayer::create();

    struct Case {
        Rect frame;
        double scale;
        int width, height;
    };
    // Sizes are frame size times contents scale, rounded to whole pixels: 33.3 x 1.5 = 49.95
    // becomes 50, and 10.2 x 1.5 = 15.3 becomes 15. A zero frame still succeeds, with 0 x 0
    // storage.
    const Case cases[] = {
        {{0, 0, 50, 30}, 2, 100, 60},
        {{0, 0, 33.3, 10.2}, 1.5, 50, 15},  // rounded to whole pixels
        {{0, 0, 0, 0}, 2, 0, 0},
    };
    for (const auto& k : cases) {
        layer->setFrame(k.frame);
        layer->setContentsScale(k.scale);
        EXPECT_EQ(layer->drawablePixelSize(), (platform::ui::PixelSize{k.width, k.height}));
        EXPECT_TRUE(layer->renderbufferStorage(GL_RENDERBUFFER));
        GLint w = -1;
        GLint h = -1;
        // Reads back what GL actually allocated, so the check covers the storage itself and not
        // only the size the layer reports.
        glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, &w);
        glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_HEIGHT, &h);
        EXPECT_EQ(w, k.width);
        EXPECT_EQ(h, k.height);
    }

    // Past GL's limit: refused, and the storage reads as empty.
    GLint limit = 0;
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &limit);
    // One pixel wider than GL allows, at scale 1.
    layer->setFrame({0, 0, static_cast<double>(limit) + 1, 10});
    layer->setContentsScale(1);
    EXPECT_FALSE(layer->renderbufferStorage(GL_RENDERBUFFER));
    GLint w = -1;
    glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, &w);
    // A refused request leaves the bound renderbuffer reading 0 wide, not holding the size from
    // the last case.
    EXPECT_EQ(w, 0);

    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    EXPECT_FALSE(layer->renderbufferStorage(GL_RENDERBUFFER));  // nothing bound
    glDeleteRenderbuffers(1, &rb);
}

TEST_P(GLLayerTest, PresentSnapshotsTheDrawableTopRowFirst) {
    auto context = platform::gpu::Context::create(GetParam());
    ASSERT_TRUE(context);
    platform::gpu::ScopedCurrent current(context);
    ASSERT_TRUE(current.ok());
    auto layer = GLLayer::create();
    layer->setFrame({0, 0, 20, 10});
    layer->setContentsScale(2);
    // The drawable is cleared with half alpha below. Because the layer is opaque, the presented
    // picture reads alpha 255, as kRed expects.
    layer->setOpaque(true);

    GLuint fb = 0;
    GLuint rb = 0;
    glGenFramebuffers(1, &fb);
    glGenRenderbuffers(1, &rb);
    glBindFramebuffer(GL_FRAMEBUFFER, fb);
    glBindRenderbuffer(GL_RENDERBUFFER, rb);
    // Storage comes from the layer before the renderbuffer is attached: 20 x 10 points at scale 2
    // gives 40 x 20 pixels. The framebuffer is then complete at the drawable's size.
    ASSERT_TRUE(layer->renderbufferStorage(GL_RENDERBUFFER));
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    glViewport(0, 0, 40, 20);
    glClearColor(1, 0, 0, 0.5f);  // half alpha: an opaque layer shows it opaque
    glClear(GL_COLOR_BUFFER_BIT);
    // GL's rows count from the bottom: this is the top-left 8 x 4 pixels of the picture.
    glEnable(GL_SCISSOR_TEST);
    // The scissor box starts at GL row 16 and is 4 high, so it covers rows 16 to 19 of 20, the
    // picture's top four rows. In the image, (0, 0) and (7, 3) are therefore green, while (8, 3)
    // and (0, 4) are red.
    glScissor(0, 16, 8, 4);
    glClearColor(0, 1, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);

    EXPECT_EQ(layer->presentCount(), 0u);
    // Presenting only counts; readbackCount stays 0 until presentedImage asks for the pixels.
    ASSERT_TRUE(layer->presentRenderbuffer(GL_RENDERBUFFER));
    EXPECT_EQ(layer->presentCount(), 1u);
    EXPECT_EQ(layer->readbackCount(), 0u);  // nothing is read until someone asks
    // Reading the picture also makes it the layer's contents. Its size in points is the pixel size
    // over the scale: 40 x 20 at scale 2 gives 20 x 10.
    auto image = layer->presentedImage();
    ASSERT_TRUE(image);
    EXPECT_EQ(image, layer->contents());
    EXPECT_EQ(layer->readbackCount(), 1u);
    EXPECT_EQ(image->pixelWidth(), 40);
    EXPECT_EQ(image->pixelHeight(), 20);
    EXPECT_EQ(image->size(), (Size{20, 10}));
    EXPECT_EQ(pixel(*image, 0, 0), kGreen);
    EXPECT_EQ(pixel(*image, 7, 3), kGreen);
    EXPECT_EQ(pixel(*image, 8, 3), kRed);
    EXPECT_EQ(pixel(*image, 0, 4), kRed);
    EXPECT_EQ(pixel(*image, 39, 19), kRed);
    // The caller's framebuffer binding is left as it was.
    GLint bound = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    EXPECT_EQ(static_cast<GLuint>(bound), fb);

    // Another renderbuffer is not the drawable.
    GLuint other = 0;
    glGenRenderbuffers(1, &other);
    glBindRenderbuffer(GL_RENDERBUFFER, other);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 4, 4);
    // Present checks that the bound renderbuffer is the one the layer gave storage to. Otherwise
    // it returns false, the count stays at 1, and the earlier picture is kept.
    EXPECT_FALSE(layer->presentRenderbuffer(GL_RENDERBUFFER));
    EXPECT_EQ(layer->presentCount(), 1u);
    EXPECT_EQ(layer->presentedImage(), image);

    // Rendering the layer shows what was presented.
    auto rendered = layer->renderImage();
    ASSERT_TRUE(rendered);
    EXPECT_EQ(pixel(*rendered, 0, 0), kGreen);
    EXPECT_EQ(pixel(*rendered, 20, 10), kRed);

    // Pictures nobody asks for are never read; the one asked for is the last presented.
    glBindRenderbuffer(GL_RENDERBUFFER, rb);
    glBindFramebuffer(GL_FRAMEBUFFER, fb);
    for (const float blue : {0.0f, 1.0f}) {
        glClearColor(0, 0, blue, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        ASSERT_TRUE(layer->presentRenderbuffer(GL_RENDERBUFFER));
    }
    // Three presents but still one readback: the black frame was replaced before anyone asked, and
    // only the blue one is read on the next request.
    EXPECT_EQ(layer->presentCount(), 3u);
    EXPECT_EQ(layer->readbackCount(), 1u);
    auto last = layer->presentedImage();
    ASSERT_TRUE(last);
    EXPECT_EQ(pixel(*last, 0, 0), kBlue);
    EXPECT_EQ(pixel(*last, 39, 19), kBlue);
    // A second request with no present in between returns the same image and reads nothing, so the
    // readback count rises from 1 to 2 only once.
    EXPECT_EQ(layer->presentedImage(), last);
    EXPECT_EQ(layer->readbackCount(), 2u);

    // A drawable made anew drops a picture presented into the old one and never read.
    glClearColor(1, 1, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ASSERT_TRUE(layer->presentRenderbuffer(GL_RENDERBUFFER));
    // Making storage anew after the white present discards that unread picture, so the request
    // still returns the earlier blue image rather than white.
    ASSERT_TRUE(layer->renderbufferStorage(GL_RENDERBUFFER));
    EXPECT_EQ(layer->presentedImage(), last);

    glDeleteRenderbuffers(1, &other);
    glDeleteRenderbuffers(1, &rb);
    glDeleteFramebuffers(1, &fb);
}

TEST_P(GLLayerTest, TheOwnersAccessReadsThePictureOnAnyThread) {
    // The owner draws on its own thread and lets the layer read between its frames.
    auto context = platform::gpu::Context::create(GetParam());
    ASSERT_TRUE(context);
    auto layer = GLLayer::create();
    layer->setFrame({0, 0, 8, 8});
    // The mutex keeps the layer's reads from running in the middle of a frame drawn by drawOnce.
    std::mutex drawing;
    int accesses = 0;
    // The layer hands its read step to this callback instead of touching GL itself. The callback
    // makes the context current on the calling thread, runs the read only if that worked, and
    // returns whether it did. accesses counts how often the layer needed it.
    layer->setDrawableAccess([&](const std::function<void()>& read) {
        std::lock_guard<std::mutex> lock(drawing);
        platform::gpu::ScopedCurrent current(context);
        ++accesses;
        if (current.ok()) read();
        return current.ok();
    });
    GLuint fb = 0;
    GLuint rb = 0;
    auto drawOnce = [&](float red) {
        std::lock_guard<std::mutex> lock(drawing);
        platform::gpu::ScopedCurrent current(context);
        ASSERT_TRUE(current.ok());
        // The framebuffer and drawable are made once, on the first draw, under the same lock and
        // with the context current.
        if (rb == 0) {
            glGenFramebuffers(1, &fb);
            glGenRenderbuffers(1, &rb);
            glBindRenderbuffer(GL_RENDERBUFFER, rb);
            ASSERT_TRUE(layer->renderbufferStorage(GL_RENDERBUFFER));
            glBindFramebuffer(GL_FRAMEBUFFER, fb);
            glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb);
        }
        glBindFramebuffer(GL_FRAMEBUFFER, fb);
        glBindRenderbuffer(GL_RENDERBUFFER, rb);
        glViewport(0, 0, 8, 8);
        glClearColor(red, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        // An ASSERT inside the lambda only returns from the lambda; the join and the checks after
        // it still run.
        ASSERT_TRUE(layer->presentRenderbuffer(GL_RENDERBUFFER));
    };
    std::thread owner([&] { drawOnce(1); });
    owner.join();
    // This thread never had the context; the access made it current here.
    auto image = layer->presentedImage();
    ASSERT_TRUE(image);
    EXPECT_EQ(pixel(*image, 3, 3), kRed);
    EXPECT_EQ(accesses, 1);
    // The access's ScopedCurrent ends with the read, so this thread is left with no current
    // context.
    EXPECT_EQ(platform::gpu::Context::currentContext(), nullptr);

    std::thread again([&] { drawOnce(0); });
    again.join();
    // Clearing with red 0 gives opaque black, and this request after the second frame costs
    // exactly one more access.
    EXPECT_EQ(pixel(*layer->presentedImage(), 3, 3), (BGRA{0, 0, 0, 255}));
    EXPECT_EQ(accesses, 2);
    layer->presentedImage();
    EXPECT_EQ(accesses, 2);  // read already

    // The objects were made on the owner threads, so the context is made current here before
    // deleting them.
    platform::gpu::ScopedCurrent current(context);
    glDeleteRenderbuffers(1, &rb);
    glDeleteFramebuffers(1, &fb);
}

INSTANTIATE_TEST_SUITE_P(APIs, GLLayerTest,
                         testing::Values(platform::gpu::API::kOpenGLES2, platform::gpu::API::kOpenGLES3),
                         [](const auto& info) {
                             // Turns each API value into the suffix of the test names, ES2 or ES3.
                             return info.param == platform::gpu::API::kOpenGLES2 ? "ES2" : "ES3";
                         });
