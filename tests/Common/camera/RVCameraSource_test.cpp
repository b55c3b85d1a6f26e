// The camera source's life and frame pipeline on synthetic cameras and real GLES (Mesa):
// set-up and fallback, frames per output format checked against the pattern, the
// filter-time notification, kept frames never rewritten, the push image, overlay views,
// older devices, and authorization.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "CameraSourceTestSupport.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "VideoFiles.h"
#include "platform/ui/PictureProbe.h"
#include "filters/WispShaderStore.h"
#include <tidecast/platform/foundation/Application.h>
#include "platform/net/DeviceModel.h"
#include <tidecast/platform/runtime/NotificationCenter.h>
#include "report/RVStreamQoS.h"

using namespace cameratest;
using platform::CaptureDeviceRegistry;
using platform::SyntheticCamera;

TEST(CameraSourceDeviceTest, OlderDevicesAreTheFirstModelsWhateverTheCase) {
    struct Case {
        const char* model;
        bool capable;
    };
    // Identifiers from the first row are refused in any letter case. Higher model numbers are
    // capable, and so are strings that are not model identifiers at all, the empty string
    // included.
    const Case cases[] = {
        {"iPhone4,1", false}, {"iPad2,5", false},  {"iPod3,1", false},  {"IPHONE1,2", false}, {"ipod1,1", false},
        {"iPhone5,1", true},  {"iPhone9,1", true}, {"iPad3,1", true},   {"iPod4,1", true},    {"iPhone10,3", true},
        {"iPhone11,2", true}, {"iPad12,1", true},  {"Standard PC (Q35 + ICH9, 2009)", true}, {"", true},
    };
    for (const Case& c : cases) EXPECT_EQ(canSupportFaceBeautyForModel(c.model), c.capable) << c.model;
}

TEST_F(CameraSourceTest, SetUpFallsBackToTheOtherCameraAndTheConfigurationSaysSo) {
    struct Case {
        std::vector<int64_t> cameras;
        int64_t wanted;
        bool ok;
        int64_t position;
    };
    // Only the listed cameras are registered. When only the other camera exists, set-up falls back
    // to it and writes its position into the configuration. With no cameras at all, set-up fails
    // and leaves no session, yet the configuration still swaps to the other position (1 becomes 2,
    // 2 becomes 1).
    const Case cases[] = {
        {{2}, 1, true, 2}, {{1}, 2, true, 1}, {{1, 2}, 2, true, 2}, {{}, 1, false, 2}, {{}, 2, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "wanted " << c.wanted << " cameras " << c.cameras.size());
        std::vector<platform::CaptureDevicePtr> devices;
        for (int64_t p : c.cameras) devices.push_back(SyntheticCamera::create(p));
        CaptureDeviceRegistry::shared().setDevices(devices);
        auto s = RVCameraSource::create(landscapeConfiguration(c.wanted));
        EXPECT_EQ(s->setupCaptureSession(), c.ok);
        EXPECT_EQ(s->videoCaptureConfiguration().position(), c.position);
        EXPECT_EQ(s->cameraPosition(), c.position);
        if (c.ok) {
            EXPECT_EQ(s->captureDeviceInput()->device()->position(), c.position);
            // A successful set-up leaves continuous autofocus and touch to focus switched on.
            EXPECT_TRUE(s->isContinuousAutofocusEnable());
            EXPECT_TRUE(s->isTouchToFocusEnable());
        } else {
            EXPECT_FALSE(s->captureSession());
        }
    }
}

