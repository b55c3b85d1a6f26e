/*
 * Tests how interfaces are classed as Wi-Fi, cellular, wired or none, and how the current network
 * status is read. The first test builds a fake sysfs tree in a temporary directory and passes its
 * root to classify. The rest enter a private network namespace, add veth pairs, addresses and
 * routes with ip, and read NetworkInfo::current after each change; they skip rather than fail when
 * the namespace cannot be entered.
 */
#include "platform/net/NetworkInfo.h"

#include <gtest/gtest.h>
#include <linux/if_arp.h>

#include <filesystem>

#include "PrivateNetwork.h"
#include "TestSupport.h"

using platform::InterfaceKind;
using platform::NetworkInfo;
using platform::NetworkStatus;

namespace {

// Declares why_ in the test body, so it can appear once per test, and skips with the reason when
// entering fails.
#define ENTER_PRIVATE_NETWORK(var)                                        \
    std::string why_;                                                     \
    auto var = testpeers::PrivateNetwork::enter(false, &why_);            \
    if (!var) GTEST_SKIP() << "network namespace test skipped: " << why_;

}  // namespace

TEST(NetworkInfo, ClassifiesInterfacesFromSysfs) {
    testsupport::TempDir sys;
    auto mk = [&](const std::string& rel) { std::filesystem::create_directories(sys.path() + "/" + rel); };
    // A wireless or phy80211 entry under the interface's directory marks it Wi-Fi.
    mk("class/net/wlp2s0/wireless");
    mk("class/net/wlan1/phy80211");
    mk("class/net/usb0");
    // DEVTYPE=wwan in uevent marks the link cellular; the enp3s0 uevent lacks it and stays wired.
    testsupport::writeFile(sys.path() + "/class/net/usb0/uevent", "DEVTYPE=wwan\nINTERFACE=usb0\n");
    mk("class/net/enp3s0");
    testsupport::writeFile(sys.path() + "/class/net/enp3s0/uevent", "INTERFACE=enp3s0\n");

    struct Case {
        const char* name;
        unsigned type;
        InterfaceKind kind;
    } cases[] = {
        {"wlp2s0", ARPHRD_ETHER, InterfaceKind::Wifi},
        {"wlan1", ARPHRD_ETHER, InterfaceKind::Wifi},
        {"usb0", ARPHRD_ETHER, InterfaceKind::Cellular},       // DEVTYPE=wwan
        {"qmimux0", ARPHRD_RAWIP, InterfaceKind::Cellular},    // raw-IP modem link, no sysfs entry
        {"wwan0", ARPHRD_NONE, InterfaceKind::Cellular},       // WWAN-style name
        {"enp3s0", ARPHRD_ETHER, InterfaceKind::Wired},
        {"veth7", ARPHRD_ETHER, InterfaceKind::Wired},         // no sysfs entry at all
        {"../../wlp2s0", ARPHRD_ETHER, InterfaceKind::Wired},  // never walks out of class/net
        {"", ARPHRD_ETHER, InterfaceKind::None},
    };
    for (auto& c : cases) {
        // The fake tree's root is passed in, so classify reads it instead of the host's sysfs.
        EXPECT_EQ(NetworkInfo::classify(c.name, c.type, sys.path()), c.kind) << c.name;
    }
    EXPECT_EQ(NetworkInfo::statusFor(InterfaceKind::Wifi), NetworkStatus::ReachableViaWiFi);
    // Wired links report the Wi-Fi status too; only cellular gets the WWAN status.
    EXPECT_EQ(NetworkInfo::statusFor(InterfaceKind::Wired), NetworkStatus::ReachableViaWiFi);
    EXPECT_EQ(NetworkInfo::statusFor(InterfaceKind::Cellular), NetworkStatus::ReachableViaWWAN);
    EXPECT_EQ(NetworkInfo::statusFor(InterfaceKind::None), NetworkStatus::NotReachable);
}

TEST(NetworkInfoNamespace, InterfacesWithoutDefaultRouteAreNoNetwork) {
    ENTER_PRIVATE_NETWORK(net);
    auto s = NetworkInfo::current();
    EXPECT_EQ(s.status, NetworkStatus::NotReachable);  // only lo, which never counts
    EXPECT_EQ(s.localAddress(), "");

    // A veth pair with an address and both ends up, but no default route.
    net->mustIp({"link", "add", "tcdum0", "type", "veth", "peer", "name", "tcdum1"});
    net->mustIp({"link", "set", "tcdum1", "up"});
    net->mustIp({"addr", "add", "198.18.7.2/24", "dev", "tcdum0"});
    net->mustIp({"link", "set", "tcdum0", "up"});
    s = NetworkInfo::current();
    EXPECT_EQ(s.status, NetworkStatus::NotReachable);
    EXPECT_FALSE(s.hasIPv4DefaultRoute);
    EXPECT_EQ(s.interfaceName, "");

    // A default route that only discards traffic is no network either.
    net->mustIp({"route", "add", "blackhole", "default"});
    EXPECT_EQ(NetworkInfo::current().status, NetworkStatus::NotReachable);
}

