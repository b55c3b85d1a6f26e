#include <tidecast/platform/foundation/URL.h>

#include <gtest/gtest.h>

using platform::URL;
using platform::URLPart;
using platform::URLQueryItem;

namespace {

struct ParseCase {
    const char* text;
    const char* scheme;
    const char* host;
    bool ipLiteral;
    int port;  // -1: none
    const char* path;
    const char* query;  // nullptr: none
    const char* fragment;
};

}  // namespace

TEST(URL, ParsesComponentsAndBuildsTheSameText) {
    const ParseCase cases[] = {
        {"rtmp://push.example.com/hub/title?key=abc", "rtmp", "push.example.com", false, -1, "/hub/title", "key=abc", nullptr},
        {"rtmp://push.example.com:1935/hub/title", "rtmp", "push.example.com", false, 1935, "/hub/title", nullptr, nullptr},
        {"RTMP://Host.Example/App", "rtmp", "Host.Example", false, -1, "/App", nullptr, nullptr},
        {"rtmp://[::1]:1935/live/s", "rtmp", "::1", true, 1935, "/live/s", nullptr, nullptr},
        {"http://[2001:db8::7]/c=GB?objectClass?one", "http", "2001:db8::7", true, -1, "/c=GB", "objectClass?one", nullptr},
        {"https://[fe80::1%25eth0]:8443/", "https", "fe80::1%eth0", true, 8443, "/", nullptr, nullptr},
        {"http://[v7.fe80::a+en1]/", "http", "v7.fe80::a+en1", true, -1, "/", nullptr, nullptr},
        {"https://127.0.0.1:65535/a/b?x=1&y=2#frag", "https", "127.0.0.1", false, 65535, "/a/b", "x=1&y=2", "frag"},
        {"http://example.com", "http", "example.com", false, -1, "", nullptr, nullptr},
        {"http://example.com:/p", "http", "example.com", false, -1, "/p", nullptr, nullptr},
        {"file:///etc/hosts", "file", "", false, -1, "/etc/hosts", nullptr, nullptr},
        {"mailto:John.Doe@example.com", "mailto", "", false, -1, "John.Doe@example.com", nullptr, nullptr},
        {"urn:oasis:names:tc:docbook:dtd:xml:4.1.2", "urn", "", false, -1, "oasis:names:tc:docbook:dtd:xml:4.1.2",
         nullptr, nullptr},
        {"../rel/path?q#f", "", "", false, -1, "../rel/path", "q", "f"},
        {"http://h/?", "http", "h", false, -1, "/", "", nullptr},
        {"http://h/a%20b/%E4%BD%A0", "http", "h", false, -1, "/a b/\xE4\xBD\xA0", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        platform::ErrorPtr err;
        auto u = URL::parse(c.text, &err);
        ASSERT_TRUE(u.has_value()) << (err ? err->description : "");
        EXPECT_EQ(u->scheme(), c.scheme);
        EXPECT_EQ(u->host(), c.host);
        EXPECT_EQ(u->hostIsIPLiteral(), c.ipLiteral);
        EXPECT_EQ(u->port(), c.port < 0 ? std::nullopt : std::optional<uint16_t>(c.port));
        EXPECT_EQ(u->path(), c.path);
        EXPECT_EQ(u->query(), c.query ? std::optional<std::string>(c.query) : std::nullopt);
        EXPECT_EQ(u->fragment(), c.fragment ? std::optional<std::string>(c.fragment) : std::nullopt);
        // Building the text again and parsing that gives the same URL.
        auto again = URL::parse(u->toString());
        ASSERT_TRUE(again.has_value()) << u->toString();
        EXPECT_EQ(again->toString(), u->toString());
    }
    // Only the scheme is normalised; the empty port disappears.
    EXPECT_EQ(URL::parse("RTMP://Host.Example/App")->toString(), "rtmp://Host.Example/App");
    EXPECT_EQ(URL::parse("http://example.com:/p")->toString(), "http://example.com/p");
    EXPECT_EQ(URL::parse("rtmp://[::1]:1935/live/s")->hostAndPort(), "[::1]:1935");
}

TEST(URL, UserInformationIsSplitAndDecoded) {
    auto u = URL::parse("rtmp://us%40er:p%3Ass:word@host:1/app");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->user(), "us@er");
    EXPECT_EQ(u->password(), "p:ss:word");
    EXPECT_EQ(u->authority(), "us%40er:p%3Ass:word@host:1");
    auto noPw = URL::parse("ftp://anon@host/");
    ASSERT_TRUE(noPw);
    EXPECT_EQ(noPw->user(), "anon");
    EXPECT_EQ(noPw->password(), std::nullopt);
}