TEST_F(CameraSourceTest, FramesFlowAtTheRateInEachOutputFormatWithThePatternColours) {
    struct Case {
        uint64_t format;
        platform::OSType pixelFormat;
        int width;
        int height;
    };
    // Output format 2 gives BGRA, and formats 0 and 1 give the two 4:2:0 layouts. The YUV frames
    // are 368 high rather than 360 because the crop rounds sides up to multiples of 16, as the
    // crop test below checks.
    const Case cases[] = {
        {2, platform::kPixelFormat32BGRA, 480, 360},
        {0, platform::kPixelFormat420YpCbCr8BiPlanarFullRange, 480, 368},
        {1, platform::kPixelFormat420YpCbCr8PlanarFullRange, 480, 368},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "output format " << c.format);
        delegate->clear();
        std::atomic<int> notes{0};
        std::atomic<bool> badValue{false};
        // Each frame must post one filter-time notification carrying a non-negative value under
        // its key. The observer lasts only for the current iteration.
        auto observer = platform::NotificationCenter::defaultCenter().addObserver(
            RVQoSVideoFilterTimeNotification, [&](const platform::Notification& n) {
                const double* ms = n.info<double>(kRVQoSVideoFilterTimeKey);
                if (!ms || *ms < 0) badValue = true;
                ++notes;
            });
        start(landscapeConfiguration(1, 10), c.format);
        // The preview is put on screen so that it draws. Without this its present count would stay
        // at zero, as the next test shows.
        auto window = picture::onScreen(source->previewView());
        stepFor(clock, *source, 1000);
        // Ten frames a second, each one through the whole pipeline.
        EXPECT_EQ(delegate->resultCount(), 10u);
        EXPECT_EQ(delegate->originCount(), 10u);
        EXPECT_EQ(notes.load(), 10);
        EXPECT_FALSE(badValue.load());
        EXPECT_TRUE(delegate->allOnOperationQueue());
        // The preview drew every frame, in BGRA whatever the output format.
        auto preview = std::dynamic_pointer_cast<RVGLKView>(source->previewView());
        ASSERT_TRUE(preview);
        EXPECT_EQ(preview->glLayer()->presentCount(), 10u);
        // The preview's input is 480 x 360 in every case, so the crop to 368 applies only to the
        // output frames.
        EXPECT_EQ(preview->inputImageSize(), (platform::Size{480, 360}));
        auto frame = delegate->last();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->pixelFormatType(), c.pixelFormat);
        EXPECT_EQ(frame->width(), c.width);
        EXPECT_EQ(frame->height(), c.height);
        // Each quadrant centre is sampled. BGRA must match the pattern colour exactly, while YUV
        // may differ by up to 3 per component from the converted colour, which allows for rounding
        // in the conversion.
        for (int q = 0; q < 4; ++q) {
            const double u = kQuadrantCentres[q][0], v = kQuadrantCentres[q][1];
            const uint8_t* colour = platform::SyntheticPattern::kQuadrantColors[q];
            if (c.format == 2) {
                auto px = bgraAt(*frame, u, v);
                EXPECT_EQ(px, (std::array<int, 4>{colour[0], colour[1], colour[2], colour[3]})) << "quadrant " << q;
            } else {
                auto yuv = yuvAt(*frame, u, v);
                auto want = expectedYuv(colour);
                for (int k = 0; k < 3; ++k) EXPECT_NEAR(yuv[k], want[k], 3) << "quadrant " << q << " component " << k;
            }
        }
        // Stopping, dropping the window and then releasing the source means the next case starts a
        // fresh source with nothing left over from this one.
        source->stopRunning();
        window.reset();
        source.reset();
    }
}

TEST_F(CameraSourceTest, APreviewNothingShowsIsNotDrawnWhileFramesFlow) {
    start(landscapeConfiguration(1, 10), 2);
    auto preview = std::dynamic_pointer_cast<RVGLKView>(source->previewView());
    ASSERT_TRUE(preview);
    stepFor(clock, *source, 1000);
    EXPECT_EQ(delegate->resultCount(), 10u);
    // Frames keep flowing to the delegate, but a preview that is not on screen is never presented.
    EXPECT_EQ(preview->glLayer()->presentCount(), 0u);
    // Once on screen it draws every frame; hidden again, it stops.
    auto window = picture::onScreen(preview);
    stepFor(clock, *source, 1000);
    EXPECT_EQ(delegate->resultCount(), 20u);
    EXPECT_EQ(preview->glLayer()->presentCount(), 10u);
    // Hiding the window stops presenting again (the count holds at 10), while results keep going
    // up by 10 a second.
    window->setHidden(true);
    stepFor(clock, *source, 1000);
    EXPECT_EQ(delegate->resultCount(), 30u);
    EXPECT_EQ(preview->glLayer()->presentCount(), 10u);
    source->stopRunning();
}

