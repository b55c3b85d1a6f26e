#pragma once
// The process-wide settings the host application gives the library before it starts any
// service. An empty text means that service is off: nothing is ever sent to an address the
// host did not give.
#include <cstdint>
#include <string>

#include <tidecast/Export.h>

namespace platform {

struct TIDECAST_API Settings {
    // Base URLs of the services (paths such as "v2/config" are resolved against them).
    std::string dispatchURL;   // publish-dispatch service ("v2/config")
    std::string speedQueryURL; // publish-line speed reports ("v2/query", "v1/quality")
    std::string reportURL;     // statistics report upload
    std::string usageURL;      // feature-usage token service
    std::string analyticsURL;  // feature-usage data upload
    std::string diagnosisURL;  // network diagnosis upload
    std::string httpDnsURL;    // HTTP-DNS resolver (verified HTTPS only)
    // The fixed DNS server (an IP literal) and its port.
    std::string dnsServerAddress;
    uint16_t dnsServerPort = 53;
    std::string diagnosisReferenceHost;  // host the diagnosis probes measure against
    // Name the plain-HTTP speed probes give in their Host header, and the port they upload
    // to on each candidate ingest address. Without a name no probe is made.
    std::string speedProbeHost;
    uint16_t speedProbePort = 1230;
    // A PEM file of extra trusted certificate authorities, added to the system ones (tests).
    std::string extraCAFile;

    bool operator==(const Settings&) const = default;

    // A copy of the settings in force (all empty until the host sets them).
    static Settings current();
    static void setCurrent(Settings settings);
};

}  // namespace platform
