// What every diagnosis report is made of: probe entries, probe blocks, the device and
// network blocks and the reading of the device's number texts.
#include <gtest/gtest.h>

#include <limits>

#include "netdiag/RVDiagnosisReport.h"

namespace {

using Json = platform::json::Json;

// The parse result is dereferenced without a check, so every expected literal in these tests must
// be valid JSON.
Json parsed(const char* text) { return *platform::json::parse(text); }

TEST(DiagnosisReport, EntriesCarryTheProbeFiguresInWholeMilliseconds) {
    struct Case {
        const char* name;
        RVDiagEntry entry;
        const char* fields;
    };
    // Figures are cut toward zero into whole milliseconds: interval 1234.56 becomes 1234, max 3.9
    // becomes 3 and avg 2.5 becomes 2. NaN becomes 0, 1e300 becomes the int64 maximum
    // 9223372036854775807, and -0.5 becomes 0. Entries carry no result code: an HTTP GET failing
    // with -1004 still shows its ip and a time of 87. An unresolved host gives an empty ip, and
    // for a trace an empty content.
    const Case cases[] = {
        {"ping", RVDiagPingEntry(ZMNPingResult(0, "192.0.2.1", 108, 3.9, 1.2, 2.5, 0, 10, 1234.56, 0.7), "a.test"),
         R"({"ip":"192.0.2.1","size":108,"sent":10,"drop":0,"interval":1234,"max":3,"min":1,"avg":2,"stddev":0})"},
        {"ping of a name that does not resolve",
         RVDiagPingEntry(ZMNPingResult(kZMNHostNotResolved, std::nullopt, 100, 0, 0, 0, 1, 1, 0, 0), "a.test"),
         R"({"ip":"","size":100,"sent":1,"drop":1,"interval":0,"max":0,"min":0,"avg":0,"stddev":0})"},
        {"ping with figures that are not numbers",
         RVDiagPingEntry(ZMNPingResult(0, "192.0.2.1", 108, std::nan(""), 1e300, -0.5, 0, 1, 0, 0), "a.test"),
         R"({"ip":"192.0.2.1","size":108,"sent":1,"drop":0,"interval":0,"max":0,"min":9223372036854775807,
             "avg":0,"stddev":0})"},
        {"TCP connect", RVDiagTcpPingEntry(ZMNTcpPingResult(0, "192.0.2.1", 5.9, 4.1, 5.0, 0, 3, 321.9, 0.8), "a.test"),
         R"({"ip":"192.0.2.1","sent":3,"drop":0,"interval":321,"max":5,"min":4,"avg":5,"stddev":0})"},
        {"HTTP GET", RVDiagHttpEntry(ZMNHttpResult(-1004, "192.0.2.1", 87.6, std::nullopt, std::nullopt), "a.test"),
         R"({"ip":"192.0.2.1","time":87})"},
        // Each TAB becomes one blank; the line feeds stay.
        {"traceroute",
         RVDiagTraceRouteEntry(ZMNTraceRouteResult(0, "192.0.2.1", "1\t192.0.2.254\t0.412 ms\t*\t*\t\n"), "a.test"),
         R"({"ip":"192.0.2.1","content":"1 192.0.2.254 0.412 ms * * \n"})"},
        {"traceroute of a name that does not resolve",
         RVDiagTraceRouteEntry(ZMNTraceRouteResult(kZMNHostNotResolved, std::nullopt, std::nullopt), "a.test"),
         R"({"ip":"","content":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The host travels beside the fields rather than inside them; the block builder files
        // entries under it.
        EXPECT_EQ(c.entry.host, "a.test");
        EXPECT_EQ(c.entry.fields, parsed(c.fields)) << c.entry.fields.dump();
    }
}

TEST(DiagnosisReport, BlocksFileEntriesUnderTheirHost) {
    const std::vector<RVDiagEntry> both = {{"stream.test", {{"n", 2}}}, {"ref.test", {{"n", 1}}}};
    const std::vector<RVDiagEntry> streamOnly = {{"stream.test", {{"n", 2}}}};
    struct Case {
        const char* name;
        std::vector<RVDiagEntry> entries;
        std::string reference;
        bool keepEmpty;
        const char* block;
    };
    // The reference host's entries go into the first object and all others into the second,
    // reference first whatever the input order. With no reference, the first object stays empty
    // and every entry lands in the second. keepEmpty false drops empty objects, so an empty input
    // gives [] instead of [{},{}].
    const Case cases[] = {
        {"both hosts", both, "ref.test", true, R"([{"ref.test":{"n":1}},{"stream.test":{"n":2}}])"},
        {"both hosts, empty ones dropped", both, "ref.test", false, R"([{"ref.test":{"n":1}},{"stream.test":{"n":2}}])"},
        {"no reference entry, kept", streamOnly, "ref.test", true, R"([{},{"stream.test":{"n":2}}])"},
        {"no reference entry, dropped", streamOnly, "ref.test", false, R"([{"stream.test":{"n":2}}])"},
        {"no reference host", both, "", true, R"([{},{"stream.test":{"n":2},"ref.test":{"n":1}}])"},
        {"nothing at all", {}, "ref.test", false, R"([])"},
        {"nothing at all, kept", {}, "ref.test", true, R"([{},{}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RVDiagProbeBlock(c.entries, c.reference, c.keepEmpty), parsed(c.block));
    }
}

TEST(DiagnosisReport, NetworkBlockTexts) {
    RVDiagNetworkFacts wifi;
    wifi.networkType = "WIFI";
    wifi.serviceProvider = "Carrier";
    wifi.wifiLevel = 3;
    wifi.wifiName = "lab";
    wifi.localIP = "192.0.2.9";
    wifi.dnsServer = "192.0.2.53";
    RVDiagNetworkFacts cellular = wifi;
    cellular.networkType = "LTE";
    RVDiagNetworkFacts offline;  // every text missing
    offline.networkType = "";
    offline.serviceProvider = "-";
    struct Case {
        const char* name;
        RVDiagNetworkFacts facts;
        const char* dnsKey;
        const char* block;
    };
    // On Wi-Fi the isp is blanked even though a carrier is set, while a cellular type keeps it.
    // wifiLevel 3 shows as signal_level 6 in both cases, and the dnsKey argument alone picks the
    // key name for the DNS server. The offline case keeps isp "-" as given, and its signal_level
    // is 0.
    const Case cases[] = {
        {"Wi-Fi: no carrier", wifi, "dns",
         R"({"nettype":"WIFI","isp":"","signal_level":6,"signal_db":"","wifiname":"lab","localip":"192.0.2.9",
             "dns":"192.0.2.53"})"},
        {"cellular", cellular, "dnshost",
         R"({"nettype":"LTE","isp":"Carrier","signal_level":6,"signal_db":"","wifiname":"lab","localip":"192.0.2.9",
             "dnshost":"192.0.2.53"})"},
        {"no network", offline, "dns",
         R"({"nettype":"","isp":"-","signal_level":0,"signal_db":"","wifiname":"","localip":"","dns":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RVDiagNetworkBlock(c.facts, c.dnsKey), parsed(c.block));
    }
}

TEST(DiagnosisReport, OsBlockReadsNumberTextsAsIntegers) {
    RVDiagOsFacts f;
    f.device = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    f.model = "x86_64";
    f.systemName = "Linux";
    f.systemVersion = "";
    f.appId = "com.example.app";
    f.sysCpu = "0";
    f.appCpu = "0.25";
    f.diskLeft = "51234";
    f.totalMemory = "16000";
    f.leftMemory = "8123.987654";
    f.battery = "-100";
    f.root = true;
    // Number texts become integers: memleft "8123.987654" becomes 8123 and battery "-100" becomes
    // -100. The CPU texts stay strings, root true becomes 1, and ui_fps comes from the second
    // argument, 58.
    EXPECT_EQ(RVDiagOsBlock(f, 58), parsed(R"({"device":"6F9619FF-8B86-D011-B42D-00C04FC964FF","model":"x86_64",
        "platform":"Linux","version":"","appid":"com.example.app","syscpu":"0","appcpu":"0.25","diskleft":51234,
        "mem":16000,"memleft":8123,"ui_fps":58,"root":1,"battery":-100})"));

    // The facts of this machine fill every key with its type.
    const Json now = RVDiagOsBlock(RVDiagOsFacts::current(), 0);
    // Only the types are checked here, since this machine's values vary from run to run.
    for (const char* key : {"device", "model", "platform", "version", "appid", "syscpu", "appcpu"})
        EXPECT_TRUE(now[key].is_string()) << key;
    for (const char* key : {"diskleft", "mem", "memleft", "ui_fps", "root", "battery"})
        EXPECT_TRUE(now[key].is_number_integer()) << key;
    EXPECT_FALSE(now["device"].get<std::string>().empty());
}

TEST(DiagnosisReport, IntegerValueOfText) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    // Leading blanks and a plus sign are accepted, fractions are cut toward zero ("-0.5" gives 0),
    // and text that does not start with a number gives 0. Values beyond int64 saturate at its
    // bounds, while the exact minimum still parses.
    const std::pair<const char*, int64_t> cases[] = {
        {"12", 12}, {" -3", -3}, {"+7", 7}, {"4.9", 4}, {"-0.5", 0}, {"", 0}, {"x1", 0}, {"-", 0},
        {"99999999999999999999", kMax}, {"-9223372036854775808", kMin}, {"-99999999999999999999", kMin},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(RVDiagIntegerValue(text), value) << '"' << text << '"';
}

}  // namespace