TEST_F(CameraSourceTest, FramesTheDelegateKeepsAreNeverRewrittenByLaterFrames) {
    // With a watermark every frame is a processor's output; the delegate keeps all of them.
    start(landscapeConfiguration(1, 10), 2);
    // With a watermark, every frame is new processor output, and the delegate keeps all 15 frames
    // from 1.5 s. A 32 x 32 image at (400, 300) covers pixels 400 to 431 across and 300 to 331
    // down, so pixel (430, 330) is black.
    source->setWaterMarkWithImage(solidImage(32, 32, {0, 0, 0, 255}), platform::Point{400, 300});
    stepFor(clock, *source, 1500);
    auto kept = delegate->results();
    ASSERT_EQ(kept.size(), 15u);
    for (size_t i = 0; i < kept.size(); ++i) {
        // Each kept frame's counter must equal its index. A buffer reused and written over by a
        // later frame would show a higher counter.
        auto counter = platform::SyntheticPattern::readCounter(*kept[i]);
        ASSERT_TRUE(counter) << "frame " << i;
        EXPECT_EQ(*counter, i);
        // The watermark is drawn where it was asked for: bottom right, in output pixels.
        EXPECT_EQ(bgraAt(*kept[i], 430.0 / 480, 330.0 / 360), (std::array<int, 4>{0, 0, 0, 255}));
    }
    // The first frames are still intact after all the later ones.
    EXPECT_EQ(*platform::SyntheticPattern::readCounter(*kept[0]), 0);
}

TEST_F(CameraSourceTest, TheStreamIsMirroredOnlyWhereItsFlagDiffersFromThePreviews) {
    struct Case {
        int64_t position;
        bool previewMirror;
        bool streamMirror;
        bool streamFlipped;  // relative to the sensor picture
    };
    const Case cases[] = {
        {1, false, false, false}, {1, false, true, true}, {1, true, true, true},
        {2, true, false, false},  {2, true, true, true},  {2, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "position " << c.position << " preview " << c.previewMirror
                                          << " stream " << c.streamMirror);
        delegate->clear();
        auto config = landscapeConfiguration(c.position, 10);
        // Only the flags for the case's own position are set, so the other position's flags stay
        // false.
        config.setPreviewMirrorFrontFacing(c.position == 2 && c.previewMirror);
        config.setPreviewMirrorRearFacing(c.position == 1 && c.previewMirror);
        config.setStreamMirrorFrontFacing(c.position == 2 && c.streamMirror);
        config.setStreamMirrorRearFacing(c.position == 1 && c.streamMirror);
        start(config, 2);
        EXPECT_EQ(source->isPreviewMirror(), c.previewMirror);
        // isStreamMirror is true exactly when the stream flag and the preview flag differ. The
        // picture itself ends up flipped whenever the stream flag is set: rear with both flags on
        // has no extra stream mirror, yet it is flipped.
        EXPECT_EQ(source->isStreamMirror(), c.previewMirror != c.streamMirror);
        stepFor(clock, *source, 200);
        auto frame = delegate->last();
        ASSERT_TRUE(frame);
        // Top-left shows red unless the picture was flipped left to right (then green).
        const uint8_t* want = platform::SyntheticPattern::kQuadrantColors[c.streamFlipped ? 1 : 0];
        EXPECT_EQ(bgraAt(*frame, 0.25, 0.25), (std::array<int, 4>{want[0], want[1], want[2], want[3]}));
        source->stopRunning();
        source.reset();
    }
}

