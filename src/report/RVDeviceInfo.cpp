/*
 * Gathers device, memory, battery, CPU and network facts for reports by reading uname, sysconf,
 * statvfs and procfs/sysfs text and turning each reading into a fixed text form. The parsers
 * (meminfo, statm, task stat, battery) take raw text or a root path and return nullopt when
 * anything doesn't match, so tests can feed them their own inputs. The text helpers map a missing
 * or out-of-range value to a fixed "unknown" text. The rv_ methods join one reader to one
 * formatter. rv_appCpuUsage alone keeps state between calls: a process-wide sample guarded by a
 * mutex.
 */
#include "report/RVDeviceInfo.h"

#include <sys/statvfs.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include <fmt/printf.h>

#include "platform/dns/ZMIP.h"
#include "platform/dns/ZMResolver.h"
#include "platform/net/DeviceModel.h"
#include "platform/net/WifiInfo.h"

namespace {

// Reads up to the first NUL or the end; a missing or unreadable file gives "", which every parser
// here treats as a failed reading.
std::string readSmallFile(const std::string& path) {
    std::ifstream f(path);
    std::string s;
    std::getline(f, s, '\0');
    return s;
}

// A decimal unsigned number, the whole text; nullopt on anything else or overflow.
std::optional<uint64_t> parseUnsigned(const std::string& s) {
    // More than 20 digits can never fit a uint64_t, so such text is rejected before the loop.
    if (s.empty() || s.size() > 20) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Rejects before multiplying: "18446744073709551615" is accepted, while
        // "18446744073709551616" fails at its last digit.
        if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<uint64_t> multiply(uint64_t a, uint64_t b) {
    uint64_t r;
    // A GCC/Clang builtin that reports whether a*b wrapped, so a huge kB figure gives nullopt
    // instead of a wrapped byte count.
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

std::string kernelRelease() {
    utsname u{};
    // An empty release means unknown, so rv_systemVersion gives "".
    if (::uname(&u) != 0) return {};
    return u.release;
}

std::string systemName() {
    utsname u{};
    if (::uname(&u) != 0 || u.sysname[0] == '\0') return "Linux";
    return u.sysname;
}

// The rooted-device markers: jailbreak tools and the su binaries of rooted handsets. None
// of them belongs to a normal Linux system.
const std::vector<std::string>& rootMarkers() {
    static const std::vector<std::string> paths = {
        "/Applications/Cydia.app",   "/Library/MobileSubstrate/MobileSubstrate.dylib",
        "/private/var/lib/apt",      "/private/var/stash",
        "/system/xbin/su",           "/system/bin/su",
        "/sbin/su",                  "/su/bin/su",
        "/system/app/Superuser.apk", "/data/local/xbin/su",
        "/data/local/bin/su",
    };
    return paths;
}

}  // namespace

// ---- parsers ------------------------------------------------------------------------------

RVDeviceInfo::MemInfo RVDeviceInfo::parseMeminfo(const std::string& text) {
    std::optional<uint64_t> total, available, freeMem, inactive;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string key, value, unit;
        // Lines with fewer than two words are skipped; a third word is optional but must be "kB",
        // so count-only lines never join.
        if (!(words >> key >> value)) continue;
        words >> unit;
        if (unit != "kB") continue;
        auto kb = parseUnsigned(value);
        // "MemTotal: 16318128 kB" becomes 16318128 * 1024 = 16709763072 bytes. A key that appears
        // twice keeps its last value.
        auto bytes = kb ? multiply(*kb, 1024) : std::nullopt;
        if (!bytes) continue;
        if (key == "MemTotal:") total = bytes;
        else if (key == "MemAvailable:") available = bytes;
        else if (key == "MemFree:") freeMem = bytes;
        else if (key == "Inactive:") inactive = bytes;
    }
    MemInfo m;
    m.totalBytes = total;
    if (available) {
        m.availableBytes = available;
    } else if (freeMem && inactive && *freeMem <= std::numeric_limits<uint64_t>::max() - *inactive) {
        m.availableBytes = *freeMem + *inactive;
    }
    return m;
}

std::optional<uint64_t> RVDeviceInfo::parseStatmResidentBytes(const std::string& text, uint64_t pageSize) {
    std::istringstream in(text);
    std::string size, resident;
    // The first field (total size) must also be a number, which rejects text that isn't statm at
    // all. "1000 250 ..." with 4096-byte pages gives 250 * 4096 = 1024000.
    if (!(in >> size >> resident) || !parseUnsigned(size)) return std::nullopt;
    auto pages = parseUnsigned(resident);
    return pages ? multiply(*pages, pageSize) : std::nullopt;
}

std::optional<RVDeviceInfo::TaskStat> RVDeviceInfo::parseTaskStat(const std::string& text) {
    // "pid (comm) state ppid ...": the command may hold blanks and parentheses, so the
    // fields start after the last ')'.
    size_t close = text.rfind(')');
    // Requiring a '(' too rejects text with only a stray ')'.
    if (close == std::string::npos || text.find('(') == std::string::npos) return std::nullopt;
    std::istringstream in(text.substr(close + 1));
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    // f[0] is field 3 (state); utime, stime and starttime are fields 14, 15 and 22.
    if (f.size() < 20 || f[0].size() != 1) return std::nullopt;
    // Field k sits at f[k-3], so utime (14) is f[11], stime (15) is f[12] and starttime (22) is
    // f[19]; hence at least 20 words are needed.
    auto utime = parseUnsigned(f[11]), stime = parseUnsigned(f[12]), start = parseUnsigned(f[19]);
    if (!utime || !stime || !start) return std::nullopt;
    return TaskStat{f[0][0], *utime, *stime, *start};
}

std::optional<double> RVDeviceInfo::batteryLevel(const std::string& sysfsRoot) {
    std::error_code ec;
    std::vector<std::filesystem::path> supplies;
    // A missing directory sets ec and yields no entries, so the result is nullopt, not an
    // exception.
    for (auto& e : std::filesystem::directory_iterator(sysfsRoot + "/class/power_supply", ec)) {
        supplies.push_back(e.path());
    }
    // Sorting makes "first battery" the same on every call, since directory order is unspecified.
    std::sort(supplies.begin(), supplies.end());
    auto number = [](const std::filesystem::path& p) {
        std::string s = readSmallFile(p.string());
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        return parseUnsigned(s);
    };
    for (auto& dir : supplies) {
        std::string type = readSmallFile((dir / "type").string());
        // Matches type text that begins with "Battery" because sysfs values end with a newline.
        if (type.rfind("Battery", 0) != 0) continue;
        // Batteries of peripherals (mice, keyboards) report scope "Device".
        if (readSmallFile((dir / "scope").string()).rfind("Device", 0) == 0) continue;
        auto present = number(dir / "present");
        // Only an explicit present of 0 skips a supply; a missing present file doesn't.
        if (present && *present == 0) continue;
        // capacity is already a percent: 76 gives 0.76. Values over 100 fall through to the ratio
        // pairs.
        if (auto capacity = number(dir / "capacity"); capacity && *capacity <= 100) return *capacity / 100.0;
        for (auto [now, full] : {std::pair{"energy_now", "energy_full"}, std::pair{"charge_now", "charge_full"}}) {
            auto n = number(dir / now), f = number(dir / full);
            // energy_now 30000 and energy_full 40000 give 0.75; a zero full, or a now above full,
            // tries the charge pair next.
            if (n && f && *f > 0 && *n <= *f) return static_cast<double>(*n) / static_cast<double>(*f);
        }
    }
    return std::nullopt;
}

bool RVDeviceInfo::isRootWithPaths(const std::vector<std::string>& paths) {
    for (auto& p : paths) {
        struct stat st{};
        // lstat doesn't follow links, so a marker that is a dangling symlink still counts as
        // present.
        if (::lstat(p.c_str(), &st) == 0) return true;
    }
    return false;
}

// ---- texts ---------------------------------------------------------------------------------

std::string RVDeviceInfo::cpuUsageText(std::optional<double> fraction) {
    // Unknown, NaN, infinite or negative input prints -1/100, i.e. "-0.01". A busy multi-threaded
    // process may exceed 1.00.
    if (!fraction || !std::isfinite(*fraction) || *fraction < 0) return fmt::sprintf("%.2f", -1.0 / 100.0);
    return fmt::sprintf("%.2f", *fraction);
}

std::string RVDeviceInfo::appMemoryUsageText(std::optional<double> used, std::optional<double> physical) {
    if (!used || !physical || *physical <= 0 || !std::isfinite(*used)) return fmt::sprintf("%.2f", -1.0 / 100.0);
    // The ratio is taken in float: 400e6 used of 8e9 physical prints "0.05".
    return fmt::sprintf("%.2f", static_cast<float>(*used) / static_cast<float>(*physical));
}

std::string RVDeviceInfo::megabytesText(std::optional<double> bytes) {
    // Decimal megabytes, truncated: 1500000 bytes gives "1". The 9.2e18 bound keeps the value
    // inside long long before the cast.
    if (!bytes || !std::isfinite(*bytes) || *bytes < 0 || *bytes >= 9.2e18) return "0";
    return fmt::sprintf("%lld", static_cast<long long>(*bytes / 1000000.0));
}

std::string RVDeviceInfo::megabytesDecimalText(std::optional<double> bytes) {
    if (!bytes || !std::isfinite(*bytes) || *bytes < 0) return "0";
    // Six decimals and no truncation: 1500000 bytes gives "1.500000".
    return fmt::sprintf("%f", *bytes / 1000000.0);
}

std::string RVDeviceInfo::batteryText(std::optional<double> level) {
    // 0.756 prints "76"; unknown or out-of-range input uses -1, giving "-100".
    return fmt::sprintf("%.0f", (level && *level >= 0 && *level <= 1 ? *level : -1.0) * 100.0);
}

std::string RVDeviceInfo::modelNameForMachine(const std::string& id) {
    struct Entry {
        const char* name;
        std::initializer_list<const char*> ids;
    };
    static const Entry table[] = {
        {"iPhone 2G", {"iPhone1,1"}},
        {"iPhone 3G", {"iPhone1,2"}},
        {"iPhone 3GS", {"iPhone2,1"}},
        {"iPhone 4", {"iPhone3,1", "iPhone3,2", "iPhone3,3"}},
        {"iPhone 4S", {"iPhone4,1"}},
        {"iPhone 5", {"iPhone5,1", "iPhone5,2"}},
        {"iPhone 5c", {"iPhone5,3", "iPhone5,4"}},
        {"iPhone 5s", {"iPhone6,1", "iPhone6,2"}},
        {"iPhone 6 Plus", {"iPhone7,1"}},
        {"iPhone 6", {"iPhone7,2"}},
        {"iPhone 6s", {"iPhone8,1"}},
        {"iPhone 6s Plus", {"iPhone8,2"}},
        {"iPhone SE", {"iPhone8,4"}},
        {"iPhone 7", {"iPhone9,1"}},
        {"iPhone 7 Plus", {"iPhone9,2"}},
        {"iPod Touch 1G", {"iPod1,1"}},
        {"iPod Touch 2G", {"iPod2,1"}},
        {"iPod Touch 3G", {"iPod3,1"}},
        {"iPod Touch 4G", {"iPod4,1"}},
        {"iPod Touch 5G", {"iPod5,1"}},
        {"iPad 1G", {"iPad1,1"}},
        {"iPad 2", {"iPad2,1", "iPad2,2", "iPad2,3", "iPad2,4"}},
        {"iPad Mini 1G", {"iPad2,5", "iPad2,6", "iPad2,7"}},
        {"iPad 3", {"iPad3,1", "iPad3,2", "iPad3,3"}},
        {"iPad 4", {"iPad3,4", "iPad3,5", "iPad3,6"}},
        {"iPad Air", {"iPad4,1", "iPad4,2", "iPad4,3"}},
        {"iPad Mini 2G", {"iPad4,4", "iPad4,5", "iPad4,6"}},
    };
    // Linear scan over every identifier of every entry; the first match wins, and an identifier
    // not listed is returned unchanged.
    for (auto& e : table) {
        for (const char* i : e.ids) {
            if (id == i) return e.name;
        }
    }
    return id;
}

std::optional<std::string> RVDeviceInfo::radioTechnologyName(const std::optional<std::string>& tech) {
    static const std::string kPrefix = "CTRadioAccessTechnology";
    if (!tech) return std::nullopt;
    // The prefix may appear anywhere; only the text after it is kept.
    size_t at = tech->find(kPrefix);
    if (at == std::string::npos) return std::string("Unknow");
    return tech->substr(at + kPrefix.size());
}

std::optional<std::string> RVDeviceInfo::networkTypeFor(const platform::NetworkState& state,
                                                        const std::optional<std::string>& radioTechnology) {
    switch (state.status) {
    case platform::NetworkStatus::NotReachable:
        return std::string();
    case platform::NetworkStatus::ReachableViaWiFi:
        return std::string("WIFI");
    case platform::NetworkStatus::ReachableViaWWAN:
        return radioTechnologyName(radioTechnology);
    }
    // Reached only for a status value outside the three cases handled above.
    return std::nullopt;
}

// ---- live facts ------------------------------------------------------------------------------

std::optional<std::string> RVDeviceInfo::rv_localIP() { return ZMIP::local(); }

std::optional<std::string> RVDeviceInfo::rv_networkType() {
    // No radio technology is passed, so a cellular link gives nullopt.
    return networkTypeFor(platform::NetworkInfo::current(), std::nullopt);
}

std::optional<std::string> RVDeviceInfo::rv_dnsResolver() { return ZMResolver::systemDnsServer(); }

std::string RVDeviceInfo::rv_modelName() { return platform::deviceModel(); }

std::string RVDeviceInfo::rv_systemVersion() { return kernelRelease(); }

std::string RVDeviceInfo::rv_systemName() { return systemName(); }

std::string RVDeviceInfo::rv_iphoneType() { return modelNameForMachine(platform::deviceModel()); }

std::optional<double> RVDeviceInfo::physicalMemory() {
    long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || size <= 0) return std::nullopt;
    // Computed in double, so the product of the two sysconf values can't overflow.
    return static_cast<double>(pages) * static_cast<double>(size);
}

