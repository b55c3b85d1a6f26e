/*
 * Keeps the dispatch configuration for the publish client and refreshes it from the dispatch
 * service. start() reads the cache file into config_ and then posts a request for every known
 * domain. query() and queryIps() look a domain up in config_. An unknown domain queues a refresh
 * and gets the unchanged URL or name for now; a dispatched domain is routed through the speed
 * measure. Replies arrive on queue_ and go to handleReply(), which updates config_, rewrites the
 * cache and notifies delegates. inFlight_, guarded by lock_, allows one outstanding request per
 * trigger and is released by each send path.
 */
#include "dispatch/RVVeskPublish.h"

#include <algorithm>
#include <regex>

#include "platform/runtime/LogTags.h"
#include "dispatch/RVSpeedMeasure.h"
#include "platform/dns/ZMDnsManager.h"
#include "platform/dns/ZMIP.h"
#include <tidecast/platform/foundation/Application.h>
#include "platform/foundation/Files.h"
#include <tidecast/platform/foundation/Settings.h>
#include "platform/runtime/Log.h"
#include "report/RVDeviceInfo.h"

namespace {

// Empty device or app fields are sent as "-" rather than as empty strings.
std::string orDash(std::string text) { return text.empty() ? "-" : text; }

}  // namespace

std::shared_ptr<RVVeskPublish> RVVeskPublish::sharedInstance() {
    // A function-local static is initialised once, on the first call and under the language's
    // thread-safe guarantee. The settings' dispatchURL is therefore read only then, and later
    // changes to it are not seen.
    static std::shared_ptr<RVVeskPublish> instance = create(platform::Settings::current().dispatchURL);
    return instance;
}

std::shared_ptr<RVVeskPublish> RVVeskPublish::create(std::string server) {
    // The constructor is private, so std::make_shared cannot reach it. A shared_ptr owner is still
    // required, because refresh() and send() call shared_from_this().
    return std::shared_ptr<RVVeskPublish>(new RVVeskPublish(std::move(server)));
}

RVVeskPublish::RVVeskPublish(std::string server)
    : service_(std::move(server), "vesk"),
      configPath_(platform::files::joinPath(platform::Application::shared()->documentsDirectory(), kCacheFileName)),
      queue_(platform::DispatchQueue::create("rova.queue.vesk")) {
    enable_.store(service_.isOn());
}

void RVVeskPublish::start() {
    if (!service_.isOn()) return;
    // The cache is read before the request goes out, for two reasons. Queries can be answered from
    // the last accepted reply while the request is pending. The request also lists the cached
    // domains, through allDomains().
    loadFromLocal();
    // The empty trigger stands for start. send runs on the caller's thread here; only the reply is
    // handled on queue_.
    loadFromNet(std::nullopt);
}

void RVVeskPublish::setDns(const std::shared_ptr<ZMDnsManager>& dns) {
    if (!dns) return;
    std::shared_ptr<RVSpeedMeasure> measure;
    {
        std::lock_guard lock(lock_);
        // Only the first manager is kept; later calls return here, even when they pass a different
        // one.
        if (dns_) return;
        dns_ = dns;
        measure = measure_;
    }
    // The measure is called after lock_ is released, so its setDns runs without this object's lock
    // held.
    if (measure) measure->setDns(dns);
}

std::shared_ptr<ZMDnsManager> RVVeskPublish::dns() const {
    std::lock_guard lock(lock_);
    return dns_;
}

void RVVeskPublish::setSpeedMeasure(const std::shared_ptr<RVSpeedMeasure>& measure) {
    std::shared_ptr<ZMDnsManager> dns;
    {
        std::lock_guard lock(lock_);
        measure_ = measure;
        dns = dns_;
    }
    // The manager reaches the measure whichever of setDns and setSpeedMeasure is called first.
    if (measure && dns) measure->setDns(dns);
}

std::shared_ptr<RVSpeedMeasure> RVVeskPublish::speedMeasure() const {
    std::lock_guard lock(lock_);
    return measure_;
}

void RVVeskPublish::refresh(const std::string& domain) {
    if (!claim(domain)) return;
    // The request body is built and posted on the global queue, so the caller of query() does not
    // wait for it.
    platform::DispatchQueue::global()->async([self = shared_from_this(), domain] { self->send(domain); });
}