TEST_F(CameraSourceTest, APushImageReplacesTheCameraAtItsRateUntilRemoved) {
    struct Case {
        uint64_t format;
        platform::OSType pixelFormat;
    };
    for (const Case c : {Case{2, platform::kPixelFormat32BGRA},
                         Case{0, platform::kPixelFormat420YpCbCr8BiPlanarFullRange},
                         Case{1, platform::kPixelFormat420YpCbCr8PlanarFullRange}}) {
        SCOPED_TRACE(::testing::Message() << "output format " << c.format);
        delegate->clear();
        start(landscapeConfiguration(1, 10), c.format);
        stepFor(clock, *source, 200);
        ASSERT_EQ(delegate->resultCount(), 2u);
        // A 64 x 48 magenta image replaces the camera from here on, in the same output format as
        // the camera frames.
        source->setPushImage(solidImage(64, 48, {255, 0, 255, 255}));
        delegate->clear();
        stepFor(clock, *source, 1000);
        // About 15 a second (1/15 s in single precision), camera frames dropped.
        EXPECT_GE(delegate->resultCount(), 14u);
        EXPECT_LE(delegate->resultCount(), 15u);
        EXPECT_EQ(delegate->originCount(), 0u);
        for (const auto& f : delegate->results()) {
            EXPECT_EQ(f->width(), 64);
            EXPECT_EQ(f->height(), 48);
            EXPECT_EQ(f->pixelFormatType(), c.pixelFormat);
        }
        // Every pushed frame carries a zero time (value 0 over timescale 1) in all three timing
        // fields.
        for (const auto& t : delegate->timings()) {
            EXPECT_EQ(t.presentationTimeStamp, platform::SampleTime::make(0, 1));
            EXPECT_EQ(t.duration, platform::SampleTime::make(0, 1));
            EXPECT_EQ(t.decodeTimeStamp, platform::SampleTime::make(0, 1));
        }

        // Stopped: the timer stops too; after a restart the source stays silent.
        source->stopRunning();
        delegate->clear();
        stepFor(clock, *source, 300);
        EXPECT_EQ(delegate->resultCount(), 0u);
        source->startRunning();
        stepFor(clock, *source, 300);
        EXPECT_EQ(delegate->resultCount(), 0u);

        // Removed: camera frames again.
        source->setPushImage(nullptr);
        stepFor(clock, *source, 300);
        ASSERT_EQ(delegate->resultCount(), 3u);
        EXPECT_EQ(delegate->last()->width(), 480);
        EXPECT_EQ(delegate->last()->height(), c.format == 2 ? 360 : 368);
        source->stopRunning();
        source.reset();
    }
}

TEST_F(CameraSourceTest, AnOverlayViewLandsOverItsPartOfTheStreamedPicture) {
    start(landscapeConfiguration(1, 10), 2);
    // The overlay spans the preview's bounds; a view over its left half, upper half, is
    // stretched onto the frame's top-left quadrant.
    auto overlayBounds = source->overlaySuperView()->bounds();
    // The view covers the left half and upper half of the overlay bounds, so it lands on the
    // frame's top-left quadrant.
    auto patch = platform::ui::View::create(
        platform::Rect{0, 0, overlayBounds.width / 2, overlayBounds.height / 2});
    patch->setBackgroundColor(platform::gpu::Color{1, 0, 1, 1});
    source->addOverlayView(patch);
    const std::array<int, 4> magenta{255, 0, 255, 255};
    // The overlay reaches the stream only after some delay. Each poll steps 100 ms and then
    // samples the top-left centre until it turns magenta.
    ASSERT_TRUE(testsupport::waitFor([&] {
        step(clock, *source, 100);
        auto f = delegate->last();
        return f && bgraAt(*f, 0.25, 0.25) == magenta;
    }));
    EXPECT_TRUE(source->isMixedViewOn());
    auto frame = delegate->last();
    // The other three quadrants keep the pattern colours, so the overlay changes only the part it
    // covers.
    for (int q = 1; q < 4; ++q) {
        const uint8_t* colour = platform::SyntheticPattern::kQuadrantColors[q];
        EXPECT_EQ(bgraAt(*frame, kQuadrantCentres[q][0], kQuadrantCentres[q][1]),
                  (std::array<int, 4>{colour[0], colour[1], colour[2], colour[3]}))
            << "quadrant " << q;
    }

    // Removing the last view stops the mixing.
    source->removeOverlayView(patch);
    const uint8_t* red = platform::SyntheticPattern::kQuadrantColors[0];
    // Removing the only view turns mixing off. The poll waits until the flag is off and the
    // top-left is red again.
    ASSERT_TRUE(testsupport::waitFor([&] {
        step(clock, *source, 100);
        auto f = delegate->last();
        return !source->isMixedViewOn() && f &&
               bgraAt(*f, 0.25, 0.25) == std::array<int, 4>{red[0], red[1], red[2], red[3]};
    }));
    EXPECT_TRUE(source->overlaySuperView()->subviews().empty());
}

