#pragma once
// The device's hardware model, as one line of text: platform::deviceModel(), the lookup every
// part of the library shares (the firmware's product or board name, else uname's machine).
#include <string>

std::string RovaGetDeviceName();
