/*
 * Builds a snapshot of the device's network from four rtnetlink dumps on one socket: links,
 * addresses, then IPv4 and IPv6 routes. The link dump must run first because the route parser
 * drops routes whose outgoing link is unknown, down, without carrier or loopback. From the
 * surviving default routes, the lowest metric per family wins and IPv4 is preferred as primary.
 * The primary interface's name and sysfs entry then decide its kind and status. A state forced by
 * tests, guarded by a mutex, short-circuits every read.
 */
#include "platform/net/NetworkInfo.h"

#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <vector>

#include "platform/net/Netlink.h"
#include "platform/runtime/Log.h"

namespace platform {

namespace {

constexpr int kDumpAttempts = 3;  // a dump interrupted by a concurrent change is retried

// One interface from the link dump; read() keys it by its interface index.
struct Link {
    std::string name;
    // The ARPHRD_* hardware type taken from ifi_type.
    unsigned type = 0;
    bool up = false;
    bool running = false;
};

// One IPv4 or IPv6 address; flags start as the 8-bit ifa_flags and are replaced by the 32-bit
// IFA_FLAGS attribute when that is present.
struct Address {
    int family = 0;
    int ifindex = 0;
    unsigned char scope = 0;
    uint32_t flags = 0;
    std::string text;
    bool secondary() const { return flags & IFA_F_SECONDARY; }
    // Tentative, DAD-failed and deprecated addresses are never chosen as the local IPv6 address.
    bool usable() const { return !(flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED | IFA_F_DEPRECATED)); }
};

// A default route kept by parseRoute; metric stays 0 without RTA_PRIORITY, and prefsrc stays empty
// without a preferred source.
struct Route {
    int family = 0;
    int ifindex = 0;
    uint32_t metric = 0;
    std::string prefsrc;
};

// Returns empty for other families or a payload too short for the family, so callers treat empty
// as no address.
std::string addressText(int family, const void* data, size_t len) {
    char buf[INET6_ADDRSTRLEN] = {};
    if ((family == AF_INET && len >= 4) || (family == AF_INET6 && len >= 16)) {
        if (inet_ntop(family, data, buf, sizeof buf)) return buf;
    }
    return {};
}

void parseLink(const nlmsghdr* h, std::map<int, Link>& links) {
    // Messages that are not new-link or are too short for ifinfomsg are ignored; a later entry
    // with the same index replaces an earlier one.
    if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    Link link;
    link.type = ifi->ifi_type;
    link.up = ifi->ifi_flags & IFF_UP;
    link.running = ifi->ifi_flags & IFF_RUNNING;
    int len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
    for (auto* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == IFLA_IFNAME) {
            const char* s = static_cast<const char*>(RTA_DATA(a));
            // strnlen bounds the name by the attribute payload, so a missing terminator cannot run
            // past it.
            link.name.assign(s, strnlen(s, RTA_PAYLOAD(a)));
        }
    }
    links[ifi->ifi_index] = std::move(link);
}

void parseAddress(const nlmsghdr* h, std::vector<Address>& out) {
    if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
    auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    Address addr;
    addr.family = ifa->ifa_family;
    addr.ifindex = static_cast<int>(ifa->ifa_index);
    addr.scope = ifa->ifa_scope;
    addr.flags = ifa->ifa_flags;
    std::string local, address;
    int len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ifaddrmsg)));
    for (auto* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == IFA_LOCAL) local = addressText(addr.family, RTA_DATA(a), RTA_PAYLOAD(a));
        if (a->rta_type == IFA_ADDRESS) address = addressText(addr.family, RTA_DATA(a), RTA_PAYLOAD(a));
        if (a->rta_type == IFA_FLAGS && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
            std::memcpy(&addr.flags, RTA_DATA(a), sizeof(uint32_t));
        }
    }
    // On point-to-point links IFA_ADDRESS is the peer; IFA_LOCAL is always our own side.
    addr.text = !local.empty() ? local : address;
    // Only IPv4 or IPv6 addresses that produced text are kept.
    if (addr.text.empty() || (addr.family != AF_INET && addr.family != AF_INET6)) return;
    out.push_back(std::move(addr));
}