bool RVVeskPublish::claim(const std::string& trigger) {
    if (!service_.isOn()) return false;
    std::lock_guard lock(lock_);
    // set::insert reports false for a trigger already present, so a second claim fails until
    // done() in send() erases it.
    return inFlight_.insert(trigger).second;
}

platform::URL RVVeskPublish::query(const platform::URL& url) {
    const std::string domain = realDomain(url);
    // A URL with no usable domain is returned untouched, and no refresh is started.
    if (domain.empty()) return url;
    auto record = config_.getLines(domain);
    if (!record) {
        // On a miss the URL is returned unchanged this time, and a later call can use the fetched
        // record.
        refresh(domain);
        return url;
    }
    if (record->isExternal()) return url;
    return lineQuery(url);
}

std::vector<std::string> RVVeskPublish::queryIps(const std::string& domain) {
    if (domain.empty()) return {};
    auto record = config_.getLines(domain);
    if (!record) {
        refresh(domain);
        // Unknown and external domains yield the name itself as the only entry, so the caller
        // resolves it normally.
        return {domain};
    }
    if (record->isExternal()) return {domain};
    return lineIps(domain);
}

std::optional<RVQuicConfig> RVVeskPublish::quicConfigForURL(const platform::URL& url) const {
    return config_.getQuicConfig(realDomain(url));
}

platform::URL RVVeskPublish::lineQuery(const platform::URL& url) {
    auto measure = speedMeasure();
    if (!measure) return url;
    // Every dispatched domain's lines are handed to the measure before it is asked for the URL.
    config_.syncMeasure(measure);
    return URLViaSpeedMeasure(url, measure);
}

std::vector<std::string> RVVeskPublish::lineIps(const std::string& domain) {
    auto measure = speedMeasure();
    if (!measure) return {domain};
    std::vector<std::string> ips;
    // Indices 0, 1, 2 and so on are requested until the measure gives none. The result can be
    // empty when the measure has no address at index 0.
    for (size_t i = 0;; ++i) {
        auto address = measure->fast(domain, i);
        if (!address) break;
        ips.push_back(address->ip());
    }
    return ips;
}

void RVVeskPublish::loadFromLocal() {
    auto size = platform::files::fileSize(configPath_);
    if (!size) return;  // no cache yet
    // The cache is held to the same size bound as a network reply; a larger file is ignored, not
    // truncated.
    if (*size > RVDispatchService::kMaxReplyBytes) {
        RVLogWarn(kRVLogTagNetwork, "vesk: the cache file is %llu bytes; ignored", static_cast<unsigned long long>(*size));
        return;
    }
    // update() refuses malformed content, so an unreadable or corrupt cache leaves the
    // configuration empty.
    if (auto bytes = platform::files::readFile(configPath_)) config_.update(*bytes);
}

std::optional<nlohmann::json> RVVeskPublish::buildConfigRequest(const std::optional<std::string>& domain) const {
    auto domains = config_.allDomains();
    // The trigger is appended only when it is not yet known. For example, known [a, b] with
    // trigger c gives [a, b, c]; trigger a gives [a, b].
    if (domain && std::find(domains.begin(), domains.end(), *domain) == domains.end()) domains.push_back(*domain);
    // With an empty cache and no trigger there is nothing to ask for, so start() sends nothing.
    if (domains.empty()) return std::nullopt;
    auto app = platform::Application::shared();
    return nlohmann::json{
        {"publishDomains", domains},
        {"deviceID", app->deviceIdentifier()},
        {"osPlatform", RVDeviceInfo::rv_systemName()},
        {"osVersion", orDash(RVDeviceInfo::rv_systemVersion())},
        {"sdkName", "rova-ios-rivulet"},
        {"sdkVersion", "1.2.0"},
        {"appPackageName", orDash(app->name())},
    };
}

void RVVeskPublish::loadFromNet(const std::optional<std::string>& domain) {
    if (claim(domain.value_or(""))) send(domain.value_or(""));
}

