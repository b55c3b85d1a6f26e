// Capture sessions with synthetic and media-file cameras: frame size, pattern, orientation and
// mirroring, pacing by the clock, late frames discarded, presets and formats, device
// settings under the configuration lock, authorization, and a video file played and looped.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <tuple>
#include <vector>

#include "CaptureTestSupport.h"
#include "LogCapture.h"
#include "PngFiles.h"
#include "TestSupport.h"
#include "VideoFiles.h"
#include <tidecast/platform/capture/CaptureSession.h>
#include <tidecast/platform/gpu/Image.h>
#include <tidecast/platform/runtime/NotificationCenter.h>
#include "platform/runtime/Clock.h"

using namespace platform;
using capturetest::CountingSink;
using capturetest::firstPictures;
using capturetest::RecordingOutputDelegate;
using capturetest::Rig;
using capturetest::StoppingSink;

TEST(CaptureSessionTest, SyntheticFramesCarryThePatternTurnedAndMirroredByTheConnection) {
    struct Case {
        int64_t orientation;
        bool mirrored;
        int width;
        int height;
    };
    const Case cases[] = {
        {3, false, 480, 360}, {4, false, 480, 360}, {1, false, 360, 480}, {2, false, 360, 480}, {3, true, 480, 360},
        {1, true, 360, 480},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "orientation " << c.orientation << " mirrored " << c.mirrored);
        FakeClock clock;
        Rig rig(SyntheticCamera::create(kCaptureDevicePositionBack));
        auto connection = rig.connection();
        ASSERT_TRUE(connection);
        connection->setAutomaticallyAdjustsVideoMirroring(false);
        connection->setVideoMirrored(c.mirrored);
        connection->setVideoOrientation(c.orientation);
        rig.session->startRunning();
        rig.step(clock, 34);
        rig.step(clock, 34);
        ASSERT_EQ(rig.delegate->count(), 2u);
        auto frame = rig.delegate->last()->imageBuffer();
        EXPECT_EQ(frame->pixelFormatType(), kPixelFormat32BGRA);
        EXPECT_EQ(frame->width(), c.width);
        EXPECT_EQ(frame->height(), c.height);
        for (const auto& p : capturetest::kQuadrantCentres) {
            EXPECT_EQ(capturetest::pixelAt(*frame, p[0], p[1]),
                      capturetest::expectedPatternColour(p[0], p[1], c.orientation, c.mirrored))
                << "at " << p[0] << "," << p[1];
        }
        rig.session->stopRunning();
    }
}

TEST(CaptureSessionTest, FramesFollowTheFrameRateAndCountUp) {
    FakeClock clock;
    Rig rig(SyntheticCamera::create(kCaptureDevicePositionBack));
    rig.connection()->setVideoOrientation(3);
    // 10 frames a second.
    ASSERT_TRUE(rig.device->lockForConfiguration());
    rig.device->setActiveMinFrameDuration(SampleTime::make(1, 10));
    rig.device->setActiveMaxFrameDuration(SampleTime::make(1, 10));
    rig.device->unlockForConfiguration();
    rig.session->startRunning();
    for (int i = 0; i < 100; ++i) rig.step(clock, 10);  // one second in small steps
    EXPECT_EQ(rig.delegate->count(), 10u);

    auto samples = rig.delegate->samples();
    std::optional<uint16_t> previous;
    for (size_t i = 0; i < samples.size(); ++i) {
        auto counter = SyntheticPattern::readCounter(*samples[i]->imageBuffer());
        ASSERT_TRUE(counter) << "frame " << i;
        EXPECT_EQ(*counter, i);
        if (i > 0) {
            const double gap = samples[i]->presentationTimeStamp().seconds() -
                               samples[i - 1]->presentationTimeStamp().seconds();
            EXPECT_NEAR(gap, 0.1, 1e-3);
        }
        EXPECT_EQ(samples[i]->duration(), SampleTime::make(1, 10));
        previous = counter;
    }

    // Stopped: the clock goes on, no frame comes.
    rig.session->stopRunning();
    for (int i = 0; i < 10; ++i) rig.step(clock, 100);
    EXPECT_EQ(rig.delegate->count(), 10u);
    EXPECT_FALSE(rig.device->isProducing());
}

TEST(CaptureSessionTest, WithoutAFakeClockFramesComeInRealTime) {
    Rig rig(SyntheticCamera::create(kCaptureDevicePositionFront), kCaptureSessionPresetLow);
    rig.session->startRunning();
    ASSERT_TRUE(testsupport::waitFor([&] { return rig.delegate->count() >= 5; }));
    rig.session->stopRunning();
    const size_t stopped = rig.delegate->count();
    rig.queue->sync([] {});
    // A front camera's connection mirrors on its own while automatic; portrait by default.
    auto frame = rig.delegate->last()->imageBuffer();
    EXPECT_EQ(frame->width(), 144);
    EXPECT_EQ(frame->height(), 192);
    EXPECT_TRUE(rig.connection()->isVideoMirrored());
    for (const auto& p : capturetest::kQuadrantCentres) {
        EXPECT_EQ(capturetest::pixelAt(*frame, p[0], p[1]), capturetest::expectedPatternColour(p[0], p[1], 1, true));
    }
    EXPECT_LE(rig.delegate->count(), stopped + 1);
}

TEST(CaptureSessionTest, LateFramesAreDiscardedWhileTheDelegateIsBusy) {
    FakeClock clock;
    Rig rig(SyntheticCamera::create(kCaptureDevicePositionBack));
    rig.delegate->hold(true);
    rig.session->startRunning();
    clock.advanceMs(34);
    rig.device->flushForTesting();
    ASSERT_TRUE(testsupport::waitFor([&] { return rig.delegate->count() == 1; }));
    for (int i = 0; i < 5; ++i) {
        clock.advanceMs(34);
        rig.device->flushForTesting();
    }
    EXPECT_EQ(rig.output->droppedFrameCount(), 5u);
    rig.delegate->hold(false);
    rig.queue->sync([] {});
    EXPECT_EQ(rig.delegate->count(), 1u);
    rig.step(clock, 34);
    EXPECT_EQ(rig.delegate->count(), 2u);

    // An output that keeps late frames queues them instead.
    rig.output->setAlwaysDiscardsLateVideoFrames(false);
    rig.delegate->hold(true);
    for (int i = 0; i < 3; ++i) {
        clock.advanceMs(34);
        rig.device->flushForTesting();
    }
    rig.delegate->hold(false);
    rig.queue->sync([] {});
    EXPECT_EQ(rig.delegate->count(), 5u);
    EXPECT_EQ(rig.output->droppedFrameCount(), 5u);
    rig.session->stopRunning();
}

TEST(CaptureSessionTest, PresetsPickTheDeviceFormatAndAnActiveFormatTakesPriority) {
    auto device = SyntheticCamera::create(kCaptureDevicePositionBack);
    Rig rig(device, kCaptureSessionPreset352x288);
    struct Case {
        const char* preset;
        bool accepted;
    };
    const Case cases[] = {{kCaptureSessionPresetMedium, true},  {kCaptureSessionPreset640x480, true},
                          {kCaptureSessionPresetHigh, true},    {kCaptureSessionPresetInputPriority, true},
                          {kCaptureSessionPreset1920x1080, false}, {"AVCaptureSessionPresetNonsense", false}};
    for (const Case& c : cases) EXPECT_EQ(rig.session->canSetSessionPreset(c.preset), c.accepted) << c.preset;

    EXPECT_EQ(device->activeFormat()->width(), 352);
    EXPECT_EQ(device->activeFormat()->height(), 288);
    rig.session->setSessionPreset(kCaptureSessionPreset1920x1080);  // refused: nothing changes
    EXPECT_EQ(rig.session->sessionPreset(), kCaptureSessionPreset352x288);

    FakeClock clock;
    rig.connection()->setVideoOrientation(3);
    rig.session->startRunning();
    rig.step(clock, 34);
    ASSERT_EQ(rig.delegate->count(), 1u);
    EXPECT_EQ(rig.delegate->last()->imageBuffer()->width(), 352);

    // Choosing a format: the session's preset becomes input priority, frames follow.
    CaptureDeviceFormatPtr wide;
    for (const auto& f : device->formats()) {
        if (f->width() == 640 && f->height() == 360) wide = f;
    }
    ASSERT_TRUE(wide);
    ASSERT_TRUE(device->lockForConfiguration());
    device->setActiveFormat(wide);
    device->unlockForConfiguration();
    EXPECT_EQ(rig.session->sessionPreset(), kCaptureSessionPresetInputPriority);
    rig.step(clock, 34);
    ASSERT_EQ(rig.delegate->count(), 2u);
    EXPECT_EQ(rig.delegate->last()->imageBuffer()->width(), 640);
    EXPECT_EQ(rig.delegate->last()->imageBuffer()->height(), 360);
    rig.session->stopRunning();
}