TEST(NetworkInfoNamespace, DefaultRouteGivesInterfaceKindAndLocalAddress) {
    ENTER_PRIVATE_NETWORK(net);
    net->mustIp({"link", "add", "tcv0", "type", "veth", "peer", "name", "tcv1"});
    net->mustIp({"addr", "add", "198.18.5.2/24", "dev", "tcv0"});
    net->mustIp({"addr", "add", "198.18.5.9/24", "dev", "tcv0"});  // secondary: not the local address
    net->mustIp({"link", "set", "tcv1", "up"});
    net->mustIp({"link", "set", "tcv0", "up"});
    // The gateway lies inside the address's subnet, so the route is accepted.
    net->mustIp({"route", "add", "default", "via", "198.18.5.1", "dev", "tcv0"});

    auto s = NetworkInfo::current();
    EXPECT_EQ(s.status, NetworkStatus::ReachableViaWiFi);
    // A veth has no sysfs hints, so it classes as wired and reports the Wi-Fi status.
    EXPECT_EQ(s.kind, InterfaceKind::Wired);
    EXPECT_EQ(s.interfaceName, "tcv0");
    // The first address added is the local address.
    EXPECT_EQ(s.localIPv4, "198.18.5.2");
    EXPECT_TRUE(s.hasIPv4DefaultRoute);
    EXPECT_FALSE(s.hasIPv6DefaultRoute);

    // The peer going down takes the carrier away: the route stays but leads nowhere.
    net->mustIp({"link", "set", "tcv1", "down"});
    // Carrier loss reaches the kernel state asynchronously, so the test polls instead of reading
    // once.
    EXPECT_TRUE(testsupport::waitFor([] { return NetworkInfo::current().status == NetworkStatus::NotReachable; }));
    net->mustIp({"link", "set", "tcv1", "up"});
    EXPECT_TRUE(testsupport::waitFor([] { return NetworkInfo::current().reachable(); }));

    // A cheaper default route through a WWAN-named link wins and makes the network cellular;
    // its preferred source is the local address.
    net->mustIp({"link", "add", "wwtc0", "type", "veth", "peer", "name", "tcw1"});
    net->mustIp({"link", "set", "tcw1", "up"});
    net->mustIp({"addr", "add", "198.18.6.2/24", "dev", "wwtc0"});
    net->mustIp({"addr", "add", "198.18.6.3/24", "dev", "wwtc0"});
    net->mustIp({"link", "set", "wwtc0", "up"});
    // The old default is removed so two defaults with different metrics can be added; metric 100
    // wins over 200.
    net->mustIp({"route", "del", "default"});
    net->mustIp({"route", "add", "default", "via", "198.18.5.1", "dev", "tcv0", "metric", "200"});
    net->mustIp({"route", "add", "default", "via", "198.18.6.1", "dev", "wwtc0", "metric", "100", "src", "198.18.6.3"});
    s = NetworkInfo::current();
    EXPECT_EQ(s.interfaceName, "wwtc0");
    EXPECT_EQ(s.status, NetworkStatus::ReachableViaWWAN);
    EXPECT_EQ(s.localIPv4, "198.18.6.3");

    // With the cellular link down its route is unusable and the wired route takes over.
    net->mustIp({"link", "set", "wwtc0", "down"});
    s = NetworkInfo::current();
    EXPECT_EQ(s.interfaceName, "tcv0");
    EXPECT_EQ(s.status, NetworkStatus::ReachableViaWiFi);
}

TEST(NetworkInfoNamespace, IPv6OnlyNetwork) {
    ENTER_PRIVATE_NETWORK(net);
    net->mustIp({"link", "add", "tcv0", "type", "veth", "peer", "name", "tcv1"});
    net->mustIp({"link", "set", "tcv1", "up"});
    net->mustIp({"link", "set", "tcv0", "up"});
    // nodad skips duplicate address detection, so the address is usable at once.
    net->mustIp({"-6", "addr", "add", "fd00:5::2/64", "dev", "tcv0", "nodad"});
    net->mustIp({"-6", "route", "add", "default", "via", "fd00:5::1", "dev", "tcv0"});

    auto s = NetworkInfo::current();
    EXPECT_EQ(s.status, NetworkStatus::ReachableViaWiFi);
    EXPECT_FALSE(s.hasIPv4DefaultRoute);
    EXPECT_TRUE(s.hasIPv6DefaultRoute);
    EXPECT_EQ(s.localIPv6, "fd00:5::2");
    EXPECT_FALSE(s.hasPublicIPv6);  // unique-local only
    // With no IPv4 address, localAddress returns the IPv6 one.
    EXPECT_EQ(s.localAddress(), "fd00:5::2");

    // Adding a global-scope address makes it the local IPv6 address in place of the unique-local
    // one and sets hasPublicIPv6.
    net->mustIp({"-6", "addr", "add", "2001:db8:5::2/64", "dev", "tcv0", "nodad"});
    s = NetworkInfo::current();
    EXPECT_EQ(s.localIPv6, "2001:db8:5::2");
    EXPECT_TRUE(s.hasPublicIPv6);
}
