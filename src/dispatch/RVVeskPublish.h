#pragma once
// The process-wide client of the publish-dispatch service.
//
// It keeps the dispatch configuration (RVVeskPublishConifg): per ingest domain the publish
// lines and QUIC settings. start() loads the cache file ("rovaz.c" in the application's
// Documents folder: the last accepted "v2/config" reply) and asks the service for a fresh
// configuration of every known domain; a query for a domain without a record asks again,
// for the known domains plus that one. An accepted reply replaces the configuration, is
// written to the cache file and is announced to the delegates (on the global queue); a reply
// that is not accepted (no reply, an HTTP status other than 200, no JSON object, no numeric
// ttl, tables of the wrong type) changes nothing and announces nothing. At most one request
// per triggering domain is in flight.
//
// The service's base URL is the settings record's dispatchURL (platform::Settings). Without
// one (or with one that is not https) the client is off: disabled, no cache is read and
// nothing is sent.
//
// query() gives the URL to publish to: the host replaced by the fastest measured address of
// the domain's lines (through the environment's speed measure), or the URL unchanged.
// quicConfigForURL() gives the domain's QUIC settings. Both look the domain up with
// realDomain(). Safe from any thread.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/RVDispatchService.h"
#include "dispatch/RVQuicConfig.h"
#include "dispatch/RVVeskPublishConifg.h"
#include "dispatch/RVVeskPublishLines.h"
#include <tidecast/platform/foundation/URL.h>
#include <tidecast/platform/runtime/DispatchQueue.h>

class RVSpeedMeasure;
class ZMDnsManager;

struct RVVeskPublishConfigChangeDelegate {
    virtual ~RVVeskPublishConfigChangeDelegate() = default;
    // A new configuration was received and saved.
    virtual void onConfigChange() = 0;
};

class RVVeskPublish : public std::enable_shared_from_this<RVVeskPublish> {
public:
    static constexpr const char* kCacheFileName = "rovaz.c";

    // Made once, with the settings' dispatch service URL.
    static std::shared_ptr<RVVeskPublish> sharedInstance();
    // init: a client of the service at `server` (empty: off).
    static std::shared_ptr<RVVeskPublish> create(std::string server);

    void start();
    // The first manager given wins; it is handed on to the speed measure.
    void setDns(const std::shared_ptr<ZMDnsManager>& dns);
    std::shared_ptr<ZMDnsManager> dns() const;
    // The environment's speed measure, which query() and queryIps() read.
    void setSpeedMeasure(const std::shared_ptr<RVSpeedMeasure>& measure);
    std::shared_ptr<RVSpeedMeasure> speedMeasure() const;

    platform::URL query(const platform::URL& url);
    std::vector<std::string> queryIps(const std::string& domain);
    std::optional<RVQuicConfig> quicConfigForURL(const platform::URL& url) const;
    platform::URL lineQuery(const platform::URL& url);
    std::vector<std::string> lineIps(const std::string& domain);

    void loadFromLocal();
    // Asks the service for the known domains plus `domain`; nothing when that list is empty,
    // when the service is off, or while a request for the same trigger is in flight.
    void loadFromNet(const std::optional<std::string>& domain);
    std::optional<nlohmann::json> buildConfigRequest(const std::optional<std::string>& domain) const;
    void notifyChange();
    void syncMeasureLine(const std::shared_ptr<RVSpeedMeasure>& measure) const;
    void addNotifyDelegate(const std::shared_ptr<RVVeskPublishConfigChangeDelegate>& delegate);
    void removeNotifyDelegate(const std::shared_ptr<RVVeskPublishConfigChangeDelegate>& delegate);

    bool enable() const { return enable_.load(); }
    void setEnable(bool enable) { enable_.store(enable); }

    const RVVeskPublishConifg& config() const { return config_; }
    const std::string& server() const { return service_.baseURL(); }
    const std::string& configPath() const { return configPath_; }

    // The publish domain of a URL: its host, except that for a host that may be an IPv4
    // address the last "domain" or "wsHost" query item that passes checkDomain() names it.
    static std::string realDomain(const platform::URL& url);
    // Whether `text` (at most kMaxCheckedLength bytes) looks like a host, optionally with
    // user information, port and path.
    static bool checkDomain(const std::string& text);
    static constexpr size_t kMaxCheckedLength = 512;

private:
    explicit RVVeskPublish(std::string server);
    // Marks a request for `trigger` ("" for start) as out; false when one already is, or
    // when the service is off.
    bool claim(const std::string& trigger);
    void refresh(const std::string& domain);  // claims, then sends from the global queue
    void send(const std::string& trigger);
    void handleReply(const std::string& body);

    std::atomic<bool> enable_{true};
    RVVeskPublishConifg config_;
    RVDispatchService service_;
    std::string configPath_;
    platform::DispatchQueuePtr queue_;  // replies are handled one at a time

    mutable std::mutex lock_;
    std::vector<std::shared_ptr<RVVeskPublishConfigChangeDelegate>> delegates_;
    std::shared_ptr<ZMDnsManager> dns_;
    std::shared_ptr<RVSpeedMeasure> measure_;
    std::set<std::string> inFlight_;  // triggering domains ("" for start) with a request out
};

// The URL with its host replaced by the first address the manager gives for it (IPv6 in
// brackets); unchanged when there is none.
platform::URL URLViaLumenDNS(const platform::URL& url, const std::shared_ptr<ZMDnsManager>& dns);
