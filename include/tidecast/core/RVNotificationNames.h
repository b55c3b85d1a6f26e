#pragma once
// Every notification name an application may observe (platform::NotificationCenter), with the
// keys of their user info: the facades' own below, the RTMP session's
// (RVStreamSendConnectedNotification, RVStreamSendMetadataNotification) and the microphone's
// (RVAudioComponentFailedToCreateNotification) from the headers of the parts that post them.
#include <tidecast/Common/audio/RVMicrophoneNotifications.h>
#include <tidecast/publish/RVRTMPSessionEvents.h>

// Posted on the main queue, without a sender. The permission answers carry "status" (the
// authorization status as uint64_t) in their userInfo.
inline constexpr const char* RVCameraAuthorizationStatusDidGetNotificaiton =
    "RVStream.camera.authorizationStatus.didGet.notification";
inline constexpr const char* RVMicrophoneAuthorizationStatusDidGetNotificaiton =
    "RVStream.microphone.authorizationStatus.didGet.notification";
inline constexpr const char* RVCameraDidStartRunningNotificaiton = "RVStream.camera.state.didStartRunning";
inline constexpr const char* RVMicrophoneDidStartRunningNotificaiton = "RVStream.microphone.state.didStartRunning";
// Exported for applications written against it; never posted.
inline constexpr const char* RVStreamStateDidChangeNotification = "RVStream.state.didChange.notification";
inline constexpr const char* kRVAuthorizationStatusKey = "status";
