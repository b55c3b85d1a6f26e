#pragma once
// The error domains and codes that reach an application's disconnection callbacks
// (platform::Error's domain and code).

// The connection: RVRTMPSessionErrorDomain ("rova.error.rtmp"), codes the RTMP library's (or
// the push layer's -1006).
#include <tidecast/publish/RVRTMPSessionEvents.h>

// A reconnection sequence in which every attempt failed, or a restart with new audio settings
// that failed.
inline constexpr const char* kRVReconnectErrorDomain = "rova.error.reconnect";
inline constexpr long kRVReconnectErrorCode = -1400;
// A restart after a reset of the media services that failed (in kRVReconnectErrorDomain).
inline constexpr long kRVMediaServicesRestartError = -1501;
inline constexpr const char* kRVMediaServicesRestartDescription =
    "The stream could not be started again after the media services were reset";

// The error of a core session a facade could not create (code -1, the reason as text).
inline constexpr const char* kRVFacadeErrorDomain = "rova.error.facade";
inline constexpr long kRVFacadeSessionCreationError = -1;
