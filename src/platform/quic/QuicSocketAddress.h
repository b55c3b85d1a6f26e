#pragma once
// An IPv4 or IPv6 address with a port, kept as a sockaddr_storage so it can be handed to
// the socket and transport calls as it is.
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

namespace platform::quic {

class QuicSocketAddress {
public:
    QuicSocketAddress();  // unspecified (family AF_UNSPEC)
    // Copies an AF_INET or AF_INET6 address; anything else gives an unspecified address.
    explicit QuicSocketAddress(const ::sockaddr* sa);

    // An IPv4 or IPv6 literal ("127.0.0.1", "::1") with a port; nothing for other text.
    static std::optional<QuicSocketAddress> fromIp(const std::string& ip, uint16_t port);

    int family() const { return storage_.ss_family; }
    bool isInitialized() const { return family() == AF_INET || family() == AF_INET6; }
    const ::sockaddr* sockaddr() const { return reinterpret_cast<const ::sockaddr*>(&storage_); }
    ::sockaddr* mutableSockaddr() { return reinterpret_cast<::sockaddr*>(&storage_); }
    socklen_t length() const;
    uint16_t port() const;
    std::string ipText() const;   // "127.0.0.1", "::1"; "" when unspecified
    std::string toString() const;  // "127.0.0.1:443", "[::1]:443"

    // Whether `other` is this address and port, compared in this address's family: IPv6
    // compares the 16-byte address and the port, IPv4 the 4-byte address and the port, and an
    // unspecified address matches nothing.
    bool matches(const ::sockaddr* other) const;

    bool operator==(const QuicSocketAddress& o) const { return o.isInitialized() && matches(o.sockaddr()); }

private:
    sockaddr_storage storage_{};
};

}  // namespace platform::quic
