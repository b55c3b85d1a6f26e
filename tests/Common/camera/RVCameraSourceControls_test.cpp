// The camera source's device controls on synthetic cameras: switching, tap to focus, zoom,
// frame rate, torch, focus with a failing lock, the announcements, reloading, and controls
// called from inside a frame callback.
#include <gtest/gtest.h>

#include "CameraSourceTestSupport.h"
#include "LogCapture.h"
#include "TestSupport.h"

using namespace cameratest;
using platform::CaptureDeviceRegistry;
using platform::Point;
using platform::SyntheticCamera;

TEST_F(CameraSourceTest, ToggleSwitchesBetweenCamerasAndARefusedCameraKeepsThePosition) {
    auto unspecified = SyntheticCamera::create(0);
    auto back = SyntheticCamera::create(1);
    auto front = SyntheticCamera::create(2);
    CaptureDeviceRegistry::shared().setDevices({unspecified, back, front});
    auto config = landscapeConfiguration(0, 10);
    start(config, 2);
    // The ASSERT stops the test here if set-up did not pick the position-0 camera, because the
    // toggle sequence below starts from it.
    ASSERT_EQ(device(), unspecified);

    // 0 -> back -> front -> back.
    for (auto [expected, position] : {std::pair{back, int64_t{1}}, {front, 2}, {back, 1}}) {
        // As the table shows, toggling from position 0 goes to the back camera (1) and then
        // alternates between 1 and 2. Each switch leaves exactly one input on the session, so the
        // old input is replaced rather than joined. The connection's automatic mirroring stays off
        // after every switch.
        source->toggleCamera();
        EXPECT_EQ(device(), expected);
        EXPECT_EQ(source->cameraPosition(), position);
        EXPECT_EQ(source->captureSession()->inputs().size(), 1u);
        EXPECT_FALSE(source->dataOutputConnection()->automaticallyAdjustsVideoMirroring());
    }
    // Frames come from the camera now in use.
    stepFor(clock, *source, 200);
    EXPECT_EQ(delegate->resultCount(), 2u);
    EXPECT_GE(back->producedFrameCount(), 2u);
    EXPECT_EQ(front->isProducing(), false);

    // The session refuses the front camera: the back one stays, and so does the position.
    front->setInUseByAnotherApplicationForTesting(true);
    source->toggleCamera();
    EXPECT_EQ(device(), back);
    EXPECT_EQ(source->cameraPosition(), 1);
    source->setCameraPosition(2);
    EXPECT_EQ(device(), back);
    EXPECT_EQ(source->cameraPosition(), 1);
    // Once the flag is cleared, the same request succeeds. Clearing the delegate first means the
    // two results counted below come only after the switch to the front camera.
    front->setInUseByAnotherApplicationForTesting(false);
    source->setCameraPosition(2);
    EXPECT_EQ(device(), front);
    EXPECT_EQ(source->cameraPosition(), 2);
    delegate->clear();
    stepFor(clock, *source, 200);
    EXPECT_EQ(delegate->resultCount(), 2u);
}

TEST_F(CameraSourceTest, SettingThePositionOfAMissingCameraChangesNothing) {
    // Only a back camera is registered, so a request for position 2 finds no device and the
    // running source keeps position 1.
    CaptureDeviceRegistry::shared().setDevices({SyntheticCamera::create(1)});
    start(landscapeConfiguration(1, 10), 2);
    source->setCameraPosition(2);
    EXPECT_EQ(source->cameraPosition(), 1);
    // Without a session the position is only remembered for the set-up.
    CaptureDeviceRegistry::shared().reset();
    auto fresh = RVCameraSource::create(landscapeConfiguration(1, 10));
    fresh->setCameraPosition(2);
    EXPECT_EQ(fresh->cameraPosition(), 2);
    ASSERT_TRUE(fresh->setupCaptureSession());
    EXPECT_EQ(fresh->captureDeviceInput()->device()->position(), 2);
}

