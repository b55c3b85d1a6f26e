#pragma once
// Publish-line speed measurement: which address of a dispatched domain's lines takes data
// fastest.
//
// A pass (start) runs on the measure's own serial queue. For every domain handed over with
// setDomain() it resolves the lines (one name: at most two addresses, the smallest and the
// largest as text; several names: the first address of each), uploads a probe to each
// address (RVHttpSpeedMeasure), and reports the timings to the speed service ("v2/query").
// The service answers with the preferred order of the addresses, a time to live and extra
// addresses to probe, whose timings go to "v1/quality". Without an answer the measured
// order (fastest first) is kept. Passes repeat every ttl seconds, and at once when the
// device's local address changed (seen by fast()); a domain measured within the ttl from
// the same local address is skipped.
//
// Only IP literals are used, whether they come from DNS or from the service; a time to live
// from the service is kept within [kMinTtl, kMaxTtl] seconds, and at most kMaxTasks extra
// addresses are probed per answer. Services and probes come from the settings record
// (speedQueryURL, speedProbeHost, speedProbePort): without a probe host no probe is made,
// without a speed service URL nothing is reported (the measured order is kept).
//
// Safe from any thread. Probes block the measure's queue (each phase at most 10 s).
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/CnameIp.h"
#include "dispatch/RVAddress.h"
#include "dispatch/RVDispatchService.h"
#include "dispatch/RVHttpSpeedMeasure.h"
#include "dispatch/Scheduler.h"
#include <tidecast/platform/foundation/URL.h>
#include <tidecast/platform/runtime/DispatchQueue.h>

class ZMDnsManager;

class RVSpeedMeasure : public std::enable_shared_from_this<RVSpeedMeasure> {
public:
    static constexpr uint64_t kDefaultTtl = 1800;
    static constexpr uint64_t kMinTtl = 60;
    static constexpr uint64_t kMaxTtl = 86400;
    static constexpr size_t kMaxTasks = 16;

    // init: reads the settings record.
    static std::shared_ptr<RVSpeedMeasure> create();

    static std::optional<std::string> localIp();

    // One measurement pass (see above); nothing when disabled or while a pass is starting.
    void start();
    // The first manager given wins; until then a default one (HTTP-DNS, the system
    // resolver, the settings' fixed DNS server) serves.
    void setDns(const std::shared_ptr<ZMDnsManager>& dns);
    bool isEnable() const { return enable_.load(); }
    void setEnable(bool enable) { enable_.store(enable); }
    void enable() { enable_.store(true); }  // enable: whatever the argument

    // Replaces the lines to measure for `domain`.
    void setDomain(const std::string& domain, const std::vector<std::string>& cnames);
    // The domain's measured address at `index` (best first), while the local address is the
    // one the results belong to; after a change of it, starts a pass and answers nullopt.
    std::optional<RVAddress> fast(const std::string& domain, size_t index);

    // ---- the steps of a pass, public for the dispatch client and for tests ----
    void run(const std::string& domain);
    std::optional<std::vector<CnameIp>> getIps(const std::vector<std::string>& cnames);
    std::vector<RVHttpSpeedMeasureResult> httpMeasure(const std::vector<CnameIp>& addresses);
    std::vector<RVHttpSpeedMeasureResult> httpMeasureIp(const std::vector<std::string>& addresses);
    void query(const std::string& domain, const std::vector<RVHttpSpeedMeasureResult>& results);
    void sortByIps(const std::vector<std::string>& ips, const std::vector<RVHttpSpeedMeasureResult>& results,
                   const std::string& domain);
    void setResult(const std::vector<RVHttpSpeedMeasureResult>& results, const std::string& domain);
    void runTask(const std::vector<std::string>& addresses);
    nlohmann::json buildQuery(const std::vector<RVHttpSpeedMeasureResult>& results) const;

    // ---- state, for callers and tests ----
    uint64_t ttl() const { return ttl_.load(); }
    std::optional<std::string> previousIp() const;
    std::map<std::string, std::vector<std::string>> cnames() const;
    std::vector<RVAddress> addresses(const std::string& domain) const;
    std::shared_ptr<ZMDnsManager> dns() const;
    // The queue passes, probes and the service's answers run on.
    const platform::DispatchQueuePtr& queue() const { return queue_; }
    const std::shared_ptr<Scheduler>& scheduler() const { return scheduler_; }
    // The Host header's name; empty when the settings give no valid one (nothing is measured).
    const std::string& probeHost() const { return probeHost_; }
    // "None" off the network, "WIFI" on a local network; nullopt on a cellular link whose
    // radio technology is unknown.
    static std::optional<std::string> networkType();

private:
    RVSpeedMeasure();
    void pass();
    std::shared_ptr<ZMDnsManager> manager() const;

    std::atomic<bool> enable_{false};
    std::mutex runningLock_;
    bool running_ = false;
    std::atomic<uint64_t> ttl_{kDefaultTtl};

    mutable std::mutex lock_;
    std::map<std::string, std::vector<std::string>> cnames_;
    std::map<std::string, std::vector<RVAddress>> addresses_;
    std::map<std::string, uint64_t> lastTimes_;  // monotonic ms of the last server-ordered result
    std::optional<std::string> previousIp_;
    std::shared_ptr<ZMDnsManager> dns_;
    std::shared_ptr<ZMDnsManager> defaultDns_;

    std::shared_ptr<Scheduler> scheduler_;
    platform::DispatchQueuePtr queue_;
    RVDispatchService service_;
    std::string probeHost_;
    uint16_t probePort_ = kRVDefaultHttpPingPort;
};

// The URL with its host replaced by the best measured address of that host (IPv6 in
// brackets); the URL itself while the measure is disabled or has no address for it.
platform::URL URLViaSpeedMeasure(const platform::URL& url, const std::shared_ptr<RVSpeedMeasure>& measure);
