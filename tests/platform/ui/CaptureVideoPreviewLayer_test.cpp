// The capture preview layer: gravity, the connection's orientation and mirroring, and
// frames arriving from the session's thread while the layer renders.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include <tidecast/platform/media/PixelBuffer.h>
#include <tidecast/platform/ui/CaptureVideoPreviewLayer.h>
#include "platform/ui/PictureProbe.h"
#include "platform/ui/PreviewSourceDouble.h"

using platform::gpu::Color;
using platform::ui::CaptureVideoPreviewLayer;
using platform::ui::VideoGravity;

using namespace picture;

// A 40 by 20 quadrant frame (red, green, blue and white from the top left, as the probes show) is
// drawn into a 40 by 40 layer under each gravity.
TEST(CaptureVideoPreviewLayerTest, GravityPlacesThePictureAndClipsTheOverflow) {
    auto session = std::make_shared<PreviewSourceDouble>();
    auto layer = CaptureVideoPreviewLayer::create(session);
    layer->setFrame({0, 0, 40, 40});
    layer->setBackgroundColor(Color{0, 0, 0, 1});
    // kResizeAspect is the default gravity.
    EXPECT_EQ(layer->videoGravity(), VideoGravity::kResizeAspect);
    EXPECT_EQ(layer->displayedImage(), nullptr);  // nothing delivered yet
    session->deliver(quadrantFrame(40, 20));
    // deliver has counted the frame by the time it returns.
    EXPECT_EQ(layer->frameCount(), 1u);

    struct Probe {
        int x, y;
        BGRA bgra;
    };
    struct Case {
        VideoGravity gravity;
        std::vector<Probe> probes;
    };
    // Probes sit inside a quadrant or a bar, away from the edges where neighbouring colours meet.
    const Case cases[] = {
        // 40 x 20 fitted: rows 10..29, black bars above and below.
        {VideoGravity::kResizeAspect, {{20, 5, kBlack}, {20, 34, kBlack}, {5, 12, kRed}, {35, 12, kGreen},
                                       {5, 27, kBlue}, {35, 27, kWhite}}},
        // Filled: 80 x 40 centred, so only the middle half of the picture shows.
        {VideoGravity::kResizeAspectFill, {{1, 1, kRed}, {38, 1, kGreen}, {1, 38, kBlue}, {38, 38, kWhite}}},
        {VideoGravity::kResize, {{1, 1, kRed}, {38, 1, kGreen}, {1, 38, kBlue}, {38, 38, kWhite}}},
    };
    for (const auto& k : cases) {
        layer->setVideoGravity(k.gravity);
        auto image = layer->renderImage(1);
        ASSERT_TRUE(image);
        for (const auto& p : k.probes) {
            EXPECT_EQ(pixel(*image, p.x, p.y), p.bgra) << static_cast<int>(k.gravity) << " at " << p.x << "," << p.y;
        }
    }

    // Filled inside a larger tree: nothing spills outside the layer's frame.
    auto parent = platform::ui::Layer::create();
    parent->setFrame({0, 0, 100, 40});
    parent->setBackgroundColor(Color{0, 0, 0, 1});
    // The layer now covers columns 30 to 69 of the parent; unclipped, the filled picture, 80 wide,
    // would reach from column 10 to column 89.
    layer->setFrame({30, 0, 40, 40});
    layer->setVideoGravity(VideoGravity::kResizeAspectFill);
    parent->addSublayer(layer);
    auto tree = parent->renderImage(1);
    ASSERT_TRUE(tree);
    // Column 29 is just left of the layer and column 70 just right of it, so black there shows the
    // overflow was cut.
    EXPECT_EQ(pixel(*tree, 29, 10), kBlack);
    EXPECT_EQ(pixel(*tree, 30, 10), kRed);
    EXPECT_EQ(pixel(*tree, 69, 10), kGreen);
    EXPECT_EQ(pixel(*tree, 70, 10), kBlack);
}