TEST_F(CameraSourceTest, PreviewPointsMapToFocusPointsByOrientationAndMirroring) {
    auto config = landscapeConfiguration(1, 10);
    start(config, 2);
    struct Case {
        int64_t orientation;
        bool mirrored;
        Point tap;
        Point focus;
    };
    // The tap (0.25, 0.75) under orientation 1, unmirrored, gives (0.75, 0.75), which fits (y, 1 -
    // x); mirroring then flips the second coordinate to 0.25. Under orientation 3 the unmirrored
    // point comes back unchanged. The centre maps to itself in every case, so each mapping swaps
    // or flips coordinates about 0.5 and never shifts them.
    const Case cases[] = {
        {1, false, {0.25, 0.75}, {0.75, 0.75}}, {1, true, {0.25, 0.75}, {0.75, 0.25}},
        {2, false, {0.25, 0.75}, {0.25, 0.25}}, {2, true, {0.25, 0.75}, {0.25, 0.75}},
        {3, false, {0.25, 0.75}, {0.25, 0.75}}, {3, true, {0.25, 0.75}, {0.75, 0.75}},
        {4, false, {0.25, 0.75}, {0.75, 0.25}}, {4, true, {0.25, 0.75}, {0.25, 0.25}},
    };
    // Orientation and mirroring are changed directly on the data output connection, and the
    // conversion follows them there without any change to the configuration.
    auto connection = source->dataOutputConnection();
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "orientation " << c.orientation << " mirrored " << c.mirrored);
        connection->setVideoOrientation(c.orientation);
        connection->setVideoMirrored(c.mirrored);
        EXPECT_EQ(source->covertPreviewPointToFocusPoint(c.tap), c.focus);
        EXPECT_EQ(source->covertPreviewPointToFocusPoint({0.5, 0.5}), (Point{0.5, 0.5}));
    }
}

TEST_F(CameraSourceTest, ATapOnThePreviewFocusesAndExposesThere) {
    auto config = landscapeConfiguration(1, 10);
    // With portrait orientation 1, the tap at a quarter of the width and three quarters of the
    // height maps exactly as in the first row of the previous test's table: (0.25, 0.75) becomes
    // (0.75, 0.75).
    config.setVideoOrientation(1);  // portrait
    start(config, 2);
    auto preview = source->previewView();
    ASSERT_TRUE(preview->isUserInteractionEnabled());
    const auto frame = preview->frame();
    // Tap positions are in the view's own units, so they are scaled by the frame size. tap returns
    // whether the gesture was handled.
    ASSERT_TRUE(preview->tap({frame.width * 0.25, frame.height * 0.75}));
    EXPECT_EQ(source->focusPointOfInterest(), (Point{0.75, 0.75}));
    // The converted point is given to both focus and exposure, and both modes are switched to
    // continuous.
    EXPECT_EQ(device()->focusPointOfInterest(), (Point{0.75, 0.75}));
    EXPECT_EQ(device()->exposurePointOfInterest(), (Point{0.75, 0.75}));
    EXPECT_EQ(device()->exposureMode(), platform::kCaptureExposureModeContinuousAutoExposure);
    EXPECT_EQ(device()->focusMode(), platform::kCaptureFocusModeContinuousAutoFocus);

    // Mirrored preview (rear mirroring on): the second coordinate flips.
    source->setPreviewMirrorRearFacing(true);
    ASSERT_TRUE(source->dataOutputConnection()->isVideoMirrored());
    ASSERT_TRUE(preview->tap({frame.width * 0.25, frame.height * 0.75}));
    EXPECT_EQ(device()->focusPointOfInterest(), (Point{0.75, 0.25}));

    // Switched off: taps do nothing.
    source->setTouchToFocusEnable(false);
    EXPECT_FALSE(preview->tap({frame.width * 0.5, frame.height * 0.5}));
    EXPECT_EQ(device()->focusPointOfInterest(), (Point{0.75, 0.25}));
}