void parseRoute(const nlmsghdr* h, const std::map<int, Link>& links, std::vector<Route>& out) {
    if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
    auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
    if (rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return;
    if (rt->rtm_flags & (RTNH_F_LINKDOWN | RTNH_F_DEAD)) return;
    // rtm_table holds only 8 bits; an RTA_TABLE attribute overrides it with the full table id.
    uint32_t table = rt->rtm_table;
    Route route;
    route.family = rt->rtm_family;
    int len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(rtmsg)));
    for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        switch (a->rta_type) {
        case RTA_TABLE:
            if (RTA_PAYLOAD(a) >= sizeof(uint32_t)) std::memcpy(&table, RTA_DATA(a), sizeof(uint32_t));
            break;
        case RTA_OIF:
            if (RTA_PAYLOAD(a) >= sizeof(int)) std::memcpy(&route.ifindex, RTA_DATA(a), sizeof(int));
            break;
        case RTA_PRIORITY:
            if (RTA_PAYLOAD(a) >= sizeof(uint32_t)) std::memcpy(&route.metric, RTA_DATA(a), sizeof(uint32_t));
            break;
        case RTA_PREFSRC:
            route.prefsrc = addressText(route.family, RTA_DATA(a), RTA_PAYLOAD(a));
            break;
        case RTA_MULTIPATH: {
            // The first live next hop stands for the route.
            auto* nh = static_cast<const rtnexthop*>(RTA_DATA(a));
            int left = static_cast<int>(RTA_PAYLOAD(a));
            // The scan is skipped when an earlier RTA_OIF already set the interface; left shrinks
            // by each aligned hop length, so RTNH_OK stops at the payload's end.
            while (route.ifindex == 0 && RTNH_OK(nh, left)) {
                if (!(nh->rtnh_flags & (RTNH_F_LINKDOWN | RTNH_F_DEAD))) route.ifindex = nh->rtnh_ifindex;
                left -= RTNH_ALIGN(nh->rtnh_len);
                nh = RTNH_NEXT(nh);
            }
            break;
        }
        default:
            break;
        }
    }
    // Routes of other tables, or with no outgoing interface, are dropped.
    if (table != RT_TABLE_MAIN || route.ifindex == 0) return;
    auto link = links.find(route.ifindex);
    // links must already hold the link dump; a route whose link is missing, down or without
    // carrier is dropped.
    if (link == links.end() || !link->second.up || !link->second.running) return;
    if (link->second.type == ARPHRD_LOOPBACK) return;
    out.push_back(std::move(route));
}

const Route* best(const std::vector<Route>& routes, int family) {
    const Route* pick = nullptr;
    for (auto& r : routes) {
        // Strict less-than keeps the first route seen among equal metrics.
        if (r.family == family && (!pick || r.metric < pick->metric)) pick = &r;
    }
    return pick;
}

bool isUniqueLocal(const std::string& v6) {
    in6_addr a{};
    if (inet_pton(AF_INET6, v6.c_str(), &a) != 1) return false;
    // Tests for fc00::/7: the top seven bits are 1111110, so addresses starting with fc or fd both
    // match.
    return (a.s6_addr[0] & 0xfe) == 0xfc;
}

bool pathExists(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

// The test override shared by current() and read(); nullopt means the kernel is asked.
std::mutex g_forcedMutex;
std::optional<NetworkState> g_forced;

std::optional<NetworkState> forcedState() {
    std::lock_guard<std::mutex> lock(g_forcedMutex);
    return g_forced;
}

}  // namespace

void NetworkInfo::setStateForTesting(std::optional<NetworkState> state) {
    std::lock_guard<std::mutex> lock(g_forcedMutex);
    g_forced = std::move(state);
}

int NetworkInfo::openRouteSocket() { return netlink::open(NETLINK_ROUTE); }

NetworkState NetworkInfo::current() {
    // With a forced state, no socket is opened at all.
    if (auto forced = forcedState()) return *forced;
    int fd = openRouteSocket();
    if (fd < 0) {
        RVLogWarn("Rova-Network", "network info: no rtnetlink socket (%s)", std::strerror(errno));
        // A default state means not reachable, with no interface.
        return {};
    }
    NetworkState s = read(fd);
    ::close(fd);
    return s;
}

