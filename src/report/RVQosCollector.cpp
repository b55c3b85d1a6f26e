/*
 * Counts API calls made in this process in atomic counters, keeps them as base64-encoded JSON in a
 * file under the documents directory, and uploads them once a counting period has run. A sibling
 * file holds the period start in wall-clock milliseconds. check, run as a task on operationQueue_
 * whenever shareInstance is used, loads or starts the file, rewrites it with current counts and,
 * when the period has passed, fetches a token and posts the non-zero fields. After a 200 reply the
 * sent counts are subtracted and the file removed, so the next check opens a new period.
 */
#include "report/RVQosCollector.h"

#include <charconv>

#include <tidecast/platform/foundation/Application.h>
#include "platform/foundation/Base64.h"
#include "platform/foundation/Files.h"
#include <tidecast/platform/foundation/Settings.h>
#include <tidecast/platform/foundation/URL.h>
#include "platform/runtime/Clock.h"
#include "report/RVDeviceInfo.h"
#include "report/RVQoSRecord.h"
#include "report/RVReportService.h"

namespace {

using platform::json::Json;

constexpr std::chrono::milliseconds kDataTimeout{15000};

// The leading decimal integer of a counter text ("12", "-3", " 7x"); 0 when there is none.
int64_t counterValue(const Json& value) {
    // Only string members count; a number or any other JSON type gives 0.
    auto text = platform::json::asString(value);
    if (!text) return 0;
    std::string_view s = *text;
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
    // from_chars rejects a leading '+', so it is removed first: "+5" gives 5, " 7x" gives 7 and
    // "abc" gives 0.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() ? v : 0;
}

// Both URLs are needed: one for the token, one for the data.
bool usageServiceOn(const platform::Settings& s) { return !s.usageURL.empty() && !s.analyticsURL.empty(); }

std::string periodFilePath(const std::string& dir) { return platform::files::joinPath(dir, "RVStream_Qos_Log.start"); }

}  // namespace

// ---- creation -----------------------------------------------------------------------------

RVQosCollector& RVQosCollector::shareInstance() {
    static std::mutex lock;
    // Built once by the thread-safe static initialisation; every later call only schedules another
    // check.
    static std::shared_ptr<RVQosCollector> instance = create(Options{});  // lives for the process
    std::lock_guard guard(lock);
    instance->checkFileAndQosReportTime();
    return *instance;
}

std::shared_ptr<RVQosCollector> RVQosCollector::create(Options options) {
    // The object must be owned by a shared_ptr because queued tasks and HTTP callbacks capture
    // shared_from_this().
    return std::shared_ptr<RVQosCollector>(new RVQosCollector(std::move(options)));
}

RVQosCollector::RVQosCollector(Options options)
    : documentsDirectory_(std::move(options.documentsDirectory)),
      httpClient_(options.httpClient ? options.httpClient : platform::HttpClient::shared()),
      operationQueue_(platform::DispatchQueue::create("rv.stream.qos.event.statistic")) {}

RVQosCollector::~RVQosCollector() = default;

std::string RVQosCollector::qosDirPath() const {
    // An empty documents directory is resolved each time a path is built, not stored.
    const std::string documents =
        documentsDirectory_.empty() ? platform::Application::shared()->documentsDirectory() : documentsDirectory_;
    return platform::files::joinPath(documents, "RVStream_Qos_Log");
}

std::string RVQosCollector::qosFilePath() const {
    return platform::files::joinPath(qosDirPath(), "RVStream_Qos_Log.log");
}

const std::array<std::string_view, RVQosCollector::kCounterCount>& RVQosCollector::counterKeys() {
    static constexpr std::array<std::string_view, kCounterCount> keys = {
        "streamInit",    "cameraConfig",   "microphoneConfig", "encodeConfig",    "mediaStreamingDestroy",
        "quic",          "mediaStreamingStart", "mediaStreamingStop", "toggleCamera", "startCapture",
        "stopCapture",   "beautify",       "waterMark",        "clearWaterMark",  "captureFrame",
        "pushImage",     "playback",       "muted",            "audioFile",       "closeAudioFile",
        "videoHardEncode", "audioHardEncode",
    };
    return keys;
}

// index(counter) must match the order of counterKeys, since the same position names the counter in
// the file.
std::string_view RVQosCollector::counterKey(RVQosCounter counter) { return counterKeys()[index(counter)]; }

