#pragma once
// Device and network facts for reports, diagnosis, stream metadata and the session's
// start-up, asked from the system (uname, procfs, sysfs, rtnetlink) afresh at every call.
// Every operation may be called from any thread and reports no error: a fact that cannot be
// read gives its fixed "unknown" answer, never a made-up figure:
//   app CPU and app memory share "-0.01"; free disk, free memory and total memory "0";
//   battery "-100"; local IP, DNS server, network type on a cellular link (Linux gives no
//   radio technology) and Wi-Fi name nullopt; carrier "-" (there is no cellular radio).
// rv_sysCpuUsage and rv_sysMemoryUsage are always "0", rv_wifiLevel always 0.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/NetworkInfo.h"

class RVDeviceInfo {
public:
    static std::optional<std::string> rv_localIP();
    // "" without network, "WIFI" on Wi-Fi or a wired network, the radio technology on a
    // cellular link (nullopt: none is known here).
    static std::optional<std::string> rv_networkType();
    static std::string rv_sysCpuUsage() { return "0"; }
    // CPU the process used, as a fraction of one core ("%.2f"): over the time since the
    // previous call (at least 0.2 s before), else over the process's lifetime so far.
    static std::string rv_appCpuUsage();
    static std::optional<std::string> rv_dnsResolver();
    // The device's model as platform::deviceModel() names it (the firmware's product or board
    // name, else uname's machine field, e.g. "x86_64"), the same text RovaGetDeviceName gives.
    static std::string rv_modelName();
    // The operating system's version: the kernel release (uname), e.g. "6.1.0-18-amd64";
    // "" when it cannot be read.
    static std::string rv_systemVersion();
    // The operating system's name as uname gives it ("Linux"; "Linux" when it cannot be
    // read): what the connect, the stream metadata, reports, diagnosis and the dispatch
    // request name as the platform.
    static std::string rv_systemName();
    static std::string rv_sysMemoryUsage() { return "0"; }
    static std::string rv_appMemoryUsage();  // resident size / physical memory, "%.2f"
    static std::string rv_leftDisk();        // free space of /var in decimal MB, "%lld"
    static std::string rv_totalMemory();     // physical memory in decimal MB, "%lld"
    static std::string rv_leftMemory();      // available memory in decimal MB, "%f"
    static std::optional<std::string> rv_wifiName();
    static uint64_t rv_wifiLevel() { return 0; }
    static std::string rv_battery();  // whole percent "%.0f"
    static bool rv_isRoot();
    static std::string rv_serviceProvider() { return "-"; }
    // rv_modelName's marketing name for the known phone identifiers; any other model (this
    // machine's, "x86_64" included) as it is.
    static std::string rv_iphoneType();

    // Bytes; nullopt when they cannot be read.
    static std::optional<double> availableMemory();
    static std::optional<double> usedMemory();
    static std::optional<double> physicalMemory();

    // ---- the pieces, for callers with their own inputs and for tests ----------------------
    static std::string modelNameForMachine(const std::string& machine);
    static std::optional<std::string> networkTypeFor(const platform::NetworkState& state,
                                                     const std::optional<std::string>& radioTechnology);
    // "CTRadioAccessTechnologyLTE" gives "LTE"; a text without that prefix "Unknow"; none nullopt.
    static std::optional<std::string> radioTechnologyName(const std::optional<std::string>& technology);

    struct MemInfo {
        std::optional<uint64_t> totalBytes;
        std::optional<uint64_t> availableBytes;  // MemAvailable, else MemFree + Inactive
    };
    static MemInfo parseMeminfo(const std::string& text);
    // Resident pages (second field of /proc/<pid>/statm) times the page size.
    static std::optional<uint64_t> parseStatmResidentBytes(const std::string& text, uint64_t pageSize);
    struct TaskStat {
        char state = '?';
        uint64_t utime = 0;      // clock ticks
        uint64_t stime = 0;
        uint64_t starttime = 0;  // clock ticks after boot
    };
    // A /proc/<pid>/stat or /proc/<pid>/task/<tid>/stat line.
    static std::optional<TaskStat> parseTaskStat(const std::string& text);
    // The level (0..1) of the first system battery under `sysfsRoot`/class/power_supply.
    static std::optional<double> batteryLevel(const std::string& sysfsRoot = "/sys");
    static bool isRootWithPaths(const std::vector<std::string>& paths);

    static std::string cpuUsageText(std::optional<double> fractionOfOneCore);
    static std::string appMemoryUsageText(std::optional<double> usedBytes, std::optional<double> physicalBytes);
    static std::string megabytesText(std::optional<double> bytes);          // "%lld", "0" unknown
    static std::string megabytesDecimalText(std::optional<double> bytes);   // "%f", "0" unknown
    static std::string batteryText(std::optional<double> level);
};
