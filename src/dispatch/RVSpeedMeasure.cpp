/*
 * Runs repeated speed-measurement passes over dispatched domains and keeps, for each domain, its
 * addresses in preferred order. start() prevents overlapping passes and queues pass() on the
 * serial queue. pass() calls run() for each domain, which resolves the lines (getIps), probes them
 * (httpMeasure) and reports the timings (query). The service's answer, handled on the same queue,
 * stores either the server's order or the measured order, updates ttl_, previousIp_ and
 * lastTimes_, and may queue extra probes (runTask). lock_ guards the maps, the local address and
 * the DNS managers, while runningLock_ guards only the running flag.
 */
#include "dispatch/RVSpeedMeasure.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "platform/runtime/LogTags.h"
#include "platform/dns/ZMDnsManager.h"
#include "platform/dns/ZMDnspodFree.h"
#include "platform/dns/ZMIP.h"
#include "platform/dns/ZMResolver.h"
#include "platform/foundation/Json.h"
#include <tidecast/platform/foundation/Settings.h>
#include "platform/net/NetworkInfo.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Log.h"

namespace json = platform::json;

namespace {

// Keeps only the IP-literal answers, in their original order.
std::vector<std::string> literals(std::vector<std::string> addresses) {
    std::erase_if(addresses, [](const std::string& a) { return !ZMIP::isIPLiteral(a); });
    return addresses;
}

// The IP-literal strings of a JSON array, at most `limit` of them.
std::vector<std::string> literalStrings(const json::Json* array, size_t limit) {
    std::vector<std::string> out;
    if (!array || !array->is_array()) return out;
    for (const auto& v : *array) {
        // The limit counts kept strings only, so entries that are not strings or not literals do
        // not use it up.
        if (out.size() >= limit) break;
        if (auto s = json::asString(v); s && ZMIP::isIPLiteral(*s)) out.push_back(*s);
    }
    return out;
}

std::string probeURL(const std::string& ip, uint16_t port) {
    const bool v6 = ip.find(':') != std::string::npos;
    return fmt::format("http://{}{}{}:{}/ping", v6 ? "[" : "", ip, v6 ? "]" : "", port);
}

}  // namespace

// The constructor is private, so create() is the only way in, and the object always lives in a
// shared_ptr as shared_from_this() requires.
std::shared_ptr<RVSpeedMeasure> RVSpeedMeasure::create() { return std::shared_ptr<RVSpeedMeasure>(new RVSpeedMeasure()); }

RVSpeedMeasure::RVSpeedMeasure()
    : scheduler_(Scheduler::create()),
      queue_(platform::DispatchQueue::create("rova.queue.speed.measure")),
      service_(platform::Settings::current().speedQueryURL, "speed measure") {
    const auto settings = platform::Settings::current();
    probePort_ = settings.speedProbePort;
    // An invalid probe host leaves probeHost_ empty, which turns off every probe; an empty setting
    // turns them off without a log line.
    if (RVHttpSpeedMeasure::isValidProbeHost(settings.speedProbeHost)) {
        probeHost_ = settings.speedProbeHost;
    } else if (!settings.speedProbeHost.empty()) {
        RVLogError(kRVLogTagStat, "speed measure: the probe host is no host name; nothing is measured");
    }
    defaultDns_ = ZMDnsManager::create({ZMDnspodFree::create(), ZMResolver::systemResolver(), ZMResolver::fixedServer()},
                                       ZMNetworkInfo::normal());
}

std::optional<std::string> RVSpeedMeasure::localIp() { return ZMIP::local(); }

void RVSpeedMeasure::start() {
    {
        const auto current = localIp();
        std::lock_guard lock(lock_);
        if (!previousIp_) previousIp_ = current;
    }
    if (!isEnable()) return;
    {
        // Only one pass runs at a time: start() returns while running_ is set, and pass() clears
        // the flag when it finishes.
        std::lock_guard lock(runningLock_);
        if (running_) return;
        running_ = true;
    }
    queue_->async([self = shared_from_this()] { self->pass(); });
}

void RVSpeedMeasure::pass() {
    std::vector<std::string> domains;
    {
        std::lock_guard lock(lock_);
        // The domains are copied under the lock, so the slow probes run without holding it.
        for (const auto& [domain, _] : cnames_) domains.push_back(domain);
    }
    if (probeHost_.empty() || probePort_ == 0) {
        if (!domains.empty()) RVLogDebug(kRVLogTagStat, "speed measure: no probe host is set; nothing is measured");
    } else {
        for (const auto& domain : domains) run(domain);
    }
    {
        std::lock_guard lock(runningLock_);
        running_ = false;
    }
    // A weak pointer lets the measure be destroyed between passes; the next start() happens after
    // ttl() only while the measure still lives.
    std::weak_ptr<RVSpeedMeasure> weak = shared_from_this();
    scheduler_->delayRun(ttl(), [weak] {
        if (auto self = weak.lock()) self->start();
    });
}