std::optional<double> RVDeviceInfo::availableMemory() {
    auto m = parseMeminfo(readSmallFile("/proc/meminfo"));
    if (!m.availableBytes) return std::nullopt;
    return static_cast<double>(*m.availableBytes);
}

std::optional<double> RVDeviceInfo::usedMemory() {
    long size = ::sysconf(_SC_PAGESIZE);
    if (size <= 0) return std::nullopt;
    // Resident pages of this process times the page size, so "used" means resident memory, not
    // virtual size.
    auto bytes = parseStatmResidentBytes(readSmallFile("/proc/self/statm"), static_cast<uint64_t>(size));
    if (!bytes) return std::nullopt;
    return static_cast<double>(*bytes);
}

std::string RVDeviceInfo::rv_appMemoryUsage() { return appMemoryUsageText(usedMemory(), physicalMemory()); }

std::string RVDeviceInfo::rv_totalMemory() { return megabytesText(physicalMemory()); }

std::string RVDeviceInfo::rv_leftMemory() { return megabytesDecimalText(availableMemory()); }

std::string RVDeviceInfo::rv_leftDisk() {
    struct statvfs st{};
    // A failed statvfs gives "0", the same text as an unknown size.
    if (::statvfs("/var", &st) != 0) return "0";
    // Counts are in fragment-size units; every block free to the owner counts.
    return megabytesText(static_cast<double>(st.f_frsize) * static_cast<double>(st.f_bfree));
}

