#pragma once
// The camera preview of older devices: a view that shows the capture session directly
// through a capture preview layer, with a fill mode, mirroring and orientation.
//
// setupCaptureSession replaces the preview layer on the main queue (asynchronously): a new
// layer for the session, over the view's bounds, aspect-fill gravity, automatic mirroring
// off. The setters record their value and apply it to the layer that exists when they run
// (only recording it before the first layer; a later layer starts from its own defaults).
// They may be called from any thread; the layer is swapped under the view's lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <tidecast/Export.h>
#include <tidecast/platform/media/Geometry.h>
#include <tidecast/platform/ui/CaptureVideoPreviewLayer.h>
#include <tidecast/platform/ui/View.h>

class TIDECAST_API RVCaptureSessionPreviewView : public platform::ui::View {
public:
    static std::shared_ptr<RVCaptureSessionPreviewView> create(const platform::Rect& frame);

    void setupCaptureSession(platform::ui::CapturePreviewSourcePtr session);
    void layoutSubviews() override;

    // 0 stretch, 1 fit, anything else fill.
    int fillMode() const { return fillMode_.load(); }
    void setFillMode(int fillMode);
    bool isVideoMirrored() const { return videoMirrored_.load(); }
    void setVideoMirrored(bool mirrored);
    int64_t videoOrientation() const { return videoOrientation_.load(); }
    void setVideoOrientation(int64_t orientation);
    // Whether the layer's connection mirrors now (false without a layer).
    bool isMirror() const;

    std::shared_ptr<platform::ui::CaptureVideoPreviewLayer> previewLayer() const;

private:
    explicit RVCaptureSessionPreviewView(const platform::Rect& frame) : View(frame, nullptr) {}

    mutable std::mutex layerMutex_;
    std::shared_ptr<platform::ui::CaptureVideoPreviewLayer> previewLayer_;
    std::atomic<bool> videoMirrored_{false};
    std::atomic<int> fillMode_{0};
    std::atomic<int64_t> videoOrientation_{0};
};
