#include <tidecast/core/RVStream.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/runtime/Clock.h"
#include "sign_test_util.h"

using nlohmann::json;

namespace {

// A null security leaves the mode unset instead of setting it to some string.
RVStream record(const char* security, std::string hub = "live", std::string title = "room-1",
                std::string key = "pk_0123") {
    RVStream s;
    s.setStreamID("z1.live.room-1");
    s.setHubName(std::move(hub));
    s.setTitle(std::move(title));
    s.setPublishKey(std::move(key));
    if (security) s.setPublishSecurity(std::string(security));
    return s;
}

struct DynamicParts {
    std::string base;
    // Stays -1 when the URL lacks either marker, so a failed split shows up in the nonce
    // comparison.
    long long nonce = -1;
    std::string token;
};

DynamicParts splitDynamic(const std::string& url) {
    DynamicParts p;
    const size_t q = url.find("?nonce=");
    const size_t amp = url.find("&token=");
    if (q == std::string::npos || amp == std::string::npos || amp < q) return p;
    p.base = url.substr(0, q);
    p.nonce = std::stoll(url.substr(q + 7, amp - q - 7));
    p.token = url.substr(amp + 7);
    return p;
}

// Integer division truncates, matching a nonce counted in whole seconds of wall time.
long long nowSeconds() { return platform::Clock::wallMs() / 1000; }

}  // namespace

TEST(RVStreamPushURL, StaticRecordGivesTheKeyQuery) {
    EXPECT_EQ(record("static").pushURLWithHost(std::string("pub.example.com")),
              "rtmp://pub.example.com/live/room-1?key=pk_0123");
    EXPECT_EQ(record("static").pushURLWithHost(std::string("10.0.0.5:1935")),
              "rtmp://10.0.0.5:1935/live/room-1?key=pk_0123");
    EXPECT_EQ(record("static").pushURLWithHost(std::string("[2001:db8::1]:1935")),
              "rtmp://[2001:db8::1]:1935/live/room-1?key=pk_0123");
}

TEST(RVStreamPushURL, NoURLWithoutAKnownSecurityHostOrNames) {
    // The mode matches only the exact lowercase words; other case, a trailing space, an empty or
    // an unknown value all give no URL.
    for (const char* security : {"Static", "STATIC", "Dynamic", "static ", "", "none"}) {
        EXPECT_EQ(record(security).pushURLWithHost(std::string("h")), std::nullopt) << security;
    }
    EXPECT_EQ(record(nullptr).pushURLWithHost(std::string("h")), std::nullopt);
    EXPECT_EQ(record("static").pushURLWithHost(std::nullopt), std::nullopt);
    // For either mode, an empty hub, title or key, or no key at all, gives no URL.
    for (const char* security : {"static", "dynamic"}) {
        EXPECT_EQ(record(security, "").pushURLWithHost(std::string("h")), std::nullopt);
        EXPECT_EQ(record(security, "live", "").pushURLWithHost(std::string("h")), std::nullopt);
        EXPECT_EQ(record(security, "live", "room", "").pushURLWithHost(std::string("h")), std::nullopt);
        RVStream noKey = record(security);
        noKey.setPublishKey(std::nullopt);
        EXPECT_EQ(noKey.pushURLWithHost(std::string("h")), std::nullopt);
    }
}