void RVVeskPublish::send(const std::string& trigger) {
    auto self = shared_from_this();
    // done must run on every path. Otherwise the trigger stays claimed and that domain is never
    // refreshed again.
    auto done = [self, trigger] {
        std::lock_guard lock(self->lock_);
        self->inFlight_.erase(trigger);
    };
    auto body = buildConfigRequest(trigger.empty() ? std::nullopt : std::optional<std::string>(trigger));
    if (!body) {
        done();
        return;
    }
    bool sent = service_.post(
        "v2/config", *body,
        [self, done](std::optional<std::string> reply) {
            if (reply) self->handleReply(*reply);
            // The claim is released only after the reply has been applied, so a new request for
            // the same trigger cannot start before the configuration changes.
            done();
        },
        queue_);
    // When post reports the request was not sent, the claim is released here.
    if (!sent) done();
}

void RVVeskPublish::handleReply(const std::string& body) {
    if (!config_.update(body)) return;  // the cache and the delegates keep what they had
    platform::ErrorPtr error;
    // The in-memory configuration has already changed, so delegates are notified even when the
    // cache write fails.
    if (!platform::files::writeFileAtomic(configPath_, body, &error)) {
        RVLogWarn(kRVLogTagNetwork, "vesk: cannot write the cache file: %s", error ? error->description : std::string());
    }
    notifyChange();
}

void RVVeskPublish::notifyChange() {
    std::vector<std::shared_ptr<RVVeskPublishConfigChangeDelegate>> delegates;
    {
        std::lock_guard lock(lock_);
        // Delegates are copied under the lock and called without it. Each is called separately on
        // the global queue, so callbacks may run concurrently and may add or remove delegates.
        delegates = delegates_;
    }
    for (auto& d : delegates) {
        platform::DispatchQueue::global()->async([d] { d->onConfigChange(); });
    }
}

void RVVeskPublish::syncMeasureLine(const std::shared_ptr<RVSpeedMeasure>& measure) const { config_.syncMeasure(measure); }

void RVVeskPublish::addNotifyDelegate(const std::shared_ptr<RVVeskPublishConfigChangeDelegate>& delegate) {
    if (!delegate) return;
    std::lock_guard lock(lock_);
    // Delegates are compared by pointer; adding the same one twice keeps one entry.
    if (std::find(delegates_.begin(), delegates_.end(), delegate) == delegates_.end()) delegates_.push_back(delegate);
}

void RVVeskPublish::removeNotifyDelegate(const std::shared_ptr<RVVeskPublishConfigChangeDelegate>& delegate) {
    std::lock_guard lock(lock_);
    std::erase(delegates_, delegate);
}

std::string RVVeskPublish::realDomain(const platform::URL& url) {
    std::string result = url.host();
    if (!ZMIP::mayBeIpV4(result)) return result;
    for (const auto& item : url.queryItems()) {
        if ((item.name == "domain" || item.name == "wsHost") && item.value && checkDomain(*item.value)) {
            result = *item.value;
        }
    }
    return result;
}

bool RVVeskPublish::checkDomain(const std::string& text) {
    // Long input is refused before the regex runs, which bounds the matching cost.
    if (text.size() > kMaxCheckedLength) return false;
    static const std::regex pattern(
        R"((([0-9a-z_!~*'().&=+$%-]+: )?[0-9a-z_!~*'().&=+$%-]+@)?(([0-9]{1,3}\.){3}[0-9]{1,3}|([0-9a-z_!~*'()-]+\.)*([0-9a-z][0-9a-z-]{0,61})?[0-9a-z]\.[a-z]{2,6})(:[0-9]{1,4})?((/?)|(/[0-9a-z_!~*'().;?:@&=+$,%#-]+)+/?)$)");
    return std::regex_search(text, pattern);
}

platform::URL URLViaLumenDNS(const platform::URL& url, const std::shared_ptr<ZMDnsManager>& dns) {
    if (!dns) return url;
    // The first IP literal among the answers is used. If withHost fails, the original URL is
    // returned.
    for (const auto& address : dns->query(url.host())) {
        if (!ZMIP::isIPLiteral(address)) continue;
        return url.withHost(address).value_or(url);
    }
    return url;
}
