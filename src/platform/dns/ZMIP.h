#pragma once
// IP helpers of the DNS framework: the device's local address, literal checks and what the
// current network offers for IPv6.
//  - local(): the address the default route goes out with (IPv4 first, else IPv6), or
//    nullopt without a default route;
//  - isV6(): the device is on an IPv6-only network (an IPv6 default route, no IPv4 one);
//  - isIpV6FullySupported(): IPv6 works end to end from here (an IPv6 default route and a
//    public, non-unique-local IPv6 address on its link);
//  - mayBeIpV4(): 7 to 15 characters, each a decimal digit or a dot. It is a cheap guess:
//    "999.1.1.1" may be one, "1.2.3.4.5" too; isIPv4Literal() is the strict test.
// Every call reads the network afresh (rtnetlink) and keeps nothing.
#include <optional>
#include <string>

#include "platform/net/NetworkInfo.h"

class ZMIP {
public:
    static std::optional<std::string> local();
    static bool mayBeIpV4(const std::string& host);
    static bool isV6();
    static bool isIpV6FullySupported();

    // The same answers for a given snapshot of the network.
    static std::optional<std::string> local(const platform::NetworkState& state);
    static bool isV6(const platform::NetworkState& state);
    static bool isIpV6FullySupported(const platform::NetworkState& state);

    // Strict literal checks: a dotted quad of 0..255; an IPv6 address with an optional
    // "%zone" and without brackets.
    static bool isIPv4Literal(const std::string& text);
    static bool isIPv6Literal(const std::string& text);
    static bool isIPLiteral(const std::string& text) { return isIPv4Literal(text) || isIPv6Literal(text); }
};
