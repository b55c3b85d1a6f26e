#pragma once
// Everything an application of the streaming API includes: the environment, the core session,
// the two capture facades, their configurations and records, and the platform stand-ins an
// application sets (permission answers, cameras, audio devices, settings, folders).
// Compile with the flags `pkg-config --cflags tidecast` gives, or link tidecast::tidecast.
#include <string>

#include "core/RVAudioCaptureConfiguration.h"
#include "core/RVErrorDomains.h"
#include "core/RVNotificationNames.h"
#include "core/RVStream.h"
#include "core/RVVideoCaptureConfiguration.h"
#include "core/env/RVReportUploader.h"
#include "core/env/RVStreamingEnv.h"
#include "core/facade/RVAuthorizationStatus.h"
#include "core/facade/RVCameraStreamingSession.h"
#include "core/facade/RVMediaStreamingSession.h"
#include "core/session/RVPublishDispatch.h"
#include "core/session/RVStreamingSession.h"
#include "encode/RVAudioStreamingConfiguration.h"
#include "encode/RVMetaData.h"
#include "encode/RVStreamStatus.h"
#include "encode/RVStreamingQualities.h"
#include "encode/RVVideoProfileLevels.h"
#include "encode/RVVideoStreamingConfiguration.h"
#include "platform/audio/AudioDevices.h"
#include "platform/audio/AudioHardware.h"
#include "platform/audio/AudioSession.h"
#include "platform/capture/CaptureDevice.h"
#include "platform/capture/CaptureSession.h"
#include "platform/foundation/Application.h"
#include "platform/foundation/Settings.h"
#include "platform/foundation/URL.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/ui/CaptureVideoPreviewLayer.h"

// The library's version, "major.minor.patch".
extern "C" const char* tidecast_package_version();
// The folder where the library found its run-time resources (the beauty filter's shader
// pieces): beside the installed library, else the source tree's; empty when there are none.
std::string tidecast_resource_directory();