// The expected values show the clamping: 0.5 is raised to 1 and 100 is cut to 16, so the active
// format here allows 1 to 16.
TEST_F(CameraSourceTest, ZoomIsClampedToTheFormatsRangeAndAnnounced) {
    start(landscapeConfiguration(1, 10), 2);
    int announced = 0;
    // Each accepted change fires one announcement under the key. The returned token keeps the
    // observer registered for as long as the test holds it.
    auto token = source->addObserver("videoZoomFactor", [&](const std::string&) { ++announced; });
    struct Case {
        double request;
        double applied;
    };
    const Case cases[] = {{0.5, 1}, {100, 16}, {3, 3}, {16, 16}, {1, 1}};
    for (const Case& c : cases) {
        source->setVideoZoomFactor(c.request);
        EXPECT_EQ(source->videoZoomFactor(), c.applied) << c.request;
    }
    // Each of the five requests differs from the value applied just before it (start, 1, 16, 3,
    // 16), and each produces one announcement. Asking again for the current value 1 produces none.
    EXPECT_EQ(announced, 5);
    source->setVideoZoomFactor(1);  // unchanged: nothing happens
    EXPECT_EQ(announced, 5);

    // A failing lock leaves the zoom and is logged.
    LogCapture log;
    // When the device lock fails, the zoom stays at 1 and exactly one error line carrying the
    // error's description is logged under the capture tag.
    device()->setLockFailureForTesting(platform::Error::make("test", 1, "locked elsewhere"));
    source->setVideoZoomFactor(4);
    EXPECT_EQ(source->videoZoomFactor(), 1);
    EXPECT_EQ(log.count("[E]", "error:error: locked elsewhere", "Rova-Capture"), 1u);
}

TEST_F(CameraSourceTest, AFrameRateOutsideTheFirstRangeIsIgnored) {
    start(landscapeConfiguration(1, 10), 2);
    struct Case {
        uint64_t request;
        uint64_t stored;
    };
    // A rejected request keeps the last accepted rate. 60, 1 and 0 keep the configured 10, and 31
    // keeps the 30 accepted just before it. 15, 30 and 2 are taken, so the first range covers 2 to
    // 30.
    const Case cases[] = {{60, 10}, {1, 10}, {0, 10}, {15, 15}, {30, 30}, {31, 30}, {2, 2}};
    for (const Case& c : cases) {
        source->setVideoFrameRate(c.request);
        EXPECT_EQ(source->videoFrameRate(), c.stored) << c.request;
        // Every stored rate also sets the device's minimum frame duration to 1 over that rate (15
        // gives 1/15 s). After a rejection the duration still matches the earlier accepted rate.
        EXPECT_EQ(device()->activeMinFrameDuration(), platform::SampleTime::make(1, static_cast<int32_t>(c.stored)));
    }
    // Frames follow the accepted rate: 2 a second.
    delegate->clear();
    // The last accepted rate is 2 a second, so 2000 ms of the fake clock yields four results.
    stepFor(clock, *source, 2000, 20);
    EXPECT_EQ(delegate->resultCount(), 4u);
}

TEST_F(CameraSourceTest, TheTorchIsOnOnlyOnACameraThatHasOne) {
    // Capture starts before anything runs, so the single warning from the front camera is counted.
    LogCapture log;
    // Before set-up there is nothing to switch.
    source = RVCameraSource::create(landscapeConfiguration(2, 10));
    source->setTorchOn(true);
    EXPECT_FALSE(source->isTorchOn());
    source.reset();

    start(landscapeConfiguration(2, 10), 2);  // the front camera has no torch
    source->setTorchOn(true);
    EXPECT_FALSE(source->isTorchOn());
    EXPECT_EQ(log.count("[W]", "Torch not available in current camera input", "Rova-Capture"), 1u);
    // Toggling moves to the back camera, which has a torch. isTorchOn then follows the device's
    // torch mode in both directions.
    source->toggleCamera();
    source->setTorchOn(true);
    EXPECT_TRUE(source->isTorchOn());
    EXPECT_EQ(device()->torchMode(), platform::kCaptureTorchModeOn);
    source->setTorchOn(false);
    EXPECT_FALSE(source->isTorchOn());
    EXPECT_EQ(device()->torchMode(), platform::kCaptureTorchModeOff);
}

