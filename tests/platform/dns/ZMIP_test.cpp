/*
 * Exercises the static address helpers of ZMIP: a quick textual IPv4 guess, strict IPv4 and IPv6
 * literal checks, and decisions about the IPv6 network drawn from a NetworkState. The state-based
 * helpers come in two forms, one taking a state and one reading the current state. The tests feed
 * them hand-built states, a private network namespace with real routes, and a state forced through
 * NetworkInfo::setStateForTesting. That forced state must be cleared afterwards so later reads see
 * the live state again.
 */
#include "platform/dns/ZMIP.h"
#include "platform/dns/ZMNetworkInfo.h"

#include <gtest/gtest.h>

#include "PrivateNetwork.h"

using platform::NetworkState;
using platform::NetworkStatus;

// Per the cases, only digits and dots are allowed. The passing cases run from 7 to 15 characters,
// while 5 and 16 characters fail, as do letters, colons and a leading space.
TEST(ZMIP, MayBeIpV4IsALengthAndCharacterGuess) {
    struct Case {
        const char* host;
        bool may;
    } cases[] = {
        {"1.2.3.4", true},          {"127.0.0.1", true},        {"255.255.255.255", true},
        {"999.999.999.99", true},   // octets are not checked
        {"1.2.3.4.5", true},        // nor the number of dots
        {"1234567", true},          {"1.2.3", false},           // 5 characters
        {"1.2.3.4.5.6.7.89", false}, // 16 characters
        {"ingest.test", false},     {"1.2.3.a", false},         {"::1", false},
        {"", false},                {" 1.2.3.4", false},
    };
    for (auto& c : cases) EXPECT_EQ(ZMIP::mayBeIpV4(c.host), c.may) << c.host;
}

// isIPv4Literal needs four decimal octets of at most 255 with no leading zero. isIPv6Literal
// accepts a %zone suffix only when the zone is non-empty and has no '/', and it refuses brackets.
TEST(ZMIP, StrictLiteralChecks) {
    struct Case {
        const char* text;
        bool v4;
        bool v6;
    } cases[] = {
        {"1.2.3.4", true, false},        {"999.1.1.1", false, false},  {"1.2.3", false, false},
        {"01.2.3.4", false, false},      {"::1", false, true},         {"2001:db8::5", false, true},
        {"fe80::1%eth0", false, true},   {"fe80::1%", false, false},   {"fe80::1%a/b", false, false},
        {"[::1]", false, false},         {"ingest.test", false, false}, {"", false, false},
    };
    for (auto& c : cases) {
        EXPECT_EQ(ZMIP::isIPv4Literal(c.text), c.v4) << c.text;
        EXPECT_EQ(ZMIP::isIPv6Literal(c.text), c.v6) << c.text;
    }
}

// isV6 was true only where there is an IPv6 default route and no IPv4 one. Full support was true
// only with a public IPv6 address, so a unique-local fd00:: address alone is not enough. local
// gives the IPv4 address whenever an IPv4 route exists, otherwise the IPv6 one, and nothing in the
// unreachable case.
TEST(ZMIP, IPv6AnswersFollowTheRoutesAndAddresses) {
    auto state = [](bool v4, bool v6, std::string a4, std::string a6, bool pub) {
        NetworkState s;
        s.hasIPv4DefaultRoute = v4;
        s.hasIPv6DefaultRoute = v6;
        // Status follows the routes, so the case with no route also reads as unreachable.
        s.status = v4 || v6 ? NetworkStatus::ReachableViaWiFi : NetworkStatus::NotReachable;
        s.localIPv4 = std::move(a4);
        s.localIPv6 = std::move(a6);
        s.hasPublicIPv6 = pub;
        return s;
    };
    struct Case {
        NetworkState s;
        bool isV6;
        bool full;
        std::optional<std::string> local;
    } cases[] = {
        {state(false, false, "", "", false), false, false, std::nullopt},
        {state(true, false, "10.0.0.2", "", false), false, false, "10.0.0.2"},
        {state(true, true, "10.0.0.2", "2001:db8::2", true), false, true, "10.0.0.2"},
        {state(false, true, "", "2001:db8::2", true), true, true, "2001:db8::2"},
        {state(false, true, "", "fd00::2", false), true, false, "fd00::2"},  // unique-local only
    };
    for (auto& c : cases) {
        EXPECT_EQ(ZMIP::isV6(c.s), c.isV6);
        EXPECT_EQ(ZMIP::isIpV6FullySupported(c.s), c.full);
        EXPECT_EQ(ZMIP::local(c.s), c.local);
    }
}

