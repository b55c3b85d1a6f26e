// Options and the set-up from a push URL.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "rtmp/rtmp.h"
#include "rtmp_test_util.h"

namespace {

using rtmptest::text;

struct SetupRecord {
    // The record is freed without Close because none of these tests opens a connection.
    ROVA_RTMP* r = ROVA_RTMP_Alloc();
    SetupRecord() { ROVA_RTMP_Init(r); }
    ~SetupRecord() { ROVA_RTMP_Free(r); }
    // err may be null; the tests that check an error pass one in.
    int set(const std::string& name, const std::string& value, ROVA_RTMPError* err = nullptr) {
        const ROVA_Text n{name.data(), static_cast<int>(name.size())};
        const ROVA_Text v{value.data(), static_cast<int>(value.size())};
        return ROVA_RTMP_SetOpt(r, &n, &v, err);
    }
};

}  // namespace

TEST(RtmpOptions, TypesAndValues) {
    SetupRecord rec;
    std::string flash = "FMLE/3.0";
    ASSERT_TRUE(rec.set("FlashVer", flash));  // names match without regard to case
    flash[0] = 'X';                             // the option keeps its own copy
    EXPECT_EQ(text(rec.r->m_link.flashVer), "FMLE/3.0");

    // Number values follow their prefix: "0x10" is read as hex (16) and "010" as octal (8); values
    // beyond int are clamped to INT_MAX.
    EXPECT_TRUE(rec.set("timeout", "0x10"));
    EXPECT_EQ(rec.r->m_link.timeout, 16);
    EXPECT_TRUE(rec.set("buffer", "010"));
    EXPECT_EQ(rec.r->m_bufferMs, 8);
    EXPECT_TRUE(rec.set("start", "99999999999"));
    EXPECT_EQ(rec.r->m_link.seekTime, INT_MAX);

    // "no" clears the flag and "YES" sets it, so the words match without regard to case.
    EXPECT_TRUE(rec.set("live", "no"));
    EXPECT_EQ(rec.r->m_link.lFlags & ROVA_RTMP_LF_LIVE, 0);
    EXPECT_TRUE(rec.set("live", "YES"));
    EXPECT_NE(rec.r->m_link.lFlags & ROVA_RTMP_LF_LIVE, 0);
    EXPECT_TRUE(rec.set("live", "off"));  // any other value leaves the flag as it was
    EXPECT_NE(rec.r->m_link.lFlags & ROVA_RTMP_LF_LIVE, 0);
    EXPECT_TRUE(rec.set("swfVfy", "true"));
    EXPECT_NE(rec.r->m_link.lFlags & ROVA_RTMP_LF_SWFV, 0);

    ROVA_RTMPError err;
    // An unknown name fails, and the error message names it.
    EXPECT_FALSE(rec.set("bogus", "1", &err));
    EXPECT_EQ(err.code, ROVA_RTMP_ERROR_UNKNOWN_OPTION);
    EXPECT_EQ(err.message, "Unknown option bogus");
    EXPECT_FALSE(rec.set("timeou", "1"));  // matched by exact length
}