TEST_F(CameraSourceTest, AFocusPointIsKeptWhenTheDeviceCannotTakeItAndAppliedLater) {
    // Only the front camera lacks point-of-interest focus; the back camera keeps the default
    // capabilities.
    platform::CaptureDeviceCapabilities noPoint;
    noPoint.focusPointOfInterestSupported = false;
    auto back = SyntheticCamera::create(1);
    auto front = SyntheticCamera::create(2, noPoint);
    CaptureDeviceRegistry::shared().setDevices({back, front});
    start(landscapeConfiguration(2, 10), 2);
    platform::log::flush();  // the set-up's own warnings are written before counting starts
    LogCapture log;
    // The source stores the point even though the device cannot take it. The front camera stays at
    // its centre (0.5, 0.5), and one warning is logged.
    source->setFocusPointOfInterest({0.2, 0.3});
    EXPECT_EQ(source->focusPointOfInterest(), (Point{0.2, 0.3}));
    EXPECT_EQ(front->focusPointOfInterest(), (Point{0.5, 0.5}));
    EXPECT_EQ(log.count("[W]", "Focus POI not supported", "Rova-Capture"), 1u);
    // The refresh after a switch gives it to a camera that takes it.
    source->toggleCamera();
    EXPECT_EQ(back->focusPointOfInterest(), (Point{0.2, 0.3}));

    // A failing lock: the point is stored, the device keeps its own.
    back->setLockFailureForTesting(platform::Error::make("test", 2, "busy"));
    source->setFocusPointOfInterest({0.9, 0.9});
    EXPECT_EQ(source->focusPointOfInterest(), (Point{0.9, 0.9}));
    EXPECT_EQ(back->focusPointOfInterest(), (Point{0.2, 0.3}));
    EXPECT_EQ(log.count("[E]", "error:Error while locking device for focus POI: busy", "Rova-Capture"), 1u);
}

TEST_F(CameraSourceTest, SmoothFocusPausesForAFocusJumpAndComesBack) {
    start(landscapeConfiguration(1, 10), 2);
    source->setSmoothAutoFocusEnabled(true);
    ASSERT_TRUE(device()->isSmoothAutoFocusEnabled());
    // A new focus point turns smooth autofocus off on both the source and the device, and the
    // point itself is applied at once.
    source->setFocusPointOfInterest({0.3, 0.6});
    EXPECT_FALSE(source->isSmoothAutoFocusEnabled());
    EXPECT_FALSE(device()->isSmoothAutoFocusEnabled());
    EXPECT_EQ(device()->focusPointOfInterest(), (Point{0.3, 0.6}));
    // Back on 0.3 s later (the fake clock's), by way of the main queue.
    // The source's flag is set before the device is configured: wait for both.
    clock.advanceMs(300);
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return source->isSmoothAutoFocusEnabled() && device()->isSmoothAutoFocusEnabled(); }));
    // The same point again changes nothing.
    source->setFocusPointOfInterest({0.3, 0.6});
    EXPECT_TRUE(source->isSmoothAutoFocusEnabled());
}

TEST_F(CameraSourceTest, ChangesAreAnnouncedUnderTheirKeys) {
    start(landscapeConfiguration(1, 10), 2);
    std::map<std::string, int> seen;
    std::vector<platform::Subscription> tokens;
    // Each key gets its own observer. The tokens are kept in a vector so every subscription stays
    // alive until the test ends.
    for (const char* key : {"touchToFocusEnable", "videoZoomFactor", "videoActiveFormat"}) {
        tokens.push_back(source->addObserver(key, [&](const std::string& k) { ++seen[k]; }));
    }
    source->setTouchToFocusEnable(false);
    source->setVideoZoomFactor(2);
    platform::CaptureDeviceFormatPtr wide;
    // The loop searches the device's formats for a 640 x 360 one, and the ASSERT requires that one
    // exists.
    for (const auto& f : source->videoFormats()) {
        if (f->width() == 640 && f->height() == 360) wide = f;
    }
    ASSERT_TRUE(wide);
    source->setVideoActiveFormat(wide);
    // Each of the three setters announced exactly once, each under its own key.
    EXPECT_EQ(seen["touchToFocusEnable"], 1);
    EXPECT_EQ(seen["videoZoomFactor"], 1);
    EXPECT_EQ(seen["videoActiveFormat"], 1);
}

