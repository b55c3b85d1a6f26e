/*
 * Builds nl80211 messages with the netlink Builder, joins them into one dump buffer and checks
 * that WifiInfo::parseInterfaceDump keeps only interface messages of the requested family, each
 * read as a name and an optional SSID, stopping cleanly on cut input. It also checks how
 * toValidUtf8 repairs SSID bytes, and that currentSsid finds nothing in a fresh network namespace.
 */
#include "platform/net/WifiInfo.h"

#include <gtest/gtest.h>
#include <linux/genetlink.h>
#include <linux/nl80211.h>

#include <cstring>

#include "PrivateNetwork.h"
#include "platform/net/Netlink.h"

using platform::WifiInfo;

namespace {

// The family id the dump is parsed for; messages built with any other id should be dropped.
constexpr uint16_t kFamily = 0x1c;

// One dump-style message: a genl header carrying cmd, the NLM_F_MULTI flag, the interface name
// and, when given, the SSID.
std::vector<uint8_t> interfaceMessage(uint8_t cmd, uint16_t family, const std::string& name,
                                      const std::optional<std::string>& ssid) {
    genlmsghdr g{};
    g.cmd = cmd;
    platform::netlink::Builder b(family, NLM_F_MULTI, &g, sizeof g);
    // The name is written with its terminating NUL (size + 1), as the kernel sends it.
    b.attribute(NL80211_ATTR_IFNAME, name.c_str(), name.size() + 1);
    // The SSID goes in as raw bytes with no terminator; leaving it out models an interface that is
    // not connected.
    if (ssid) b.attribute(NL80211_ATTR_SSID, ssid->data(), ssid->size());
    return b.take();
}

}  // namespace

TEST(WifiInfo, ReadsInterfaceNamesAndSsidsFromADump) {
    std::vector<uint8_t> dump;
    auto add = [&](std::vector<uint8_t> m) { dump.insert(dump.end(), m.begin(), m.end()); };
    add(interfaceMessage(NL80211_CMD_NEW_INTERFACE, kFamily, "wlan0", std::string("home net")));
    add(interfaceMessage(NL80211_CMD_NEW_INTERFACE, kFamily, "wlan1", std::nullopt));          // not connected
    add(interfaceMessage(NL80211_CMD_NEW_STATION, kFamily, "wlan2", std::string("other")));   // another command
    add(interfaceMessage(NL80211_CMD_NEW_INTERFACE, kFamily + 1, "wlan3", std::string("x"))); // another family
    add(interfaceMessage(NL80211_CMD_NEW_INTERFACE, kFamily, "wlan4", std::string(33, 'a'))); // longer than an SSID
    add(interfaceMessage(NL80211_CMD_NEW_INTERFACE, kFamily, "wlan5", std::string("caf\xC3\xA9\0x", 7)));

    auto ifaces = WifiInfo::parseInterfaceDump(dump.data(), dump.size(), kFamily);
    // Of six messages, wlan2 (other command) and wlan3 (other family) are dropped, leaving wlan0,
    // wlan1, wlan4 and wlan5 in that order.
    ASSERT_EQ(ifaces.size(), 4u);
    EXPECT_EQ(ifaces[0].name, "wlan0");
    EXPECT_EQ(ifaces[0].ssid, "home net");
    EXPECT_EQ(ifaces[1].name, "wlan1");
    EXPECT_EQ(ifaces[1].ssid, std::nullopt);
    // This is wlan4: its 33-byte SSID is kept as an entry but read as no SSID.
    EXPECT_EQ(ifaces[2].ssid, std::nullopt);
    // Non-ASCII bytes and an embedded NUL survive as they are, all 7 bytes.
    EXPECT_EQ(ifaces[3].ssid, std::string("caf\xC3\xA9\0x", 7));

    // A message cut in the middle of an attribute yields what was whole, nothing more.
    auto cut = interfaceMessage(NL80211_CMD_NEW_INTERFACE, kFamily, "wlan9", std::string("abcdef"));
    // Shrinking the header length and the buffer by 8 cuts into the 10-byte SSID attribute (4-byte
    // header plus "abcdef"), so only the name is whole.
    reinterpret_cast<nlmsghdr*>(cut.data())->nlmsg_len -= 8;
    auto partial = WifiInfo::parseInterfaceDump(cut.data(), cut.size() - 8, kFamily);
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_EQ(partial[0].ssid, std::nullopt);
    // 7 bytes do not hold even a netlink message header, so nothing is parsed.
    EXPECT_TRUE(WifiInfo::parseInterfaceDump(cut.data(), 7, kFamily).empty());
}

TEST(WifiInfo, SsidBytesBecomeValidUtf8) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x93\xB6 wifi", "\xF0\x9F\x93\xB6 wifi"},
        {"bad\xFF", "bad\xEF\xBF\xBD"},
        {"\xC3", "\xEF\xBF\xBD"},                             // cut sequence
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    // Each invalid byte becomes U+FFFD (EF BF BD): the overlong pair gives two, the encoded
    // surrogate gives three, a NUL is kept.
    for (auto& c : cases) EXPECT_EQ(WifiInfo::toValidUtf8(c.in), c.out);
}

TEST(WifiInfoNamespace, NoWirelessInterfaceMeansNoName) {
    std::string why;
    auto net = testpeers::PrivateNetwork::enter(false, &why);
    if (!net) GTEST_SKIP() << "network namespace test skipped: " << why;
    EXPECT_EQ(WifiInfo::currentSsid(), std::nullopt);
}