TEST(RtmpOptions, ConnValues) {
    SetupRecord rec;
    // Traced: B, N, S and Z are top-level entries 0 to 3; O:1 opens entry 4, which holds name, n
    // and the inner object (itself holding b); the two O:0 close them both; S:after is entry 5,
    // six in all.
    for (const char* v : {"B:1", "N:3.5", "S:hello world", "Z:", "O:1", "NS:name:val", "NN:n:2", "NO:inner:1",
                          "NB:b:0", "O:0", "O:0", "S:after"}) {
        SCOPED_TRACE(v);
        EXPECT_TRUE(rec.set("conn", v));
    }
    const ROVA_AMFPropList& extras = rec.r->m_link.extras;
    ASSERT_EQ(extras.count, 6);
    EXPECT_EQ(extras.props[0].type, ROVA_AMF_BOOLEAN);
    EXPECT_EQ(extras.props[0].value.number, 1.0);
    EXPECT_EQ(extras.props[1].value.number, 3.5);
    EXPECT_EQ(text(extras.props[2].value.text), "hello world");
    EXPECT_EQ(extras.props[3].type, ROVA_AMF_NULL);
    ASSERT_EQ(extras.props[4].type, ROVA_AMF_OBJECT);
    const ROVA_AMFPropList& obj = extras.props[4].value.object;
    ASSERT_EQ(obj.count, 3);
    EXPECT_EQ(text(obj.props[0].name), "name");
    EXPECT_EQ(text(obj.props[1].name), "n");
    ASSERT_EQ(obj.props[2].type, ROVA_AMF_OBJECT);
    EXPECT_EQ(obj.props[2].value.object.count, 1);
    EXPECT_EQ(text(extras.props[5].value.text), "after");
    // Both objects were closed, so the nesting depth is back to 0.
    EXPECT_EQ(rec.r->m_link.edepth, 0);

    // NS:x:y fails here at depth 0 although the same form worked inside the object; O:0 has
    // nothing open to close.
    for (const char* bad : {"NS:x:y", "O:0", "X:1", "S", "NZ:a:", "NS:noColon"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(rec.set("conn", bad));
    }
    // A refused value adds nothing to the list.
    EXPECT_EQ(extras.count, 6);
}

TEST(RtmpSetup, TcUrlAndPortRules) {
    struct Case {
        const char* url;
        const char* app;
        const char* playpath;
        const char* tcUrl;
        int port;
        const char* host;
    };
    // Default ports are 1935 for rtmp, 80 for rtmpt and 443 for rtmps. A domain parameter replaces
    // the host in tcUrl (with the port written out) and is dropped from the play path, while the
    // connect host stays the IP. An app= option also writes the port into tcUrl.
    for (const Case& c : {
             Case{"rtmp://host/hub/title?key=K", "hub", "title?key=K", "rtmp://host/hub", 1935, "host"},
             Case{"rtmp://host:1940/hub/title", "hub", "title", "rtmp://host:1940/hub", 1940, "host"},
             Case{"rtmp://10.0.0.1/hub/title?key=K&domain=push.example", "hub", "title?key=K",
                  "rtmp://push.example:1935/hub", 1935, "10.0.0.1"},
             Case{"rtmp://10.0.0.1:1936/hub/title?domain=push.example", "hub", "title",
                  "rtmp://push.example:1936/hub", 1936, "10.0.0.1"},
             Case{"rtmp://host", "", "", "rtmp://host", 1935, "host"},
             Case{"rtmpt://host/app/s", "app", "s", "rtmpt://host/app", 80, "host"},
             Case{"rtmps://host/app/s", "app", "s", "rtmps://host/app", 443, "host"},
             Case{"rtmp://host/app/s app=other flashver=FMLE\\203.0", "other", "s", "rtmp://host:1935/other", 1935,
                  "host"},
         }) {
        SCOPED_TRACE(c.url);
        SetupRecord rec;
        ASSERT_TRUE(ROVA_RTMP_SetupURL(rec.r, c.url, nullptr));
        EXPECT_EQ(text(rec.r->m_link.app), c.app);
        EXPECT_EQ(text(rec.r->m_link.playpath), c.playpath);
        EXPECT_EQ(text(rec.r->m_link.tcUrl), c.tcUrl);
        EXPECT_EQ(rec.r->m_link.port, c.port);
        EXPECT_EQ(text(rec.r->m_link.hostname), c.host);
    }
}

TEST(RtmpSetup, OptionsAroundTheUrl) {
    SetupRecord rec;
    // Options set before the URL keep their values, except app and playpath.
    ASSERT_TRUE(rec.set("flashver", "FMLE/3.0"));
    ASSERT_TRUE(rec.set("app", "early"));
    ASSERT_TRUE(rec.set("playpath", "early"));
    std::string url = "rtmp://host/hub/title flashver=FMLE\\203.0 tcUrl=rtmp://elsewhere/x";
    ASSERT_TRUE(ROVA_RTMP_SetupURL(rec.r, url.c_str(), nullptr));
    url.assign(url.size(), '#');  // the record works on its own copy
    EXPECT_EQ(text(rec.r->m_link.app), "hub");
    EXPECT_EQ(text(rec.r->m_link.playpath), "title");
    EXPECT_EQ(text(rec.r->m_link.hostname), "host");
    EXPECT_EQ(text(rec.r->m_link.flashVer), "FMLE 3.0");
    EXPECT_EQ(text(rec.r->m_link.tcUrl), "rtmp://elsewhere/x");

    ROVA_RTMP_EnableWrite(rec.r);
    EXPECT_NE(rec.r->m_link.protocol & ROVA_RTMP_FEATURE_WRITE, 0);

    SetupRecord bad;
    ROVA_RTMPError err;
    // An escape cut short fails the set-up, as does an unknown option after the URL.
    EXPECT_FALSE(ROVA_RTMP_SetupURL(bad.r, "rtmp://host/app/s flashver=ab\\2", &err));
    EXPECT_FALSE(ROVA_RTMP_SetupURL(bad.r, "rtmp://host/app/s nosuch=1", &err));
    EXPECT_EQ(err.code, ROVA_RTMP_ERROR_UNKNOWN_OPTION);
    // Input that is not a URL and a null pointer both fail, even without an error record.
    EXPECT_FALSE(ROVA_RTMP_SetupURL(bad.r, "not a url", nullptr));
    EXPECT_FALSE(ROVA_RTMP_SetupURL(bad.r, nullptr, nullptr));
}

TEST(RtmpSetup, VersionNumbers) {
    // Both are exact constants, so a version change must update them here.
    EXPECT_EQ(ROVA_RTMP_Version(), 10100);
    EXPECT_EQ(ROVA_RTMP_LibVersion(), 131840);
}