TEST(CaptureVideoPreviewLayerTest, OrientationTurnsAndMirroringFlipsThePicture) {
    auto session = std::make_shared<PreviewSourceDouble>();
    auto layer = CaptureVideoPreviewLayer::create(session);
    const auto& connection = layer->connection();
    ASSERT_TRUE(connection);
    // Automatic mirroring is off so setVideoMirrored takes effect; while it is on, manual values
    // are ignored.
    connection->setAutomaticallyAdjustsVideoMirroring(false);
    session->deliver(quadrantFrame(8, 4));

    struct Case {
        int64_t orientation;
        bool mirrored;
        int width, height;
        BGRA topLeft, topRight, bottomLeft, bottomRight;
    };
    // Landscape right turns the picture a quarter turn clockwise and landscape left a quarter turn
    // anticlockwise, swapping width and height. Mirroring flips the turned picture left to right,
    // as the last two rows show.
    const Case cases[] = {
        {platform::ui::kVideoOrientationPortrait, false, 8, 4, kRed, kGreen, kBlue, kWhite},
        {platform::ui::kVideoOrientationPortrait, true, 8, 4, kGreen, kRed, kWhite, kBlue},
        {platform::ui::kVideoOrientationPortraitUpsideDown, false, 8, 4, kWhite, kBlue, kGreen, kRed},
        {platform::ui::kVideoOrientationLandscapeRight, false, 4, 8, kBlue, kRed, kWhite, kGreen},
        {platform::ui::kVideoOrientationLandscapeLeft, false, 4, 8, kGreen, kWhite, kRed, kBlue},
        {platform::ui::kVideoOrientationLandscapeLeft, true, 4, 8, kWhite, kGreen, kBlue, kRed},
    };
    for (const auto& k : cases) {
        connection->setVideoOrientation(k.orientation);
        connection->setVideoMirrored(k.mirrored);
        // displayedImage has the frame's own pixel size after turning, not the size of a layer
        // frame.
        auto image = layer->displayedImage();
        ASSERT_TRUE(image);
        SCOPED_TRACE(testing::Message() << "orientation " << k.orientation << " mirrored " << k.mirrored);
        ASSERT_EQ(image->pixelWidth(), k.width);
        ASSERT_EQ(image->pixelHeight(), k.height);
        EXPECT_EQ(pixel(*image, 0, 0), k.topLeft);
        EXPECT_EQ(pixel(*image, k.width - 1, 0), k.topRight);
        EXPECT_EQ(pixel(*image, 0, k.height - 1), k.bottomLeft);
        EXPECT_EQ(pixel(*image, k.width - 1, k.height - 1), k.bottomRight);
    }

    // Values outside the platform's four are ignored; so is everything the input cannot do.
    connection->setVideoOrientation(platform::ui::kVideoOrientationPortraitUpsideDown);
    // 0 and 5 are outside the four orientations and leave the value unchanged.
    connection->setVideoOrientation(0);
    connection->setVideoOrientation(5);
    EXPECT_EQ(connection->videoOrientation(), platform::ui::kVideoOrientationPortraitUpsideDown);
    // The double's flags withdraw orientation and mirroring support from the input.
    session->orientation = false;
    session->mirroring = false;
    EXPECT_FALSE(connection->isVideoOrientationSupported());
    EXPECT_FALSE(connection->isVideoMirrored());
    auto plain = layer->displayedImage();
    ASSERT_TRUE(plain);
    // Without support the picture is shown untouched, red at the top left, even though upside down
    // was set.
    EXPECT_EQ(pixel(*plain, 0, 0), kRed);
}

TEST(CaptureVideoPreviewLayerTest, AutomaticMirroringFollowsTheCameraUntilSwitchedOff) {
    auto session = std::make_shared<PreviewSourceDouble>();
    auto layer = CaptureVideoPreviewLayer::create(session);
    const auto& connection = layer->connection();
    ASSERT_TRUE(connection);
    EXPECT_TRUE(connection->automaticallyAdjustsVideoMirroring());
    EXPECT_FALSE(connection->isVideoMirrored());
    // With automatic mirroring on, mirroring follows the camera and is on for the front one.
    session->frontCamera = true;
    EXPECT_TRUE(connection->isVideoMirrored());
    connection->setVideoMirrored(false);  // ignored while automatic
    EXPECT_TRUE(connection->isVideoMirrored());
    connection->setAutomaticallyAdjustsVideoMirroring(false);
    // Once automatic mirroring is switched off, the manual value applies, which is false here.
    EXPECT_FALSE(connection->isVideoMirrored());
    connection->setVideoMirrored(true);
    session->frontCamera = false;
    // The manual true now holds whatever the camera is.
    EXPECT_TRUE(connection->isVideoMirrored());

    // A layer without a session has no connection; a layer leaves its session when it goes.
    EXPECT_EQ(CaptureVideoPreviewLayer::create(nullptr)->connection(), nullptr);
    // Only layer is attached to session; the layer created without a session attaches to nothing.
    EXPECT_EQ(session->sinkCount(), 1u);
    layer.reset();
    // Destroying the layer detaches it from the session.
    EXPECT_EQ(session->sinkCount(), 0u);
}

TEST(CaptureVideoPreviewLayerTest, FramesFromTheSessionThreadWhileTheLayerRenders) {
    auto session = std::make_shared<PreviewSourceDouble>();
    auto layer = CaptureVideoPreviewLayer::create(session);
    layer->setFrame({0, 0, 16, 16});
    constexpr int kFrames = 200;
    // A second thread delivers 200 frames while this one keeps rendering, so delivery and
    // rendering overlap.
    std::thread camera([&] {
        for (int i = 0; i < kFrames; ++i) session->deliver(quadrantFrame(8, 8));
    });
    while (layer->frameCount() < kFrames) ASSERT_TRUE(layer->renderImage(1));
    camera.join();
    // No frame is lost or counted twice.
    EXPECT_EQ(layer->frameCount(), static_cast<uint64_t>(kFrames));
    auto image = layer->renderImage(1);
    ASSERT_TRUE(image);
    // The 8 by 8 frame fills the 16 by 16 layer under the default gravity, so its red quadrant is
    // at the top left.
    EXPECT_EQ(pixel(*image, 1, 1), kRed);
}
