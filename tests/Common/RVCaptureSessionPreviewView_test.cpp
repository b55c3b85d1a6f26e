// The capture-layer preview view: its layer is made on the main queue, and its setters
// record before that and apply to the connection after.
#include <tidecast/Common/RVCaptureSessionPreviewView.h>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "platform/ui/PictureProbe.h"
#include "platform/ui/PreviewSourceDouble.h"

using platform::ui::VideoGravity;
using namespace picture;

TEST(RVCaptureSessionPreviewViewTest, SettersRecordUntilTheLayerExistsThenDriveItsConnection) {
    auto view = RVCaptureSessionPreviewView::create({0, 0, 40, 40});
    EXPECT_FALSE(view->isVideoMirrored());
    EXPECT_EQ(view->fillMode(), 0);
    EXPECT_EQ(view->videoOrientation(), 0);
    view->setVideoMirrored(true);
    view->setFillMode(1);
    view->setVideoOrientation(platform::ui::kVideoOrientationLandscapeLeft);
    EXPECT_TRUE(view->isVideoMirrored());
    EXPECT_FALSE(view->isMirror());  // no layer yet

    auto session = std::make_shared<PreviewSourceDouble>();
    session->frontCamera = true;  // automatic mirroring would mirror: the view switches it off
    view->setupCaptureSession(session);
    ASSERT_TRUE(testsupport::waitFor([&] { return view->previewLayer() != nullptr; }));
    auto layer = view->previewLayer();
    // A fresh layer: aspect fill, not mirrored, portrait, whatever was recorded before.
    EXPECT_EQ(layer->videoGravity(), VideoGravity::kResizeAspectFill);
    EXPECT_FALSE(layer->connection()->automaticallyAdjustsVideoMirroring());
    EXPECT_FALSE(view->isMirror());
    EXPECT_EQ(layer->connection()->videoOrientation(), platform::ui::kVideoOrientationPortrait);
    EXPECT_EQ(layer->frame(), view->bounds());
    ASSERT_EQ(view->layer()->sublayers().size(), 1u);
    EXPECT_EQ(view->layer()->sublayers()[0], layer);

    struct Case {
        int fillMode;
        VideoGravity gravity;
    };
    for (const Case& k : {Case{0, VideoGravity::kResize}, Case{1, VideoGravity::kResizeAspect},
                          Case{3, VideoGravity::kResizeAspectFill}, Case{2, VideoGravity::kResizeAspectFill}}) {
        view->setFillMode(k.fillMode);
        EXPECT_EQ(view->fillMode(), k.fillMode);
        EXPECT_EQ(layer->videoGravity(), k.gravity) << k.fillMode;
    }
    view->setVideoMirrored(true);
    EXPECT_TRUE(view->isMirror());
    view->setVideoOrientation(platform::ui::kVideoOrientationLandscapeRight);
    EXPECT_EQ(layer->connection()->videoOrientation(), platform::ui::kVideoOrientationLandscapeRight);

    // What the view shows: the session's picture, mirrored, turned, filling the view.
    view->setVideoOrientation(platform::ui::kVideoOrientationPortrait);
    session->deliver(quadrantFrame(40, 40));
    auto shot = view->snapshot(1);
    ASSERT_TRUE(shot);
    EXPECT_EQ(pixel(*shot, 2, 2), kGreen);
    EXPECT_EQ(pixel(*shot, 37, 37), kBlue);

    // Where the input cannot mirror, the setter records only.
    session->mirroring = false;
    view->setVideoMirrored(false);
    EXPECT_FALSE(view->isVideoMirrored());
    EXPECT_FALSE(view->isMirror());
    session->mirroring = true;

    // Layout keeps the layer over the bounds; a new session replaces the layer.
    view->setFrame({0, 0, 30, 20});
    view->layoutIfNeeded();
    EXPECT_EQ(layer->frame(), (platform::Rect{0, 0, 30, 20}));
    auto other = std::make_shared<PreviewSourceDouble>();
    view->setupCaptureSession(other);
    // The new layer is the view's once it is in place.
    ASSERT_TRUE(testsupport::waitFor([&] {
        const auto now = view->previewLayer();
        return now && now != layer;
    }));
    EXPECT_EQ(layer->superlayer(), nullptr);
    ASSERT_EQ(view->layer()->sublayers().size(), 1u);
    EXPECT_EQ(view->layer()->sublayers()[0], view->previewLayer());
    EXPECT_EQ(view->previewLayer()->frame(), (platform::Rect{0, 0, 30, 20}));
    EXPECT_EQ(other->sinkCount(), 1u);
}
