#pragma once
// A layer that shows a capture session's pictures, and the connection between the session
// and it, offscreen.
//
// The layer registers itself with its session (CapturePreview.h) and keeps the latest
// picture. When it renders, that picture is turned as the connection's orientation says
// (portrait: as delivered; upside down: half a turn; landscape right: a quarter turn
// clockwise; landscape left: a quarter turn counter-clockwise), then mirrored left to right
// when the connection is mirrored, and drawn in the bounds by the video gravity, clipped to
// the bounds (aspect fill cuts the overflow). Before the first picture it shows only its
// background. The picture is converted on the CPU when the layer renders, never on the
// session's thread.
//
// The connection: mirroring and orientation are honoured only where the session says its
// input supports them; with automatic mirroring on (the default) the picture is mirrored
// when the session prefers it (a front camera), and setVideoMirrored is ignored until
// automatic mirroring is switched off. Orientation values outside 1..4 are ignored.
// Every property may be read and set from any thread.
#include <atomic>
#include <cstdint>
#include <memory>

#include <tidecast/Export.h>
#include <tidecast/platform/gpu/Image.h>
#include <tidecast/platform/ui/AspectRatio.h>
#include <tidecast/platform/ui/CapturePreview.h>
#include <tidecast/platform/ui/Layer.h>

namespace platform::ui {

// Same numbers as the platform's capture video orientation.
enum VideoOrientation : int64_t {
    kVideoOrientationPortrait = 1,
    kVideoOrientationPortraitUpsideDown = 2,
    kVideoOrientationLandscapeRight = 3,
    kVideoOrientationLandscapeLeft = 4,
};

class TIDECAST_API CapturePreviewConnection {
public:
    bool isVideoMirroringSupported() const;
    bool automaticallyAdjustsVideoMirroring() const { return automatic_.load(); }
    void setAutomaticallyAdjustsVideoMirroring(bool automatic) { automatic_.store(automatic); }
    // The mirroring in effect: the session's preference while automatic, else the value set;
    // never mirrored where mirroring is unsupported.
    bool isVideoMirrored() const;
    void setVideoMirrored(bool mirrored);
    bool isVideoOrientationSupported() const;
    int64_t videoOrientation() const { return orientation_.load(); }
    void setVideoOrientation(int64_t orientation);

private:
    friend class CaptureVideoPreviewLayer;
    explicit CapturePreviewConnection(std::weak_ptr<CapturePreviewSource> source) : source_(std::move(source)) {}

    std::weak_ptr<CapturePreviewSource> source_;
    std::atomic<bool> automatic_{true};
    std::atomic<bool> mirrored_{false};
    std::atomic<int64_t> orientation_{kVideoOrientationPortrait};
};

class TIDECAST_API CaptureVideoPreviewLayer : public Layer, public CapturePreviewSink {
public:
    // A layer showing `session` (null: a layer without session and without connection).
    static std::shared_ptr<CaptureVideoPreviewLayer> create(CapturePreviewSourcePtr session);
    ~CaptureVideoPreviewLayer() override;

    const CapturePreviewSourcePtr& session() const { return session_; }
    // Null when the layer has no session.
    const std::shared_ptr<CapturePreviewConnection>& connection() const { return connection_; }
    VideoGravity videoGravity() const { return static_cast<VideoGravity>(gravity_.load()); }
    void setVideoGravity(VideoGravity gravity) { gravity_.store(static_cast<int>(gravity)); }

    void capturePreviewDidOutputFrame(const PixelBufferPtr& frame) override;
    uint64_t frameCount() const;
    // The latest picture as it is shown (turned and mirrored), before the gravity places
    // it; null before the first picture or for a format that cannot be read.
    gpu::ImagePtr displayedImage() const;

protected:
    void drawInContext(gpu::BitmapContext& context) override;

private:
    explicit CaptureVideoPreviewLayer(CapturePreviewSourcePtr session);

    CapturePreviewSourcePtr session_;
    std::shared_ptr<CapturePreviewConnection> connection_;
    std::atomic<int> gravity_{static_cast<int>(VideoGravity::kResizeAspect)};
    mutable std::mutex frameMutex_;
    PixelBufferPtr frame_;
    uint64_t frames_ = 0;
};

// `image` turned by `quarterTurns` quarter turns clockwise (any integer), then mirrored left
// to right when `mirror` is set. Pure; used by the preview layer.
TIDECAST_API gpu::ImagePtr orientImage(const gpu::Image& image, int quarterTurns, bool mirror);

}  // namespace platform::ui