TEST(RVStreamPushURL, HostMustBeAPlainAuthority) {
    struct Case {
        const char* host;
        bool valid;
    };
    // A host must be a bare name, an IPv4 address or a bracketed hex IPv6 address, optionally
    // followed by a decimal port. Port 0, port 65536, an empty port and letters in the port are
    // refused, as is anything adding a path, query, fragment, user part, space or non-ASCII byte.
    const Case cases[] = {
        {"pub.example.com", true}, {"pub-1.example.com:1935", true}, {"127.0.0.1", true},
        {"[::1]:1935", true},      {"[2001:db8::1]", true},          {"xn--bcher-kva.example", true},
        {"", false},               {"a b", false},                   {"evil.com/x", false},
        {"evil.com?x=1", false},   {"evil.com#f", false},            {"user@host", false},
        {"host:", false},          {"host:0", false},                {"host:65536", false},
        {"host:12a", false},       {":1935", false},                 {"[::1", false},
        {"[zz::1]", false},        {"[::1]x", false},                {"h\xc3\xbc", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(record("static").pushURLWithHost(std::string(c.host)).has_value(), c.valid) << c.host;
    }
}

TEST(RVStreamPushURL, NamesAndKeyArePercentEncoded) {
    struct Case {
        std::string hub, title, key, expected;
    };
    // Only letters, digits, '-', '_' and '.' pass through; every other byte, '~' and '%' included,
    // becomes %XX with uppercase hex, one escape per byte.
    const Case cases[] = {
        {"Live_2", "room-1.a", "AZaz09-_.", "rtmp://h/Live_2/room-1.a?key=AZaz09-_."},
        {"my hub", "a/b", "k&x=1", "rtmp://h/my%20hub/a%2Fb?key=k%26x%3D1"},
        {"h?x", "t#1", "k+/=", "rtmp://h/h%3Fx/t%231?key=k%2B%2F%3D"},
        {"%41", "~t", "k%", "rtmp://h/%2541/%7Et?key=k%25"},
        {"\xc3\xbc", "t\x01", "k\x7f", "rtmp://h/%C3%BC/t%01?key=k%7F"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(record("static", c.hub, c.title, c.key).pushURLWithHost(std::string("h")), c.expected);
    }
}

TEST(RVStreamPushURL, DynamicTokenVerifiesOverTheDecodedPathAndNonce) {
    platform::FakeClock clock;
    struct Case {
        std::string hub, title, encodedPath;
    };
    // The second case puts reserved characters in both names, so the URL path is encoded while the
    // signed text uses the raw names.
    const Case cases[] = {{"live", "room-1", "/live/room-1"}, {"my hub", "a/b?c", "/my%20hub/a%2Fb%3Fc"}};
    for (const auto& c : cases) {
        const std::string key = "dyn-Key/+=";
        const auto url = record("dynamic", c.hub, c.title, key).pushURLWithHost(std::string("pub.example.com"));
        ASSERT_TRUE(url.has_value());
        const DynamicParts p = splitDynamic(*url);
        EXPECT_EQ(p.base, "rtmp://pub.example.com" + c.encodedPath);
        // The fake clock only moves when advanced, so the nonce equals the current second read
        // here.
        EXPECT_EQ(p.nonce, nowSeconds());
        EXPECT_EQ(p.token.size(), 28u);
        EXPECT_EQ(p.token.find_first_of("+/"), std::string::npos);
        // The signed text is the unencoded /hub/title followed by the same nonce query, for the
        // second case /my hub/a/b?c?nonce=N.
        const std::string signedText = "/" + c.hub + "/" + c.title + "?nonce=" + std::to_string(p.nonce);
        EXPECT_EQ(p.token, signtest::expectedToken(key, signedText)) << *url;
    }
}

TEST(RVStreamPushURL, DynamicURLsOfDifferentSecondsDiffer) {
    platform::FakeClock clock;
    const RVStream s = record("dynamic");
    const auto first = splitDynamic(*s.pushURLWithHost(std::string("h")));
    const auto same = splitDynamic(*s.pushURLWithHost(std::string("h")));
    // Two calls within one second repeat nonce and token; one advanced second adds one to the
    // nonce and changes the token.
    EXPECT_EQ(first.nonce, same.nonce);
    EXPECT_EQ(first.token, same.token);
    clock.advanceMs(1000);
    const auto later = splitDynamic(*s.pushURLWithHost(std::string("h")));
    EXPECT_EQ(later.nonce, first.nonce + 1);
    EXPECT_NE(later.token, first.token);
}

TEST(RVStreamJSON, ReadsTheServersKeys) {
    // Unknown keys such as extra are ignored; id maps to the stream ID and hub to the hub name.
    const json j = json::parse(R"({
        "id": "z1.hub.title", "title": "title", "hub": "hub", "publishKey": "pk",
        "publishSecurity": "dynamic", "disabled": true,
        "profiles": ["480p", "720p"],
        "hosts": {"publish": {"rtmp": "pub.example.com"}, "play": {"rtmp": "play.example.com"}},
        "extra": 1})");
    const RVStream s = RVStream::streamWithJSON(j);
    EXPECT_EQ(s.streamID(), "z1.hub.title");
    EXPECT_EQ(s.title(), "title");
    EXPECT_EQ(s.hubName(), "hub");
    EXPECT_EQ(s.publishKey(), "pk");
    EXPECT_EQ(s.publishSecurity(), "dynamic");
    EXPECT_TRUE(s.isDisabled());
    EXPECT_EQ(s.profiles(), json::parse(R"(["480p","720p"])"));
    EXPECT_EQ(s.hosts()->at("publish").at("rtmp"), "pub.example.com");
}

TEST(RVStreamJSON, WrongTypesCountAsAbsent) {
    const json wrong = json::parse(R"({
        "id": 5, "title": ["t"], "hub": null, "publishKey": {"k": 1}, "publishSecurity": true,
        "disabled": "true", "profiles": {"p": 1}, "hosts": ["pub.example.com"]})");
    // Each input, from wrongly typed fields to a non-object or null document, must reset every
    // property to a default stream, including a disabled flag set beforehand.
    for (const json& j : {wrong, json::array({1, 2}), json("text"), json(), json::object()}) {
        RVStream s = record("static");  // filled first: reading must clear it
        s.setDisabled(true);
        s.initWithJSON(j);
        EXPECT_EQ(s, RVStream()) << j.dump();
    }
}

