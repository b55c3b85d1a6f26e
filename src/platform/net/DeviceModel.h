#pragma once
// The device's hardware model, as one line of text: the one place every part of the library
// asks for it, so the connect, the stream metadata, reports and diagnosis all name the same
// device. On Linux the model is read from the firmware's own description: the DMI product
// name (PCs, servers, virtual machines), else the device-tree model (boards such as the
// Raspberry Pi); without either, the machine field of uname ("x86_64", "aarch64"). The host
// name is never used.
#include <string>

namespace platform {

std::string deviceModel();

namespace detail {
// The same lookup with the firmware files read under `root` (empty = the real system);
// `machine` stands in for uname's machine field.
std::string deviceModelUnder(const std::string& root, const std::string& machine);
// Tests: deviceModel() reads the firmware files under `root` from now on ("" = the real system).
void setFirmwareRootForTesting(std::string root);
}  // namespace detail

}  // namespace platform
