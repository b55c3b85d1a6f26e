#include "platform/foundation/Json.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "TestSupport.h"

namespace js = platform::json;
using js::Json;

TEST(Json, ParseReportsErrorsInsteadOfThrowing) {
    for (const char* bad : {"", "{", "{\"a\":}", "[1,2", "nul", "{\"a\":1}x", "\"\\uZZZZ\"", "{'a':1}"}) {
        platform::ErrorPtr err;
        EXPECT_FALSE(js::parse(bad, &err).has_value()) << bad;
        ASSERT_TRUE(err) << bad;
        EXPECT_EQ(err->domain, js::kJsonErrorDomain);
        EXPECT_EQ(err->code, js::kParseError);
    }
    EXPECT_TRUE(js::parse("[1]").has_value());
    platform::ErrorPtr err;
    EXPECT_FALSE(js::parseObject("[1]", &err).has_value());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, js::kNotAnObject);

    // Deep nesting is refused rather than risking the stack later.
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    err = nullptr;
    EXPECT_FALSE(js::parse(deep, &err).has_value());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, js::kTooDeep);
    std::string fine = std::string(js::kMaxDepth, '[') + std::string(js::kMaxDepth, ']');
    EXPECT_TRUE(js::parse(fine).has_value());
}

TEST(Json, WrongTypeCountsAsAbsent) {
    auto j = js::parseObject(R"({
        "s": "text", "b": true, "i": -5, "u": 18446744073709551615, "d": 2.5, "whole": 3.0,
        "n": null, "a": [1, "x"], "o": {"hosts": {"publish": {"rtmp": "push.example"}}}
    })");
    ASSERT_TRUE(j);
    // getString
    EXPECT_EQ(js::getString(*j, "s"), "text");
    for (const char* k : {"b", "i", "d", "n", "a", "o", "missing"}) EXPECT_EQ(js::getString(*j, k), std::nullopt) << k;
    // getBool
    EXPECT_EQ(js::getBool(*j, "b"), true);
    for (const char* k : {"s", "i", "n", "a"}) EXPECT_EQ(js::getBool(*j, k), std::nullopt) << k;
    // integers: whole JSON numbers only, ranges respected
    EXPECT_EQ(js::getInt(*j, "i"), -5);
    EXPECT_EQ(js::getInt(*j, "u"), std::nullopt);  // above int64_t
    EXPECT_EQ(js::getInt(*j, "d"), std::nullopt);
    EXPECT_EQ(js::getInt(*j, "whole"), std::nullopt);
    EXPECT_EQ(js::getInt(*j, "s"), std::nullopt);
    EXPECT_EQ(js::getInt(*j, "b"), std::nullopt);
    EXPECT_EQ(js::getUnsigned(*j, "u"), 18446744073709551615ull);
    EXPECT_EQ(js::getUnsigned(*j, "i"), std::nullopt);  // never a negative number made unsigned
    EXPECT_EQ(js::getUnsigned(*j, "d"), std::nullopt);
    // doubles take any number
    EXPECT_EQ(js::getDouble(*j, "d"), 2.5);
    EXPECT_EQ(js::getDouble(*j, "i"), -5.0);
    EXPECT_EQ(js::getDouble(*j, "s"), std::nullopt);
    // containers
    ASSERT_TRUE(js::getArray(*j, "a"));
    EXPECT_EQ(js::getArray(*j, "a")->size(), 2u);
    EXPECT_EQ(js::getArray(*j, "o"), nullptr);
    EXPECT_EQ(js::getObject(*j, "a"), nullptr);
    ASSERT_TRUE(js::getObject(*j, "o"));
    // element views and nested paths
    EXPECT_EQ(js::asString((*j)["a"][1]), "x");
    EXPECT_EQ(js::asString((*j)["a"][0]), std::nullopt);
    const Json* rtmp = js::findPath(*j, {"o", "hosts", "publish", "rtmp"});
    ASSERT_TRUE(rtmp);
    EXPECT_EQ(js::asString(*rtmp), "push.example");
    EXPECT_EQ(js::findPath(*j, {"o", "hosts", "missing", "rtmp"}), nullptr);
    EXPECT_EQ(js::findPath(*j, {"s", "x"}), nullptr);  // a string is not an object
    // lookups on something that is not an object
    EXPECT_EQ(js::getString(Json::array({1, 2}), "s"), std::nullopt);
    EXPECT_EQ(js::getString(Json(), "s"), std::nullopt);
    // fallbacks
    EXPECT_EQ(js::stringOr(*j, "i", "dflt"), "dflt");
    EXPECT_EQ(js::intOr(*j, "d", 9), 9);
    EXPECT_EQ(js::unsignedOr(*j, "i", 4), 4u);
    EXPECT_TRUE(js::boolOr(*j, "missing", true));
    EXPECT_EQ(js::doubleOr(*j, "s", 1.5), 1.5);
}

TEST(Json, WritersNeverThrowAndFilesRoundTrip) {
    Json j = Json::object();
    j["text"] = std::string("bad \xff utf8");  // invalid UTF-8 would make nlohmann's dump throw
    js::setIfPresent(j, "set", std::optional<int>(3));
    js::setIfPresent(j, "unset", std::optional<int>());
    std::string text = js::dump(j);
    EXPECT_NE(text.find("\"set\":3"), std::string::npos);
    EXPECT_EQ(text.find("unset"), std::string::npos);
    EXPECT_NE(text.find("\xEF\xBF\xBD"), std::string::npos);  // replacement character
    EXPECT_NE(js::dump(j, 2).find("\n"), std::string::npos);

    testsupport::TempDir dir;
    std::string path = dir.file("cache.json");
    ASSERT_TRUE(js::saveFile(path, {{"ttl", 300}, {"lines", {"a", "b"}}}));
    auto back = js::loadFile(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(js::getInt(*back, "ttl"), 300);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    platform::ErrorPtr err;
    EXPECT_FALSE(js::loadFile(dir.file("missing.json"), &err));
    ASSERT_TRUE(err);
    testsupport::writeFile(dir.file("broken.json"), "{\"ttl\": ");
    err = nullptr;
    EXPECT_FALSE(js::loadFile(dir.file("broken.json"), &err));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->domain, js::kJsonErrorDomain);
}