TEST(URL, MalformedInputIsRefusedWithTheFailingPart) {
    struct Bad {
        const char* text;
        long code;
    };
    const Bad cases[] = {
        {"", platform::kURLErrorEmpty},
        {"1rtmp://host/app", platform::kURLErrorScheme},
        {"rt mp://host/app", platform::kURLErrorScheme},
        {":no-scheme", platform::kURLErrorScheme},
        {"rtmp://host:99999/app", platform::kURLErrorPort},
        {"rtmp://host:12ab/app", platform::kURLErrorPort},
        {"rtmp://host:000001935/app", platform::kURLErrorPort},
        {"rtmp://[::1/app", platform::kURLErrorHost},
        {"rtmp://[::1]x/app", platform::kURLErrorHost},
        {"rtmp://[1.2.3.4]/app", platform::kURLErrorHost},
        {"rtmp://[fe80::1%eth0]/app", platform::kURLErrorHost},
        {"rtmp://[::1%25]/app", platform::kURLErrorHost},
        {"rtmp://[zz::1]/app", platform::kURLErrorHost},
        {"rtmp://ho st/app", platform::kURLErrorHost},
        {"rtmp://a:b:c/app", platform::kURLErrorPort},
        {"rtmp://us[er@host/app", platform::kURLErrorUserInfo},
        {"rtmp://host/a pp", platform::kURLErrorPath},
        {"rtmp://host/app%2", platform::kURLErrorPath},
        {"rtmp://host/app%zz", platform::kURLErrorPath},
        {"rtmp://host/app\n", platform::kURLErrorPath},
        {"rtmp://host/app?key=a b", platform::kURLErrorQuery},
        {"rtmp://host/app?key=%", platform::kURLErrorQuery},
        {"rtmp://host/app#a#b", platform::kURLErrorFragment},
        {"http://h/\xE4\xBD\xA0", platform::kURLErrorPath},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        platform::ErrorPtr err;
        EXPECT_FALSE(URL::parse(c.text, &err).has_value());
        ASSERT_TRUE(err);
        EXPECT_EQ(err->domain, platform::kURLErrorDomain);
        EXPECT_EQ(err->code, c.code);
        EXPECT_FALSE(err->description.empty());
    }
    // Lots of junk never crashes.
    std::string junk;
    for (int i = 0; i < 256; ++i) junk += static_cast<char>(i);
    EXPECT_FALSE(URL::parse(junk).has_value());
    EXPECT_FALSE(URL::parse(std::string(100000, '[')).has_value());
}

TEST(URL, PercentEncodingDependsOnTheComponent) {
    struct Case {
        const char* text;
        URLPart part;
        const char* expected;
    };
    const Case cases[] = {
        {"a b/c?d#e", URLPart::Path, "a%20b/c%3Fd%23e"},
        {"a b/c", URLPart::PathSegment, "a%20b%2Fc"},
        {"k=v&x+y", URLPart::Query, "k=v&x+y"},
        {"k=v&x+y;z", URLPart::QueryName, "k%3Dv%26x%2By%3Bz"},
        {"a=b&c+d", URLPart::QueryValue, "a=b%26c%2Bd"},
        {"/path?q", URLPart::QueryValue, "/path?q"},
        {"100%", URLPart::Path, "100%25"},
        {"us:er@", URLPart::User, "us%3Aer%40"},
        {"p:w@", URLPart::Password, "p:w%40"},
        {"h\xC3\xA9te", URLPart::Host, "h%C3%A9te"},
        {"-._~", URLPart::PathSegment, "-._~"},
        {"#", URLPart::Fragment, "%23"},
        {std::string_view("\0x", 2).data(), URLPart::Path, "%00x"},
    };
    for (const auto& c : cases) {
        std::string text = c.text[0] == '\0' ? std::string("\0x", 2) : std::string(c.text);
        SCOPED_TRACE(c.expected);
        std::string enc = platform::percentEncode(text, c.part);
        EXPECT_EQ(enc, c.expected);
        EXPECT_EQ(platform::percentDecode(enc), text);
    }
    EXPECT_EQ(platform::percentDecode("%e4%BD%a0"), "\xE4\xBD\xA0");
    EXPECT_EQ(platform::percentDecode("a+b"), "a+b");  // no form decoding
    for (const char* bad : {"%", "%4", "%4g", "abc%", "%%41"}) EXPECT_EQ(platform::percentDecode(bad), std::nullopt) << bad;
}

