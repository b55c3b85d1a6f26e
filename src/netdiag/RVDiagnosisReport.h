#pragma once
// What the automatic and the user-triggered network diagnosis share: the entries their probes
// become, the blocks of their JSON reports, the device and network facts those carry and
// the upload of a report to the diagnosis service.
//
//  - Texts are never missing in a report: a missing or empty text is written "".
//  - Probe times are whole milliseconds, the fraction dropped (a figure that is not a number
//    gives 0).
//  - An entry names the host it measured; the blocks file each entry under that host and
//    leave the host out of the entry's own fields.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tidecast/netdiag/ZMNHttp.h>
#include <tidecast/netdiag/ZMNPing.h>
#include <tidecast/netdiag/ZMNTcpPing.h>
#include <tidecast/netdiag/ZMNTraceRoute.h>
#include <tidecast/platform/foundation/HttpClient.h>
#include "platform/foundation/Json.h"

using RVDiagJson = platform::json::Json;

// "" for a missing or empty text, else the text.
std::string wrapString(const std::optional<std::string>& text);

// The probe kinds, in the order a pass runs them.
enum class RVDiagProbeKind { Ping = 0, TraceRoute = 1, TcpPing = 2, Http = 3 };

// One finished probe.
struct RVDiagEntry {
    std::string host;
    RVDiagJson fields;  // a JSON object
};

// "ip", "size", "sent" (replies), "drop" (losses), "interval", "max", "min", "avg", "stddev".
RVDiagEntry RVDiagPingEntry(const ZMNPingResult& result, const std::string& host);
// "ip", "content" (every TAB turned into one blank, line feeds kept).
RVDiagEntry RVDiagTraceRouteEntry(const ZMNTraceRouteResult& result, const std::string& host);
// "ip", "sent" (attempts), "drop" (failures), "interval", "max", "min", "avg", "stddev".
RVDiagEntry RVDiagTcpPingEntry(const ZMNTcpPingResult& result, const std::string& host);
// "ip", "time".
RVDiagEntry RVDiagHttpEntry(const ZMNHttpResult& result, const std::string& host);

// The entries of one probe kind as an array of two objects: the reference host's entry under
// its name, then every other host's entry under its own name. `keepEmpty`: both objects are
// always there; otherwise an object without entries is left out.
RVDiagJson RVDiagProbeBlock(const std::vector<RVDiagEntry>& entries, const std::string& referenceHost,
                            bool keepEmpty);

// The facts of the "os" block, as the device gives them.
struct RVDiagOsFacts {
    std::string device;  // the device identifier
    std::string model;
    std::string systemName;  // the operating system ("Linux")
    std::string systemVersion;
    std::string appId;
    std::string sysCpu;
    std::string appCpu;
    std::string diskLeft;     // decimal texts, read as integers
    std::string totalMemory;
    std::string leftMemory;
    std::string battery;
    bool root = false;

    static RVDiagOsFacts current();
};
RVDiagJson RVDiagOsBlock(const RVDiagOsFacts& facts, uint64_t uiFps);

// The facts of the "network" block.
struct RVDiagNetworkFacts {
    std::optional<std::string> networkType;  // "WIFI", "" without network, ...
    std::string serviceProvider;
    uint64_t wifiLevel = 0;
    std::optional<std::string> wifiName;
    std::optional<std::string> localIP;
    std::optional<std::string> dnsServer;

    static RVDiagNetworkFacts current();
};
// Without the probe blocks; the DNS server stands under `dnsKey`.
RVDiagJson RVDiagNetworkBlock(const RVDiagNetworkFacts& facts, const char* dnsKey);

// The blocks every report has besides its times: "version", "os" (device facts read now),
// "network" as given and "media" {"lastpublish": `lastPublish`}.
RVDiagJson RVDiagReport(const std::string& version, uint64_t uiFps, RVDiagJson network,
                        const std::string& lastPublish);

// The leading decimal integer of a text ("12", " -3", "4.9" gives 4); 0 when there is none,
// the nearest bound when it does not fit.
int64_t RVDiagIntegerValue(const std::string& text);

// Sends `report` to the diagnosis service's `path` (under the settings record's diagnosisURL):
// on the global queue it is gzip-compressed and POSTed once ("Content-type"
// "application/x-gzip", 10 s bound); the reply is not looked at. Nothing is sent without a
// diagnosis URL, for an empty report or when compression fails. Null client: the shared one.
void RVDiagUpload(const platform::HttpClientPtr& client, const std::string& path, std::string report);