TEST_F(CameraSourceTest, TheOriginHookMayReplaceTheFrameButOnlyWithBGRA) {
    start(landscapeConfiguration(1, 10), 2);
    auto replacement = platform::PixelBuffer::create(platform::kPixelFormat32BGRA, 320, 240);
    auto nv12 = platform::PixelBuffer::create(platform::kPixelFormat420YpCbCr8BiPlanarFullRange, 320, 240);
    // A BGRA replacement from the origin hook is passed on as the same buffer. An NV12 replacement
    // is not used, and the camera's own 480-wide BGRA frame goes out instead.
    delegate->setReplace([&](const platform::PixelBufferPtr&) { return replacement; });
    stepFor(clock, *source, 100);
    ASSERT_EQ(delegate->resultCount(), 1u);
    EXPECT_EQ(delegate->last(), replacement);
    delegate->setReplace([&](const platform::PixelBufferPtr&) { return nv12; });
    stepFor(clock, *source, 100);
    ASSERT_EQ(delegate->resultCount(), 2u);
    EXPECT_EQ(delegate->last()->width(), 480);
    EXPECT_EQ(delegate->last()->pixelFormatType(), platform::kPixelFormat32BGRA);
}

TEST_F(CameraSourceTest, BeautyIsOnlyTakenWhileItsModeIsOn) {
    start(landscapeConfiguration(1, 10), 2);
    // While the mode is off, the strength is dropped and no processor exists. Turning the mode on
    // creates one with beautify and whiten at 0.5, not the 0.9 asked for earlier.
    source->setBeautify(0.9f);  // ignored: the mode is off
    EXPECT_FALSE(source->wispProcessor());
    source->setBeautifyModeOn(true);
    ASSERT_TRUE(source->wispProcessor());
    EXPECT_FLOAT_EQ(source->wispProcessor()->beautify(), 0.5f);
    EXPECT_FLOAT_EQ(source->wispProcessor()->whiten(), 0.5f);
    source->setRedden(0.2f);
    EXPECT_FLOAT_EQ(source->wispProcessor()->redden(), 0.2f);
    stepFor(clock, *source, 300);
    ASSERT_EQ(delegate->resultCount(), 3u);
    // The filtered frames are distinct buffers of the camera's size.
    auto kept = delegate->results();
    // The filtered results are separate buffers, and turning the mode off leaves the processor in
    // place with beautify at 0.
    EXPECT_NE(kept[0], kept[1]);
    EXPECT_EQ(kept[2]->width(), 480);
    source->setBeautifyModeOn(false);
    EXPECT_FLOAT_EQ(source->wispProcessor()->beautify(), 0.0f);
}

