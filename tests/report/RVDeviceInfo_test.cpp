/*
 * Checks the device facts the report gathers. Helpers that map model ids and network states to
 * words, parse meminfo, statm and task stat text, and format numbers into report strings get fixed
 * inputs. Battery lookup, root markers and firmware model names are pointed at temporary trees.
 * The live rv_ accessors are then read on the running Linux machine and checked only for sane
 * ranges. A private network namespace shows the network facts following the default route.
 */
#include "report/RVDeviceInfo.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <thread>

#include "PrivateNetwork.h"
#include "TestSupport.h"
#include "platform/net/DeviceModel.h"
#include "platform/dns/ZMResolver.h"

using platform::NetworkState;
using platform::NetworkStatus;

// modelNameForMachine maps exact identifiers to marketing names. Any id outside the table comes
// back unchanged: a PC architecture, a later model, a lowercase variant or the empty string.
TEST(RVDeviceInfo, ModelNameTable) {
    struct Case {
        const char* id;
        const char* name;
    } cases[] = {
        {"iPhone1,1", "iPhone 2G"},      {"iPhone3,3", "iPhone 4"},   {"iPhone8,4", "iPhone SE"},
        {"iPhone9,2", "iPhone 7 Plus"},  {"iPod5,1", "iPod Touch 5G"}, {"iPad2,4", "iPad 2"},
        {"iPad2,5", "iPad Mini 1G"},     {"iPad4,2", "iPad Air"},     {"iPad4,6", "iPad Mini 2G"},
        {"i386", "i386"},                {"x86_64", "x86_64"},        // a PC is named as it is
        {"iPhone10,1", "iPhone10,1"},    // a later model comes back unchanged
        {"aarch64", "aarch64"},          {"iphone9,1", "iphone9,1"},  // compared exactly
        {"", ""},
    };
    for (auto& c : cases) EXPECT_EQ(RVDeviceInfo::modelNameForMachine(c.id), c.name) << c.id;
}

// No reachability gives an empty string and WiFi gives "WIFI". For WWAN the result depends on the
// radio technology: none gives nullopt, a known CTRadioAccessTechnology name loses its prefix, and
// anything else gives "Unknow".
TEST(RVDeviceInfo, NetworkTypeWords) {
    NetworkState none, wifi, wwan;
    wifi.status = NetworkStatus::ReachableViaWiFi;
    wwan.status = NetworkStatus::ReachableViaWWAN;
    EXPECT_EQ(RVDeviceInfo::networkTypeFor(none, std::nullopt), "");  // empty, not nullopt
    EXPECT_EQ(RVDeviceInfo::networkTypeFor(wifi, std::nullopt), "WIFI");
    EXPECT_EQ(RVDeviceInfo::networkTypeFor(wwan, std::nullopt), std::nullopt);
    EXPECT_EQ(RVDeviceInfo::networkTypeFor(wwan, "CTRadioAccessTechnologyLTE"), "LTE");
    EXPECT_EQ(RVDeviceInfo::networkTypeFor(wwan, "5G NR"), "Unknow");
    EXPECT_EQ(RVDeviceInfo::radioTechnologyName("CTRadioAccessTechnologyWCDMA"), "WCDMA");
}

TEST(RVDeviceInfo, MeminfoParser) {
    const char* modern =
        "MemTotal:       16303412 kB\n"
        "MemFree:         1204128 kB\n"
        "MemAvailable:    9876543 kB\n"
        "Buffers:          123456 kB\n"
        "Inactive:        5000000 kB\n"
        "HugePages_Total:       0\n";
    // Values are in kB and multiplied by 1024: MemTotal 16303412 kB becomes 16694693888 bytes.
    auto m = RVDeviceInfo::parseMeminfo(modern);
    EXPECT_EQ(m.totalBytes, 16303412ull * 1024);
    EXPECT_EQ(m.availableBytes, 9876543ull * 1024);

    // Kernels before 3.14 have no MemAvailable: free plus inactive pages stand in.
    auto old = RVDeviceInfo::parseMeminfo("MemTotal: 2000 kB\nMemFree: 100 kB\nInactive: 50 kB\n");
    // MemFree 100 kB plus Inactive 50 kB is 150 kB, that is 153600 bytes.
    EXPECT_EQ(old.availableBytes, 150ull * 1024);

    // Each bad text leaves both values unknown. In the overflow row, the MemTotal digits exceed 64
    // bits, and 18014398509481984 kB is 2^54 kB, whose byte count of 2^64 no longer fits.
    struct Bad {
        const char* text;
    } bad[] = {
        {""},
        {"garbage\n\n\x01\x02"},
        {"MemTotal: 99999999999999999999 kB\nMemAvailable: 18014398509481984 kB\n"},  // overflow
        {"MemTotal: -5 kB\nMemAvailable: 12abc kB\n"},
        {"MemTotal: 5\nMemAvailable: 7 MB\n"},  // no or another unit
        {"MemFree: 100 kB\n"},                  // no fallback partner
    };
    for (auto& b : bad) {
        auto r = RVDeviceInfo::parseMeminfo(b.text);
        EXPECT_EQ(r.totalBytes, std::nullopt) << b.text;
        EXPECT_EQ(r.availableBytes, std::nullopt) << b.text;
    }
}

