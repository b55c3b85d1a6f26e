#pragma once
// Everything an application of the streaming API includes: the environment, the core session,
// the two capture facades, their configurations and records, and the platform stand-ins an
// application sets (permission answers, cameras, audio devices, settings, folders).
// Compile with the flags `pkg-config --cflags tidecast` gives, or link tidecast::tidecast.
#include <string>

#include <tidecast/Export.h>
#include <tidecast/Common/audio/RVAudioCaptureConfiguration.h>
#include <tidecast/core/RVErrorDomains.h>
#include <tidecast/core/RVNotificationNames.h>
#include <tidecast/core/RVStream.h>
#include <tidecast/Common/camera/RVVideoCaptureConfiguration.h>
#include <tidecast/core/env/RVReportUploader.h>
#include <tidecast/core/env/RVStreamingEnv.h>
#include <tidecast/core/facade/RVAuthorizationStatus.h>
#include <tidecast/core/facade/RVCameraStreamingSession.h>
#include <tidecast/core/facade/RVMediaStreamingSession.h>
#include <tidecast/core/session/RVPublishDispatch.h>
#include <tidecast/core/session/RVStreamingSession.h>
#include <tidecast/encode/RVAudioStreamingConfiguration.h>
#include <tidecast/encode/RVMetaData.h>
#include <tidecast/encode/RVStreamStatus.h>
#include <tidecast/encode/RVStreamingQualities.h>
#include <tidecast/encode/RVVideoProfileLevels.h>
#include <tidecast/encode/RVVideoStreamingConfiguration.h>
#include <tidecast/platform/audio/AudioDevices.h>
#include <tidecast/platform/audio/AudioHardware.h>
#include <tidecast/platform/audio/AudioSession.h>
#include <tidecast/platform/capture/CaptureDevice.h>
#include <tidecast/platform/capture/CaptureSession.h>
#include <tidecast/platform/foundation/Application.h>
#include <tidecast/platform/foundation/Settings.h>
#include <tidecast/platform/foundation/URL.h>
#include <tidecast/platform/runtime/DispatchQueue.h>
#include <tidecast/platform/runtime/Error.h>
#include <tidecast/platform/runtime/NotificationCenter.h>
#include <tidecast/platform/ui/CaptureVideoPreviewLayer.h>

// The library's version, "major.minor.patch".
extern "C" TIDECAST_API const char* tidecast_package_version();
// The folder where the library found its run-time resources (the beauty filter's shader
// pieces): beside the installed library, else the source tree's; empty when there are none.
TIDECAST_API std::string tidecast_resource_directory();