// What goes out with beauty mode on: the filter's picture of each frame while it draws; while
// it cannot draw (the application in the background) the last picture it drew, again, never
// the face the user chose to smooth; the camera's own picture only while the filter has never
// drawn (shader pieces missing or refused by the compiler: one error of the library's log,
// nothing more on the console). Never the transparent black of an output nobody drew into.
TEST_F(CameraSourceTest, BeautyStreamsItsLastPictureAndNeverABlankOne) {
    namespace S = WispShaderStore;
    // One directory is left empty. The other gets every piece, where the pieces whose names start
    // with vsh hold text that is not GLSL and the rest are copied from the shipped directory.
    testsupport::TempDir noShaders;
    testsupport::TempDir refusedShaders;  // every piece, the vertex pieces not GLSL
    // An empty directory selects the shipped pieces, so resourceDirectory then gives the path to
    // copy from.
    S::setResourceDirectory("");
    const std::string shipped = S::resourceDirectory();
    std::filesystem::create_directories(refusedShaders.file("shaders"));
    for (const char* name : S::kAllPieces) {
        const std::string file = "shaders/" + std::string(name) + ".glsl";
        const bool vertex = std::string_view(name).rfind("vsh", 0) == 0;
        testsupport::writeFile(refusedShaders.file(file),
                               vertex ? " void main() { this is not GLSL }" : testsupport::readFile(shipped + "/" + file));
    }
    auto background = [] { platform::Application::shared()->enterBackground(); };
    auto active = [] { platform::Application::shared()->becomeActive(); };
    struct Shown {
        uint16_t frame;  // the camera frame whose picture goes out
        bool filtered;   // the filter's picture of it, or the camera's own buffer
    };
    struct Case {
        const char* name;
        std::string directory;  // of the shader pieces ("" the shipped ones)
        std::function<void(size_t)> beforeFrame;
        std::vector<Shown> shown;
        const char* logged;  // the one error line, or nullptr
    };
    // In the background case, frames 1 and 2 repeat frame 0's filtered picture. After becoming
    // active before frame 3, that frame is filtered again. Without usable pieces, every frame is
    // the camera's own buffer.
    const Case cases[] = {
        {"drawing", "", [](size_t) {}, {{0, true}, {1, true}, {2, true}, {3, true}}, nullptr},
        {"in the background after drawing",
         "",
         [&](size_t f) {
             if (f == 1) background();
             if (f == 3) active();
         },
         {{0, true}, {0, true}, {0, true}, {3, true}},
         nullptr},
        {"without shader pieces", noShaders.path(), [](size_t) {}, {{0, false}, {1, false}, {2, false}, {3, false}},
         "shader piece"},
        {"with pieces the compiler refuses", refusedShaders.path(), [](size_t) {},
         {{0, false}, {1, false}, {2, false}, {3, false}}, "Failed to compile vertex shader:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        S::setResourceDirectory(c.directory);
        std::vector<platform::PixelBufferPtr> camera;  // every camera picture, kept from the pool
        delegate->clear();
        // The hook passes each camera buffer on unchanged but keeps it. Identity then tells filter
        // output from camera output, and holding the buffers keeps the pool from reusing them.
        delegate->setReplace([&](const platform::PixelBufferPtr& b) {
            camera.push_back(b);
            return b;
        });
        LogCapture log;
        ::testing::internal::CaptureStderr();
        start(landscapeConfiguration(1, 10), 2);
        source->setBeautifyModeOn(true);
        // Strengths at 0 draw the picture as it is, so each one's pattern and counter can be read.
        source->setBeautify(0);
        source->setWhiten(0);
        source->setRedden(0);
        // Before each expected frame the case's action runs. The clock then steps 10 ms at a time
        // until a new result arrives, at most 200 steps (2 s of the fake clock).
        for (size_t f = 0; f < c.shown.size(); ++f) {
            c.beforeFrame(f);
            for (int i = 0; i < 200 && delegate->resultCount() <= f; ++i) step(clock, *source, 10);
        }
        // Making the application active again restores the foreground for the next case, whatever
        // this case did.
        active();
        source->stopRunning();
        const std::string console = ::testing::internal::GetCapturedStderr();
        delegate->setReplace(nullptr);
        auto kept = delegate->results();
        ASSERT_EQ(kept.size(), c.shown.size());
        ASSERT_EQ(camera.size(), c.shown.size());
        for (size_t i = 0; i < kept.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "frame " << i);
            EXPECT_EQ(platform::SyntheticPattern::readCounter(*kept[i]), c.shown[i].frame);
            // A filtered picture is a different buffer from the camera's, and a camera fallback is
            // the very same buffer.
            EXPECT_EQ(kept[i] == camera[i], !c.shown[i].filtered);
            for (int q = 0; q < 4; ++q) {
                const uint8_t* colour = platform::SyntheticPattern::kQuadrantColors[q];
                const auto px = bgraAt(*kept[i], kQuadrantCentres[q][0], kQuadrantCentres[q][1]);
                // With all strengths at 0 the filter draws the picture unchanged, so each colour
                // must be within 2 of the pattern.
                for (int k = 0; k < 4; ++k) EXPECT_NEAR(px[k], colour[k], 2) << "quadrant " << q;
            }
        }
        // One error line for the cause, not one per picture, program or piece, and nothing of
        // the compiler's on the console beside it.
        EXPECT_EQ(log.take(c.logged ? c.logged : "shader piece"), c.logged ? 1u : 0u);
        size_t failures = 0;
        // The console must show "Failed to" once, only when the expected log line itself starts
        // with it. That one occurrence is the log line, with nothing from the compiler beside it.
        for (size_t at = console.find("Failed to"); at != std::string::npos; at = console.find("Failed to", at + 1)) {
            ++failures;
        }
        EXPECT_EQ(failures, c.logged && std::string_view(c.logged).rfind("Failed to", 0) == 0 ? 1u : 0u) << console;
        source.reset();
    }
    // Set back to the shipped pieces so that later tests do not read this test's directories.
    S::setResourceDirectory("");
}