TEST(CaptureDeviceTest, SettingsChangeOnlyUnderTheLockAndWithinWhatTheDeviceCan) {
    CaptureDeviceCapabilities noFocus;
    noFocus.focusPointOfInterestSupported = false;
    noFocus.smoothAutoFocusSupported = false;
    noFocus.focusModes = {kCaptureFocusModeLocked};
    auto plain = SyntheticCamera::create(kCaptureDevicePositionFront, noFocus);
    CaptureDeviceCapabilities withTorch;
    withTorch.hasTorch = true;
    auto back = SyntheticCamera::create(kCaptureDevicePositionBack, withTorch);

    // Without the lock nothing changes.
    back->setVideoZoomFactor(2);
    back->setTorchMode(kCaptureTorchModeOn);
    EXPECT_EQ(back->videoZoomFactor(), 1);
    EXPECT_EQ(back->torchMode(), kCaptureTorchModeOff);
    EXPECT_EQ(back->unlockedChangeCount(), 2u);

    ASSERT_TRUE(back->lockForConfiguration());
    back->setTorchMode(kCaptureTorchModeOn);
    EXPECT_EQ(back->torchMode(), kCaptureTorchModeOn);
    for (double z : {0.5, 17.0, std::nan("")}) {
        back->setVideoZoomFactor(z);
        EXPECT_EQ(back->videoZoomFactor(), 1) << z;
    }
    back->setVideoZoomFactor(16);
    EXPECT_EQ(back->videoZoomFactor(), 16);
    back->setFocusPointOfInterest({0.2, 0.7});
    EXPECT_EQ(back->focusPointOfInterest(), (Point{0.2, 0.7}));
    back->unlockForConfiguration();
    EXPECT_FALSE(back->isLockedForConfiguration());

    ASSERT_TRUE(plain->lockForConfiguration());
    plain->setTorchMode(kCaptureTorchModeOn);
    plain->setFocusPointOfInterest({0.2, 0.7});
    plain->setFocusMode(kCaptureFocusModeContinuousAutoFocus);
    EXPECT_EQ(plain->torchMode(), kCaptureTorchModeOff);
    EXPECT_EQ(plain->focusPointOfInterest(), (Point{0.5, 0.5}));
    EXPECT_FALSE(plain->isFocusModeSupported(kCaptureFocusModeContinuousAutoFocus));
    plain->unlockForConfiguration();

    // An injected failure: the lock is refused with that error until it is lifted.
    auto failure = Error::make(kCaptureErrorDomain, -11800, "The operation could not be completed");
    back->setLockFailureForTesting(failure);
    ErrorPtr error;
    EXPECT_FALSE(back->lockForConfiguration(&error));
    EXPECT_EQ(error, failure);
    back->setLockFailureForTesting(nullptr);
    EXPECT_TRUE(back->lockForConfiguration());
    back->unlockForConfiguration();
}

TEST(CaptureDeviceTest, RegistryStartsWithABackCameraWithTorchAndAFrontCameraWithout) {
    CaptureDeviceRegistry::shared().reset();
    auto devices = CaptureDevice::devicesWithMediaType(kMediaTypeVideo);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]->position(), kCaptureDevicePositionBack);
    EXPECT_TRUE(devices[0]->hasTorch());
    EXPECT_EQ(devices[1]->position(), kCaptureDevicePositionFront);
    EXPECT_FALSE(devices[1]->hasTorch());
    EXPECT_TRUE(CaptureDevice::devicesWithMediaType("soun").empty());
    EXPECT_EQ(CaptureDevice::defaultDeviceWithMediaType(kMediaTypeVideo), devices[0]);
    CaptureDeviceRegistry::shared().setDevices({devices[1]});
    EXPECT_EQ(CaptureDevice::defaultDeviceWithMediaType(kMediaTypeVideo), devices[1]);
    CaptureDeviceRegistry::shared().reset();
}

TEST(CaptureAuthorizationTest, ARequestTakesTheAnswerSetForItOnce) {
    struct Case {
        bool answer;
        uint64_t status;
    };
    for (const Case c : {Case{true, kCaptureAuthorizationAuthorized}, Case{false, kCaptureAuthorizationDenied}}) {
        CaptureAuthorization::reset();
        EXPECT_EQ(CaptureAuthorization::authorizationStatusForMediaType(kMediaTypeVideo),
                  kCaptureAuthorizationNotDetermined);
        CaptureAuthorization::setRequestAnswer(c.answer);
        std::promise<bool> answered;
        CaptureAuthorization::requestAccessForMediaType(kMediaTypeVideo, [&](bool granted) { answered.set_value(granted); });
        auto future = answered.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(future.get(), c.answer);
        EXPECT_EQ(CaptureAuthorization::authorizationStatusForMediaType(kMediaTypeVideo), c.status);
        // A later request answers with the stored status, whatever the answer set now.
        CaptureAuthorization::setRequestAnswer(!c.answer);
        std::promise<bool> again;
        CaptureAuthorization::requestAccessForMediaType(kMediaTypeVideo, [&](bool granted) { again.set_value(granted); });
        auto second = again.get_future();
        ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(second.get(), c.answer);
    }
    CaptureAuthorization::reset();
}

namespace {
// An MPEG-4 clip of ffmpeg's moving test source, 10 pictures a second; "" when it cannot be made.
std::string testClip(const testsupport::TempDir& dir, const std::string& size, const std::string& seconds) {
    const std::string path = dir.file("clip" + size + ".mp4");
    const int status = testsupport::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                                "testsrc=size=" + size + ":rate=10", "-t", seconds, "-pix_fmt",
                                                "yuv420p", "-c:v", "mpeg4", "-q:v", "2", path});
    return status == 0 ? path : "";
}
}  // namespace