// Runs inside a fresh network namespace and is skipped when one cannot be entered. The network is
// built up step by step: nothing, then a veth pair with only a unique-local IPv6 address and a
// default route, then a 2001:db8 address, then IPv4. After each step the test checks that the live
// helpers change accordingly.
TEST(ZMIPNamespace, LiveAnswersInAnIPv6OnlyNetwork) {
    std::string why;
    auto net = testpeers::PrivateNetwork::enter(false, &why);
    if (!net) GTEST_SKIP() << "network namespace test skipped: " << why;
    EXPECT_EQ(ZMIP::local(), std::nullopt);
    EXPECT_FALSE(ZMIP::isV6());

    net->mustIp({"link", "add", "tcv0", "type", "veth", "peer", "name", "tcv1"});
    net->mustIp({"link", "set", "tcv1", "up"});
    net->mustIp({"link", "set", "tcv0", "up"});
    // nodad skips duplicate address detection, so the address is usable at once and the checks
    // right after do not race it.
    net->mustIp({"-6", "addr", "add", "fd00:5::2/64", "dev", "tcv0", "nodad"});
    net->mustIp({"-6", "route", "add", "default", "via", "fd00:5::1", "dev", "tcv0"});
    EXPECT_TRUE(ZMIP::isV6());
    EXPECT_FALSE(ZMIP::isIpV6FullySupported());
    EXPECT_EQ(ZMIP::local(), "fd00:5::2");

    net->mustIp({"-6", "addr", "add", "2001:db8:5::2/64", "dev", "tcv0", "nodad"});
    EXPECT_TRUE(ZMIP::isIpV6FullySupported());

    // Adding an IPv4 address and default route turns isV6 off and makes local prefer IPv4, even
    // though the IPv6 route stays.
    net->mustIp({"addr", "add", "198.18.5.2/24", "dev", "tcv0"});
    net->mustIp({"route", "add", "default", "via", "198.18.5.1"});
    EXPECT_FALSE(ZMIP::isV6());
    EXPECT_EQ(ZMIP::local(), "198.18.5.2");
}

// setStateForTesting overrides what the argument-less helpers and ZMNetworkInfo::normal see.
// Passing nullopt restores live reads, which the last line confirms by comparing against the
// current state.
TEST(ZMIP, TestsCanForceTheNetworkState) {
    NetworkState s;
    s.status = NetworkStatus::ReachableViaWiFi;
    s.hasIPv6DefaultRoute = true;
    s.localIPv6 = "fd00::7";
    platform::NetworkInfo::setStateForTesting(s);
    EXPECT_TRUE(ZMIP::isV6());
    EXPECT_FALSE(ZMIP::isIpV6FullySupported());
    EXPECT_EQ(ZMIP::local(), "fd00::7");
    // With only an IPv6 route, normal() resolves to the IPv6 stack.
    EXPECT_EQ(ZMNetworkInfo::normal().resolved().stack, ZMNetworkInfo::Stack::IPv6);
    platform::NetworkInfo::setStateForTesting(std::nullopt);
    EXPECT_EQ(ZMIP::isV6(), ZMIP::isV6(platform::NetworkInfo::current()));
}
