#pragma once
// The notification the microphone source posts (platform::NotificationCenter, no user info);
// core/RVNotificationNames.h gathers it with the others an application may observe.

// Posted when the microphone's audio engine could not be made.
inline constexpr char RVAudioComponentFailedToCreateNotification[] = "RVAudioComponentFailedToCreateNotification";
