#include "core/rova_device.h"

#include "platform/net/DeviceModel.h"

// Returns the platform's device model text unchanged.
std::string RovaGetDeviceName() { return platform::deviceModel(); }