std::optional<std::string> RVDeviceInfo::rv_wifiName() { return platform::WifiInfo::currentSsid(); }

std::string RVDeviceInfo::rv_battery() { return batteryText(batteryLevel()); }

bool RVDeviceInfo::rv_isRoot() { return isRootWithPaths(rootMarkers()); }

std::string RVDeviceInfo::rv_appCpuUsage() {
    // One process-wide sample: the share over the interval since the previous call, which
    // is what a periodic report wants; the first call (or one right after another) falls
    // back to the average since the process started.
    static std::mutex mutex;
    // The baseline of the last interval sample; it outlives every call and is read and written
    // only under the mutex.
    static std::optional<std::pair<double, double>> last;  // (cpu seconds, boot-clock seconds)
    const long ticks = ::sysconf(_SC_CLK_TCK);
    timespec boot{};
    // The stat file is read before the lock is taken, so concurrent callers don't wait on file
    // I/O.
    auto stat = parseTaskStat(readSmallFile("/proc/self/stat"));
    // CLOCK_BOOTTIME shares its origin with starttime, which counts ticks from boot, so the two
    // can be subtracted.
    if (ticks <= 0 || !stat || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return cpuUsageText(std::nullopt);
    const double hz = static_cast<double>(ticks);
    // Both user and system ticks count; with 100 ticks per second, 250 ticks are 2.5 cpu seconds.
    const double cpu = static_cast<double>(stat->utime + stat->stime) / hz;
    const double now = static_cast<double>(boot.tv_sec) + static_cast<double>(boot.tv_nsec) / 1e9;
    std::lock_guard<std::mutex> lock(mutex);
    std::optional<double> share;
    // With a baseline of (2.0 s, 100.0 s) and now (2.5 s, 101.0 s), the share is 0.5/1.0 = 0.5,
    // printed "0.50", and the baseline moves.
    if (last && now - last->second >= 0.2 && cpu >= last->first) {
        share = (cpu - last->first) / (now - last->second);
        last = std::pair{cpu, now};
    } else {
        // Lifetime average: 3 cpu seconds over a process age of 12 s gives 0.25.
        double age = now - static_cast<double>(stat->starttime) / hz;
        if (age > 0) share = cpu / age;
        // A call under 0.2 s after the baseline leaves it in place, so the next interval is still
        // measured from it; a reading lower than the baseline resets it.
        if (!last || cpu < last->first) last = std::pair{cpu, now};
    }
    return cpuUsageText(share);
}