TEST(RVDeviceInfo, StatmAndTaskStatParsers) {
    // The second statm field is resident pages: 2345 pages of 4096 bytes give 9605120 bytes.
    EXPECT_EQ(RVDeviceInfo::parseStatmResidentBytes("51234 2345 678 12 0 9876 0\n", 4096), 2345ull * 4096);
    for (const char* bad : {"", "51234", "x 12", "1 -2", "1 99999999999999999999"}) {
        EXPECT_EQ(RVDeviceInfo::parseStatmResidentBytes(bad, 4096), std::nullopt) << bad;
    }
    // 2^52 pages of 4096 bytes is 2^64 bytes, one past the largest 64-bit value, so the product is
    // rejected.
    EXPECT_EQ(RVDeviceInfo::parseStatmResidentBytes("1 4503599627370496", 4096), std::nullopt);  // overflow

    // The command may hold blanks and parentheses.
    const char* line =
        "4242 (tide cast) (w) R 1 4242 4242 0 -1 4194560 1791 0 0 0 250 75 0 0 20 0 9 0 123456 "
        "1048576000 2345 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
    // The command is read as one field up to its last closing parenthesis, so "(tide cast) (w)"
    // counts once. Counting on from there, state is field 3, utime 14, stime 15 and starttime 22.
    auto st = RVDeviceInfo::parseTaskStat(line);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->state, 'R');
    EXPECT_EQ(st->utime, 250u);
    EXPECT_EQ(st->stime, 75u);
    EXPECT_EQ(st->starttime, 123456u);
    // Rejected cases: no parentheses, too few fields to reach utime, and a non-numeric utime.
    for (const char* bad : {"", "4242 tidecast R 1", "4242 (x) R 1 2 3",
                            "4242 (x) R 1 4242 4242 0 -1 4194560 1791 0 0 0 2x5 75 0 0 20 0 9 0 123456"}) {
        EXPECT_EQ(RVDeviceInfo::parseTaskStat(bad), std::nullopt) << bad;
    }
}

// Unknown or out-of-range facts map to fixed strings: -0.01 for shares, 0 for sizes, -100 for
// battery. Shares keep two decimals (0.354 gives 0.35). App memory is used over total (2e9 of 8e9
// is 0.25). Megabytes divide by a million and truncate (2147483648 gives 2147), and 2^63 bytes
// counts as unknown.
TEST(RVDeviceInfo, UnknownFactsGiveTheirFixedAnswersNeverHugeNumbers) {
    EXPECT_EQ(RVDeviceInfo::cpuUsageText(std::nullopt), "-0.01");
    EXPECT_EQ(RVDeviceInfo::cpuUsageText(0.354), "0.35");
    EXPECT_EQ(RVDeviceInfo::cpuUsageText(2.5), "2.50");  // several busy cores
    EXPECT_EQ(RVDeviceInfo::appMemoryUsageText(std::nullopt, 8e9), "-0.01");
    EXPECT_EQ(RVDeviceInfo::appMemoryUsageText(2e9, std::nullopt), "-0.01");
    EXPECT_EQ(RVDeviceInfo::appMemoryUsageText(2e9, 8e9), "0.25");
    EXPECT_EQ(RVDeviceInfo::megabytesText(2147483648.0), "2147");
    EXPECT_EQ(RVDeviceInfo::megabytesText(std::nullopt), "0");
    EXPECT_EQ(RVDeviceInfo::megabytesText(std::pow(2.0, 63)), "0");
    EXPECT_EQ(RVDeviceInfo::megabytesDecimalText(1500000.0), "1.500000");
    EXPECT_EQ(RVDeviceInfo::megabytesDecimalText(std::nullopt), "0");
    EXPECT_EQ(RVDeviceInfo::batteryText(0.5), "50");
    EXPECT_EQ(RVDeviceInfo::batteryText(std::nullopt), "-100");
    EXPECT_EQ(RVDeviceInfo::batteryText(7.0), "-100");
}

