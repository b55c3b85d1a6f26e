/*
 * Keeps one process-wide, replaceable access object behind a mutex. Each virtual operation's
 * default forwards to the camera and microphone sources' own class operations and factories.
 * shared() makes the default instance the first time it is needed. setShared() puts another
 * instance in its place, or with null empties the slot, so the next shared() makes a fresh
 * default.
 */
#include "core/facade/RVCaptureAccess.h"

#include <mutex>

namespace {

// Function-local statics are built on first call, and that first call is thread-safe. The mutex
// and the slot therefore exist before any caller, in any file, first reaches them.
std::mutex& captureAccessMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<RVCaptureAccess>& installedCaptureAccess() {
    static std::shared_ptr<RVCaptureAccess> access;
    return access;
}

}  // namespace

uint64_t RVCaptureAccess::cameraAuthorizationStatus() { return RVCameraSource::deviceAuthorizationStatus(); }

void RVCaptureAccess::requestCameraAccess(AccessHandler handler) {
    RVCameraSource::requestDeviceAccessWithCompletionHandler(std::move(handler));
}

uint64_t RVCaptureAccess::microphoneAuthorizationStatus() { return RVMicrophoneSource::deviceAuthorizationStatus(); }

void RVCaptureAccess::requestMicrophoneAccess(AccessHandler handler) {
    RVMicrophoneSource::requestDeviceAccessWithCompletionHandler(std::move(handler));
}

std::shared_ptr<RVCameraSource> RVCaptureAccess::makeCameraSource(const RVVideoCaptureConfiguration& configuration,
                                                                  const std::shared_ptr<platform::gpu::Context>& context) {
    return RVCameraSource::create(configuration, context);
}

std::shared_ptr<RVMicrophoneSource> RVCaptureAccess::makeMicrophoneSource(const RVAudioCaptureConfiguration& configuration) {
    return RVMicrophoneSource::create(configuration);
}

std::shared_ptr<RVCaptureAccess> RVCaptureAccess::shared() {
    std::lock_guard<std::mutex> lock(captureAccessMutex());
    auto& access = installedCaptureAccess();
    // A null slot, whether never set or emptied by setShared(nullptr), gets a fresh default
    // instance. So shared() never returns null.
    if (!access) access = std::make_shared<RVCaptureAccess>();
    return access;
}

void RVCaptureAccess::setShared(std::shared_ptr<RVCaptureAccess> access) {
    std::lock_guard<std::mutex> lock(captureAccessMutex());
    installedCaptureAccess() = std::move(access);
}
