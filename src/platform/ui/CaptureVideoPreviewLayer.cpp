/*
 * Feeds capture frames into a layer that draws the latest one, turned and mirrored as its
 * connection asks. The source pushes frames to the layer as a sink. Drawing converts the last
 * frame kept to an image, applies the connection's orientation and mirroring, and places it by the
 * video gravity. The connection holds the source weakly and answers false once it is gone.
 */
#include <tidecast/platform/ui/CaptureVideoPreviewLayer.h>

#include <cstring>
#include <vector>

#include "platform/gpu/ImagePixelBuffer.h"

namespace platform::ui {

bool CapturePreviewConnection::isVideoMirroringSupported() const {
    auto source = source_.lock();
    return source && source->supportsVideoMirroring();
}

bool CapturePreviewConnection::isVideoMirrored() const {
    auto source = source_.lock();
    if (!source || !source->supportsVideoMirroring()) return false;
    // In automatic mode the source's preference decides, and setVideoMirrored is ignored.
    return automatic_.load() ? source->prefersMirroredPreview() : mirrored_.load();
}

void CapturePreviewConnection::setVideoMirrored(bool mirrored) {
    if (automatic_.load()) return;
    mirrored_.store(mirrored);
}

bool CapturePreviewConnection::isVideoOrientationSupported() const {
    auto source = source_.lock();
    return source && source->supportsVideoOrientation();
}

void CapturePreviewConnection::setVideoOrientation(int64_t orientation) {
    // Values outside the range from kVideoOrientationPortrait to kVideoOrientationLandscapeLeft
    // are ignored, keeping the previous orientation.
    if (orientation < kVideoOrientationPortrait || orientation > kVideoOrientationLandscapeLeft) return;
    orientation_.store(orientation);
}

std::shared_ptr<CaptureVideoPreviewLayer> CaptureVideoPreviewLayer::create(CapturePreviewSourcePtr session) {
    std::shared_ptr<CaptureVideoPreviewLayer> layer(new CaptureVideoPreviewLayer(std::move(session)));
    // Registered only after the shared pointer exists, since the sink is handed over as one; the
    // destructor unregisters by raw pointer.
    if (layer->session_) layer->session_->addPreviewSink(std::static_pointer_cast<CapturePreviewSink>(layer));
    return layer;
}

CaptureVideoPreviewLayer::CaptureVideoPreviewLayer(CapturePreviewSourcePtr session) : session_(std::move(session)) {
    if (session_) connection_.reset(new CapturePreviewConnection(session_));
}

CaptureVideoPreviewLayer::~CaptureVideoPreviewLayer() {
    if (session_) session_->removePreviewSink(this);
}

void CaptureVideoPreviewLayer::capturePreviewDidOutputFrame(const PixelBufferPtr& frame) {
    // Null frames are neither kept nor counted; only the latest frame is kept.
    if (!frame) return;
    std::lock_guard<std::mutex> lock(frameMutex_);
    frame_ = frame;
    ++frames_;
}

uint64_t CaptureVideoPreviewLayer::frameCount() const {
    std::lock_guard<std::mutex> lock(frameMutex_);
    return frames_;
}

gpu::ImagePtr CaptureVideoPreviewLayer::displayedImage() const {
    PixelBufferPtr frame;
    {
        std::lock_guard<std::mutex> lock(frameMutex_);
        // The frame is copied out so the conversion runs without the lock.
        frame = frame_;
    }
    if (!frame || !connection_) return nullptr;
    auto picture = gpu::imageFromPixelBuffer(*frame);
    if (!picture) return nullptr;
    int turns = 0;
    if (connection_->isVideoOrientationSupported()) {
        switch (connection_->videoOrientation()) {
            case kVideoOrientationPortraitUpsideDown: turns = 2; break;
            case kVideoOrientationLandscapeRight: turns = 1; break;
            case kVideoOrientationLandscapeLeft: turns = 3; break;
            default: break;
        }
    }
    const bool mirror = connection_->isVideoMirrored();
    // An upright, unmirrored picture is returned as converted, without another pass over its
    // pixels.
    if (turns == 0 && !mirror) return picture;
    return orientImage(*picture, turns, mirror);
}

void CaptureVideoPreviewLayer::drawInContext(gpu::BitmapContext& context) {
    // The base draws any contents and the delegate first; the picture goes on top, clipped to the
    // bounds.
    Layer::drawInContext(context);
    const auto picture = displayedImage();
    if (!picture) return;
    const Rect b = bounds();
    context.saveGState();
    context.clipToRect(b);
    context.drawImage(*picture, rectForVideoGravity(videoGravity(), picture->pixelSize(), b));
    context.restoreGState();
}

gpu::ImagePtr orientImage(const gpu::Image& image, int quarterTurns, bool mirror) {
    // Normalises any count to 0..3, so -1 becomes 3. Each turn rotates clockwise: with one turn,
    // the output's top-left pixel comes from the source's bottom-left.
    const int turns = ((quarterTurns % 4) + 4) % 4;
    const int w = image.pixelWidth();
    const int h = image.pixelHeight();
    const int ow = turns % 2 ? h : w;
    const int oh = turns % 2 ? w : h;
    const size_t stride = static_cast<size_t>(ow) * 4;
    std::vector<uint8_t> out(stride * static_cast<size_t>(oh));
    for (int y = 0; y < oh; ++y) {
        for (int x = 0; x < ow; ++x) {
            // Mirroring flips the output horizontally, after the rotation.
            const int rx = mirror ? ow - 1 - x : x;  // the point before mirroring
            int sx = rx;
            int sy = y;
            switch (turns) {
                case 1: sx = y; sy = h - 1 - rx; break;
                case 2: sx = w - 1 - rx; sy = h - 1 - y; break;
                case 3: sx = w - 1 - y; sy = rx; break;
                default: break;
            }
            std::memcpy(out.data() + stride * static_cast<size_t>(y) + static_cast<size_t>(x) * 4,
                        image.bytes() + image.bytesPerRow() * static_cast<size_t>(sy) + static_cast<size_t>(sx) * 4, 4);
        }
    }
    return gpu::Image::create(ow, oh, gpu::PixelOrder::kBGRA, out.data(), stride, image.scale());
}

}  // namespace platform::ui
