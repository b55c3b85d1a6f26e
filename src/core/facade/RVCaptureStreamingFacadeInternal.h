#pragma once
// The facades' internal side: the relay that is the camera and microphone sources' delegate,
// and the access the library's own tests have to the source callbacks. Not installed.
#include "Common/audio/RVMicrophoneSource.h"
#include "Common/camera/RVCameraSource.h"
#include "core/facade/RVCaptureAccess.h"
#include <tidecast/core/facade/RVCaptureStreamingFacade.h>
#include "core/session/RVStreamingSessionInternal.h"
#include "platform/gpu/Context.h"
#include "report/RVQosCollector.h"

// Each call goes to the facade while it lives; the sources hold the relay weakly and the
// facade owns it.
struct RVCaptureStreamingFacade::SourceRelay final : RVCameraSourceDelegate, RVMicrophoneSourceDelegate {
    explicit SourceRelay(std::weak_ptr<RVCaptureStreamingFacade> facade) : facade(std::move(facade)) {}

    std::optional<platform::PixelBufferPtr> cameraSourceDidGetOriginPixelBuffer(
        RVCameraSource& source, const platform::PixelBufferPtr& pixelBuffer,
        const platform::SampleTimingInfo& timing) override {
        auto f = facade.lock();
        return f ? f->cameraSourceDidGetOriginPixelBuffer(source, pixelBuffer, timing) : std::nullopt;
    }
    void cameraSourceDidGetResultPixelBuffer(RVCameraSource& source, const platform::PixelBufferPtr& pixelBuffer,
                                             const platform::SampleTimingInfo& timing) override {
        if (auto f = facade.lock()) f->cameraSourceDidGetResultPixelBuffer(source, pixelBuffer, timing);
    }
    void cameraSourceDidFailWithError(RVCameraSource& source, const platform::ErrorPtr& error) override {
        if (auto f = facade.lock()) f->cameraSourceDidFailWithError(source, error);
    }
    void microphoneSourceDidGetAudioBuffer(RVMicrophoneSource& source, const platform::AudioBuffer& buffer) override {
        if (auto f = facade.lock()) f->microphoneSourceDidGetAudioBuffer(source, buffer);
    }
    void microphoneSourceTryRestartCaptureError(RVMicrophoneSource& source, const platform::ErrorPtr& error) override {
        if (auto f = facade.lock()) f->microphoneSourceTryRestartCaptureError(source, error);
    }
    void microphoneSourceMediaServicesWereReset(RVMicrophoneSource& source) override {
        if (auto f = facade.lock()) f->microphoneSourceMediaServicesWereReset(source);
    }

    const std::weak_ptr<RVCaptureStreamingFacade> facade;
};

// What the library's own tests reach through a facade: the sources' delegate, called directly.
struct RVCaptureStreamingFacadeAccess {
    static RVCaptureStreamingFacade::SourceRelay& sourceRelay(RVCaptureStreamingFacade& facade) {
        return *facade.sourceRelay_;
    }
};