void RVQosCollector::resetCounters() {
    for (auto& c : counters_) c.store(0, std::memory_order_relaxed);
}

// ---- the file -----------------------------------------------------------------------------

std::optional<Json> RVQosCollector::receiveDicWithString(std::string_view text) {
    auto bytes = platform::base64::decodeToString(text);
    if (!bytes) return std::nullopt;
    // Fails when the text isn't base64 or the decoded bytes aren't a JSON object.
    return platform::json::parseObject(*bytes);
}

Json RVQosCollector::dictionaryConform() {
    auto app = platform::Application::shared();
    std::string appName = app->name();
    // Called only after check has set jsonDictionary_. Keys read from the file survive; the
    // identity fields are refreshed at every write.
    Json& d = *jsonDictionary_;
    if (!d.is_object()) d = Json::object();
    d["bundle_id"] = RVQoSWrapString(app->bundleIdentifier());
    d["app_name"] = RVQoSWrapString(appName);
    d["device_model"] = RVQoSWrapString(RVDeviceInfo::rv_modelName());
    d["os_platform"] = RVQoSWrapString(RVDeviceInfo::rv_systemName());
    d["os_version"] = RVQoSWrapString(RVDeviceInfo::rv_systemVersion());
    d["sdk_version"] = "3.0.1";
    d["device_id"] = RVQoSWrapString(app->deviceIdentifier());
    d["data_type"] = "method";
    for (size_t i = 0; i < kCounterCount; ++i) {
        // Counts are stored as decimal strings, the form counterValue reads back.
        d[std::string(counterKeys()[i])] = std::to_string(counters_[i].load(std::memory_order_relaxed));
    }
    return d;
}

void RVQosCollector::writeQosDataToFile() {
    const std::string text = platform::base64::encode(platform::json::dump(dictionaryConform()));
    // An atomic write means a crash leaves either the old file or the new one, never half of one.
    platform::files::writeFileAtomic(qosFilePath(), text);  // a failure is ignored
}

// The counting period's start lives beside the counter file; a missing, unreadable or
// future value (the clock went back) restarts it now.
bool RVQosCollector::judgeQosFileIsExist() {
    if (!platform::files::isRegularFile(qosFilePath())) return false;
    const std::string periodPath = periodFilePath(qosDirPath());
    const int64_t now = platform::Clock::wallMs();
    int64_t start = -1;
    if (auto text = platform::files::readFile(periodPath)) {
        int64_t v = 0;
        auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
        // The whole text must be a decimal between 0 and now: "abc", "12x" or a start later than
        // now all restart the period.
        if (ec == std::errc() && p == text->data() + text->size() && v >= 0 && v <= now) start = v;
    }
    if (start < 0) {
        start = now;
        platform::files::writeFileAtomic(periodPath, std::to_string(start));
    }
    fileCreateDateMs_ = start;
    return true;
}

void RVQosCollector::checkFileAndQosReportTime() {
    operationQueue_->async([self = shared_from_this()] { self->check(); });
}

void RVQosCollector::check() {
    if (!enabled()) return;
    // Without both service URLs nothing is created or written, and counts stay only in memory.
    if (!usageServiceOn(platform::Settings::current())) return;
    platform::files::makeDirectories(qosDirPath());

    const bool exists = judgeQosFileIsExist();
    exist_.store(exists);
    if (!exists) {
        // A new counting period: it starts with the counts not yet in any file.
        jsonDictionary_ = Json::object();
        // A new period is never due at once, so an upload needs a later check after the period has
        // elapsed.
        qosState_.store(0);
        const int64_t now = platform::Clock::wallMs();
        platform::files::writeFileAtomic(periodFilePath(qosDirPath()), std::to_string(now));
        fileCreateDateMs_ = now;
        writeQosDataToFile();
        return;
    }
    if (!jsonDictionary_) {
        auto text = platform::files::readFile(qosFilePath());
        // An empty or unreadable file leaves jsonDictionary_ unset, so nothing is written and the
        // next check tries to read it again.
        if (!text || text->empty()) return;
        auto loaded = receiveDicWithString(*text);
        // An undecodable file becomes an empty object, so the counts it held are dropped and the
        // file is overwritten.
        jsonDictionary_ = loaded ? std::move(*loaded) : Json::object();
        // The file's counts join the ones this process made before the file was read.
        for (size_t i = 0; i < kCounterCount; ++i) {
            const Json* member = platform::json::find(*jsonDictionary_, counterKeys()[i]);
            // Adding rather than storing keeps calls counted before the file was read: 4 in memory
            // plus 10 from the file gives 14.
            if (member) counters_[i].fetch_add(counterValue(*member), std::memory_order_relaxed);
        }
    }
    writeQosDataToFile();
    // Acts on the state an earlier check found, then evaluates it anew.
    const bool due = qosState_.load() == 1;
    // The period is judged against fileCreateDateMs_, which judgeQosFileIsExist set on this check.
    qosState_.store(platform::Clock::wallMs() - fileCreateDateMs_ >= kUploadPeriodMs ? 1 : 0);
    if (due) getSecurityToken();
}