TEST(RVStreamJSON, DisabledFlagForms) {
    // Numbers count as true when non-zero, 2.5 included; strings and null count as false, and a
    // missing key leaves the stream enabled.
    const std::pair<json, bool> cases[] = {{true, true}, {false, false}, {1, true},     {0, false},
                                           {2.5, true},  {"yes", false}, {json(), false}};
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(RVStream::streamWithJSON(json{{"disabled", value}}).isDisabled(), expected) << value.dump();
    }
    EXPECT_FALSE(RVStream::streamWithJSON(json{{"id", "x"}}).isDisabled());
}

TEST(RVStreamArchive, RoundTripsAllEightPropertiesUnderTheArchiveKeys) {
    RVStream full = record("dynamic");
    full.setDisabled(true);
    full.setProfiles(json::array({"a", 1}));
    full.setHosts(json{{"publish", {{"rtmp", "pub.example.com"}}}});

    json archive;
    full.encodeWithCoder(archive);
    // Each property is stored under its own rova.stream. key, eight in all, with disabled kept as
    // a JSON boolean.
    EXPECT_EQ(archive.size(), 8u);
    for (const char* key : {"rova.stream.id", "rova.stream.title", "rova.stream.hub", "rova.stream.publishKey",
                            "rova.stream.publishSecurity", "rova.stream.disabled", "rova.stream.profiles",
                            "rova.stream.hosts"}) {
        EXPECT_TRUE(archive.contains(key)) << key;
    }
    EXPECT_TRUE(archive["rova.stream.disabled"].is_boolean());

    RVStream back;
    // Decoding from the dumped and reparsed text shows the archive survives being stored as text,
    // not only as an in-memory object.
    back.initWithCoder(json::parse(archive.dump()));  // through the stored text
    EXPECT_EQ(back, full);

    // A sparse record stays sparse: nothing absent comes back as an empty value.
    RVStream sparse;
    sparse.setTitle("t");
    json small;
    sparse.encodeWithCoder(small);
    // Only the set title and the always-written disabled flag appear; unset optional properties
    // write no key.
    EXPECT_EQ(small, json({{"rova.stream.title", "t"}, {"rova.stream.disabled", false}}));
    RVStream sparseBack;
    sparseBack.initWithCoder(small);
    EXPECT_EQ(sparseBack, sparse);
}