void RVSpeedMeasure::setDns(const std::shared_ptr<ZMDnsManager>& dns) {
    if (!dns) return;
    std::lock_guard lock(lock_);
    if (!dns_) dns_ = dns;
}

std::shared_ptr<ZMDnsManager> RVSpeedMeasure::dns() const {
    std::lock_guard lock(lock_);
    return dns_;
}

std::shared_ptr<ZMDnsManager> RVSpeedMeasure::manager() const {
    std::lock_guard lock(lock_);
    return dns_ ? dns_ : defaultDns_;
}

void RVSpeedMeasure::setDomain(const std::string& domain, const std::vector<std::string>& cnames) {
    std::lock_guard lock(lock_);
    cnames_[domain] = cnames;
}

std::optional<RVAddress> RVSpeedMeasure::fast(const std::string& domain, size_t index) {
    const auto current = localIp();
    {
        std::lock_guard lock(lock_);
        // Both sides may be nullopt, and that counts as unchanged.
        if (current == previousIp_) {
            auto it = addresses_.find(domain);
            // A domain without results, or an index past the end, gives nullopt without starting a
            // pass.
            if (it == addresses_.end() || index >= it->second.size()) return std::nullopt;
            return it->second[index];
        }
    }
    // The network changed: what was measured belongs to another address.
    start();
    return std::nullopt;
}

void RVSpeedMeasure::run(const std::string& domain) {
    std::vector<std::string> cnames;
    bool skip = false;
    const auto current = localIp();
    {
        std::lock_guard lock(lock_);
        auto c = cnames_.find(domain);
        if (c == cnames_.end()) return;
        cnames = c->second;
        auto a = addresses_.find(domain);
        auto t = lastTimes_.find(domain);
        // A domain is skipped only when it has results and a server-ordered time younger than
        // ttl() seconds (1800 gives 1,800,000 ms), and the local address is unchanged.
        if (a != addresses_.end() && !a->second.empty() && t != lastTimes_.end()) {
            const uint64_t now = platform::Clock::monotonicMs();
            skip = now - t->second < ttl() * 1000 && current == previousIp_;
        }
    }
    if (skip) return;
    auto ips = getIps(cnames);
    // When resolution fails, nothing is probed, but query() still reports the empty result.
    auto results = httpMeasure(ips.value_or(std::vector<CnameIp>{}));
    query(domain, results);
}

std::optional<std::vector<CnameIp>> RVSpeedMeasure::getIps(const std::vector<std::string>& cnames) {
    if (cnames.empty()) return std::nullopt;
    auto dns = manager();
    std::vector<CnameIp> out;
    if (cnames.size() == 1) {
        auto answers = literals(dns->query(cnames.front()));
        if (answers.size() > 2) {
            std::sort(answers.begin(), answers.end());
            answers = {answers.front(), answers.back()};
        }
        for (auto& ip : answers) out.emplace_back(cnames.front(), ip);
    } else {
        for (const auto& cname : cnames) {
            auto answers = literals(dns->query(cname));
            // A name with no literal answer is left out.
            if (!answers.empty()) out.emplace_back(cname, answers.front());
        }
    }
    return out;
}

std::vector<RVHttpSpeedMeasureResult> RVSpeedMeasure::httpMeasure(const std::vector<CnameIp>& addresses) {
    std::vector<RVHttpSpeedMeasureResult> results;
    if (probeHost_.empty() || probePort_ == 0) return results;
    auto dns = manager();
    for (const auto& pair : addresses) {
        if (!ZMIP::isIPLiteral(pair.ip())) continue;
        auto r = RVHttpSpeedMeasure::measure(probeURL(pair.ip(), probePort_), kRVDefaultHttpPingSize, dns);
        if (!r) continue;
        // The line name replaces the URL host that the probe recorded, so each result ties back to
        // its CNAME.
        r->setDomain(pair.cname());
        results.push_back(std::move(*r));
    }
    // A stable sort by send time keeps the probe order among equal times.
    std::stable_sort(results.begin(), results.end(), [](const auto& a, const auto& b) {
        return a.sendDuration() < b.sendDuration();
    });
    return results;
}

std::vector<RVHttpSpeedMeasureResult> RVSpeedMeasure::httpMeasureIp(const std::vector<std::string>& addresses) {
    std::vector<CnameIp> pairs;
    // A raw address stands as its own line name.
    for (const auto& ip : addresses) pairs.emplace_back(ip, ip);
    return httpMeasure(pairs);
}

std::optional<std::string> RVSpeedMeasure::networkType() {
    const auto state = platform::NetworkInfo::current();
    if (!state.reachable()) return "None";
    if (state.kind == platform::InterfaceKind::Cellular) return std::nullopt;  // no radio technology here
    return "WIFI";
}

