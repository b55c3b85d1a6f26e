/*
 * Holds one camera capture setup (a frame rate, an optional session preset, four mirroring flags
 * for preview and stream on front and rear cameras, a camera position and a video orientation) and
 * offers a factory, a default, field-by-field equality and a readable dump. Construction runs
 * every value through its setter, so the factory, the default and direct construction all build
 * instances the same way. Position and orientation are plain integers, and their readable names
 * appear only in description().
 */
#include <tidecast/Common/camera/RVVideoCaptureConfiguration.h>

#include <fmt/format.h>

// Each value is assigned through its setter rather than a member initializer list, so whatever the
// setters apply also applies here.
RVVideoCaptureConfiguration::RVVideoCaptureConfiguration(uint64_t videoFrameRate,
                                                         std::optional<std::string> sessionPreset,
                                                         bool previewMirrorFrontFacing, bool previewMirrorRearFacing,
                                                         bool streamMirrorFrontFacing, bool streamMirrorRearFacing,
                                                         int64_t cameraPosition, int64_t videoOrientation) {
    setVideoFrameRate(videoFrameRate);
    setSessionPreset(std::move(sessionPreset));
    setPreviewMirrorFrontFacing(previewMirrorFrontFacing);
    setPreviewMirrorRearFacing(previewMirrorRearFacing);
    setStreamMirrorFrontFacing(streamMirrorFrontFacing);
    setStreamMirrorRearFacing(streamMirrorRearFacing);
    setPosition(cameraPosition);
    setVideoOrientation(videoOrientation);
}

// Adds nothing to the constructor: each argument is forwarded unchanged, and the preset is moved.
RVVideoCaptureConfiguration RVVideoCaptureConfiguration::initWithVideoFrameRate(
    uint64_t videoFrameRate, std::optional<std::string> sessionPreset, bool previewMirrorFrontFacing,
    bool previewMirrorRearFacing, bool streamMirrorFrontFacing, bool streamMirrorRearFacing, int64_t cameraPosition,
    int64_t videoOrientation) {
    return RVVideoCaptureConfiguration(videoFrameRate, std::move(sessionPreset), previewMirrorFrontFacing,
                                       previewMirrorRearFacing, streamMirrorFrontFacing, streamMirrorRearFacing,
                                       cameraPosition, videoOrientation);
}

RVVideoCaptureConfiguration RVVideoCaptureConfiguration::defaultConfiguration() {
    // Sets 24 fps and the 640x480 preset, mirrors only the front-facing preview, and uses position
    // 1 (printed as "back") and orientation 1 (printed as "Portrait").
    return RVVideoCaptureConfiguration(24, std::string(kSessionPreset640x480), true, false, false, false, 1, 1);
}

bool RVVideoCaptureConfiguration::isEqualToVideoCaptureConfiguration(const RVVideoCaptureConfiguration& other) const {
    // A configuration without a preset matches nothing, itself included.
    return videoFrameRate_ == other.videoFrameRate_ && sessionPreset_ && other.sessionPreset_ &&
           *sessionPreset_ == *other.sessionPreset_ && previewMirrorFrontFacing_ == other.previewMirrorFrontFacing_ &&
           previewMirrorRearFacing_ == other.previewMirrorRearFacing_ &&
           streamMirrorFrontFacing_ == other.streamMirrorFrontFacing_ &&
           streamMirrorRearFacing_ == other.streamMirrorRearFacing_ && position_ == other.position_ &&
           videoOrientation_ == other.videoOrientation_;
}

bool RVVideoCaptureConfiguration::isEqual(const RVVideoCaptureConfiguration* other) const {
    // Identity is checked first, so an object without a preset still equals itself here, although
    // isEqualToVideoCaptureConfiguration answers false for it.
    if (other == this) return true;
    if (!other) return false;
    return isEqualToVideoCaptureConfiguration(*other);
}

std::string RVVideoCaptureConfiguration::description() const {
    // Only 2 and 1 have names, so any other position, including 0 or a negative value, prints as
    // unspecified.
    const char* position = position_ == 2 ? "front" : position_ == 1 ? "back" : "unspecified";
    const char* orientation = "unspecified";
    switch (videoOrientation_) {
        case 1: orientation = "Portrait"; break;
        case 2: orientation = "PortraitUpsideDown"; break;
        case 3: orientation = "LandscapeRight"; break;
        case 4: orientation = "LandscapeLeft"; break;
        default: break;
    }
    // Booleans print through {:d} as 0 or 1, and a missing preset prints as (null), so an empty
    // optional is never dereferenced.
    return fmt::format(
        "video capture config:framerate({}):sessionPreset({}):prevideMirrorFrontFacing({:d}):previewMirrorRearFacing({:d})"
        ":streamMirrorFrontFacing({:d}):streamMirrorRearFacing({:d}):position({}):videoOrientation({})",
        videoFrameRate_, sessionPreset_ ? *sessionPreset_ : std::string("(null)"), previewMirrorFrontFacing_,
        previewMirrorRearFacing_, streamMirrorFrontFacing_, streamMirrorRearFacing_, position, orientation);
}
