#pragma once
// What a streaming session asks of the publish-dispatch service before it connects: whether
// dispatch is on, which line to publish a URL to, and the QUIC settings of the URL's publish
// domain. The session reads the process-wide instance at every start; by default that is the
// process's dispatch client (RVVeskPublishDispatch), which is off without a dispatch service
// in the settings (every URL is then published as given, over TCP).
//
// Implementations are called on the session's queue and must be thread-safe; query() may
// block for as long as the client's own bounds allow.
#include <cstdint>
#include <memory>
#include <optional>

#include <tidecast/Export.h>
#include <tidecast/platform/foundation/URL.h>

class ZMDnsManager;

// The QUIC settings of one dispatched domain.
struct TIDECAST_API RVPublishQuicConfig {
    static constexpr uint64_t kModeWhenEnabled = 0;  // QUIC when the application enabled it
    static constexpr uint64_t kModeAlways = 1;
    static constexpr uint64_t kModeNever = 2;

    uint64_t mode = kModeNever;
    // UDP ports [portFirst, portFirst + portLength); a length of 0 means portFirst alone.
    uint64_t portFirst = 0;
    uint64_t portLength = 0;
};

class TIDECAST_API RVPublishDispatch {
public:
    virtual ~RVPublishDispatch() = default;

    // Whether dispatch queries are made.
    virtual bool enable() const = 0;
    // The URL to publish to: the URL itself when the client knows no line for its domain,
    // another URL when it does, nothing when it has no answer.
    virtual std::optional<platform::URL> query(const platform::URL& url) = 0;
    // The QUIC settings of the URL's domain, or nothing.
    virtual std::optional<RVPublishQuicConfig> quicConfigForURL(const platform::URL& url) = 0;
    // A DNS manager for the client's own lookups (the client keeps the first it gets).
    virtual void setDns(const std::shared_ptr<ZMDnsManager>& dns) = 0;

    // The process-wide instance.
    static std::shared_ptr<RVPublishDispatch> shared();
    // Installs the instance every session uses from its next start on; nullptr puts the
    // process's dispatch client back.
    static void setShared(std::shared_ptr<RVPublishDispatch> dispatch);
};
