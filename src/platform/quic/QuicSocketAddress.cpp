/*
 * Builds and inspects addresses kept in a sockaddr_storage. The constructors and fromIp fill it,
 * and each accessor first branches on the stored family: AF_INET and AF_INET6 read their own
 * struct, and anything else yields 0, an empty string or no match. Ports are kept in network byte
 * order and converted on the way in and out.
 */
#include "platform/quic/QuicSocketAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace platform::quic {

QuicSocketAddress::QuicSocketAddress() { storage_.ss_family = AF_UNSPEC; }

// Only the bytes of the known struct are copied; the rest of storage_ stays zeroed by its
// initializer, and a null or unknown sockaddr leaves the family AF_UNSPEC.
QuicSocketAddress::QuicSocketAddress(const ::sockaddr* sa) {
    storage_.ss_family = AF_UNSPEC;
    if (!sa) return;
    if (sa->sa_family == AF_INET) std::memcpy(&storage_, sa, sizeof(sockaddr_in));
    else if (sa->sa_family == AF_INET6) std::memcpy(&storage_, sa, sizeof(sockaddr_in6));
}

std::optional<QuicSocketAddress> QuicSocketAddress::fromIp(const std::string& ip, uint16_t port) {
    QuicSocketAddress a;
    sockaddr_in v4{};
    // IPv4 is tried first, and text such as "::1" fails it and is then parsed as IPv6.
    if (inet_pton(AF_INET, ip.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        std::memcpy(&a.storage_, &v4, sizeof v4);
        return a;
    }
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET6, ip.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        std::memcpy(&a.storage_, &v6, sizeof v6);
        return a;
    }
    return std::nullopt;
}

socklen_t QuicSocketAddress::length() const {
    if (family() == AF_INET) return sizeof(sockaddr_in);
    if (family() == AF_INET6) return sizeof(sockaddr_in6);
    return 0;
}

uint16_t QuicSocketAddress::port() const {
    if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
    if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
    return 0;
}

std::string QuicSocketAddress::ipText() const {
    // Zero-filled so an unspecified address returns an empty string.
    char buf[INET6_ADDRSTRLEN] = {0};
    if (family() == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, buf, sizeof buf);
    else if (family() == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, buf, sizeof buf);
    return buf;
}

// GCC 12 warns -Wrestrict inside libstdc++ for "literal" + std::string (a known false positive
// of its inlined memcpy); the concatenation is fine.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
std::string QuicSocketAddress::toString() const {
    // IPv6 text is bracketed so the colon before the port stands apart: "::1" with port 443 gives
    // "[::1]:443".
    if (family() == AF_INET6) return "[" + ipText() + "]:" + std::to_string(port());
    if (family() == AF_INET) return ipText() + ":" + std::to_string(port());
    return "(unspecified)";
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool QuicSocketAddress::matches(const ::sockaddr* other) const {
    if (!other) return false;
    if (family() == AF_INET6) {
        if (other->sa_family != AF_INET6) return false;
        auto* a = reinterpret_cast<const sockaddr_in6*>(&storage_);
        auto* b = reinterpret_cast<const sockaddr_in6*>(other);
        // Only the port and the 16 address bytes are compared, so two IPv6 addresses that differ
        // only in flow label or scope id match.
        return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, 16) == 0;
    }
    if (family() == AF_INET) {
        if (other->sa_family != AF_INET) return false;
        auto* a = reinterpret_cast<const sockaddr_in*>(&storage_);
        auto* b = reinterpret_cast<const sockaddr_in*>(other);
        return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
    }
    return false;
}

}  // namespace platform::quic