nlohmann::json RVSpeedMeasure::buildQuery(const std::vector<RVHttpSpeedMeasureResult>& results) const {
    json::Json body = json::Json::object();
    body["method"] = "publish";
    if (auto ip = previousIp()) body["ip"] = *ip;
    if (auto net = networkType()) body["net"] = *net;
    // "dns" is always sent as an empty string, and sendBytes is always kRVDefaultHttpPingSize,
    // whatever was actually probed.
    body["dns"] = "";
    json::Json speeds = json::Json::array();
    for (const auto& r : results) {
        speeds.push_back({{"domain", r.domain()},
                          {"serverIP", r.ip()},
                          {"sendBytes", kRVDefaultHttpPingSize},
                          {"connect", r.connectDuration()},
                          {"durationMs", r.sendDuration()}});
    }
    body["speeds"] = std::move(speeds);
    return body;
}

void RVSpeedMeasure::query(const std::string& domain, const std::vector<RVHttpSpeedMeasureResult>& results) {
    // The callback holds a strong reference and copies of domain and results, so all of them
    // outlive this call.
    auto self = shared_from_this();
    service_.post(
        "v2/query", buildQuery(results),
        [self, domain, results](std::optional<std::string> body) {
            std::optional<json::Json> reply;
            if (body) reply = json::parseObject(*body);
            if (reply) {
                if (auto ttl = json::getDouble(*reply, "ttl")) {
                    // The ttl is floored and then clamped: 30.7 gives 60, 3600.9 gives 3600, and
                    // 100000 gives 86400.
                    self->ttl_.store(static_cast<uint64_t>(
                        std::clamp(std::floor(*ttl), static_cast<double>(kMinTtl), static_cast<double>(kMaxTtl))));
                }
            }
            const json::Json* ips = reply ? json::getArray(*reply, "ips") : nullptr;
            // A missing or empty ips array counts as no answer: the measured order stays and no
            // tasks run.
            const bool ordered = ips && !ips->empty();
            if (ordered) {
                // The array's own size is passed as the limit, so every literal string in it is
                // kept.
                self->sortByIps(literalStrings(ips, ips->size()), results, domain);
            } else {
                self->setResult(results, domain);  // no answer: the measured order
            }
            const auto current = localIp();
            {
                // Either way the results were measured from the address the device has now;
                // only a server-ordered result counts as fresh for the time to live.
                std::lock_guard lock(self->lock_);
                if (ordered) self->lastTimes_[domain] = platform::Clock::monotonicMs();
                self->previousIp_ = current;
            }
            // Extra addresses are probed only with a server order, and at most kMaxTasks literals
            // of them.
            if (ordered) self->runTask(literalStrings(json::getArray(*reply, "tasks"), kMaxTasks));
        },
        queue_);
}

void RVSpeedMeasure::sortByIps(const std::vector<std::string>& ips, const std::vector<RVHttpSpeedMeasureResult>& results,
                               const std::string& domain) {
    std::vector<RVAddress> ordered;
    // The service's order wins, and a measured address that the service does not list is dropped.
    for (const auto& ip : ips) {
        for (const auto& r : results) {
            if (r.ip() == ip) ordered.emplace_back(r.domain(), r.ip(), r.connectDuration(), r.sendDuration());
        }
    }
    std::lock_guard lock(lock_);
    addresses_[domain] = std::move(ordered);
}

void RVSpeedMeasure::setResult(const std::vector<RVHttpSpeedMeasureResult>& results, const std::string& domain) {
    std::vector<RVAddress> measured;
    for (const auto& r : results) measured.emplace_back(r.domain(), r.ip(), r.connectDuration(), r.sendDuration());
    std::lock_guard lock(lock_);
    addresses_[domain] = std::move(measured);
}

void RVSpeedMeasure::runTask(const std::vector<std::string>& addresses) {
    // These probes run on the serial queue after whatever is already queued there; their reply is
    // only logged.
    queue_->async([self = shared_from_this(), addresses] {
        auto results = self->httpMeasureIp(addresses);
        self->service_.post(
            "v1/quality", self->buildQuery(results),
            [](std::optional<std::string>) { RVLogVerbose(kRVLogTagStat, "run task"); }, self->queue_);
    });
}

std::optional<std::string> RVSpeedMeasure::previousIp() const {
    std::lock_guard lock(lock_);
    return previousIp_;
}

std::map<std::string, std::vector<std::string>> RVSpeedMeasure::cnames() const {
    std::lock_guard lock(lock_);
    return cnames_;
}

std::vector<RVAddress> RVSpeedMeasure::addresses(const std::string& domain) const {
    std::lock_guard lock(lock_);
    auto it = addresses_.find(domain);
    return it == addresses_.end() ? std::vector<RVAddress>{} : it->second;
}

platform::URL URLViaSpeedMeasure(const platform::URL& url, const std::shared_ptr<RVSpeedMeasure>& measure) {
    if (!measure || !measure->isEnable()) return url;
    // fast() may start a pass when the local address changed; index 0 is the best address.
    auto best = measure->fast(url.host(), 0);
    if (!best) return url;
    // When the host cannot be replaced, the original URL is returned.
    return url.withHost(best->ip()).value_or(url);
}
