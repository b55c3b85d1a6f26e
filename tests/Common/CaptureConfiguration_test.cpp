/*
 * Checks the video and audio capture configuration value types: their defaults, the plain and full
 * initialisers, the exact text of description() and the three ways of comparing. Each test builds
 * configurations and changes one value at a time through the setters. It then checks the getters,
 * the description text or the comparison result, so a changed default, label or compared field
 * shows up here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <tidecast/Common/audio/RVAudioCaptureConfiguration.h>
#include <tidecast/Common/camera/RVVideoCaptureConfiguration.h>

using Video = RVVideoCaptureConfiguration;
using Audio = RVAudioCaptureConfiguration;

TEST(VideoCaptureConfiguration, DefaultsAndPlainInitialiser) {
    // The defaults are 24 fps and the 640x480 preset, with only the front-facing preview mirrored,
    // position 1 and orientation 1.
    const Video d = Video::defaultConfiguration();
    EXPECT_EQ(d.videoFrameRate(), 24u);
    EXPECT_EQ(d.sessionPreset(), "AVCaptureSessionPreset640x480");
    EXPECT_TRUE(d.previewMirrorFrontFacing());
    EXPECT_FALSE(d.previewMirrorRearFacing());
    EXPECT_FALSE(d.streamMirrorFrontFacing());
    EXPECT_FALSE(d.streamMirrorRearFacing());
    EXPECT_EQ(d.position(), 1);
    EXPECT_EQ(d.videoOrientation(), 1);

    // A plain construction leaves numbers at 0, every mirror flag false and no preset.
    const Video plain;
    EXPECT_EQ(plain.videoFrameRate(), 0u);
    EXPECT_EQ(plain.sessionPreset(), std::nullopt);
    EXPECT_EQ(plain.position(), 0);
    EXPECT_EQ(plain.videoOrientation(), 0);
    EXPECT_FALSE(plain.previewMirrorFrontFacing() || plain.previewMirrorRearFacing() ||
                 plain.streamMirrorFrontFacing() || plain.streamMirrorRearFacing());

    // The full initialiser takes its values in argument order, unchecked.
    const Video v = Video::initWithVideoFrameRate(30, std::string("preset"), false, true, true, false, 7, 0);
    EXPECT_EQ(v.videoFrameRate(), 30u);
    EXPECT_EQ(v.sessionPreset(), "preset");
    EXPECT_FALSE(v.previewMirrorFrontFacing());
    EXPECT_TRUE(v.previewMirrorRearFacing());
    EXPECT_TRUE(v.streamMirrorFrontFacing());
    EXPECT_FALSE(v.streamMirrorRearFacing());
    EXPECT_EQ(v.position(), 7);
    EXPECT_EQ(v.videoOrientation(), 0);
}

TEST(VideoCaptureConfiguration, Descriptions) {
    struct Case {
        Video config;
        const char* expected;
    };
    // Each case pins the whole description text. Position 1 reads "back" and 2 reads "front",
    // orientation 2 reads "PortraitUpsideDown", and a missing preset prints "(null)". Any other
    // position or orientation prints "unspecified".
    const Case cases[] = {
        {Video::defaultConfiguration(),
         "video capture config:framerate(24):sessionPreset(AVCaptureSessionPreset640x480)"
         ":prevideMirrorFrontFacing(1):previewMirrorRearFacing(0):streamMirrorFrontFacing(0)"
         ":streamMirrorRearFacing(0):position(back):videoOrientation(Portrait)"},
        {Video(15, std::string("p"), false, true, false, true, 2, 2),
         "video capture config:framerate(15):sessionPreset(p):prevideMirrorFrontFacing(0):previewMirrorRearFacing(1)"
         ":streamMirrorFrontFacing(0):streamMirrorRearFacing(1):position(front):videoOrientation(PortraitUpsideDown)"},
        {Video(0, std::nullopt, false, false, true, false, 7, 0),
         "video capture config:framerate(0):sessionPreset((null)):prevideMirrorFrontFacing(0)"
         ":previewMirrorRearFacing(0):streamMirrorFrontFacing(1):streamMirrorRearFacing(0)"
         ":position(unspecified):videoOrientation(unspecified)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.config.description(), c.expected);

    // Only the end of the text is compared, since orientation is the last field. Values outside 1
    // to 4 print "unspecified", yet the getter still returns the value that was set.
    const std::pair<int64_t, const char*> orientations[] = {
        {1, ":videoOrientation(Portrait)"},       {2, ":videoOrientation(PortraitUpsideDown)"},
        {3, ":videoOrientation(LandscapeRight)"}, {4, ":videoOrientation(LandscapeLeft)"},
        {5, ":videoOrientation(unspecified)"},    {-1, ":videoOrientation(unspecified)"}};
    for (const auto& [value, suffix] : orientations) {
        Video v = Video::defaultConfiguration();
        v.setVideoOrientation(value);
        const std::string text = v.description();
        EXPECT_EQ(text.substr(text.size() - std::string(suffix).size()), suffix);
        EXPECT_EQ(v.videoOrientation(), value);
    }
    const std::pair<int64_t, const char*> positions[] = {
        {0, ":position(unspecified)"}, {1, ":position(back)"}, {2, ":position(front)"}, {7, ":position(unspecified)"}};
    // Each position label is found by the orientation field that must follow it, which pins the
    // label to its place in the text.
    for (const auto& [value, piece] : positions) {
        Video v = Video::defaultConfiguration();
        v.setPosition(value);
        EXPECT_NE(v.description().find(std::string(piece) + ":videoOrientation("), std::string::npos) << value;
        EXPECT_EQ(v.position(), value);
    }
}

TEST(VideoCaptureConfiguration, EqualityComparesEveryValue) {
    // Nine single changes, one for each compared value. Clearing the preset counts as a change
    // from the default preset.
    const std::function<void(Video&)> changes[] = {
        [](Video& v) { v.setVideoFrameRate(25); },
        [](Video& v) { v.setSessionPreset(std::string("AVCaptureSessionPreset1280x720")); },
        [](Video& v) { v.setSessionPreset(std::nullopt); },
        [](Video& v) { v.setPreviewMirrorFrontFacing(false); },
        [](Video& v) { v.setPreviewMirrorRearFacing(true); },
        [](Video& v) { v.setStreamMirrorFrontFacing(true); },
        [](Video& v) { v.setStreamMirrorRearFacing(true); },
        [](Video& v) { v.setPosition(2); },
        [](Video& v) { v.setVideoOrientation(3); },
    };
    const Video original = Video::defaultConfiguration();
    const Video copy = original;
    EXPECT_TRUE(copy.isEqualToVideoCaptureConfiguration(original));
    EXPECT_TRUE(copy.isEqual(&original));
    EXPECT_TRUE(copy == original);
    // Each change on its own must make all three comparisons report a difference, with the changed
    // value on either side of the comparison.
    for (size_t i = 0; i < std::size(changes); ++i) {
        Video changed = original;
        changes[i](changed);
        EXPECT_FALSE(changed.isEqualToVideoCaptureConfiguration(original)) << i;
        EXPECT_FALSE(original.isEqual(&changed)) << i;
        EXPECT_FALSE(changed == original) << i;
    }
}

// Without a preset, isEqualToVideoCaptureConfiguration reports false even against itself. isEqual
// is true only for the same object and false for null, while == still compares values.
TEST(VideoCaptureConfiguration, WithoutAPresetOnlyTheSameObjectIsEqual) {
    const Video a;
    const Video b;
    EXPECT_FALSE(a.isEqualToVideoCaptureConfiguration(b));
    EXPECT_FALSE(a.isEqualToVideoCaptureConfiguration(a));
    EXPECT_FALSE(a.isEqual(&b));
    EXPECT_TRUE(a.isEqual(&a));
    EXPECT_FALSE(a.isEqual(nullptr));
    EXPECT_TRUE(a == b) << "value comparison stays reflexive";
}

// The audio type has no preset, so two plain configurations compare equal. Changing either the
// channel count or echo cancellation breaks both forms of equality, as the loop at the end checks.
TEST(AudioCaptureConfiguration, DefaultsDescriptionsAndEquality) {
    const Audio d = Audio::defaultConfiguration();
    EXPECT_EQ(d.channelsPerFrame(), 1u);
    EXPECT_FALSE(d.acousticEchoCancellationEnable());
    EXPECT_EQ(d.description(), "audio capture config:channelsPerFrame(1):acousticEchoCancellationEnable(0)");
    const Audio plain;
    EXPECT_EQ(plain.description(), "audio capture config:channelsPerFrame(0):acousticEchoCancellationEnable(0)");
    Audio stereo;
    stereo.setChannelsPerFrame(2);
    stereo.setAcousticEchoCancellationEnable(true);
    EXPECT_EQ(stereo.description(), "audio capture config:channelsPerFrame(2):acousticEchoCancellationEnable(1)");

    const Audio copy = d;
    EXPECT_TRUE(copy.isEqualToAudioCaptureConfiguration(d));
    EXPECT_TRUE(copy.isEqual(&d));
    EXPECT_TRUE(plain.isEqualToAudioCaptureConfiguration(Audio()));
    EXPECT_TRUE(plain.isEqual(&plain));
    EXPECT_FALSE(plain.isEqual(nullptr));
    Audio aec = d;
    aec.setAcousticEchoCancellationEnable(true);
    Audio two = d;
    two.setChannelsPerFrame(2);
    for (const Audio* other : {&aec, &two}) {
        EXPECT_FALSE(d.isEqualToAudioCaptureConfiguration(*other));
        EXPECT_FALSE(d.isEqual(other));
    }
}