TEST(MediaFileCameraTest, PlaysAFileMadeByFfmpegAtItsPaceAndLoops) {
    if (!testsupport::programExists("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    testsupport::TempDir dir;
    // Half a second at 10 frames a second: 5 pictures of the moving test source.
    const std::string path = testClip(dir, "160x120", "0.5");
    ASSERT_FALSE(path.empty());
    ErrorPtr error;
    auto camera = MediaFileCamera::create(path, kCaptureDevicePositionBack, {}, &error);
    ASSERT_TRUE(camera) << (error ? error->description : "");
    ASSERT_EQ(camera->formats().size(), 1u);
    EXPECT_EQ(camera->activeFormat()->width(), 160);
    EXPECT_EQ(camera->activeFormat()->height(), 120);
    EXPECT_EQ(camera->activeFormat()->videoSupportedFrameRateRanges().front().maxFrameRate, 10);

    Rig rig(camera, kCaptureSessionPresetHigh);
    rig.takeEveryPictureAsMade();
    rig.session->startRunning();
    ASSERT_TRUE(testsupport::waitFor([&] { return camera->playCount() >= 3 && rig.delegate->count() >= 11; },
                                     std::chrono::seconds(60)));
    rig.session->stopRunning();

    auto samples = rig.delegate->samples();
    auto frame = samples.front()->imageBuffer();
    EXPECT_EQ(frame->width(), 160);
    EXPECT_EQ(frame->height(), 120);
    // testsrc is colourful: the picture is not a single flat colour.
    EXPECT_NE(capturetest::pixelAt(*frame, 0.1, 0.5), capturetest::pixelAt(*frame, 0.9, 0.5));
    // Presentation times keep rising across the loop, a tenth of a second apart.
    for (size_t i = 1; i < samples.size(); ++i) {
        const double gap =
            samples[i]->presentationTimeStamp().seconds() - samples[i - 1]->presentationTimeStamp().seconds();
        EXPECT_NEAR(gap, 0.1, 0.002) << "frame " << i;
    }
    // Each pass shows the same pictures again.
    EXPECT_TRUE(capturetest::samePixels(*samples[0]->imageBuffer(), *samples[5]->imageBuffer()));
    EXPECT_TRUE(capturetest::samePixels(*samples[1]->imageBuffer(), *samples[6]->imageBuffer()));
    EXPECT_FALSE(capturetest::samePixels(*samples[0]->imageBuffer(), *samples[1]->imageBuffer()));

    EXPECT_FALSE(MediaFileCamera::create(dir.file("missing.mp4"), kCaptureDevicePositionBack, {}, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, kCaptureErrorDomain);
}

namespace {
// The runtime errors a session posts, kept.
struct RuntimeErrors {
    explicit RuntimeErrors(const CaptureSessionPtr& session)
        : subscription(NotificationCenter::defaultCenter().addObserver(
              kCaptureSessionRuntimeErrorNotification, session.get(), nullptr, [this](const Notification& note) {
                  std::lock_guard lock(mutex);
                  const auto* error = note.info<ErrorPtr>(kCaptureSessionErrorKey);
                  errors.push_back(error ? *error : nullptr);
              })) {}
    std::vector<ErrorPtr> all() const {
        std::lock_guard lock(mutex);
        return errors;
    }
    mutable std::mutex mutex;
    std::vector<ErrorPtr> errors;
    Subscription subscription;
};
}  // namespace

namespace {
// `pictures` pictures of ffmpeg's moving test source at `size` and `rate`, H.264 (ultrafast, no
// B-pictures) written with `output` (the muxer's arguments); "" when ffmpeg cannot make it.
std::string testSourceFile(const testsupport::TempDir& dir, const std::string& name, int rate, int pictures,
                           std::vector<std::string> output, const std::string& codec = "libx264") {
    const std::string path = dir.file(name);
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                     "testsrc=size=160x120:rate=" + std::to_string(rate), "-frames:v",
                                     std::to_string(pictures), "-pix_fmt", "yuv420p", "-c:v", codec};
    if (codec == "libx264") args.insert(args.end(), {"-preset", "ultrafast"});
    if (codec == "libx265") args.insert(args.end(), {"-x265-params", "log-level=error:bframes=0"});
    args.insert(args.end(), output.begin(), output.end());
    args.push_back(path);
    return testsupport::runProgram(args) == 0 ? path : "";
}

// Which of `reference`'s pictures each sample shows (-1: none of them).
std::vector<int> pictureIndices(const std::vector<SampleBufferPtr>& samples,
                                const std::vector<SampleBufferPtr>& reference) {
    std::vector<int> out;
    for (const auto& sample : samples) {
        int found = -1;
        for (size_t i = 0; i < reference.size() && found < 0; ++i) {
            if (capturetest::samePixels(*sample->imageBuffer(), *reference[i]->imageBuffer()))
                found = static_cast<int>(i);
        }
        out.push_back(found);
    }
    return out;
}

// The gaps between the samples' presentation times, in seconds.
std::vector<double> presentationGaps(const std::vector<SampleBufferPtr>& samples) {
    std::vector<double> gaps;
    for (size_t i = 1; i < samples.size(); ++i) {
        gaps.push_back(samples[i]->presentationTimeStamp().seconds() -
                       samples[i - 1]->presentationTimeStamp().seconds());
    }
    return gaps;
}
}  // namespace

// Like a camera set to a frame duration, a file camera delivers at most one picture per active
// minimum frame duration: a 30 fps file at 24 fps leaves out one picture in five, evenly (the
// fifth of each five), and the pictures it delivers come 1/24 s apart (so that a frame gate
// set to 24 fps keeps them all); a 24 fps file at 24 fps loses none.
TEST(MediaFileCameraTest, AFasterFileHasPicturesLeftOutEvenlyAtTheActiveFrameRate) {
    if (!testsupport::programExists("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    testsupport::TempDir dir;
    struct Case {
        int fileRate;
        std::vector<int> shown;  // the file's pictures shown in one pass, in order
    };
    std::vector<int> fourOfFive;
    for (int i = 0; i < 30; ++i)
        if (i % 5 != 4) fourOfFive.push_back(i);
    std::vector<int> all(24);
    for (int i = 0; i < 24; ++i) all[i] = i;
    for (const Case& c : {Case{30, fourOfFive}, Case{24, all}}) {
        SCOPED_TRACE(std::to_string(c.fileRate) + " fps file");
        const std::string path = testSourceFile(dir, "clip" + std::to_string(c.fileRate) + ".mp4", c.fileRate,
                                                c.fileRate, {});
        ASSERT_FALSE(path.empty());
        // The file's pictures as its own rate shows them: one pass.
        auto own = MediaFileCamera::create(path, kCaptureDevicePositionBack);
        ASSERT_TRUE(own);
        EXPECT_EQ(own->activeMinFrameDuration(), SampleTime::make(1, c.fileRate));
        const auto reference = firstPictures(own, static_cast<size_t>(c.fileRate));
        ASSERT_EQ(reference.size(), static_cast<size_t>(c.fileRate));
        for (size_t i = 1; i < reference.size(); ++i)
            ASSERT_FALSE(capturetest::samePixels(*reference[i - 1]->imageBuffer(), *reference[i]->imageBuffer())) << i;

        auto limited = MediaFileCamera::create(path, kCaptureDevicePositionBack);
        ASSERT_TRUE(limited && limited->lockForConfiguration());
        limited->setActiveMinFrameDuration(SampleTime::make(1, 24));
        limited->setActiveMaxFrameDuration(SampleTime::make(1, 24));
        limited->unlockForConfiguration();
        // Two passes through the file.
        const auto samples = firstPictures(limited, 2 * c.shown.size());
        ASSERT_EQ(samples.size(), 2 * c.shown.size());
        std::vector<int> expected = c.shown;
        expected.insert(expected.end(), c.shown.begin(), c.shown.end());
        EXPECT_EQ(pictureIndices(samples, reference), expected);
        for (double gap : presentationGaps(samples)) EXPECT_NEAR(gap, 1.0 / 24, 0.002);
    }
}

// A raw H.264 or HEVC elementary stream, whose demuxer cannot seek, plays from its start and
// loops (the file opened again for each pass), at its pace; started again after a stop, it
// plays from its start again.
TEST(MediaFileCameraTest, ARawElementaryStreamPlaysFromItsStartAndLoops) {
    if (!testsupport::programExists("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    testsupport::TempDir dir;
    struct Case {
        const char* name;
        const char* codec;
        std::vector<std::string> output;
    };
    const Case cases[] = {
        {"stream.h264", "libx264", {"-bsf:v", "h264_mp4toannexb", "-f", "h264"}},
        {"stream.hevc", "libx265", {"-f", "hevc"}},
    };
    constexpr int kPictures = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = testSourceFile(dir, c.name, 10, kPictures, c.output, c.codec);
        if (path.empty() && std::string(c.codec) != "libx264") continue;  // an encoder this ffmpeg lacks
        ASSERT_FALSE(path.empty());
        ErrorPtr error;
        auto camera = MediaFileCamera::create(path, kCaptureDevicePositionBack, {}, &error);
        ASSERT_TRUE(camera) << (error ? error->description : "");
        Rig rig(camera, kCaptureSessionPresetHigh);
        rig.takeEveryPictureAsMade();
        RuntimeErrors errors(rig.session);
        rig.session->startRunning();
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return camera->playCount() >= 3 && rig.delegate->count() >= 2 * kPictures + 1; },
            std::chrono::seconds(60)))
            << rig.delegate->count() << " pictures, " << camera->playCount() << " passes";
        rig.session->stopRunning();
        EXPECT_TRUE(errors.all().empty());
        const auto samples = rig.delegate->samples();
        // Each pass shows the file's pictures from its first.
        for (int i : {0, 1, kPictures - 1})
            EXPECT_TRUE(capturetest::samePixels(*samples[i]->imageBuffer(), *samples[i + kPictures]->imageBuffer()))
                << i;
        EXPECT_FALSE(capturetest::samePixels(*samples[0]->imageBuffer(), *samples[1]->imageBuffer()));
        // The pace: the file's own rate, across the loop.
        const double interval = camera->activeMinFrameDuration().seconds();
        for (double gap : presentationGaps(samples)) EXPECT_NEAR(gap, interval, 0.002);

        const auto again = firstPictures(camera, 1);
        ASSERT_EQ(again.size(), 1u);
        EXPECT_TRUE(capturetest::samePixels(*again[0]->imageBuffer(), *samples[0]->imageBuffer()));
    }
}

// Two MPEG-TS pieces joined into one file: where the second piece's times start again (or jump
// far ahead) the pictures go on at the file's pace, not at once: their presentation times stay
// one picture interval apart, the second piece's pictures follow the first's, and they come no
// faster than that in real time.
TEST(MediaFileCameraTest, TimesThatStartAgainInsideAFilePlayAtItsPace) {
    if (!testsupport::programExists("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    testsupport::TempDir dir;
    constexpr int kRate = 25;
    constexpr int kPiece = 25;  // pictures in each piece
    const std::string first = testSourceFile(dir, "first.ts", kRate, kPiece, {"-f", "mpegts"});
    const std::string later =
        testSourceFile(dir, "later.ts", kRate, kPiece, {"-output_ts_offset", "30", "-f", "mpegts"});
    ASSERT_FALSE(first.empty() || later.empty());
    struct Case {
        const char* name;
        std::string second;
    };
    for (const Case& c : {Case{"times start again", first}, Case{"times jump ahead", later}}) {
        SCOPED_TRACE(c.name);
        const std::string joined = dir.file("joined.ts");
        testsupport::writeFile(joined, testsupport::readFile(first) + testsupport::readFile(c.second));
        auto camera = MediaFileCamera::create(joined, kCaptureDevicePositionBack);
        ASSERT_TRUE(camera);
        Rig rig(camera, kCaptureSessionPresetHigh);
        rig.takeEveryPictureAsMade();
        constexpr size_t kWanted = 2 * kPiece + 10;  // both pieces and the start of the next pass
        const auto started = std::chrono::steady_clock::now();
        rig.session->startRunning();
        ASSERT_TRUE(testsupport::waitFor([&] { return rig.delegate->count() >= kWanted; }, std::chrono::seconds(60)));
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        rig.session->stopRunning();
        auto samples = rig.delegate->samples();
        samples.resize(kWanted);
        for (double gap : presentationGaps(samples)) EXPECT_NEAR(gap, 1.0 / kRate, 0.002);
        // The second piece begins with the first's picture, the next pass too.
        EXPECT_TRUE(capturetest::samePixels(*samples[0]->imageBuffer(), *samples[kPiece]->imageBuffer()));
        EXPECT_TRUE(capturetest::samePixels(*samples[0]->imageBuffer(), *samples[2 * kPiece]->imageBuffer()));
        // Real time: a loaded machine may be slower, never faster (the fault ran at 1.7 times).
        EXPECT_GE(elapsed, (kWanted - 1) * (1.0 / kRate) - 0.05) << elapsed << " s for " << kWanted << " pictures";
    }
}

// A gap between pictures inside a file is waited out, at the file's times: a pause in an MP4 (a
// still moment), and a stretch of pictures that do not decode in an MP4 or in MPEG-TS (whose
// jumps ahead are otherwise taken for joins). Each of these files is a pass of 8 s at 30 fps with
// 2 s missing in it: on the camera's time line the last picture before the gap and the first
// after it are the gap apart, and the next pass begins 8 s after the first, not 6 s; in real
// time the pass takes no less than that. A jump ahead too long for a pause (90 s in an MP4; an
// hour, and 10^9 s, for one picture each of an MKV, a damaged time) is not waited out: the
// pictures go on at the file's pace, a 4 s file passing in 4 s, and each pass warns once of how
// far and where the file's times jumped.
TEST(MediaFileCameraTest, APauseOrADamagedStretchInsideAFileIsWaitedOut) {
    if (!testsupport::programExists("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    testsupport::TempDir dir;
    constexpr int kRate = 30;
    constexpr int kPictures = 8 * kRate;
    // A key picture every 2 s, so that the pictures after a damaged stretch decode again.
    const std::vector<std::string> keys = {"-x264-params", "keyint=60:min-keyint=60:scenecut=0"};

    // No picture from 3 s to 5 s (pictures 90 to 150 left out), the others at their times.
    constexpr int kPausedPictures = kPictures - 61;
    const std::string paused = testSourceFile(dir, "pause.mp4", kRate, kPausedPictures,
                                              {"-vf", "select='not(between(t,3,5))'", "-fps_mode", "passthrough"});
    // Pictures 121 to 179 (after the key picture at 4 s, up to the one at 6 s) are noise.
    const std::string clip = testSourceFile(dir, "clip.mp4", kRate, kPictures, keys);
    const std::string damagedMp4 = dir.file("damaged.mp4");
    // The same stretch refused by the decoder in MPEG-TS, the pictures' times kept.
    const std::string raw = testSourceFile(dir, "clip.h264", kRate, kPictures, {keys[0], keys[1], "-f", "h264"});
    const std::string refused = dir.file("refused.h264");
    const std::string damagedTs = dir.file("damaged.ts");
    // 4 s files: an MP4 whose times jump 90 s ahead after 2 s (picture 60 on), and an MKV whose
    // picture 50 alone is stamped an hour ahead and picture 80 alone 10^9 s ahead.
    constexpr int kShortPictures = 4 * kRate;
    const std::string jump = testSourceFile(dir, "jump.mp4", kRate, kShortPictures,
                                            {"-vf", "setpts='PTS+if(gte(N,60),90/TB,0)'", "-fps_mode", "passthrough"});
    const std::string plainMkv = testSourceFile(dir, "clip.mkv", kRate, kShortPictures, {});
    const std::string farTimes = dir.file("far-times.mkv");
    ASSERT_FALSE(paused.empty() || clip.empty() || raw.empty() || jump.empty() || plainMkv.empty());
    ASSERT_TRUE(testsupport::writeSpoiledClip(clip, damagedMp4, 121, 180));
    ASSERT_TRUE(testsupport::writeRefusedPictures(raw, refused, 121, 180));
    ASSERT_EQ(testsupport::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-framerate", std::to_string(kRate), "-f",
                                       "h264", "-i", refused, "-c", "copy", "-f", "mpegts", damagedTs}),
              0);
    ASSERT_EQ(testsupport::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", plainMkv, "-c", "copy", "-bsf:v",
                                       "setts=pts='PTS+if(eq(N,50),3600/TB,0)+if(eq(N,80),1000000000/TB,0)'",
                                       farTimes}),
              0);
    // The files hold those times.
    auto packetTimes = [](const std::string& path) {
        std::string listing;
        EXPECT_EQ(testsupport::runProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                           "packet=pts_time", "-of", "csv=p=0", path},
                                          &listing),
                  0);
        std::vector<double> times;
        std::istringstream lines(listing);
        for (std::string line; std::getline(lines, line);) times.push_back(std::stod(line));
        std::sort(times.begin(), times.end());  // in presentation order
        return times;
    };
    for (const auto& [path, at, time] : {std::tuple{jump, 60, 92.0}, std::tuple{farTimes, 118, 3601.667},
                                         std::tuple{farTimes, 119, 1e9 + 2.667}}) {
        const auto times = packetTimes(path);
        ASSERT_EQ(times.size(), static_cast<size_t>(kShortPictures)) << path;
        EXPECT_NEAR(times[at], time, 0.01) << path;
    }

    struct Case {
        const char* name;
        std::string path;
        size_t pictures;      // in a pass
        double gap;           // from the last picture before the gap to the first after it; 0: no gap
        double seconds;       // a pass on the camera's time line
        size_t passes;        // played through
        std::string warning;  // how far and where the times jump, told once a pass; "": no warning
    };
    const Case cases[] = {
        {"a pause in an MP4", paused, kPausedPictures, 62.0 / kRate, 8, 1, ""},
        {"a damaged stretch in an MP4", damagedMp4, kPictures - 59, 2, 8, 1, ""},
        {"a damaged stretch in MPEG-TS", damagedTs, kPictures - 59, 2, 8, 1, ""},
        {"a jump of 90 s in an MP4", jump, kShortPictures, 0, 4, 2, "jump 90.033 s ahead after 1.967 s of the file"},
        {"pictures stamped far ahead in an MKV", farTimes, kShortPictures, 0, 4, 2,
         "jump 3600.034 s ahead after 1.633 s of the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto camera = MediaFileCamera::create(c.path, kCaptureDevicePositionBack);
        ASSERT_TRUE(camera);
        Rig rig(camera, kCaptureSessionPresetHigh);
        rig.takeEveryPictureAsMade();
        LogCapture logs;
        const size_t wanted = c.passes * c.pictures + 1;  // the passes and the first picture of the next
        const auto started = std::chrono::steady_clock::now();
        rig.session->startRunning();
        ASSERT_TRUE(testsupport::waitFor([&] { return rig.delegate->count() >= wanted; }, std::chrono::seconds(90)))
            << rig.delegate->count() << " pictures";
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        rig.session->stopRunning();
        auto samples = rig.delegate->samples();
        samples.resize(wanted);
        // One gap of the file's in a pass (or none), the rest one picture interval apart.
        const auto gaps = presentationGaps(samples);
        std::vector<double> longer;
        for (double gap : gaps) {
            if (gap > 1.5 / kRate) {
                longer.push_back(gap);
            } else {
                EXPECT_NEAR(gap, 1.0 / kRate, 0.002);
            }
        }
        ASSERT_EQ(longer.size(), c.gap > 0 ? c.passes : 0) << "gaps longer than a picture interval";
        for (double gap : longer) EXPECT_NEAR(gap, c.gap, 0.01);
        // Each pass begins with the first picture again, the file's length after the last.
        for (size_t pass = 1; pass <= c.passes; ++pass) {
            const size_t first = pass * c.pictures;
            EXPECT_TRUE(capturetest::samePixels(*samples[0]->imageBuffer(), *samples[first]->imageBuffer()));
            EXPECT_NEAR(samples[first]->presentationTimeStamp().seconds() -
                            samples[first - c.pictures]->presentationTimeStamp().seconds(),
                        c.seconds, 0.01);
        }
        // Real time: a loaded machine may be slower, never faster.
        EXPECT_GE(elapsed, c.passes * c.seconds - 0.05) << elapsed << " s for " << c.passes << " passes";
        const std::string jumped = "media file camera: the times in " + c.path + " jump";
        EXPECT_EQ(logs.count("[W]", jumped, "Rova-Capture"), c.warning.empty() ? 0 : c.passes);
        if (!c.warning.empty()) {
            for (const std::string& line : logs.lines()) {
                if (line.find(jumped) != std::string::npos) {
                    EXPECT_NE(line.find(c.warning), std::string::npos) << line;
                }
            }
        }
    }
}

namespace {
// Mean B, G, R of a BGRA frame.
std::array<double, 3> meanColour(PixelBuffer& frame) {
    PixelBuffer::ScopedLock lock(frame, PixelBuffer::kLockReadOnly);
    std::array<double, 3> sum{};
    for (int y = 0; y < frame.height(); ++y) {
        const uint8_t* row = frame.baseAddress() + frame.bytesPerRow() * y;
        for (int x = 0; x < frame.width(); ++x)
            for (int c = 0; c < 3; ++c) sum[c] += row[x * 4 + c];
    }
    for (double& s : sum) s /= static_cast<double>(frame.width()) * frame.height();
    return sum;
}
}  // namespace

// A picture is never delivered larger than the active format: a larger video comes scaled
// down, keeping its aspect ratio and its picture; a smaller one comes at its own size.
TEST(MediaFileCameraTest, PicturesAreNeverLargerThanTheActiveFormat) {
    if (!testsupport::programExists("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    testsupport::TempDir dir;
    const std::string path = testClip(dir, "640x360", "0.3");
    ASSERT_FALSE(path.empty());
    struct Case {
        const char* name;
        std::vector<Size> formats;  // empty: the camera's own list
        const char* preset;
        int width, height;
    };
    const Case cases[] = {
        {"a smaller bound", {{320, 240}}, kCaptureSessionPresetInputPriority, 320, 180},
        {"a larger bound", {{1280, 720}}, kCaptureSessionPresetInputPriority, 640, 360},
        {"the file's own size", {}, kCaptureSessionPresetHigh, 640, 360},
        {"a smaller preset", {}, kCaptureSessionPreset352x288, 352, 198},
        {"a preset of the same shape", {}, kCaptureSessionPresetLow, 192, 108},
    };
    std::optional<std::array<double, 3>> fullMean;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureDeviceCapabilities caps;
        for (const Size& s : c.formats)
            caps.formats.push_back(CaptureDeviceFormat::create(static_cast<int>(s.width), static_cast<int>(s.height)));
        ErrorPtr error;
        auto camera = MediaFileCamera::create(path, kCaptureDevicePositionBack, caps, &error);
        ASSERT_TRUE(camera) << (error ? error->description : "");
        Rig rig(camera, c.preset);
        rig.takeEveryPictureAsMade();
        rig.session->startRunning();
        ASSERT_TRUE(testsupport::waitFor([&] { return rig.delegate->count() >= 1; }, std::chrono::seconds(60)));
        rig.session->stopRunning();
        auto frame = rig.delegate->samples().front()->imageBuffer();
        EXPECT_EQ(frame->width(), c.width);
        EXPECT_EQ(frame->height(), c.height);
        // The same first picture at every size: its mean colour survives the scaling.
        const auto mean = meanColour(*frame);
        if (!fullMean && c.width == 640) fullMean = mean;
        if (fullMean) {
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(mean[k], (*fullMean)[k], 4.0) << "channel " << k;
        }
    }
    // The camera's own list: its size first, then the preset sizes below it.
    auto camera = MediaFileCamera::create(path, kCaptureDevicePositionBack);
    ASSERT_TRUE(camera);
    std::vector<std::pair<int, int>> sizes;
    for (const auto& f : camera->formats()) sizes.emplace_back(f->width(), f->height());
    EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{640, 360}, {480, 360}, {352, 288}, {192, 144}}));
    // Within the largest preset: a 4K picture is offered at 1920 x 1080.
    EXPECT_EQ(MediaFileCamera::deliveredSize(3840, 2160, MediaFileCamera::kLargestPictureSize), (Size{1920, 1080}));
    EXPECT_EQ(MediaFileCamera::deliveredSize(7680, 4320, {640, 360}), (Size{640, 360}));
    EXPECT_EQ(MediaFileCamera::deliveredSize(1080, 1920, {640, 360}), (Size{202, 360}));
}

