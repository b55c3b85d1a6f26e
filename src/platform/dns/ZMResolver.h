#pragma once
// Classic DNS resolvers.
//  - systemResolver(): the system's own lookup (getaddrinfo: hosts file and the servers of
//    /etc/resolv.conf), abandoned after the timeout budget;
//  - create(address, port): asks one DNS server directly over UDP (TCP on truncation)
//    through c-ares. c-ares sends random query ids and drops any reply whose id, question
//    or source address does not match what it asked, so a stray or forged datagram is
//    ignored while it waits for the real answer.
// Both ask for A and/or AAAA records as the network description wants and give A records
// first. The budget of one query is timeout x tries; an answer is never waited for longer.
//
// systemDnsServer() is the first "nameserver" of /etc/resolv.conf (nullopt when none).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dns/ZMResolverProtocol.h"

class ZMResolver : public ZMResolverProtocol, public std::enable_shared_from_this<ZMResolver> {
public:
    struct Options {
        std::chrono::milliseconds timeout{2000};  // per try
        int tries = 2;
    };

    static std::shared_ptr<ZMResolver> systemResolver();
    static std::shared_ptr<ZMResolver> systemResolver(Options options);
    // `address` is an IPv4 or IPv6 literal (brackets allowed). A resolver made with anything
    // else is invalid: it logs once and answers nothing.
    static std::shared_ptr<ZMResolver> create(const std::string& address, uint16_t port = 53);
    static std::shared_ptr<ZMResolver> create(const std::string& address, uint16_t port, Options options);
    // The fixed DNS server of the settings (platform::Settings dnsServerAddress and
    // dnsServerPort); nullptr when none is set, which a manager leaves out.
    static std::shared_ptr<ZMResolver> fixedServer();

    static std::optional<std::string> systemDnsServer();
    // The "nameserver" addresses of a resolv.conf text, in order; lines that are not a valid
    // address are skipped.
    static std::vector<std::string> parseResolvConf(const std::string& text);
    static std::vector<std::string> systemDnsServers(const std::string& path = "/etc/resolv.conf");

    std::vector<ZMRecord> query(const std::string& domain, const ZMNetworkInfo& network) override;

    bool isSystem() const { return system_; }
    bool isValid() const { return system_ || family_ != 0; }
    const std::string& address() const { return address_; }
    uint16_t port() const { return port_; }

private:
    ZMResolver() = default;
    std::vector<ZMRecord> querySystem(const std::string& domain, const ZMNetworkInfo& network) const;
    std::vector<ZMRecord> queryServer(const std::string& domain, const ZMNetworkInfo& network) const;
    std::chrono::milliseconds budget() const;

    bool system_ = false;
    std::string address_;
    uint16_t port_ = 53;
    int family_ = 0;
    unsigned char addr_[16] = {};
    Options options_;
};