TEST(URL, QueryItemsKeepOrderAndDuplicates) {
    auto u = URL::parse("rtmp://h/app/s?b=2&a=1&b=3&flag&&e=&enc=%26%3D%2B");
    ASSERT_TRUE(u);
    const std::vector<URLQueryItem> expected = {
        {"b", "2"}, {"a", "1"}, {"b", "3"}, {"flag", std::nullopt}, {"e", ""}, {"enc", "&=+"}};
    EXPECT_EQ(u->queryItems(), expected);
    EXPECT_EQ(u->queryValue("b"), "2");
    EXPECT_EQ(u->queryValues("b"), (std::vector<std::string>{"2", "3"}));
    EXPECT_EQ(u->queryValue("flag"), "");
    EXPECT_EQ(u->queryValue("missing"), std::nullopt);
    EXPECT_TRUE(u->hasQueryItem("e"));

    u->addQueryItem("domain", "push.example.com");
    u->addQueryItem("b", "4");
    EXPECT_EQ(*u->percentEncodedQuery(), "b=2&a=1&b=3&flag&&e=&enc=%26%3D%2B&domain=push.example.com&b=4");

    // set: the first "b" takes the value in place, the later ones go.
    u->setQueryItem("b", "x y&z");
    EXPECT_EQ(*u->percentEncodedQuery(), "b=x%20y%26z&a=1&flag&e=&enc=%26%3D%2B&domain=push.example.com");
    u->setQueryItem("new", std::nullopt);
    EXPECT_EQ(u->queryItems().back(), (URLQueryItem{"new", std::nullopt}));

    EXPECT_EQ(u->removeQueryItems("a"), 1u);
    EXPECT_EQ(u->removeQueryItems("a"), 0u);
    EXPECT_EQ(u->toString(), "rtmp://h/app/s?b=x%20y%26z&flag&e=&enc=%26%3D%2B&domain=push.example.com&new");

    for (const char* n : {"b", "flag", "e", "enc", "domain", "new"}) u->removeQueryItems(n);
    EXPECT_EQ(u->percentEncodedQuery(), std::nullopt);
    EXPECT_EQ(u->toString(), "rtmp://h/app/s");

    // Adding to a URL without a query, and replacing every item at once.
    auto v = URL::parse("rtmp://h/app");
    v->addQueryItem("k", "v");
    EXPECT_EQ(v->toString(), "rtmp://h/app?k=v");
    v->setQueryItems({{"x", "1"}, {"x", "2"}, {"y", std::nullopt}});
    EXPECT_EQ(v->toString(), "rtmp://h/app?x=1&x=2&y");
    v->setQueryItems({});
    EXPECT_EQ(v->toString(), "rtmp://h/app");
}

TEST(URL, AddingAnItemLeavesTheOthersByteForByte) {
    // A token may carry '=' and other characters an encoder would escape; adding "domain"
    // must not re-encode it.
    auto u = URL::parse("rtmp://h/hub/t?nonce=1&token=ab-_cd=");
    ASSERT_TRUE(u);
    u->addQueryItem("domain", "h");
    EXPECT_EQ(u->toString(), "rtmp://h/hub/t?nonce=1&token=ab-_cd=&domain=h");
    EXPECT_EQ(u->queryValue("token"), "ab-_cd=");
}

TEST(URL, ReplacingTheHostBracketsIPv6) {
    struct Case {
        const char* host;
        const char* expected;  // nullptr: refused
    };
    const Case cases[] = {
        {"10.0.0.1", "rtmp://10.0.0.1:1935/hub/t?key=k"},
        {"::1", "rtmp://[::1]:1935/hub/t?key=k"},
        {"[2001:db8::1]", "rtmp://[2001:db8::1]:1935/hub/t?key=k"},
        {"fe80::1%eth0", "rtmp://[fe80::1%25eth0]:1935/hub/t?key=k"},
        {"other.example", "rtmp://other.example:1935/hub/t?key=k"},
        {"we ird", "rtmp://we%20ird:1935/hub/t?key=k"},
        {"1.2.3.4:80", nullptr},
        {"[not-an-address]", nullptr},
        {"::zz", nullptr},
    };
    const auto base = URL::parse("rtmp://push.example.com:1935/hub/t?key=k");
    ASSERT_TRUE(base);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto replaced = base->withHost(c.host);
        if (!c.expected) {
            EXPECT_FALSE(replaced.has_value());
            URL copy = *base;
            EXPECT_FALSE(copy.setHost(c.host));
            EXPECT_EQ(copy, *base);  // unchanged
            continue;
        }
        ASSERT_TRUE(replaced.has_value());
        EXPECT_EQ(replaced->toString(), c.expected);
        EXPECT_EQ(URL::parse(replaced->toString())->host(), replaced->host());
    }
    EXPECT_EQ(base->withHost("::1")->host(), "::1");
}

