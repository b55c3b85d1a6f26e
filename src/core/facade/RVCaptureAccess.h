#pragma once
// How the capture facades reach the devices: the camera's and the microphone's permission
// (status and request) and the making of the two sources. By default this is the sources'
// own class operations and constructors; a test or a program installs its own answers
// (programmable permissions, sources on fake devices) with setShared().
//
// Permission status values: 0 not determined, 1 restricted, 2 denied, 3 authorized. A
// request's handler runs once with the answer, on the main queue (synchronously from the
// request or later, as the platform decides).
#include <cstdint>
#include <functional>
#include <memory>

#include "Common/audio/RVMicrophoneSource.h"
#include "Common/camera/RVCameraSource.h"
#include <tidecast/Common/audio/RVAudioCaptureConfiguration.h>
#include <tidecast/Common/camera/RVVideoCaptureConfiguration.h>
#include <tidecast/core/facade/RVAuthorizationStatus.h>

class RVCaptureAccess {
public:
    using AccessHandler = std::function<void(bool granted)>;

    virtual ~RVCaptureAccess() = default;

    virtual uint64_t cameraAuthorizationStatus();
    virtual void requestCameraAccess(AccessHandler handler);
    virtual uint64_t microphoneAuthorizationStatus();
    virtual void requestMicrophoneAccess(AccessHandler handler);
    // `context` null: the camera source makes a GPU context of its own.
    virtual std::shared_ptr<RVCameraSource> makeCameraSource(const RVVideoCaptureConfiguration& configuration,
                                                             const std::shared_ptr<platform::gpu::Context>& context);
    virtual std::shared_ptr<RVMicrophoneSource> makeMicrophoneSource(const RVAudioCaptureConfiguration& configuration);

    // The access in use (the default one until another is installed).
    static std::shared_ptr<RVCaptureAccess> shared();
    // Null puts the default back.
    static void setShared(std::shared_ptr<RVCaptureAccess> access);
};
