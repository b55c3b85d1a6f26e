#pragma once
// A capture session as a preview layer sees it, for the preview tests until a capture
// layer implements the interface: it keeps its sinks, hands them the frames a test gives it,
// and answers the capability questions as the test sets them.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <tidecast/platform/ui/CapturePreview.h>

class PreviewSourceDouble : public platform::ui::CapturePreviewSource {
public:
    void addPreviewSink(const std::shared_ptr<platform::ui::CapturePreviewSink>& sink) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sinks_.push_back(sink);
    }
    void removePreviewSink(const platform::ui::CapturePreviewSink* sink) override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase_if(sinks_, [sink](const auto& w) {
            auto s = w.lock();
            return !s || s.get() == sink;
        });
    }
    bool supportsVideoMirroring() const override { return mirroring.load(); }
    bool supportsVideoOrientation() const override { return orientation.load(); }
    bool prefersMirroredPreview() const override { return frontCamera.load(); }

    void deliver(const platform::PixelBufferPtr& frame) {
        std::vector<std::weak_ptr<platform::ui::CapturePreviewSink>> sinks;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sinks = sinks_;
        }
        for (const auto& w : sinks) {
            if (auto s = w.lock()) s->capturePreviewDidOutputFrame(frame);
        }
    }
    size_t sinkCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sinks_.size();
    }

    std::atomic<bool> mirroring{true};
    std::atomic<bool> orientation{true};
    std::atomic<bool> frontCamera{false};

private:
    mutable std::mutex mutex_;
    std::vector<std::weak_ptr<platform::ui::CapturePreviewSink>> sinks_;
};