TEST(URL, BuildsFromParts) {
    URL u;
    ASSERT_TRUE(u.setScheme("RTMP"));
    EXPECT_FALSE(u.setScheme("1x"));
    ASSERT_TRUE(u.setHost("push.example.com"));
    u.setPort(1935);
    u.appendPathComponent("my hub");
    u.appendPathComponent("title/with/slashes");
    u.addQueryItem("key", "a&b=c");
    EXPECT_EQ(u.toString(), "rtmp://push.example.com:1935/my%20hub/title%2Fwith%2Fslashes?key=a%26b=c");
    EXPECT_EQ(u.pathSegments(), (std::vector<std::string>{"my hub", "title/with/slashes"}));
    EXPECT_EQ(u.lastPathComponent(), "title/with/slashes");
    EXPECT_EQ(u.queryValue("key"), "a&b=c");

    u.setPath("relative path");  // an authority forces the leading '/'
    EXPECT_EQ(u.percentEncodedPath(), "/relative%20path");
    EXPECT_FALSE(u.setPercentEncodedPath("no-slash"));
    EXPECT_FALSE(u.setPercentEncodedPath("/bad%zz"));
    EXPECT_TRUE(u.setPercentEncodedPath("/ok%20"));
    u.setQuery("a b=c&d");  // encoded as a query: '&' and '=' stay
    EXPECT_EQ(*u.percentEncodedQuery(), "a%20b=c&d");
    u.setFragment("x y");
    u.setUser("me");
    u.setPassword("p@ss");
    EXPECT_EQ(u.toString(), "rtmp://me:p%40ss@push.example.com:1935/ok%20?a%20b=c&d#x%20y");

    // A relative reference whose first segment has a colon is written so it stays one.
    URL rel;
    rel.setPath("a:b/c");
    EXPECT_EQ(rel.toString(), "./a:b/c");
    EXPECT_EQ(URL::parse(rel.toString())->path(), "./a:b/c");
}

TEST(URL, ResolvesReferencesAsRfc3986Section54) {
    const auto base = URL::parse("http://a/b/c/d;p?q");
    ASSERT_TRUE(base);
    const std::pair<const char*, const char*> cases[] = {
        {"g:h", "g:h"},           {"g", "http://a/b/c/g"},        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"}, {"/g", "http://a/g"},           {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"}, {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"}, {"g?y#s", "http://a/b/c/g?y#s"}, {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"}, {"", "http://a/b/c/d;p?q"},   {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},   {"..", "http://a/b/"},          {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},  {"../..", "http://a/"},         {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        // abnormal examples
        {"../../../g", "http://a/g"}, {"../../../../g", "http://a/g"}, {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},   {"g.", "http://a/b/c/g."},      {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."}, {"..g", "http://a/b/c/..g"},  {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"}, {"g/./h", "http://a/b/c/g/h"}, {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"}, {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"}, {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"http:g", "http:g"},
    };
    for (const auto& [ref, expected] : cases) {
        SCOPED_TRACE(ref);
        auto r = base->resolve(ref);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->toString(), expected);
    }
    // A service path against a configured base URL.
    EXPECT_EQ(URL::parse("https://dispatch.example:8443/api/")->resolve("v2/config")->toString(),
              "https://dispatch.example:8443/api/v2/config");
    EXPECT_EQ(URL::parse("https://dispatch.example")->resolve("v2/config")->toString(),
              "https://dispatch.example/v2/config");
    EXPECT_FALSE(URL::parse("relative/base")->resolve("x").has_value());
    EXPECT_FALSE(base->resolve("bad path").has_value());
}