// A file whose boxes are intact but whose pictures are noise: the camera delivers nothing and
// ends with an error its session posts, after the whole file, or once the bound on the wait
// for a first picture has passed.
TEST(MediaFileCameraTest, AFileWithoutADecodablePictureFailsThroughItsSession) {
    if (!testsupport::programExists("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    testsupport::TempDir dir;
    // More pictures than the camera reads in one step.
    const std::string clip = testsupport::makeVideoClip(dir, "clip.mp4", "160x120", 10, 40);
    ASSERT_FALSE(clip.empty());
    const std::string spoiled = dir.file("spoiled.mp4");
    ASSERT_TRUE(testsupport::writeSpoiledClip(clip, spoiled, 0));
    struct Case {
        const char* name;
        std::chrono::nanoseconds firstPictureTimeout;
        const char* says;
    };
    const Case cases[] = {
        {"every picture fails", std::chrono::hours(1), "has no picture that can be decoded (40 of 40 pictures failed)"},
        {"no picture in time", std::chrono::nanoseconds(0), "none within 0 s of starting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ErrorPtr error;
        auto camera = MediaFileCamera::create(spoiled, kCaptureDevicePositionBack, {}, &error);
        ASSERT_TRUE(camera) << (error ? error->description : "");
        camera->setFirstPictureTimeoutForTesting(c.firstPictureTimeout);
        Rig rig(camera, kCaptureSessionPresetHigh);
        RuntimeErrors errors(rig.session);
        rig.session->startRunning();
        ASSERT_TRUE(testsupport::waitFor([&] { return !errors.all().empty(); }, std::chrono::seconds(60)));
        const auto told = errors.all();
        ASSERT_EQ(told.size(), 1u);
        ASSERT_TRUE(told[0]);
        EXPECT_EQ(told[0]->domain, kCaptureErrorDomain);
        EXPECT_EQ(told[0]->code, kCaptureErrorNoPicture);
        EXPECT_NE(told[0]->description.find(c.says), std::string::npos) << told[0]->description;
        rig.session->stopRunning();
        EXPECT_EQ(rig.delegate->count(), 0u);
        EXPECT_EQ(camera->producedFrameCount(), 0u);
    }
    // The sound clip plays: the spoiling touched only the pictures' bytes.
    auto camera = MediaFileCamera::create(clip, kCaptureDevicePositionBack);
    ASSERT_TRUE(camera);
    Rig rig(camera, kCaptureSessionPresetHigh);
    rig.session->startRunning();
    EXPECT_TRUE(testsupport::waitFor([&] { return rig.delegate->count() >= 1; }, std::chrono::seconds(60)));
    rig.session->stopRunning();
}

// Only the first picture decodes: it is shown again and again, and the pass's failed
// pictures are counted (and warned about once).
TEST(MediaFileCameraTest, PicturesThatFailAreSkippedAndCounted) {
    if (!testsupport::programExists("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    testsupport::TempDir dir;
    const std::string clip = testsupport::makeVideoClip(dir, "clip.mp4", "160x120", 10, 10);
    ASSERT_FALSE(clip.empty());
    const std::string spoiled = dir.file("first-only.mp4");
    ASSERT_TRUE(testsupport::writeSpoiledClip(clip, spoiled, 1));
    auto camera = MediaFileCamera::create(spoiled, kCaptureDevicePositionBack);
    ASSERT_TRUE(camera);
    Rig rig(camera, kCaptureSessionPresetHigh);
    RuntimeErrors errors(rig.session);
    rig.output->setAlwaysDiscardsLateVideoFrames(false);
    rig.session->startRunning();
    ASSERT_TRUE(testsupport::waitFor([&] { return camera->playCount() >= 3 && rig.delegate->count() >= 2; },
                                     std::chrono::seconds(60)));
    rig.session->stopRunning();
    EXPECT_EQ(camera->filePictureCount(), 10u);
    EXPECT_EQ(camera->failedPictureCount(), 9u);
    EXPECT_TRUE(errors.all().empty());
    const auto samples = rig.delegate->samples();
    EXPECT_TRUE(capturetest::samePixels(*samples[0]->imageBuffer(), *samples[1]->imageBuffer()));
}

// A still picture as the camera is held to the bound of every still picture: a PNG from its
// header, another kind before its picture is decoded. One within the bound plays.
TEST(MediaFileCameraTest, AStillPictureIsHeldToTheStillPictureBound) {
    testsupport::TempDir dir;
    // A sound PNG header announcing the size, with picture data that is never looked at.
    auto pngHeaderOnly = [&](const std::string& name, uint32_t width, uint32_t height) {
        auto png = testsupport::pngSignatureAndHeader(width, height);
        png.insert(png.end(), {0, 0, 0, 0, 'I', 'D', 'A', 'T', 0, 0, 0, 0});  // an empty IDAT, checksum 0
        testsupport::writeFile(dir.file(name), std::string(png.begin(), png.end()));
        return dir.file(name);
    };
    struct Case {
        const char* name;
        std::string path;
        long code;
        const char* says;
    };
    std::vector<Case> cases = {
        {"a PNG of 16000 x 16000", pngHeaderOnly("square.png", 16000, 16000), kCaptureErrorStillPictureTooLarge,
         "16000 x 16000 pixels is too large to load"},
        {"a PNG of 20000 x 20", pngHeaderOnly("wide.png", 20000, 20), kCaptureErrorStillPictureTooLarge,
         "20000 x 20 pixels is too large to load"},
        {"a PNG of 2147483647 x 2147483647", pngHeaderOnly("largest.png", 0x7fffffff, 0x7fffffff),
         kCaptureErrorStillPictureTooLarge, "2147483647 x 2147483647 pixels is too large to load"},
    };
    if (testsupport::programExists("ffmpeg")) {
        // 36 million pixels: each side allowed, the whole too much.
        const std::string jpeg = dir.file("large.jpg");
        ASSERT_EQ(testsupport::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                           "color=c=gray:size=9000x4000", "-frames:v", "1", jpeg}),
                  0);
        cases.push_back({"a JPEG of 9000 x 4000", jpeg, 0, "pixels"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ErrorPtr error;
        EXPECT_FALSE(MediaFileCamera::create(c.path, kCaptureDevicePositionBack, {}, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, kCaptureErrorDomain);
        if (c.code) {
            EXPECT_EQ(error->code, c.code);
        }
        EXPECT_NE(error->description.find(c.says), std::string::npos) << error->description;
    }
}

// A picture file plays by what it holds, whichever reader opened it. One picture is a still: a
// camera showing that picture for as long as it runs, decoded and converted once and shown
// again at the file's rate, never read again (a JPEG's reader gives no picture on a second
// pass). Bytes after the picture (zero padding after a PNG's end) are no picture of the file,
// and none that failed. Several pictures (a motion-JPEG stream with no container, PNGs one
// after another, a numbered pattern) play as a video: each in turn at the reader's rate,
// looping, with one converter for the whole run.
TEST(MediaFileCameraTest, APictureFileOfEveryCommonKindPlaysWhatItHolds) {
    testsupport::TempDir dir;
    // Red on the left, blue on the right.
    std::vector<uint8_t> pixels(320 * 240 * 4, 0);
    for (size_t i = 0; i < pixels.size(); i += 4) pixels[i + ((i / 4) % 320 < 160 ? 2 : 0)] = pixels[i + 3] = 255;
    const auto png = gpu::Image::create(320, 240, gpu::PixelOrder::kBGRA, pixels.data(), 320 * 4)->pngData();
    auto write = [&](const std::string& name, std::vector<uint8_t> bytes) {
        testsupport::writeFile(dir.file(name), std::string(bytes.begin(), bytes.end()));
        return dir.file(name);
    };
    auto padded = png;
    padded.resize(png.size() + 4096, 0);
    struct Case {
        std::string name;
        std::string path;
        size_t pictures;  // 1: a still
    };
    std::vector<Case> cases = {
        {"a PNG", write("picture.png", png), 1},
        {"a PNG with zero bytes after its end", write("padded.png", padded), 1},
        // A chunk a decoder does not know, but may skip (its first letter lower case).
        {"a PNG with an unknown ancillary chunk",
         write("ancillary.png", testsupport::withPngChunkAfter(png, "IHDR", "zZZZ", {1, 2, 3})), 1},
    };
    if (testsupport::programExists("ffmpeg")) {
        // ffmpeg's moving test source: `frames` pictures written with `options`, as dir/name.
        auto made = [&](const std::string& name, int frames, std::vector<std::string> options) {
            std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                             "testsrc=size=320x240:rate=10", "-frames:v", std::to_string(frames)};
            args.insert(args.end(), options.begin(), options.end());
            args.push_back(dir.file(name));
            EXPECT_EQ(testsupport::runProgram(args), 0) << name;
            return dir.file(name);
        };
        // JPEGs of both common samplings under the names they come by (and one misnamed), large
        // enough to be opened by the reader that goes by the name (image2), and the other common
        // still kinds.
        auto still = [&](const std::string& name, std::vector<std::string> options) { return made(name, 1, options); };
        cases.insert(cases.end(), {
            {"a JPEG, 4:2:0", still("photo.jpg", {"-pix_fmt", "yuvj420p"}), 1},
            {"a JPEG, 4:4:4", still("photo444.jpg", {"-pix_fmt", "yuvj444p"}), 1},
            {"a JPEG named .jpeg", still("photo.jpeg", {"-pix_fmt", "yuvj420p"}), 1},
            {"a JPEG named .png",
             still("photo-named.png", {"-pix_fmt", "yuvj420p", "-f", "image2", "-c:v", "mjpeg"}), 1},
            {"a BMP", still("picture.bmp", {}), 1},
            {"a TIFF", still("picture.tiff", {}), 1},
            {"a WebP", still("picture.webp", {"-lossless", "1"}), 1},
            {"a GIF of one picture", still("picture.gif", {}), 1},
            {"an APNG of one picture", still("picture.apng", {"-f", "apng"}), 1},
            // A webcam's dump: JPEGs one after another, 4:2:2 as many cameras give them.
            {"a motion-JPEG stream, 4:2:2", made("clip.mjpeg", 5, {"-pix_fmt", "yuvj422p", "-f", "mjpeg"}), 5},
            {"a motion-JPEG stream without a name's extension",
             made("webcam", 5, {"-pix_fmt", "yuvj422p", "-f", "mjpeg"}), 5},
            {"PNGs one after another", made("pictures.png", 4, {"-f", "image2pipe", "-c:v", "png"}), 4},
            {"PPMs one after another", made("pictures.ppm", 3, {"-f", "image2pipe", "-c:v", "ppm"}), 3},
        });
        made("frame%03d.png", 4, {});
        cases.push_back({"a numbered pattern of PNGs", dir.file("frame%03d.png"), 4});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ErrorPtr error;
        auto camera = MediaFileCamera::create(c.path, kCaptureDevicePositionBack, {}, &error);
        ASSERT_TRUE(camera) << (error ? error->description : "");
        Rig rig(camera, kCaptureSessionPresetHigh);
        rig.takeEveryPictureAsMade();
        RuntimeErrors errors(rig.session);
        LogCapture logs;
        rig.session->startRunning();
        // Well over a second of pictures and two passes through the file, or the camera's end.
        const size_t wanted = std::max<size_t>(40, 2 * c.pictures);
        EXPECT_TRUE(testsupport::waitFor([&] { return rig.delegate->count() >= wanted || !errors.all().empty(); },
                                         std::chrono::seconds(60)));
        rig.session->stopRunning();
        camera->flushForTesting();
        for (const auto& e : errors.all()) ADD_FAILURE() << (e ? e->description : "an error without words");
        const auto samples = rig.delegate->samples();
        if (samples.size() < wanted) {
            ADD_FAILURE() << samples.size() << " pictures came";
            continue;  // and the next kind
        }
        // One picture interval apart all along, across the passes.
        const auto gaps = presentationGaps(samples);
        EXPECT_GT(gaps.front(), 0.0);
        for (size_t i = 0; i < gaps.size(); ++i) EXPECT_NEAR(gaps[i], gaps.front(), 0.002) << "picture " << i + 1;
        EXPECT_GT(samples.back()->presentationTimeStamp().seconds(), 1.0);
        // The file's pictures (not flat colours), each different from the others, in order at
        // every pass: a still shows its one picture every time.
        auto& first = *samples.front()->imageBuffer();
        EXPECT_NE(capturetest::pixelAt(first, 0.1, 0.5), capturetest::pixelAt(first, 0.9, 0.5));
        for (size_t i = 1; i < c.pictures; ++i) {
            for (size_t j = 0; j < i; ++j)
                EXPECT_FALSE(capturetest::samePixels(*samples[j]->imageBuffer(), *samples[i]->imageBuffer()))
                    << "pictures " << j << " and " << i;
        }
        for (size_t i = c.pictures; i < samples.size(); ++i) {
            EXPECT_TRUE(capturetest::samePixels(*samples[i % c.pictures]->imageBuffer(), *samples[i]->imageBuffer()))
                << "picture " << i;
        }
        EXPECT_EQ(camera->filePictureCount(), c.pictures);
        EXPECT_EQ(camera->failedPictureCount(), 0u);
        // One converter for the run; a still converted once, a video picture by picture (one
        // more may have been converted, waiting for its time, as the run stopped).
        EXPECT_EQ(camera->converterBuildCount(), 1u);
        if (c.pictures == 1) {
            EXPECT_EQ(camera->conversionCount(), 1u);
        } else {
            EXPECT_GE(camera->conversionCount(), camera->producedFrameCount());
            EXPECT_LE(camera->conversionCount(), camera->producedFrameCount() + 1);
        }
        // Showing pictures says nothing: no line of the decoder's or the converter's for every
        // picture (a JPEG's full-range format is handed over as the converter wants it).
        EXPECT_LT(logs.seen("LibavLog.cpp"), samples.size() / 4) << logs.lines().back();
    }
}

// A PNG that cannot be shown is refused with words only, the same words as the camera and as a
// picture (a watermark) after each one's own prefix: bytes straight after the signature that
// hold no chunk (a chunk type that is not four ASCII letters, here random bytes) are "not a PNG
// picture" and nothing more, never "cut short" or an "impossible length", never a byte of the
// file; after a sound header such bytes mean a chunk's length is wrong, and are named so, as
// are a real chunk that is damaged, a header that is not one, and a file cut short. A size is
// read only from a header of the right length that passes its checksum.
TEST(MediaFileCameraTest, APngThatCannotBeShownIsRefusedInPrintableWords) {
    testsupport::TempDir dir;
    const std::vector<uint8_t> pixels(32 * 16 * 4, 200);
    const auto good = gpu::Image::create(32, 16, gpu::PixelOrder::kBGRA, pixels.data(), 32 * 4)->pngData();
    const size_t idat = testsupport::pngChunkAt(good, "IDAT");
    ASSERT_NE(idat, std::string::npos);
    const std::vector<uint8_t> signature(good.begin(), good.begin() + 8);
    const std::vector<uint8_t> withHeader(good.begin(), good.begin() + 8 + 12 + 13);  // signature and IHDR
    auto isLetter = [](uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    auto followedByRandomBytes = [&](std::vector<uint8_t> bytes, uint32_t seed) {
        std::mt19937 random(seed);
        for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<uint8_t>(random()));
        return bytes;
    };
    auto withByte = [](std::vector<uint8_t> bytes, size_t at, uint8_t value) {
        bytes[at] = value;
        return bytes;
    };
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        std::string camera;   // the camera's refusal
        std::string picture;  // the picture's refusal
    };
    // A PNG that cannot be decoded: the camera's words and the picture's, each its own prefix
    // before the same words.
    auto damaged = [](std::string name, std::vector<uint8_t> bytes, const std::string& words) {
        return Case{std::move(name), std::move(bytes), "the still picture cannot be decoded: " + words,
                    "PNG picture cannot be decoded: " + words};
    };
    const std::string noChunkAfterHeader =
        "after its IHDR chunk the file holds no chunk (a chunk's length is wrong, the file is damaged)";
    std::vector<Case> cases;
    for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
        for (const auto& [what, start] : {std::pair{"signature", signature}, std::pair{"header", withHeader}}) {
            auto bytes = followedByRandomBytes(start, seed);
            // The random chunk type is not four letters (one seed in about 600 would be).
            ASSERT_FALSE(std::all_of(bytes.begin() + start.size() + 4, bytes.begin() + start.size() + 8, isLetter));
            std::string name = std::string("random bytes after the ") + what + ", seed " + std::to_string(seed);
            if (start == signature) {
                cases.push_back({std::move(name), std::move(bytes), "the still picture is not a PNG picture",
                                 "not a PNG picture"});
            } else {
                cases.push_back(damaged(std::move(name), std::move(bytes), noChunkAfterHeader));
            }
        }
    }
    // A chunk type that is not letters, with a length no file could hold, after the header and
    // the background colour.
    ASSERT_EQ(testsupport::pngChunkAt(good, "bKGD"), withHeader.size());
    cases.push_back(damaged(
        "a chunk named by a zero byte", withByte(withByte(good, idat + 4, 0), idat, 0xff),
        "after its bKGD chunk the file holds no chunk (a chunk's length is wrong, the file is damaged)"));
    // A real text chunk whose length says 4 bytes more than it holds: what follows it is read
    // from inside the next chunk.
    const std::string comment("Comment\0made by a test", 23);
    auto longText = testsupport::withPngChunkAfter(good, "IHDR", "tEXt", {comment.begin(), comment.end()});
    longText[withHeader.size() + 3] += 4;  // the length of the chunk after the header
    cases.push_back(damaged(
        "a tEXt chunk whose length is 4 bytes off", longText,
        "after its tEXt chunk the file holds no chunk (a chunk's length is wrong, the file is damaged)"));
    cases.push_back(damaged("a chunk typed 01 02 03 04 after the header",
                            testsupport::withPngChunkAfter(good, "IHDR", "\x01\x02\x03\x04", {1, 2, 3}),
                            noChunkAfterHeader));
    // Headers of the wrong length: no size is read from them.
    const auto header = testsupport::pngChunkData(good, "IHDR");
    cases.push_back(damaged("an IHDR chunk of 5 bytes, its checksum right",
                            testsupport::withPngChunkData(good, "IHDR", {header.begin(), header.begin() + 5}),
                            "its IHDR chunk has the wrong length (5 bytes, not 13)"));
    std::vector<uint8_t> hugeHeader = {0xff, 0xff, 0xff, 0xf0, 'I', 'H', 'D', 'R'};  // zeros after it
    hugeHeader.insert(hugeHeader.begin(), signature.begin(), signature.end());
    hugeHeader.resize(withHeader.size());
    cases.push_back(damaged("an IHDR chunk announcing 0xFFFFFFF0 bytes", hugeHeader,
                            "its IHDR chunk gives an impossible length"));
    cases.push_back(damaged("only the signature", signature, "the file is cut short (it ends after its signature)"));
    // A header failing its checksum gives no size, however large the one it shows: one flipped
    // bit in the top byte of a real 640 x 360 picture's width, and the largest size a header
    // can give.
    const std::vector<uint8_t> wide(640 * 360 * 4, 90);
    const auto real = gpu::Image::create(640, 360, gpu::PixelOrder::kBGRA, wide.data(), 640 * 4)->pngData();
    const std::string headerChecksum = "its IHDR chunk fails its checksum (the file is damaged)";
    cases.push_back(damaged("a 640 x 360 PNG whose width has its top byte's low bit flipped",
                            withByte(real, 16, real[16] ^ 0x01), headerChecksum));
    auto largest = testsupport::pngSignatureAndHeader(0x7fffffff, 0x7fffffff);
    largest.back() ^= 0x01;  // the header's checksum
    cases.push_back(damaged("a 2147483647 x 2147483647 header failing its checksum", largest, headerChecksum));
    cases.push_back({"a real chunk with an impossible length", withByte(good, idat, 0xff),
                     "the still picture cannot be decoded: its IDAT chunk gives an impossible length",
                     "PNG picture cannot be decoded: its IDAT chunk gives an impossible length"});
    cases.push_back({"a real chunk failing its checksum", withByte(good, idat + 8, good[idat + 8] ^ 0x01),
                     "the still picture cannot be decoded: its IDAT chunk fails its checksum (the file is damaged)",
                     "PNG picture cannot be decoded: its IDAT chunk fails its checksum (the file is damaged)"});
    cases.push_back({"a file cut short", {good.begin(), good.begin() + static_cast<long>(idat + 20)},
                     "the still picture cannot be decoded: the file is cut short (it ends inside its IDAT chunk)",
                     "PNG picture cannot be decoded: the file is cut short (it ends inside its IDAT chunk)"});
    // A critical chunk (its first letter upper case) that no decoder here knows, sound in
    // itself: the picture cannot be shown without what it says.
    cases.push_back(damaged(
        "an unknown critical chunk", testsupport::withPngChunkAfter(good, "IHDR", "ZZZZ", {1, 2, 3}),
        "its ZZZZ chunk is a critical chunk no decoder here knows (the picture cannot be shown safely)"));
    // The header chunk renamed "tHXR" (an empty ancillary chunk): a name of letters is shown.
    cases.push_back(damaged("another chunk where the header belongs",
                            testsupport::withPngChunkData(withByte(withByte(good, 12, 't'), 14, 'X'), "tHXR", {}),
                            "its first chunk is tHXR, not the IHDR header"));
    auto printable = [](const std::string& text) {
        return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("picture" + std::to_string(i) + ".png");
        testsupport::writeFile(path, std::string(c.bytes.begin(), c.bytes.end()));
        ErrorPtr error;
        EXPECT_FALSE(MediaFileCamera::create(path, kCaptureDevicePositionBack, {}, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, kCaptureErrorCannotRead);
        EXPECT_EQ(error->description, c.camera);
        EXPECT_TRUE(printable(error->description)) << error->description;
        ErrorPtr pictureError;
        EXPECT_FALSE(gpu::Image::createFromPNGData(c.bytes, 1.0, &pictureError));
        ASSERT_TRUE(pictureError);
        EXPECT_EQ(pictureError->description, c.picture);
        EXPECT_TRUE(printable(pictureError->description)) << pictureError->description;
    }
}

namespace {
// What the application held, let go of from inside a frame's hand-over on the device's thread.
template <class T>
struct Held {
    std::mutex mutex;
    std::shared_ptr<T> strong;
    std::atomic<int> frames{0};
    void letGo() {
        ++frames;
        std::shared_ptr<T> last;
        {
            std::lock_guard lock(mutex);
            last = std::move(strong);
        }
    }
};

// A plain sink whose owner lets go of it in its frame; its destructor stops the device.
struct ReleasedSink : CaptureFrameSink {
    CaptureDevicePtr device;
    std::shared_ptr<Held<ReleasedSink>> owner;
    ~ReleasedSink() override { device->stopProducing(); }
    void captureDeviceDidProduceFrame(const PixelBufferPtr&, const SampleTimingInfo&) override { owner->letGo(); }
};

// A preview through which the application lets go of its session, in the preview's frame.
struct ReleasingPreview : ui::CapturePreviewSink {
    std::shared_ptr<Held<CaptureSession>> owner;
    void capturePreviewDidOutputFrame(const PixelBufferPtr&) override { owner->letGo(); }
};
}  // namespace

// Production ended from inside a frame's hand-over, on the device's own thread: by a sink
// that stops the device, by an application letting go of its session from inside the
// session's preview frame (the session's destructor stops the device), and by a plain sink
// whose last reference goes in its own frame (its destructor stops the device). Each ends
// (none waits on the hand-over it is part of), no frame follows, and the device starts again.
TEST(CaptureDeviceTest, ProductionEndedFromInsideAFrameEnds) {
    testsupport::TempDir dir;
    std::vector<std::pair<std::string, CaptureDevicePtr>> devices{
        {"synthetic", SyntheticCamera::create(kCaptureDevicePositionBack)}};
    if (testsupport::programExists("ffmpeg")) {
        const std::string clip = testClip(dir, "160x120", "2");
        ASSERT_FALSE(clip.empty());
        devices.emplace_back("media file", MediaFileCamera::create(clip, kCaptureDevicePositionBack));
        // A JPEG stopped in its first picture, before its pass ended: its reader's seek back to
        // the start gives nothing, so the file is opened again for the next start.
        const std::string jpeg = dir.file("photo.jpg");
        ASSERT_EQ(testsupport::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                           "testsrc=size=320x240", "-frames:v", "1", jpeg}),
                  0);
        devices.emplace_back("still JPEG", MediaFileCamera::create(jpeg, kCaptureDevicePositionBack));
    }
    enum class Way { kSinkStops, kSessionLetGo, kSinkLetGo };
    for (const auto& [name, device] : devices) {
        ASSERT_TRUE(device);
        for (Way way : {Way::kSinkStops, Way::kSessionLetGo, Way::kSinkLetGo}) {
            SCOPED_TRACE(name + " way " + std::to_string(static_cast<int>(way)));
            const uint64_t producedBefore = device->producedFrameCount();
            std::function<bool()> ended;
            std::function<int()> frames;
            std::shared_ptr<StoppingSink> stopping;
            std::shared_ptr<ReleasingPreview> preview;
            if (way == Way::kSinkStops) {
                stopping = std::make_shared<StoppingSink>();
                stopping->device = device;
                device->startProducing(stopping);
                ended = [&] { return stopping->frames >= 1 && !device->isProducing(); };
                frames = [&] { return stopping->frames.load(); };
            } else if (way == Way::kSessionLetGo) {
                auto owner = std::make_shared<Held<CaptureSession>>();
                owner->strong = CaptureSession::create();
                std::weak_ptr<CaptureSession> session = owner->strong;
                owner->strong->addInput(CaptureDeviceInput::create(device));
                preview = std::make_shared<ReleasingPreview>();
                preview->owner = owner;
                owner->strong->addPreviewSink(preview);
                owner->strong->startRunning();
                ended = [&device, session] { return session.expired() && !device->isProducing(); };
                frames = [owner] { return owner->frames.load(); };
            } else {
                auto owner = std::make_shared<Held<ReleasedSink>>();
                owner->strong = std::make_shared<ReleasedSink>();
                owner->strong->device = device;
                owner->strong->owner = owner;
                std::weak_ptr<ReleasedSink> sink = owner->strong;
                device->startProducing(sink);
                ended = [&device, sink] { return sink.expired() && !device->isProducing(); };
                frames = [owner] { return owner->frames.load(); };
            }
            ASSERT_TRUE(testsupport::waitFor(ended, std::chrono::seconds(30)));
            device->flushForTesting();
            EXPECT_EQ(frames(), 1);
            EXPECT_EQ(device->producedFrameCount(), producedBefore + 1);

            auto counting = std::make_shared<CountingSink>();
            device->startProducing(counting);
            EXPECT_TRUE(testsupport::waitFor([&] { return counting->frames >= 3; }, std::chrono::seconds(30)));
            device->stopProducing();
        }
    }
}

// A file camera whose sink is gone while it still produces (as between a stop letting go of
// the sink and the production's end, or an application letting go of its sink) decodes and
// converts no picture after the one it could not hand over: every picture converted was handed
// on but the one in hand. A new sink gets the file's pictures, whether production was stopped
// and started again, or the sink was only replaced (startProducing while it produces): then
// the picture in hand comes first, now, and the pictures after it at the file's pace from it,
// not all at once for the time the camera waited.
TEST(MediaFileCameraTest, NoPictureIsConvertedAfterOneNoSinkTook) {
    if (!testsupport::programExists("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    testsupport::TempDir dir;
    const std::string clip = testClip(dir, "160x120", "1");
    ASSERT_FALSE(clip.empty());
    for (const bool stopFirst : {true, false}) {
        SCOPED_TRACE(stopFirst ? "stopped, then started with a new sink" : "given a new sink while producing");
        FakeClock clock;
        auto camera = MediaFileCamera::create(clip, kCaptureDevicePositionBack);
        ASSERT_TRUE(camera);
        camera->setFirstPictureTimeoutForTesting(std::chrono::hours(1));  // the fake clock runs ahead of decoding
        // The fake clock moved on a picture interval (a tenth of a second) at a time, each step's
        // pictures delivered.
        auto playUntil = [&](const std::function<bool()>& done) {
            return testsupport::waitFor(
                [&] {
                    clock.advanceMs(100);
                    camera->flushForTesting();
                    return done();
                },
                std::chrono::seconds(30));
        };
        auto sink = std::make_shared<CountingSink>();
        camera->startProducing(sink);
        ASSERT_TRUE(playUntil([&] { return sink->frames >= 3; }));
        sink.reset();
        // Two passes of the file's time, with no one to take its pictures.
        for (int i = 0; i < 20; ++i) {
            clock.advanceMs(100);
            camera->flushForTesting();
        }
        EXPECT_LE(camera->conversionCount(), camera->producedFrameCount() + 1);
        if (stopFirst) camera->stopProducing();

        auto counting = std::make_shared<CountingSink>();
        camera->startProducing(counting);
        if (!stopFirst) {
            // The picture in hand, and nothing more until the clock moves on: however many
            // steps the device's queue is given, none of the pictures after it is due yet.
            for (int i = 0; i < 50; ++i) camera->flushForTesting();
            EXPECT_EQ(counting->frames, 1);
        }
        EXPECT_TRUE(playUntil([&] { return counting->frames >= 3; }));
        camera->stopProducing();
    }
}
