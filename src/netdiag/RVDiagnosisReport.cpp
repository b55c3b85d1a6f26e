/*
 * Turns finished probe results and device and network readings into the JSON pieces of a diagnosis
 * report, and posts a finished report. Each probe result becomes an RVDiagEntry tied to its host,
 * RVDiagProbeBlock splits one kind's entries into a reference-host object and an all-other-hosts
 * object, RVDiagReport puts version, os, network and media together, and RVDiagUpload compresses
 * and sends the dumped text away from the caller's thread. Unsigned counts, double times and
 * decimal device texts are all forced into int64_t through wholeMs, clampedSigned and
 * RVDiagIntegerValue before they enter the JSON.
 */
#include "netdiag/RVDiagnosisReport.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include <tidecast/platform/foundation/Application.h>
#include <tidecast/platform/foundation/Settings.h>
#include <tidecast/platform/runtime/DispatchQueue.h>
#include <tidecast/report/RVDataCompressor.h>
#include "report/RVDeviceInfo.h"
#include "report/RVReportService.h"
#include "report/RVStreamQoS.h"

namespace {

// Timeout set on every upload POST built in RVDiagUpload.
constexpr std::chrono::milliseconds kUploadTimeout{10000};

// Whole milliseconds toward zero; not-a-number gives 0, too large figures the nearest bound.
int64_t wholeMs(double ms) {
    // Casting NaN to an integer is undefined behaviour, so it is caught first; otherwise the cast
    // truncates, 12.9 giving 12 and -3.7 giving -3.
    if (std::isnan(ms)) return 0;
    // A double outside int64_t's range cannot be cast without undefined behaviour, so figures at
    // or past ±9.2e18, just inside the limit of about 9.22e18, saturate instead.
    if (ms >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (ms <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(ms);
}

// Counts arrive unsigned but are written as int64_t: 2^64-1 becomes INT64_MAX instead of wrapping
// to -1.
int64_t clampedSigned(uint64_t v) {
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(v);
}

}  // namespace

std::string wrapString(const std::optional<std::string>& text) { return text ? *text : std::string(); }

RVDiagEntry RVDiagPingEntry(const ZMNPingResult& r, const std::string& host) {
    return {host,
            {{"ip", wrapString(r.ip())},
             {"size", clampedSigned(r.size())},
             {"sent", r.count()},
             {"drop", r.loss()},
             {"interval", wholeMs(r.totalTime())},
             {"max", wholeMs(r.maxRtt())},
             {"min", wholeMs(r.minRtt())},
             {"avg", wholeMs(r.avgRtt())},
             {"stddev", wholeMs(r.stddev())}}};
}

RVDiagEntry RVDiagTraceRouteEntry(const ZMNTraceRouteResult& r, const std::string& host) {
    std::string content = wrapString(r.content());
    std::replace(content.begin(), content.end(), '\t', ' ');
    return {host, {{"ip", wrapString(r.ip())}, {"content", content}}};
}

RVDiagEntry RVDiagTcpPingEntry(const ZMNTcpPingResult& r, const std::string& host) {
    return {host,
            {{"ip", wrapString(r.ip())},
             {"sent", r.count()},
             {"drop", r.loss()},
             {"interval", wholeMs(r.totalTime())},
             {"max", wholeMs(r.maxTime())},
             {"min", wholeMs(r.minTime())},
             {"avg", wholeMs(r.avgTime())},
             {"stddev", wholeMs(r.stddev())}}};
}

RVDiagEntry RVDiagHttpEntry(const ZMNHttpResult& r, const std::string& host) {
    return {host, {{"ip", wrapString(r.ip())}, {"time", wholeMs(r.duration())}}};
}

RVDiagJson RVDiagProbeBlock(const std::vector<RVDiagEntry>& entries, const std::string& referenceHost,
                            bool keepEmpty) {
    RVDiagJson reference = RVDiagJson::object();
    RVDiagJson others = RVDiagJson::object();
    for (const auto& e : entries) {
        // An empty reference host matches no entry, so every entry then lands in the second
        // object. Entries sharing a host overwrite one another, and the last one is kept.
        RVDiagJson& holder = !referenceHost.empty() && e.host == referenceHost ? reference : others;
        holder[e.host] = e.fields;
    }
    RVDiagJson block = RVDiagJson::array();
    // Example: reference "r" with entries for "r" and "s" gives [{"r":{...}},{"s":{...}}]; with
    // only "s" and keepEmpty false the result is [{"s":{...}}], so the position alone no longer
    // tells which object is the reference.
    if (keepEmpty || !reference.empty()) block.push_back(std::move(reference));
    if (keepEmpty || !others.empty()) block.push_back(std::move(others));
    return block;
}

// Each fact comes from its own call made now, so the block reflects the device at the moment the
// report is built.
RVDiagOsFacts RVDiagOsFacts::current() {
    RVDiagOsFacts f;
    f.device = RVStreamQoS::deviceID();
    f.model = RVDeviceInfo::rv_modelName();
    f.systemName = RVDeviceInfo::rv_systemName();
    f.systemVersion = RVDeviceInfo::rv_systemVersion();
    f.appId = platform::Application::shared()->bundleIdentifier();
    f.sysCpu = RVDeviceInfo::rv_sysCpuUsage();
    f.appCpu = RVDeviceInfo::rv_appCpuUsage();
    f.diskLeft = RVDeviceInfo::rv_leftDisk();
    f.totalMemory = RVDeviceInfo::rv_totalMemory();
    f.leftMemory = RVDeviceInfo::rv_leftMemory();
    f.battery = RVDeviceInfo::rv_battery();
    f.root = RVDeviceInfo::rv_isRoot();
    return f;
}

// The numeric device texts go through RVDiagIntegerValue, so an unreadable one is written 0; root
// is written as 1 or 0.
RVDiagJson RVDiagOsBlock(const RVDiagOsFacts& f, uint64_t uiFps) {
    return {{"device", f.device},
            {"model", wrapString(f.model)},
            {"platform", wrapString(f.systemName)},
            {"version", wrapString(f.systemVersion)},
            {"appid", wrapString(f.appId)},
            {"syscpu", wrapString(f.sysCpu)},
            {"appcpu", wrapString(f.appCpu)},
            {"diskleft", RVDiagIntegerValue(f.diskLeft)},
            {"mem", RVDiagIntegerValue(f.totalMemory)},
            {"memleft", RVDiagIntegerValue(f.leftMemory)},
            {"ui_fps", clampedSigned(uiFps)},
            {"root", f.root ? 1 : 0},
            {"battery", RVDiagIntegerValue(f.battery)}};
}

RVDiagNetworkFacts RVDiagNetworkFacts::current() {
    RVDiagNetworkFacts f;
    f.networkType = RVDeviceInfo::rv_networkType();
    f.serviceProvider = RVDeviceInfo::rv_serviceProvider();
    f.wifiLevel = RVDeviceInfo::rv_wifiLevel();
    f.wifiName = RVDeviceInfo::rv_wifiName();
    f.localIP = RVDeviceInfo::rv_localIP();
    f.dnsServer = RVDeviceInfo::rv_dnsResolver();
    return f;
}

RVDiagJson RVDiagNetworkBlock(const RVDiagNetworkFacts& f, const char* dnsKey) {
    // On Wi-Fi the carrier name is blanked, and "signal_db" is always an empty text.
    const bool wifi = f.networkType && *f.networkType == "WIFI";
    // The level is capped at half of INT64_MAX so that the doubling below cannot overflow; a level
    // of 3 is written as 6.
    const uint64_t level = std::min<uint64_t>(f.wifiLevel, std::numeric_limits<int64_t>::max() / 2);
    return {{"nettype", wrapString(f.networkType)},
            {"isp", wifi ? std::string() : wrapString(f.serviceProvider)},
            {"signal_level", static_cast<int64_t>(level * 2)},
            {"signal_db", ""},
            {"wifiname", wrapString(f.wifiName)},
            {"localip", wrapString(f.localIP)},
            {dnsKey, wrapString(f.dnsServer)}};
}

RVDiagJson RVDiagReport(const std::string& version, uint64_t uiFps, RVDiagJson network,
                        const std::string& lastPublish) {
    RVDiagJson report = RVDiagJson::object();
    report["version"] = wrapString(version);
    // The os facts are read here, when the report is assembled, and not when the pass began.
    report["os"] = RVDiagOsBlock(RVDiagOsFacts::current(), uiFps);
    report["network"] = std::move(network);
    report["media"] = RVDiagJson::object({{"lastpublish", lastPublish}});
    return report;
}

int64_t RVDiagIntegerValue(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    // A lone sign is consumed, so "-" or "+x" reaches the no-digit check and gives 0.
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    size_t end = i;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end == i) return 0;
    uint64_t magnitude = 0;
    // from_chars sees only the digit run, so the one failure it can report is an out-of-range
    // value.
    auto [p, ec] = std::from_chars(text.data() + i, text.data() + end, magnitude);
    // A negative figure may reach one more than INT64_MAX in magnitude: "-9223372036854775808"
    // gives 2^63, equal to the limit, and returns INT64_MIN below; "99999999999999999999"
    // overflows from_chars and becomes INT64_MAX.
    const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                    : uint64_t(std::numeric_limits<int64_t>::max());
    if (ec == std::errc::result_out_of_range || magnitude > limit) magnitude = limit;
    if (!negative) return static_cast<int64_t>(magnitude);
    // Negating 2^63 as an int64_t would overflow, so that case returns the minimum directly.
    return magnitude == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
}

void RVDiagUpload(const platform::HttpClientPtr& client, const std::string& path, std::string report) {
    const std::string url = RVReportServiceURL(platform::Settings::current().diagnosisURL, path);
    if (url.empty() || report.empty()) return;
    // The chosen client is captured by value, which keeps it alive until the queued task runs.
    auto http = client ? client : platform::HttpClient::shared();
    // The report is moved into the task; compression and the building of the request happen on the
    // global queue, not on the caller's thread.
    platform::DispatchQueue::global()->async([http, url, report = std::move(report)] {
        platform::ErrorPtr error;
        auto gz = RVDataCompressor::compressData(
            std::span(reinterpret_cast<const uint8_t*>(report.data()), report.size()), &error);
        // A compression error or an empty output drops the report without any sign to the caller.
        if (error || !gz || gz->empty()) return;
        auto request = platform::HttpRequest::post(url, std::move(*gz), {{"Content-type", "application/x-gzip"}});
        request.timeout = kUploadTimeout;
        // The reply is not looked at: the request runs on the client's own worker.
        http->performAsync(std::move(request), [](platform::HttpResult) {});
    });
}