TEST_F(CameraSourceTest, AnOlderDeviceOnlyCropsAndConverts) {
    // A product name file under a fake firmware root makes the model one of the refused ones from
    // the first test, so the older-device path is taken.
    testsupport::TempDir firmware;
    std::filesystem::create_directories(firmware.path() + "/sys/devices/virtual/dmi/id");
    testsupport::writeFile(firmware.path() + "/sys/devices/virtual/dmi/id/product_name", "iPhone4,1\n");
    platform::detail::setFirmwareRootForTesting(firmware.path());
    ASSERT_FALSE(canSupportFaceBeauty());
    std::atomic<int> notes{0};
    auto observer = platform::NotificationCenter::defaultCenter().addObserver(
        RVQoSVideoFilterTimeNotification, [&](const platform::Notification&) { ++notes; });
    auto config = landscapeConfiguration(1, 10);
    config.setStreamMirrorRearFacing(true);
    start(config, 0);
    // The root is reset after start, and the source keeps the older-device decision it made during
    // set-up.
    platform::detail::setFirmwareRootForTesting("");
    EXPECT_TRUE(source->isOlderDevice());
    // An older device uses the capture-session preview instead of the GL view, and it refuses
    // beauty mode.
    EXPECT_TRUE(std::dynamic_pointer_cast<RVCaptureSessionPreviewView>(source->previewView()));
    source->setBeautifyModeOn(true);
    EXPECT_FALSE(source->isBeautifyModeOn());
    stepFor(clock, *source, 300);
    ASSERT_EQ(delegate->resultCount(), 3u);
    // There are no origin callbacks and no filter-time notifications. Frames are only cropped to
    // 480 x 368 and converted to the bi-planar format.
    EXPECT_EQ(delegate->originCount(), 0u);
    EXPECT_EQ(notes.load(), 0);
    auto frame = delegate->last();
    EXPECT_EQ(frame->pixelFormatType(), platform::kPixelFormat420YpCbCr8BiPlanarFullRange);
    EXPECT_EQ(frame->width(), 480);
    EXPECT_EQ(frame->height(), 368);
    // No stream mirror: red stays top-left.
    auto want = expectedYuv(platform::SyntheticPattern::kQuadrantColors[0]);
    auto got = yuvAt(*frame, 0.25, 0.25);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 3);
}