TEST(RVDeviceInfo, BatteryFromSysfs) {
    testsupport::TempDir sys;
    auto supply = [&](const std::string& name, std::map<std::string, std::string> files) {
        std::filesystem::create_directories(sys.path() + "/class/power_supply/" + name);
        for (auto& [f, v] : files) testsupport::writeFile(sys.path() + "/class/power_supply/" + name + "/" + f, v);
    };
    EXPECT_EQ(RVDeviceInfo::batteryLevel(sys.path()), std::nullopt);  // no power supplies at all
    // Mains supplies and a battery with Device scope, such as a mouse's, do not count as the
    // machine's battery.
    supply("AC", {{"type", "Mains\n"}, {"online", "1\n"}});
    supply("hidpp_battery_0", {{"type", "Battery\n"}, {"scope", "Device\n"}, {"capacity", "5\n"}});
    EXPECT_EQ(RVDeviceInfo::batteryLevel(sys.path()), std::nullopt);  // only a mouse battery
    // BAT1's capacity of 250 is out of range, so the level comes from energy_now over energy_full:
    // 30000000 / 40000000 = 0.75.
    supply("BAT1", {{"type", "Battery\n"}, {"present", "1\n"}, {"capacity", "250\n"},
                    {"energy_now", "30000000\n"}, {"energy_full", "40000000\n"}});
    EXPECT_EQ(RVDeviceInfo::batteryLevel(sys.path()), 0.75);  // a bogus capacity falls back to energy
    // With BAT0 present as well, the expected level is BAT0's capacity: 57 becomes 0.57, which
    // batteryText turns back into "57".
    supply("BAT0", {{"type", "Battery\n"}, {"present", "1\n"}, {"capacity", "57\n"}});
    EXPECT_EQ(RVDeviceInfo::batteryLevel(sys.path()), 0.57);
    EXPECT_EQ(RVDeviceInfo::batteryText(RVDeviceInfo::batteryLevel(sys.path())), "57");
}

TEST(RVDeviceInfo, RootTestLooksForMarkerPaths) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("su"), "");
    // The answer is true as soon as any listed path exists.
    EXPECT_FALSE(RVDeviceInfo::isRootWithPaths({dir.file("absent"), dir.file("Cydia.app")}));
    EXPECT_TRUE(RVDeviceInfo::isRootWithPaths({dir.file("absent"), dir.file("su")}));
    EXPECT_FALSE(RVDeviceInfo::rv_isRoot());  // none of the markers exists on a Linux system
}

// The model is the device model the whole library shares: the firmware's product name when
// there is one, not uname's machine field.
TEST(RVDeviceInfo, ModelIsTheSharedDeviceModel) {
    // A fake firmware tree supplies a DMI product_name whose trailing newline is dropped. The name
    // is not in the marketing table, so rv_iphoneType passes it through unchanged.
    testsupport::TempDir root;
    std::filesystem::create_directories(root.path() + "/sys/devices/virtual/dmi/id");
    testsupport::writeFile(root.path() + "/sys/devices/virtual/dmi/id/product_name", "Fancy Board 9000\n");
    platform::detail::setFirmwareRootForTesting(root.path());
    EXPECT_EQ(RVDeviceInfo::rv_modelName(), "Fancy Board 9000");
    EXPECT_EQ(RVDeviceInfo::rv_iphoneType(), "Fancy Board 9000");  // not in the marketing table
    // Without firmware names the machine field is the model, named as it is everywhere.
    testsupport::TempDir bare;
    platform::detail::setFirmwareRootForTesting(bare.path());
    utsname u{};
    ASSERT_EQ(::uname(&u), 0);
    EXPECT_EQ(RVDeviceInfo::rv_modelName(), u.machine);
    EXPECT_EQ(RVDeviceInfo::rv_iphoneType(), u.machine);
    platform::detail::setFirmwareRootForTesting("");
}