NetworkState NetworkInfo::read(int fd) {
    // Checked here too, so callers that pass their own socket also see the forced state.
    if (auto forced = forcedState()) return *forced;
    auto dump = [fd](uint16_t type, unsigned char family, const std::function<void(const nlmsghdr*)>& on) {
        rtgenmsg gen{};
        gen.rtgen_family = family;
        // Each dump asks for every object of `type` in `family`; AF_UNSPEC asks for all families.
        return netlink::exchange(fd, netlink::Builder(type, NLM_F_REQUEST | NLM_F_DUMP, &gen, sizeof gen).take(), on);
    };
    for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
        std::map<int, Link> links;
        std::vector<Address> addresses;
        std::vector<Route> routes;
        // All four dumps run even if one fails. The braced list runs them in order, which
        // parseRoute relies on because it reads the links filled by the first dump.
        netlink::Result results[] = {
            dump(RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr* h) { parseLink(h, links); }),
            dump(RTM_GETADDR, AF_UNSPEC, [&](const nlmsghdr* h) { parseAddress(h, addresses); }),
            dump(RTM_GETROUTE, AF_INET, [&](const nlmsghdr* h) { parseRoute(h, links, routes); }),
            dump(RTM_GETROUTE, AF_INET6, [&](const nlmsghdr* h) { parseRoute(h, links, routes); }),
        };
        bool interrupted = false;
        for (auto r : results) {
            // Any failed dump gives no network at once, without a retry.
            if (r == netlink::Result::Failed) return {};
            interrupted |= r == netlink::Result::Interrupted;
        }
        // The next round starts with empty containers, because an inconsistent dump may mix old
        // and new tables.
        if (interrupted) continue;

        NetworkState s;
        const Route* v4 = best(routes, AF_INET);
        const Route* v6 = best(routes, AF_INET6);
        s.hasIPv4DefaultRoute = v4 != nullptr;
        s.hasIPv6DefaultRoute = v6 != nullptr;
        const Route* primary = v4 ? v4 : v6;
        // With no default route in either family, status stays NotReachable and both route flags
        // stay false.
        if (!primary) return s;
        // at() cannot miss here, because parseRoute kept the route only when its ifindex was in
        // links.
        const Link& link = links.at(primary->ifindex);
        s.interfaceIndex = primary->ifindex;
        s.interfaceName = link.name;
        s.kind = classify(link.name, link.type);
        s.status = statusFor(s.kind);
        if (v4) {
            s.localIPv4 = v4->prefsrc;
            for (auto& a : addresses) {
                if (!s.localIPv4.empty()) break;
                if (a.family == AF_INET && a.ifindex == v4->ifindex && !a.secondary() &&
                    a.scope == RT_SCOPE_UNIVERSE) {
                    s.localIPv4 = a.text;
                }
            }
        }
        if (v6) {
            // A public address beats a unique-local one; tentative and deprecated ones are not used.
            for (auto& a : addresses) {
                if (a.family != AF_INET6 || a.ifindex != v6->ifindex || a.scope != RT_SCOPE_UNIVERSE || !a.usable()) {
                    continue;
                }
                bool pub = !isUniqueLocal(a.text);
                // Keeps the first usable address and replaces it only once, with the first public
                // one. For example, fd00::5 followed by 2001:db8::5 ends with 2001:db8::5 and
                // hasPublicIPv6 true.
                if (s.localIPv6.empty() || (pub && !s.hasPublicIPv6)) {
                    s.localIPv6 = a.text;
                    s.hasPublicIPv6 = pub;
                }
            }
        }
        return s;
    }
    // Reached only after kDumpAttempts rounds that were all interrupted.
    RVLogWarn("Rova-Network", "network info: routing tables kept changing during the read");
    return {};
}

InterfaceKind NetworkInfo::classify(const std::string& name, unsigned linkType, const std::string& sysfsRoot) {
    // An empty name gives None, which statusFor maps to NotReachable.
    if (name.empty()) return InterfaceKind::None;
    // A name with a path separator cannot be an interface; never let it walk sysfs.
    if (name.find('/') != std::string::npos || name == "." || name == "..") return InterfaceKind::Wired;
    const std::string dir = sysfsRoot + "/class/net/" + name;
    // Either entry marks a wireless device; this test comes before any cellular test, so a
    // wireless device with a WWAN-style name is Wi-Fi.
    if (pathExists(dir + "/wireless") || pathExists(dir + "/phy80211")) return InterfaceKind::Wifi;
    std::ifstream uevent(dir + "/uevent");
    // When the uevent file is missing, the stream is in a failed state and the loop reads nothing.
    for (std::string line; std::getline(uevent, line);) {
        if (line == "DEVTYPE=wwan") return InterfaceKind::Cellular;
    }
    if (linkType == ARPHRD_RAWIP) return InterfaceKind::Cellular;
    for (const char* prefix : {"ww", "rmnet", "ccmni"}) {
        // rfind at position 0 is a prefix test: "wwan0" and "rmnet_data0" both match.
        if (name.rfind(prefix, 0) == 0) return InterfaceKind::Cellular;
    }
    return InterfaceKind::Wired;
}

NetworkStatus NetworkInfo::statusFor(InterfaceKind kind) {
    switch (kind) {
    case InterfaceKind::Wired:
    case InterfaceKind::Wifi:
        // Wired gets the same local-network status as Wi-Fi.
        return NetworkStatus::ReachableViaWiFi;
    case InterfaceKind::Cellular:
        return NetworkStatus::ReachableViaWWAN;
    case InterfaceKind::None:
        break;
    }
    // Reached for None and for any value outside the enum.
    return NetworkStatus::NotReachable;
}

const char* NetworkInfo::kindName(InterfaceKind kind) {
    switch (kind) {
    case InterfaceKind::Wired:
        return "wired";
    case InterfaceKind::Wifi:
        return "wifi";
    case InterfaceKind::Cellular:
        return "cellular";
    case InterfaceKind::None:
        break;
    }
    // Also the name given to any value outside the enum.
    return "none";
}

}  // namespace platform