TEST_F(CameraSourceTest, CropGrowsSidesToMultiplesOfSixteenWithTheCentredSource) {
    // The source is never started. The crop runs synchronously on its operation queue.
    source = RVCameraSource::create(landscapeConfiguration());
    struct Case {
        int w, h, W, H;
    };
    // Sides are rounded up to multiples of 16: 360 becomes 368, 540 becomes 544, 200 becomes 208
    // and 100 becomes 112. A frame that is already aligned is returned as the same buffer.
    const Case cases[] = {{480, 360, 480, 368}, {960, 540, 960, 544}, {640, 480, 640, 480},
                          {360, 360, 360, 360}, {352, 288, 352, 288}, {200, 100, 208, 112}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
        auto in = platform::PixelBuffer::create(platform::kPixelFormat32BGRA, c.w, c.h);
        platform::PixelBufferPtr out;
        source->operationQueue()->sync([&] { out = source->cropBGRA32toAlign16Bit(in); });
        ASSERT_TRUE(out);
        EXPECT_EQ(out->width(), c.W);
        EXPECT_EQ(out->height(), c.H);
        if (c.W == c.w && c.H == c.h) {
            EXPECT_EQ(out, in);
        }
    }
    auto processor = source->pixelBufferProcessor();
    ASSERT_TRUE(processor);
    // The last crop that needed one was 200 x 100: the source keeps the full height and is
    // centred across, 200 / 1.12 wide.
    auto d = processor->videoCompositionDescriptions().front();
    EXPECT_EQ(processor->destFrameSize(), (platform::Size{208, 112}));
    EXPECT_NEAR(d->sourceRect().width, 200 / 1.12, 1e-3);
    EXPECT_NEAR(d->sourceRect().x, (200 - 200 / 1.12) / 2, 1e-3);
    EXPECT_EQ(d->sourceRect().height, 100);
    EXPECT_EQ(d->destRect(), (platform::Rect{0, 0, 208, 112}));
}

// A camera that stops delivering (a video file with no picture that can be decoded) is an
// error in the log and is told to the delegate, on the operation queue.
TEST_F(CameraSourceTest, ACameraThatFailsIsLoggedAndToldToTheDelegate) {
    // The clip is made with ffmpeg, so the test is skipped where ffmpeg is not installed.
    if (!testsupport::programExists("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    testsupport::TempDir dir;
    const std::string spoiled = testsupport::makeUndecodableClip(dir, "160x120", 10);
    ASSERT_FALSE(spoiled.empty());
    platform::ErrorPtr error;
    auto camera = platform::MediaFileCamera::create(spoiled, platform::kCaptureDevicePositionBack, {}, &error);
    ASSERT_TRUE(camera) << (error ? error->description : "");
    CaptureDeviceRegistry::shared().setDevices({camera});
    LogCapture log;
    start(landscapeConfiguration(1, 10));
    // The failure arrives only after real decoding has been tried, so the wait uses a real-time
    // bound of 60 s.
    ASSERT_TRUE(testsupport::waitFor([&] { return !delegate->failures().empty(); }, std::chrono::seconds(60)));
    const auto failures = delegate->failures();
    // Exactly one failure is reported, with the no-picture code and on the operation queue. No
    // frame result arrives, and the log holds one runtime error line.
    ASSERT_EQ(failures.size(), 1u);
    ASSERT_TRUE(failures[0]);
    EXPECT_EQ(failures[0]->code, platform::kCaptureErrorNoPicture);
    EXPECT_TRUE(delegate->failuresOnOperationQueue());
    EXPECT_EQ(delegate->resultCount(), 0u);
    EXPECT_EQ(log.take("[E] Rova-Capture capture session runtime error: "), 1u);
}

TEST_F(CameraSourceTest, AccessAnswersArriveOnTheMainThread) {
    for (bool answer : {true, false}) {
        // Reset before each answer, so the status starts at 0 and the request really asks.
        platform::CaptureAuthorization::reset();
        platform::CaptureAuthorization::setRequestAnswer(answer);
        EXPECT_EQ(RVCameraSource::deviceAuthorizationStatus(), 0u);
        std::promise<std::pair<bool, bool>> got;
        RVCameraSource::requestDeviceAccessWithCompletionHandler(
            [&](bool granted) { got.set_value({granted, platform::DispatchQueue::isMainThread()}); });
        auto f = got.get_future();
        // The 20 s bound makes a handler that is never called fail the test instead of blocking
        // it.
        ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        auto [granted, onMain] = f.get();
        EXPECT_EQ(granted, answer);
        EXPECT_TRUE(onMain);
        // The handler receives the configured answer on the main thread. The status that follows
        // differs between a grant (3) and a refusal (2).
        EXPECT_EQ(RVCameraSource::deviceAuthorizationStatus(), answer ? 3u : 2u);
    }
    // No handler: nothing to call, nothing breaks.
    RVCameraSource::requestDeviceAccessWithCompletionHandler(nullptr);
}
