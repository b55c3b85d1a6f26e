/*
 * Answers questions about IP addresses and the network's families. The parameterless calls read
 * the current network state and delegate to the overloads that take a snapshot. The literal checks
 * rely on inet_pton, with the IPv6 one accepting an optional zone suffix.
 */
#include "platform/dns/ZMIP.h"

#include <arpa/inet.h>

#include <cctype>

std::optional<std::string> ZMIP::local() { return local(platform::NetworkInfo::current()); }
bool ZMIP::isV6() { return isV6(platform::NetworkInfo::current()); }
bool ZMIP::isIpV6FullySupported() { return isIpV6FullySupported(platform::NetworkInfo::current()); }

std::optional<std::string> ZMIP::local(const platform::NetworkState& state) {
    std::string a = state.localAddress();
    // Unreachable, or no local address reported, gives nullopt.
    if (!state.reachable() || a.empty()) return std::nullopt;
    return a;
}

bool ZMIP::isV6(const platform::NetworkState& state) {
    return state.hasIPv6DefaultRoute && !state.hasIPv4DefaultRoute;
}

bool ZMIP::isIpV6FullySupported(const platform::NetworkState& state) {
    return state.hasIPv6DefaultRoute && state.hasPublicIPv6;
}

bool ZMIP::mayBeIpV4(const std::string& host) {
    if (host.size() < 7 || host.size() > 15) return false;
    for (char c : host) {
        if ((c < '0' || c > '9') && c != '.') return false;
    }
    return true;
}

bool ZMIP::isIPv4Literal(const std::string& text) {
    in_addr a{};
    // The length check comes before inet_pton; a dotted quad never exceeds 15 characters.
    return text.size() <= 15 && inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool ZMIP::isIPv6Literal(const std::string& text) {
    // Without '%' the find yields npos and addr is the whole text; with one, the zone after it is
    // checked separately.
    std::string addr = text.substr(0, text.find('%'));
    if (addr.size() != text.size()) {
        // A zone must name something: letters, digits and a few separators, nothing else.
        std::string zone = text.substr(addr.size() + 1);
        // "fe80::1%eth0" passes with zone "eth0"; "fe80::1%" fails on its empty zone.
        if (zone.empty() || zone.size() > 15) return false;
        for (char c : zone) {
            if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
        }
    }
    in6_addr a{};
    return !addr.empty() && inet_pton(AF_INET6, addr.c_str(), &a) == 1;
}
