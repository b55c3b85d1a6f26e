/*
 * Shows a capture source through a preview layer that the view owns. setupCaptureSession()
 * replaces that layer in a block on the main queue. The setters record the requested fill mode,
 * mirroring and orientation, and push each one to the current layer's connection when a layer
 * exists. previewLayer_ is guarded by layerMutex_, because the main-queue block replaces it while
 * the getters and setters may read it from whichever thread calls them.
 */
#include <tidecast/Common/RVCaptureSessionPreviewView.h>

#include <tidecast/platform/runtime/DispatchQueue.h>

using platform::ui::CaptureVideoPreviewLayer;
using platform::ui::VideoGravity;

std::shared_ptr<RVCaptureSessionPreviewView> RVCaptureSessionPreviewView::create(const platform::Rect& frame) {
    std::shared_ptr<RVCaptureSessionPreviewView> view(new RVCaptureSessionPreviewView(frame));
    attachToLayer(view);
    return view;
}

std::shared_ptr<CaptureVideoPreviewLayer> RVCaptureSessionPreviewView::previewLayer() const {
    std::lock_guard<std::mutex> lock(layerMutex_);
    return previewLayer_;
}

void RVCaptureSessionPreviewView::setupCaptureSession(platform::ui::CapturePreviewSourcePtr session) {
    // The block captures a shared pointer, which keeps the view alive until the block has run.
    auto self = std::static_pointer_cast<RVCaptureSessionPreviewView>(shared_from_this());
    platform::DispatchQueue::main()->async([self, session = std::move(session)] {
        // The old layer stays the view's until the new one is in place: whoever sees the new
        // layer sees it alone among the sublayers.
        if (auto old = self->previewLayer()) old->removeFromSuperlayer();
        auto layer = CaptureVideoPreviewLayer::create(session);
        layer->setFrame(self->bounds());
        // A new layer starts in aspect fill, whatever fill mode was stored earlier.
        layer->setVideoGravity(VideoGravity::kResizeAspectFill);
        // Automatic mirroring is turned off, so only setVideoMirrored() decides whether the
        // picture is mirrored.
        if (const auto& connection = layer->connection()) connection->setAutomaticallyAdjustsVideoMirroring(false);
        self->layer()->addSublayer(layer);
        // The lock covers only the assignment; building and adding the layer happen outside it.
        std::lock_guard<std::mutex> lock(self->layerMutex_);
        self->previewLayer_ = std::move(layer);
    });
}

void RVCaptureSessionPreviewView::layoutSubviews() {
    View::layoutSubviews();
    // Keeps the layer's frame equal to the view's bounds after every layout pass.
    if (auto layer = previewLayer()) layer->setFrame(bounds());
}

void RVCaptureSessionPreviewView::setFillMode(int fillMode) {
    fillMode_.store(fillMode);
    // 0 maps to stretch and 1 to aspect fit; any other value, such as 2 or -1, maps to aspect
    // fill.
    const VideoGravity gravity = fillMode == 0   ? VideoGravity::kResize
                                 : fillMode == 1 ? VideoGravity::kResizeAspect
                                                 : VideoGravity::kResizeAspectFill;
    if (auto layer = previewLayer()) layer->setVideoGravity(gravity);
}

void RVCaptureSessionPreviewView::setVideoMirrored(bool mirrored) {
    videoMirrored_.store(mirrored);
    auto layer = previewLayer();
    const auto connection = layer ? layer->connection() : nullptr;
    if (!connection) return;
    // Automatic adjustment is turned off before the manual value is set, so that value stands.
    connection->setAutomaticallyAdjustsVideoMirroring(false);
    if (connection->isVideoMirroringSupported()) connection->setVideoMirrored(mirrored);
}

void RVCaptureSessionPreviewView::setVideoOrientation(int64_t orientation) {
    videoOrientation_.store(orientation);
    auto layer = previewLayer();
    const auto connection = layer ? layer->connection() : nullptr;
    if (connection && connection->isVideoOrientationSupported()) connection->setVideoOrientation(orientation);
}

// False when there is no layer or no connection.
bool RVCaptureSessionPreviewView::isMirror() const {
    auto layer = previewLayer();
    const auto connection = layer ? layer->connection() : nullptr;
    return connection && connection->isVideoMirrored();
}
