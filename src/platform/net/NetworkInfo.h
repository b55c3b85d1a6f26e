#pragma once
// What the device's network looks like right now, read from the kernel's routing tables
// (rtnetlink) and the interfaces' sysfs entries. A snapshot is a plain value: two snapshots
// compare equal when nothing that callers act on changed.
//
// - The default route is the lowest-metric unicast default route of the main table whose
//   link is up and has carrier; IPv4 wins over IPv6 when both exist.
// - The default route's interface decides the kind: Wi-Fi when sysfs says it is wireless,
//   cellular when it is a WWAN device, otherwise wired (which counts as the non-cellular
//   local network, like Wi-Fi).
// - No default route means no network, whatever interfaces exist.
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Reachability status as the session reads it: 0 none, 1 Wi-Fi (any non-cellular local
// network), 2 cellular (WWAN).
enum class NetworkStatus : int64_t { NotReachable = 0, ReachableViaWiFi = 1, ReachableViaWWAN = 2 };

enum class InterfaceKind { None, Wired, Wifi, Cellular };

struct NetworkState {
    NetworkStatus status = NetworkStatus::NotReachable;
    InterfaceKind kind = InterfaceKind::None;
    std::string interfaceName;  // the default route's interface; empty without one
    int interfaceIndex = 0;
    bool hasIPv4DefaultRoute = false;
    bool hasIPv6DefaultRoute = false;
    std::string localIPv4;      // the address the IPv4 default route goes out with; may be empty
    std::string localIPv6;      // a usable global IPv6 address of the IPv6 default route's link
    bool hasPublicIPv6 = false; // that address is global and not a unique-local (fc00::/7) one

    bool reachable() const { return status != NetworkStatus::NotReachable; }
    // The local address: IPv4 when there is one, else IPv6; empty without network.
    std::string localAddress() const { return !localIPv4.empty() ? localIPv4 : localIPv6; }
    bool operator==(const NetworkState&) const = default;
};

class NetworkInfo {
public:
    // Reads the network of the calling thread's network namespace. A read that fails
    // (no netlink, a dump that keeps being interrupted) reports no network.
    static NetworkState current();
    // The same, through an rtnetlink socket the caller opened (so the answer describes that
    // socket's namespace whatever thread asks).
    static NetworkState read(int netlinkFd);

    // Opens a NETLINK_ROUTE socket for read(); -1 on failure. The caller closes it.
    static int openRouteSocket();

    // Classifies an interface by its sysfs entry under `sysfsRoot` (normally "/sys"):
    // "class/net/<name>/wireless" or ".../phy80211" means Wi-Fi; DEVTYPE=wwan in
    // ".../uevent", the raw-IP link type, or a WWAN-style name ("ww*", "rmnet*", "ccmni*")
    // means cellular; anything else is wired.
    static InterfaceKind classify(const std::string& name, unsigned linkType,
                                  const std::string& sysfsRoot = "/sys");

    static NetworkStatus statusFor(InterfaceKind kind);

    // Tests: while a state is forced, current() and read() answer it instead of asking the
    // kernel (and everything built on them follows: ZMIP, the DNS network description,
    // device facts, Reachability's current status). nullopt ends it.
    static void setStateForTesting(std::optional<NetworkState> state);
    static const char* kindName(InterfaceKind kind);  // "none", "wired", "wifi", "cellular"
};

}  // namespace platform
