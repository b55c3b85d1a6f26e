/*
 * Tests the RTMP URL parser, the play-path normaliser and the protocol name tables against tables
 * of inputs and expected outputs. Before each ParseTable row, every output is set to a sentinel,
 * so a row passes only if the parser writes each output itself. Rows that fail to parse check
 * nothing past the result.
 */
#include "rtmp/rtmp_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtmp_test_util.h"

namespace {

using rtmptest::text;

}  // namespace

// Rows cover protocol detection, port parsing, the split into application and play path, query
// handling and percent decoding. Scheme case does not matter, and an unknown scheme such as http
// is read as index 0. A port that is absent, above 65535 or overflowing comes back as 0.
TEST(RtmpUrl, ParseTable) {
    struct Case {
        const char* url;
        bool withDomain;
        int result;
        int protocol;
        const char* host;
        unsigned port;
        const char* app;
        const char* playpath;
        const char* domain;
    };
    // The last '/' separates application from play path ("a/b/c" gives "a/b" and "c"), except
    // after "ondemand", where all that follows the first segment is the play path. With a domain
    // output, a trailing "&domain=" is cut away; a leading one leaves only "title".
    const std::vector<Case> cases = {
        {"rtmp://host/hub/title?key=K1", false, 1, 0, "host", 0, "hub", "title?key=K1", ""},
        {"rtmp://10.0.0.1:1936/hub/title?key=K1&domain=D.example", true, 1, 0, "10.0.0.1", 1936, "hub", "title?key=K1",
         "D.example"},
        {"rtmp://10.0.0.1:1936/hub/title?domain=D.example&key=K1", true, 1, 0, "10.0.0.1", 1936, "hub", "title",
         "D.example"},
        {"rtmp://10.0.0.1:1936/hub/title?key=K1&domain=D.example", false, 1, 0, "10.0.0.1", 1936, "hub",
         "title?key=K1&domain=D.example", ""},
        {"rtmp://host/hub/title", true, 1, 0, "host", 0, "hub", "title", ""},
        {"rtmp://host/a/b/c", false, 1, 0, "host", 0, "a/b", "c", ""},
        {"RTMPT://host/app/s", false, 1, 1, "host", 0, "app", "s", ""},
        {"rtmpe://host/app/s", false, 1, 2, "host", 0, "app", "s", ""},
        {"rtmpte://host/app/s", false, 1, 3, "host", 0, "app", "s", ""},
        {"rtmps://host/app/s", false, 1, 4, "host", 0, "app", "s", ""},
        {"RtmpTs://host/app/s", false, 1, 5, "host", 0, "app", "s", ""},
        {"rtmfp://host/app/s", false, 1, 8, "host", 0, "app", "s", ""},
        {"http://host/app/s", false, 1, 0, "host", 0, "app", "s", ""},
        {"rtmp://host", false, 1, 0, "host", 0, "", "", ""},
        {"rtmp://host:1940", false, 1, 0, "host", 1940, "", "", ""},
        {"rtmp://host/", false, 1, 0, "host", 0, "", "", ""},
        {"rtmp://", false, 0, 0, "", 0, "", "", ""},
        {"host/app/s", false, 0, 0, "", 0, "", "", ""},
        {"rtmp://host:65535/app/s", false, 1, 0, "host", 65535, "app", "s", ""},
        {"rtmp://host:65536/app/s", false, 1, 0, "host", 0, "app", "s", ""},
        {"rtmp://host:99999999999999999999/app/s", false, 1, 0, "host", 0, "app", "s", ""},
        // An IPv6 literal is cut at its first ':'; the rest is read as a port.
        {"rtmp://[::1]:1935/app/s", false, 1, 0, "[", 0, "app", "s", ""},
        {"rtmp://host/ondemand/a/b", false, 1, 0, "host", 0, "ondemand", "a/b", ""},
        {"rtmp://host/app/video.mp4", false, 1, 0, "host", 0, "app", "mp4:video", ""},
        {"rtmp://host/app?slist=clip.flv&x=1", false, 1, 0, "host", 0, "app?slist=clip.flv&x=1", "clip.flv", ""},
        {"rtmp://host/hub/a%20b?key=x%2Fy", false, 1, 0, "host", 0, "hub", "a b?key=x/y", ""},
        // A "domain=" that lies before the path leaves application and play path empty.
        {"rtmp://h?domain=D/app/s", true, 1, 0, "h?domain=D", 0, "", "", "D/app/s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // Sentinels (-1, 77, "stale") show that the parser overwrote each output on success.
        int protocol = -1;
        ROVA_Text host = AV_empty;
        unsigned port = 77;
        std::string playpath = "stale";
        ROVA_Text app = ROVA_TEXT("stale");
        ROVA_Text domain = AV_empty;
        // Without withDomain the domain pointer is null, so domain stays AV_empty and the row
        // expects it empty.
        const int result = ROVA_RTMP_ParseURL2(c.url, &protocol, &host, &port, &playpath, &app,
                                               c.withDomain ? &domain : nullptr);
        EXPECT_EQ(result, c.result);
        if (!result) continue;
        EXPECT_EQ(protocol, c.protocol);
        EXPECT_EQ(text(host), c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(text(app), c.app);
        EXPECT_EQ(playpath, c.playpath);
        EXPECT_EQ(text(domain), c.domain);
    }
}

// A 256-character host is not stored. Parsing still succeeds and reads the application, but host
// keeps its earlier value.
TEST(RtmpUrl, LongHostIsNotStored) {
    const std::string url = "rtmp://" + std::string(256, 'h') + "/app/s";
    int protocol;
    ROVA_Text host = ROVA_TEXT("before");
    unsigned port;
    std::string playpath;
    ROVA_Text app;
    EXPECT_EQ(ROVA_RTMP_ParseURL(url.c_str(), &protocol, &host, &port, &playpath, &app), 1);
    EXPECT_EQ(text(host), "before");
    EXPECT_EQ(text(app), "app");
}

// .mp4 and .f4v get an "mp4:" prefix and lose the extension, .flv only loses it, and .mp3 gets
// "mp3:". An already prefixed name is kept whole, and a malformed escape stays literal. An
// extension inside the query is ignored, and "slist=" yields its value up to the next '&'.
TEST(RtmpUrl, PlaypathTable) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (const Case& c : {Case{"video.mp4", "mp4:video"}, Case{"mp4:video.mp4", "mp4:video.mp4"},
                          Case{"clip.f4v", "mp4:clip"}, Case{"clip.flv", "clip"}, Case{"song.mp3", "mp3:song"},
                          Case{"mp3:song.mp3", "mp3:song.mp3"}, Case{"a%20b", "a b"}, Case{"a%zzb", "a%zzb"},
                          Case{"ab%2", "ab%2"}, Case{"x.mp4?token=t", "mp4:x?token=t"}, Case{"abc", "abc"},
                          Case{"ab?k.mp4", "ab?k.mp4"}, Case{"?slist=one.flv&b=2", "one.flv"},
                          Case{"?slist=two.mp4", "mp4:two"}, Case{"title?key=%41", "title?key=A"}}) {
        SCOPED_TRACE(c.in);
        const ROVA_Text in = ROVA_TextOf(c.in);
        std::string out;
        ROVA_RTMP_ParsePlaypath(&in, &out);
        EXPECT_EQ(out, c.out);
    }
}

// The parser's protocol indexes line up with these tables: 5 is RTMPTS, 6 is empty and 8 is rtmfp.
// The sizeof check pins the table's total byte size.
TEST(RtmpUrl, ProtocolNameTables) {
    EXPECT_STREQ(ROVA_RTMPProtocolStrings[5], "RTMPTS");
    EXPECT_STREQ(ROVA_RTMPProtocolStrings[6], "");
    EXPECT_STREQ(ROVA_RTMPProtocolStringsLower[8], "rtmfp");
    EXPECT_EQ(sizeof ROVA_RTMPProtocolStrings, 63u);
}