TEST_F(CameraSourceTest, ReloadingAppliesOnlyADifferentConfiguration) {
    auto config = landscapeConfiguration(1, 10);
    start(config, 2);
    const auto before = source->videoCaptureConfiguration();
    // Reloading a configuration equal to the current one leaves it equal.
    source->reloadVideoCaptureConfiguration(before);
    EXPECT_TRUE(source->videoCaptureConfiguration() == before);

    auto mirrored = before;
    // Changing the stream mirror flag alone makes the configuration differ, and the whole new
    // configuration is taken.
    mirrored.setStreamMirrorFrontFacing(true);
    source->reloadVideoCaptureConfiguration(mirrored);
    EXPECT_TRUE(source->videoCaptureConfiguration() == mirrored);

    // Position, orientation, preset and rate together.
    auto moved = mirrored;
    // All four fields change in one reload, and each one reaches its place: the device at position
    // 2, the orientation, the preset, and a frame duration of 1/15 s.
    moved.setPosition(2);
    moved.setVideoOrientation(1);
    moved.setSessionPreset(std::string(platform::kCaptureSessionPreset352x288));
    moved.setVideoFrameRate(15);
    source->reloadVideoCaptureConfiguration(moved);
    EXPECT_EQ(device()->position(), 2);
    EXPECT_EQ(source->videoOrientation(), 1);
    EXPECT_EQ(source->sessionPreset(), std::string(platform::kCaptureSessionPreset352x288));
    EXPECT_EQ(device()->activeMinFrameDuration(), platform::SampleTime::make(1, 15));
    delegate->clear();
    stepFor(clock, *source, 200);
    // At 15 frames a second, 200 ms gives at least two results. With portrait orientation 1, the
    // 352 x 288 preset comes out 288 wide and 352 high.
    ASSERT_GE(delegate->resultCount(), 2u);
    EXPECT_EQ(delegate->last()->width(), 288);  // portrait now
    EXPECT_EQ(delegate->last()->height(), 352);
}

TEST_F(CameraSourceTest, ControlsCalledFromAFrameCallbackRunInline) {
    start(landscapeConfiguration(1, 10), 2);
    std::atomic<int> calls{0};
    // The callback runs while a frame is being delivered. Every value is checked right after
    // stepping, so each setter's effect must already be in place when the step returns.
    delegate->setOnResult([&](RVCameraSource& s) {
        // fetch_add returns the earlier count, so only the first callback calls the setters and
        // later frames leave them alone.
        if (calls.fetch_add(1) != 0) return;
        s.setVideoFrameRate(20);
        s.setSessionPreset(platform::kCaptureSessionPreset352x288);
        s.setExposurePointOfInterest({0.1, 0.1});
        s.setVideoZoomFactor(2);
        s.setFillMode(1);
        s.setWaterMarkOn(false);
    });
    // 100 ms at 10 frames a second gives at least the one callback that does the work.
    stepFor(clock, *source, 100);
    ASSERT_GE(calls.load(), 1);
    EXPECT_EQ(source->videoFrameRate(), 20u);
    EXPECT_EQ(source->sessionPreset(), std::string(platform::kCaptureSessionPreset352x288));
    EXPECT_EQ(device()->exposurePointOfInterest(), (Point{0.1, 0.1}));
    EXPECT_EQ(source->videoZoomFactor(), 2);
    EXPECT_EQ(source->fillMode(), 1);
}