TEST(RedactURL, EmptiesEveryQueryValueAndShortensRtmpStreamNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"rtmp://h/hub/title?key=abc&x=1", "rtmp://h/hub/ti…?key=&x="},
        {"rtmp://h:1935/hub/title?nonce=1700000000&token=AbC-_x=", "rtmp://h:1935/hub/ti…?nonce=&token="},
        {"rtmp://h/hub/t?key=a&key=b&x=key&token=t&key", "rtmp://h/hub/…?key=&key=&x=&token=&"},
        {"rtmp://h/hub/t?sign=a&txSecret=b&wsSecret=c&auth_key=d&signature=e&password=f&access_token=g",
         "rtmp://h/hub/…?sign=&txSecret=&wsSecret=&auth_key=&signature=&password=&access_token="},
        {"rtmp://h/hub/t?k%65y=secret&%74oken=s2", "rtmp://h/hub/…?k%65y=&%74oken="},
        {"rtmp://h/hub/t?x=1;key=secret;y=2", "rtmp://h/hub/…?x=;key=;y="},
        {"rtmp://h/hub/t?key=a=b=c", "rtmp://h/hub/…?key="},
        {"rtmp://user:pass@h/hub/t?key=s#token=frag", "rtmp://h/hub/…?key="},
        {"rtmp://[::1]:1935/hub/t?domain=push.example&key=s", "rtmp://[::1]:1935/hub/…?domain=&key="},
        // Every element after the application is shortened; an escape or a UTF-8 sequence is one character.
        {"rtmp://h/live/streamkey/sub/more", "rtmp://h/live/st…/…/mo…"},
        {"rtmpt://h:80/live/%41%42cdef", "rtmpt://h:80/live/%41%42…"},
        {"rtmp://h/live/", "rtmp://h/live/"},
        {"rtmp://h/live", "rtmp://h/live"},
        // Other schemes keep their path.
        {"https://api.example/v2/config?sign=x", "https://api.example/v2/config?sign="},
        {"rtmp://h/hub/t?", "rtmp://h/hub/…?"},
        {"", ""},
        // Not URLs: only what precedes the query survives, without user information.
        {"rtmp://h/hub/title with space?key=abc&x=1", "rtmp://h/hub/ti…?[redacted]"},
        {"rtmp://user:pw@h:99999/app/streamname?token=t", "rtmp://h:99999/app/st…?[redacted]"},
        {"rtmp://h/a%zz?key=abc", "rtmp://h/a%zz?[redacted]"},
        {"RTMP://h/live/\u00e4\u00f6\u00fc\u00df?key=abc", "RTMP://h/live/\u00e4\u00f6…?[redacted]"},
        {"rtmp://h/x\r\nforged line?key=abc", "rtmp://h/x%0D%0Aforged line?[redacted]"},
        {"rtmp://h/x#frag key=abc", "rtmp://h/x"},
        {"not a url at all", "not a url at all"},
        {"??key=abc", "??key="},
        {"rtmp://h/a?x=1?key=secret?more&y=2", "rtmp://h/a?x=&y="},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(platform::redactURL(in), out);
    }
    // Whatever the input, the secret values never survive.
    const char* secrets[] = {"S3CR3T", "s3cr3t"};
    const char* shapes[] = {
        "rtmp://h/a?key=%s",        "rtmp://h/a b?key=%s",   "rtmp://h/a?x=1&token=%s&y", "rtmp://h/a?nonce=%s#key=1",
        "rtmp://h/a?%%6Bey=%s",     "rtmp://h:x/a?key=%s",   "rtmp://[::1/a?key=%s",      "rtmp://h/a?x=1?key=%s",
        "rtmp://u:%s@h/a",          "rtmp://u:%s@h/a b",     "rtmp://h/a?x=y;key=%s",     "rtmp://h/a?key=%s%%zz",
        "rtmp://h/a??token=%s",     "rtmp://h/a?key=ab?%s",  "rtmp://h/a?sign=%s",        "rtmp://h/a?%s",
        "rtmp://h/live/%s",         "rtmp://h/live/%s/sub",  "rtmp://h:99999/live/%s",    "rtmpt://h/live/x/%s?a=1",
    };
    for (const char* shape : shapes) {
        for (const char* secret : secrets) {
            char text[256];
            std::snprintf(text, sizeof text, shape, secret);
            std::string red = platform::redactURL(text);
            EXPECT_EQ(red.find(secret), std::string::npos) << text << " -> " << red;
        }
    }
}

TEST(RedactURL, ShortenedPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"/live/streamkey", "/live/st…"}, {"/live/abc", "/live/…"}, {"/live/abcd/x", "/live/ab…/…"},
        {"/live", "/live"},               {"/", "/"},               {"", ""},
        {"//live/name", "//live/na…"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(platform::shortenedPath(in), out) << in;
}

TEST(RedactURL, ParsedUrlOverloadMatchesTheText) {
    auto u = URL::parse("rtmp://me:pw@h/hub/t?key=abc&x=1#f");
    ASSERT_TRUE(u);
    EXPECT_EQ(platform::redactURL(*u), "rtmp://h/hub/…?key=&x=");
    EXPECT_EQ(u->toString(), "rtmp://me:pw@h/hub/t?key=abc&x=1#f");  // the original is untouched
}
