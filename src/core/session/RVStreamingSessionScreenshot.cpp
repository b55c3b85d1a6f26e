// Screenshots: handlers wait in a list until the next frame pushed (in any state); that frame
// becomes one picture, and every handler waiting then gets it, in the order they asked, on
// the delegate queue. The list lives on the serial screenshot queue; the pushing thread only
// reads the count of waiting handlers, which goes up before the handler is queued, so a
// frame pushed after getScreenshotWithCompletionHandler returned always serves it.
#include <tidecast/core/session/RVStreamingSession.h>
#include "core/session/RVStreamingSessionInternal.h"
#include "platform/runtime/LogTags.h"
#include "platform/gpu/ImagePixelBuffer.h"
#include "platform/runtime/Log.h"

namespace {

constexpr const char* kScreenshotQueueLabel = "rova.screenshot.queue";

}  // namespace

void RVStreamingSession::setupScreenshotEnv() {
    screenshotQueue_ = platform::DispatchQueue::create(kScreenshotQueueLabel);
}

void RVStreamingSession::getScreenshotWithCompletionHandler(ScreenshotHandler handler) {
    if (!handler) {
        RVLogWarn(kRVLogTagStreaming, "screan shot no handler");
        return;
    }
    ++screenshotWaiting_;
    auto self = shared_from_this();
    screenshotQueue_->async(
        [self, handler = std::move(handler)]() mutable { self->screenshotHandlers_.push_back(std::move(handler)); });
}

void RVStreamingSession::takeScreenshotIfNeededWithPixelBuffer(const platform::PixelBufferPtr& pixelBuffer) {
    if (screenshotWaiting_.load() == 0) return;
    RVLogDebug(kRVLogTagStreaming, "screen shot");
    if (!pixelBuffer) return;
    auto self = shared_from_this();
    screenshotQueue_->async([self, pixelBuffer] {
        // An earlier frame may have served every handler meanwhile.
        if (self->screenshotHandlers_.empty()) return;
        auto handlers = std::exchange(self->screenshotHandlers_, {});
        self->screenshotWaiting_ -= handlers.size();
        platform::gpu::ImagePtr image = platform::gpu::imageFromPixelBuffer(*pixelBuffer);
        if (!image) RVLogWarn(kRVLogTagStreaming, "screen shot of an unreadable pixel format");
        self->innerDelegateQueue()->async([handlers = std::move(handlers), image] {
            for (const auto& handler : handlers) {
                // One failing handler does not cost the others their picture.
                try {
                    handler(image);
                } catch (const std::exception& e) {
                    RVLogError(kRVLogTagStreaming, "screen shot handler failed: %s", e.what());
                }
            }
        });
    });
}