TEST(RVDeviceInfo, LiveFactsAreSane) {
    EXPECT_EQ(RVDeviceInfo::rv_systemName(), "Linux");
    EXPECT_EQ(RVDeviceInfo::rv_modelName(), platform::deviceModel());
    EXPECT_EQ(RVDeviceInfo::rv_iphoneType(), RVDeviceInfo::modelNameForMachine(platform::deviceModel()));
    // On Linux these accessors give fixed values: "0" for the system-wide shares, 0 for the WiFi
    // level and "-" for the service provider.
    EXPECT_EQ(RVDeviceInfo::rv_sysCpuUsage(), "0");
    EXPECT_EQ(RVDeviceInfo::rv_sysMemoryUsage(), "0");
    EXPECT_EQ(RVDeviceInfo::rv_wifiLevel(), 0u);
    EXPECT_EQ(RVDeviceInfo::rv_serviceProvider(), "-");

    // Memory figures are checked only for range: free memory may exceed the total only by
    // rounding, and the app's share lies in [0, 1].
    long long total = std::stoll(RVDeviceInfo::rv_totalMemory());
    double left = std::stod(RVDeviceInfo::rv_leftMemory());
    EXPECT_GT(total, 0);
    EXPECT_GT(left, 0);
    EXPECT_LE(left, static_cast<double>(total) + 1);
    double appMem = std::stod(RVDeviceInfo::rv_appMemoryUsage());
    EXPECT_GE(appMem, 0.0);
    EXPECT_LE(appMem, 1.0);
    EXPECT_GE(std::stoll(RVDeviceInfo::rv_leftDisk()), 0);
    int battery = std::stoi(RVDeviceInfo::rv_battery());
    EXPECT_TRUE(battery == -100 || (battery >= 0 && battery <= 100)) << battery;

    // Busy for a while: the share since the last call is positive and within the core count.
    RVDeviceInfo::rv_appCpuUsage();
    volatile double sink = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until) sink = sink + std::sqrt(sink + 1.0);
    double cpu = std::stod(RVDeviceInfo::rv_appCpuUsage());
    EXPECT_GE(cpu, 0.0);
    // A process with several busy threads can exceed 1.0, so the bound is the core count rather
    // than one.
    EXPECT_LE(cpu, static_cast<double>(std::thread::hardware_concurrency()) + 0.5);

    EXPECT_EQ(RVDeviceInfo::rv_dnsResolver(), ZMResolver::systemDnsServer());
    auto type = RVDeviceInfo::rv_networkType();
    EXPECT_EQ(type, RVDeviceInfo::networkTypeFor(platform::NetworkInfo::current(), std::nullopt));
}

TEST(RVDeviceInfoNamespace, NetworkFactsFollowTheDefaultRoute) {
    std::string why;
    // Inside the private namespace no route exists yet, so there is no network type, local IP or
    // WiFi name.
    auto net = testpeers::PrivateNetwork::enter(false, &why);
    if (!net) GTEST_SKIP() << "network namespace test skipped: " << why;
    EXPECT_EQ(RVDeviceInfo::rv_networkType(), "");
    EXPECT_EQ(RVDeviceInfo::rv_localIP(), std::nullopt);
    EXPECT_EQ(RVDeviceInfo::rv_wifiName(), std::nullopt);

    net->mustIp({"link", "add", "tcv0", "type", "veth", "peer", "name", "tcv1"});
    net->mustIp({"addr", "add", "198.18.5.2/24", "dev", "tcv0"});
    net->mustIp({"link", "set", "tcv1", "up"});
    net->mustIp({"link", "set", "tcv0", "up"});
    net->mustIp({"route", "add", "default", "via", "198.18.5.1"});
    EXPECT_EQ(RVDeviceInfo::rv_networkType(), "WIFI");
    EXPECT_EQ(RVDeviceInfo::rv_localIP(), "198.18.5.2");
}