// ---- the upload ---------------------------------------------------------------------------

void RVQosCollector::getSecurityToken() {
    // uploading_ keeps a second check from starting an upload while one is still running; every
    // path below clears it.
    if (uploading_) return;
    const std::string url = RVReportServiceURL(platform::Settings::current().usageURL, "/briefclip/log/token");
    if (url.empty()) return;
    uploading_ = true;
    httpClient_->performAsync(
        platform::HttpRequest::get(url),
        [self = shared_from_this()](platform::HttpResult result) {
            std::optional<std::string> token;
            // Any failure, non-200 status, unparsable body or missing "token" ends the attempt
            // with the file kept for the next due check.
            if (result.ok() && result.response.status == 200) {
                if (auto reply = platform::json::parseObject(result.response.bodyText())) {
                    token = platform::json::getString(*reply, "token");
                }
            }
            if (!token || token->empty()) {
                self->uploading_ = false;  // ends silently; the file stays
                return;
            }
            self->sendStreamQos(*token);
        },
        operationQueue_);
}

void RVQosCollector::sendStreamQos(const std::string& token) {
    // The file is read now, so the body holds the counts written by the latest check.
    auto text = platform::files::readFile(qosFilePath());
    const std::string base = RVReportServiceURL(platform::Settings::current().analyticsURL, "/api/v1/data");
    auto body = text ? decodeDataWithFileStr(*text) : std::nullopt;
    // A missing file, undecodable content or an empty analytics URL ends the attempt and clears
    // the flag.
    if (!body || base.empty()) {
        uploading_ = false;
        return;
    }
    // The token is escaped as a query value ('&', '=', '+' and '#' included), so the query
    // keeps exactly its four members whatever the token holds.
    const std::string url = base + "?host=sdkTest&sourcetype=json&repo=sdk&token=" +
                            platform::percentEncode(token, platform::URLPart::QueryName);
    platform::HttpRequest request = platform::HttpRequest::post(url, {}, {{"Content-Type", "application/json"}});
    request.setBody(*body);
    request.timeout = kDataTimeout;
    httpClient_->performAsync(
        std::move(request),
        [self = shared_from_this(), sent = *text](platform::HttpResult result) {
            // Cleared on every reply, whatever its status, so a failed post can be retried later.
            self->uploading_ = false;
            if (result.ok() && result.response.status == 200) self->uploadSucceeded(sent);
        },
        operationQueue_);
}

void RVQosCollector::uploadSucceeded(const std::string& sentText) {
    // Exactly the counts that went out are taken off; later ones wait for the next period.
    if (auto sent = receiveDicWithString(sentText)) {
        for (size_t i = 0; i < kCounterCount; ++i) {
            const Json* member = platform::json::find(*sent, counterKeys()[i]);
            // A counter at 10 when sent and 13 now becomes 3.
            if (member) counters_[i].fetch_sub(counterValue(*member), std::memory_order_relaxed);
        }
    }
    platform::files::remove(qosFilePath());  // a failure is ignored
}

std::optional<std::string> RVQosCollector::decodeDataWithFileStr(std::string_view text) {
    auto object = receiveDicWithString(text);
    if (!object) return std::nullopt;
    Json kept = Json::object();
    for (auto it = object->begin(); it != object->end(); ++it) {
        // Members that are the string "0" (counters never used) are dropped; numbers and other
        // texts stay.
        if (it.value().is_string() && it.value().get<std::string>() == "0") continue;
        kept[it.key()] = it.value();
    }
    // The body is a one-element array whose "raw" member holds the kept fields as indented JSON
    // text, not as a nested object.
    Json body = Json::array({Json{{"raw", platform::json::dump(kept, 2)}}});
    return platform::json::dump(body, 2);
}
