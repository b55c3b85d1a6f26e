#pragma once
// Every notification name an application may observe (platform::NotificationCenter), with the
// keys of their user info.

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

// Posted when the connection is up, before the delegate hears of state 2; the sender is the
// RTMP session. No user info.
inline constexpr const char* RVStreamSendConnectedNotification = "rova.stream.state.connected.notification";
// Posted when onMetaData is about to be written; the sender is the RTMP session.
inline constexpr const char* RVStreamSendMetadataNotification = "rova.sendMetaData.notification";

// Posted when the microphone's audio engine could not be made.
inline constexpr char RVAudioComponentFailedToCreateNotification[] = "RVAudioComponentFailedToCreateNotification";
