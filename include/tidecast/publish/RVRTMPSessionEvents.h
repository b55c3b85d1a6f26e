#pragma once
// What the RTMP session tells the rest of the library and the application: the error domain of
// its disconnections and the notifications it posts (platform::NotificationCenter, the RTMP
// session as sender, no user info). core/RVErrorDomains.h and core/RVNotificationNames.h
// gather these with the session's and facades' own.

// The connection: codes are the RTMP library's (or the push layer's -1006).
inline constexpr const char* RVRTMPSessionErrorDomain = "rova.error.rtmp";

// Posted when the connection is up, before the delegate hears of state 2.
inline constexpr const char* RVStreamSendConnectedNotification = "rova.stream.state.connected.notification";
// Posted when onMetaData is about to be written.
inline constexpr const char* RVStreamSendMetadataNotification = "rova.sendMetaData.notification";
