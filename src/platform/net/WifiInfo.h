#pragma once
// The name (SSID) of the Wi-Fi network the device is connected to, asked from the kernel's
// wireless configuration interface (nl80211 over generic netlink). Without wireless
// support, without a wireless interface or while none is connected, there is no name.
// An SSID is up to 32 arbitrary bytes chosen by whoever runs the access point: bytes that
// are not UTF-8 are replaced by U+FFFD so the name is safe in JSON and text reports.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class WifiInfo {
public:
    // The SSID of the last connected wireless interface (kernel order), or nullopt.
    static std::optional<std::string> currentSsid();

    struct Interface {
        std::string name;
        std::optional<std::string> ssid;  // raw bytes; nullopt when not connected
    };
    // Reads the interfaces out of a buffer of nl80211 interface-dump messages of the given
    // generic-netlink family; messages of other types or families are skipped.
    static std::vector<Interface> parseInterfaceDump(const uint8_t* data, size_t len, uint16_t family);
    // Makes arbitrary bytes valid UTF-8 (each bad sequence becomes U+FFFD).
    static std::string toValidUtf8(const std::string& bytes);
};

}  // namespace platform
