#pragma once
// A resolver that asks an HTTP-DNS service instead of a DNS server:
//   GET <service URL>?dn=<name>&ttl=1          for IPv4 (on dual-stack networks too)
//   GET <service URL>?dn=<name>&ttl=1&type=AAAA on IPv6-only networks
// The reply body is "addr;addr;...,ttl" (the ",ttl" part may be missing; an empty body
// means no answer). Only addresses of the asked family are kept; anything else in the
// reply is ignored.
//
// The service is reached over HTTPS only, with the server's certificate verified (the
// system trust store plus the settings' extra CA file). The service URL is a setting
// (platform::Settings::httpDnsURL): without one, or with a URL that is not https, the
// resolver is off and answers nothing.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/dns/ZMResolverProtocol.h"

namespace platform {
class HttpClient;
}

class ZMDnspodFree : public ZMResolverProtocol, public std::enable_shared_from_this<ZMDnspodFree> {
public:
    struct Options {
        std::chrono::milliseconds timeout{3000};  // the whole HTTPS exchange
    };

    // init: the service URL from the settings.
    static std::shared_ptr<ZMDnspodFree> create();
    static std::shared_ptr<ZMDnspodFree> create(const std::string& serviceURL, Options options);

    std::vector<ZMRecord> query(const std::string& domain, const ZMNetworkInfo& network) override;

    bool isValid() const { return valid_; }
    const std::string& serviceURL() const { return url_; }

    // The records of a reply body for the asked type (ZMRecord::A or ZMRecord::AAAA).
    static std::vector<ZMRecord> parseReply(const std::string& body, uint16_t type);

private:
    ZMDnspodFree() = default;

    std::string url_;
    bool valid_ = false;
    Options options_;
    std::shared_ptr<platform::HttpClient> client_;
};
