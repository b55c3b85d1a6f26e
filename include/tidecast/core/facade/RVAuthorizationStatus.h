#pragma once
// A camera or microphone permission status, as the facades' class operations and
// authorization callbacks give it (and the "status" of the permission notifications).
#include <cstdint>

enum RVAuthorizationStatus : uint64_t {
    RVAuthorizationStatusNotDetermined = 0,
    RVAuthorizationStatusRestricted = 1,
    RVAuthorizationStatusDenied = 2,
    RVAuthorizationStatusAuthorized = 3,
};
