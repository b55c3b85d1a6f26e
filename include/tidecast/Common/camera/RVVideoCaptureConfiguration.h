#pragma once
// How the camera captures: mirroring of the preview and of the streamed picture per camera,
// frame rate, capture-session preset, camera position and orientation. Settings only: no
// validation, no side effects.
//
// isEqualToVideoCaptureConfiguration compares the eight values but treats a missing preset
// as equal to nothing, not even another missing preset; isEqual adds "the same object".
// Because that test is not reflexive it is not operator==, which compares the values
// (two missing presets are equal there).
#include <cstdint>
#include <optional>
#include <string>

#include <tidecast/Export.h>

class TIDECAST_API RVVideoCaptureConfiguration {
public:
    // The 640 x 480 session preset (platform/capture/CaptureSession.h, which says what the
    // phone-platform name means here), the default.
    static constexpr const char* kSessionPreset640x480 = "AVCaptureSessionPreset640x480";

    // Every number 0, every flag false, no preset.
    RVVideoCaptureConfiguration() = default;
    RVVideoCaptureConfiguration(uint64_t videoFrameRate, std::optional<std::string> sessionPreset,
                                bool previewMirrorFrontFacing, bool previewMirrorRearFacing,
                                bool streamMirrorFrontFacing, bool streamMirrorRearFacing, int64_t cameraPosition,
                                int64_t videoOrientation);
    static RVVideoCaptureConfiguration initWithVideoFrameRate(uint64_t videoFrameRate,
                                                              std::optional<std::string> sessionPreset,
                                                              bool previewMirrorFrontFacing,
                                                              bool previewMirrorRearFacing,
                                                              bool streamMirrorFrontFacing,
                                                              bool streamMirrorRearFacing, int64_t cameraPosition,
                                                              int64_t videoOrientation);
    // 24 pictures/s, the 640 x 480 preset, the preview mirrored for the front camera only,
    // no stream mirroring, the back camera, portrait. With the default video streaming
    // configuration (RVVideoStreamingConfiguration::defaultConfiguration) the stream is
    // portrait 368 x 640: the camera's 640 x 480 turned upright and cut to that shape around its
    // centre.
    static RVVideoCaptureConfiguration defaultConfiguration();

    bool previewMirrorFrontFacing() const { return previewMirrorFrontFacing_; }
    void setPreviewMirrorFrontFacing(bool v) { previewMirrorFrontFacing_ = v; }
    bool previewMirrorRearFacing() const { return previewMirrorRearFacing_; }
    void setPreviewMirrorRearFacing(bool v) { previewMirrorRearFacing_ = v; }
    bool streamMirrorFrontFacing() const { return streamMirrorFrontFacing_; }
    void setStreamMirrorFrontFacing(bool v) { streamMirrorFrontFacing_ = v; }
    bool streamMirrorRearFacing() const { return streamMirrorRearFacing_; }
    void setStreamMirrorRearFacing(bool v) { streamMirrorRearFacing_ = v; }
    // Pictures per second asked of the camera.
    uint64_t videoFrameRate() const { return videoFrameRate_; }
    void setVideoFrameRate(uint64_t v) { videoFrameRate_ = v; }
    const std::optional<std::string>& sessionPreset() const { return sessionPreset_; }
    void setSessionPreset(std::optional<std::string> v) { sessionPreset_ = std::move(v); }
    // 0 unspecified, 1 back, 2 front.
    int64_t position() const { return position_; }
    void setPosition(int64_t v) { position_ = v; }
    // 1 portrait, 2 portrait upside down, 3 landscape right, 4 landscape left.
    int64_t videoOrientation() const { return videoOrientation_; }
    void setVideoOrientation(int64_t v) { videoOrientation_ = v; }

    bool isEqualToVideoCaptureConfiguration(const RVVideoCaptureConfiguration& other) const;
    bool isEqual(const RVVideoCaptureConfiguration* other) const;
    bool operator==(const RVVideoCaptureConfiguration&) const = default;

    std::string description() const;

private:
    bool previewMirrorFrontFacing_ = false;
    bool previewMirrorRearFacing_ = false;
    bool streamMirrorFrontFacing_ = false;
    bool streamMirrorRearFacing_ = false;
    uint64_t videoFrameRate_ = 0;
    std::optional<std::string> sessionPreset_;
    int64_t position_ = 0;
    int64_t videoOrientation_ = 0;
};
