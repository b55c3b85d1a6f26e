#pragma once
// What a capture preview layer needs of a capture session, and what it offers in return.
// The capture layer implements CapturePreviewSource on its session; the preview layer
// (CaptureVideoPreviewLayer.h) is the sink. Nothing else of capture is known here.
#include <memory>

#include <tidecast/Export.h>
#include <tidecast/platform/media/PixelBuffer.h>

namespace platform::ui {

// Receives the session's pictures for display.
class TIDECAST_API CapturePreviewSink {
public:
    virtual ~CapturePreviewSink() = default;
    // One picture, upright as the camera delivers it for a portrait screen, on the
    // session's delivery thread. The sink keeps (retains) the latest picture; any format
    // gpu::imageFromPixelBuffer reads ('BGRA', NV12, planar 4:2:0).
    virtual void capturePreviewDidOutputFrame(const PixelBufferPtr& frame) = 0;
};

// A capture session as a preview sees it.
class TIDECAST_API CapturePreviewSource {
public:
    virtual ~CapturePreviewSource() = default;
    // Starts delivering pictures to `sink`, held weakly (a sink that has gone is skipped),
    // until removePreviewSink with the same sink. Called on any thread.
    virtual void addPreviewSink(const std::shared_ptr<CapturePreviewSink>& sink) = 0;
    virtual void removePreviewSink(const CapturePreviewSink* sink) = 0;
    // What the session's current video input lets a preview connection do.
    virtual bool supportsVideoMirroring() const { return true; }
    virtual bool supportsVideoOrientation() const { return true; }
    // Whether automatic mirroring would mirror now (a front-facing camera).
    virtual bool prefersMirroredPreview() const { return false; }
};

using CapturePreviewSourcePtr = std::shared_ptr<CapturePreviewSource>;

}  // namespace platform::ui
