// The feature-usage counter file and its daily upload against the HTTPS test peer, with the
// day passing on the fake clock.
#include <gtest/gtest.h>

#include "HttpsTestServer.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include <tidecast/platform/foundation/Application.h>
#include "platform/foundation/Base64.h"
#include "platform/foundation/Files.h"
#include <tidecast/platform/foundation/Settings.h>
#include "platform/runtime/Clock.h"
#include "report/RVDeviceInfo.h"
#include "report/RVQosCollector.h"

namespace {

using platform::json::Json;

// The token holds '+', '/', '=' and '&', which all mean something in a URL query; the test expects
// it back unchanged in the POST's query parameters and never in a captured log line.
constexpr const char* kToken = "tok+en/=&x";

// Each test gets a fresh temporary directory, a fake clock, an HTTPS peer with canned replies for
// the token GET and the data POST, and a collector made with default options.
class UsageCounters : public ::testing::Test {
protected:
    // Settings must point at the peer before any check runs: usageURL serves the token,
    // analyticsURL the data, and extraCAFile lets the client accept the peer's certificate.
    void SetUp() override {
        auto app = platform::Application::shared();
        app->setDataDirectory(dir_.path() + "/data");
        app->setDocumentsDirectory(dir_.path() + "/Documents");
        app->setBundleIdentifier("com.example.app");
        app->setName("Example");
        platform::Settings settings;
        settings.usageURL = server_.baseURL();
        settings.analyticsURL = server_.baseURL() + "/";
        settings.extraCAFile = server_.caFile();
        platform::Settings::setCurrent(settings);
        // The token reply is a JSON object whose "token" member the collector reads; the test
        // later finds this value among the POST's parameters.
        server_.reply("GET", "/briefclip/log/token",
                      {200, {{"Content-Type", "application/json"}}, std::string(R"({"token": ")") + kToken + "\"}"});
        server_.reply("POST", "/api/v1/data", {200, {}, "ok"});
    }
    // Resetting the settings keeps the peer's URLs from leaking into the next test.
    void TearDown() override { platform::Settings::setCurrent({}); }

    // One check, then an empty block run synchronously on the collector's queue, so the assertions
    // after it see the file and state the check's queued work left behind.
    void check(const std::shared_ptr<RVQosCollector>& c) {
        c->checkFileAndQosReportTime();
        c->operationQueue()->sync([] {});
    }
    // Returns nullopt when the file cannot be read; otherwise whatever receiveDicWithString makes
    // of its text.
    std::optional<Json> fileObject(const std::shared_ptr<RVQosCollector>& c) {
        auto text = platform::files::readFile(c->qosFilePath());
        return text ? RVQosCollector::receiveDicWithString(*text) : std::nullopt;
    }
    size_t count(const std::string& method, const std::string& path) {
        size_t n = 0;
        // The bool adds 1 only when both method and path match.
        for (const auto& r : server_.requests()) n += r.method == method && r.path == path;
        return n;
    }
    // A day passes; the first check after it finds the period due, the second uploads.
    void dayLaterCheckTwice(const std::shared_ptr<RVQosCollector>& c) {
        // Exactly one upload period on the fake clock: the first check only marks the upload as
        // due (state 1), and the second one starts it.
        clock_.advanceMs(RVQosCollector::kUploadPeriodMs);
        check(c);
        EXPECT_EQ(c->qosState(), 1u);
        check(c);
    }

    // Members are built in declaration order, so the fake clock exists before collector_ is
    // created.
    platform::FakeClock clock_;
    testsupport::TempDir dir_{"tidecast-usage"};
    testpeers::HttpsTestServer server_;
    std::shared_ptr<RVQosCollector> collector_ = RVQosCollector::create({});
};

TEST_F(UsageCounters, FirstLaunchWritesZerosThenADayLaterOneUploadOfTheNonZeroCounts) {
    LogCapture log;
    auto& c = collector_;
    // A first check on an empty directory writes a file of zero counts and sends nothing.
    check(c);
    EXPECT_EQ(c->qosFilePath(), dir_.path() + "/Documents/RVStream_Qos_Log/RVStream_Qos_Log.log");
    auto first = fileObject(c);
    ASSERT_TRUE(first);
    // The identity members that both the stored file and the uploaded record carry.
    const Json info = {
        {"bundle_id", "com.example.app"},
        {"app_name", "Example"},
        {"device_model", RVDeviceInfo::rv_modelName()},
        {"os_platform", "Linux"},
        {"os_version", RVDeviceInfo::rv_systemVersion()},
        {"sdk_version", "3.0.1"},
        {"device_id", platform::Application::shared()->deviceIdentifier()},
        {"data_type", "method"},
    };
    Json zeros = info;
    // Counters are stored as strings, so a fresh file holds "0" for every key.
    for (auto key : RVQosCollector::counterKeys()) zeros[std::string(key)] = "0";
    EXPECT_EQ(*first, zeros);
    EXPECT_EQ(server_.requestCount(), 0u);

    c->increment(RVQosCounter::streamInit);
    c->increment(RVQosCounter::streamInit);
    for (int i = 0; i < 5; ++i) c->increment(RVQosCounter::mediaStreamingStart);
    check(c);  // within the day: written, not sent
    EXPECT_EQ(server_.requestCount(), 0u);

    dayLaterCheckTwice(c);
    // The upload runs asynchronously, so the test waits for the POST to reach the peer.
    auto post = server_.waitForRequest("POST", "/api/v1/data");
    ASSERT_TRUE(post);
    // Exactly one token fetch came before the upload.
    EXPECT_EQ(count("GET", "/briefclip/log/token"), 1u);
    EXPECT_EQ(post->header("Content-Type").value_or(""), "application/json");
    // The fetched token arrives as a query parameter and decodes back to exactly kToken, even with
    // its '+', '/', '=' and '&'.
    EXPECT_EQ(post->params, (testpeers::HeaderList{{"host", "sdkTest"}, {"repo", "sdk"}, {"sourcetype", "json"},
                                                   {"token", kToken}}));
    auto body = platform::json::parse(post->body);
    // The body is a one-element array holding an object whose only member, "raw", is the record as
    // a JSON string.
    ASSERT_TRUE(body && body->is_array() && body->size() == 1u) << post->body;
    ASSERT_TRUE((*body)[0].is_object() && (*body)[0].size() == 1u);
    auto raw = platform::json::getString((*body)[0], "raw");
    ASSERT_TRUE(raw);
    // A newline followed by two spaces and a quote shows that the raw JSON is pretty-printed with
    // an indent.
    EXPECT_NE(raw->find("\n  \""), std::string::npos) << "pretty-printed";
    // Only the non-zero counters join the identity members; every zero count is left out of the
    // upload.
    Json sent = info;
    sent["streamInit"] = "2";
    sent["mediaStreamingStart"] = "5";
    EXPECT_EQ(platform::json::parse(*raw), sent);

    // Success deletes the file and takes the sent counts off; a new period starts.
    ASSERT_TRUE(testsupport::waitFor([&] { return !platform::files::exists(c->qosFilePath()); }));
    // Once the file is gone, an empty sync waits for the sent counts to be subtracted on the
    // queue.
    c->operationQueue()->sync([] {});
    EXPECT_EQ(c->streamInit(), 0);
    EXPECT_EQ(c->mediaStreamingStart(), 0);
    c->increment(RVQosCounter::toggleCamera);
    // Three checks within the new period rewrite the file but start no upload.
    for (int i = 0; i < 3; ++i) check(c);
    auto fresh = fileObject(c);
    ASSERT_TRUE(fresh);
    EXPECT_EQ((*fresh)["toggleCamera"], "1");
    EXPECT_EQ((*fresh)["streamInit"], "0");
    // Two requests so far: the first day's token GET and data POST.
    EXPECT_EQ(server_.requestCount(), 2u);  // at most one upload a day

    dayLaterCheckTwice(c);
    // Four requests: the second upload fetches a token again before it posts.
    ASSERT_TRUE(server_.waitForRequestCount(4));
    EXPECT_EQ(count("POST", "/api/v1/data"), 2u);
    // No captured log line contains the token's text.
    EXPECT_EQ(log.take("tok+en"), 0u);
}

TEST_F(UsageCounters, FailedUploadsKeepTheFileAndTryAgain) {
    struct Case {
        const char* name;
        testpeers::HttpReply token;
        testpeers::HttpReply data;
        // 1 when the token step succeeds and the POST is refused; 0 when the token step fails, so
        // no POST is ever made.
        size_t postsPerAttempt;
    } cases[] = {
        {"data refused", {200, {}, std::string(R"({"token": "t"})")}, {500, {}, "no"}, 1},
        {"no token member", {200, {}, R"({"other": "t"})"}, {200, {}, "ok"}, 0},
        {"token refused", {403, {}, R"({"token": "t"})"}, {200, {}, "ok"}, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        server_.clearRequests();
        server_.reply("GET", "/briefclip/log/token", k.token);
        server_.reply("POST", "/api/v1/data", k.data);
        // Each case gets its own documents directory, so an earlier case's file cannot leak into
        // it.
        auto c = RVQosCollector::create({.documentsDirectory = dir_.path() + "/" + k.name});
        check(c);
        c->increment(RVQosCounter::muted);
        dayLaterCheckTwice(c);
        // Each later check tries again once the attempt before it has ended.
        ASSERT_TRUE(testsupport::waitFor([&] {
            check(c);
            return count("GET", "/briefclip/log/token") >= 2 && count("POST", "/api/v1/data") >= 2 * k.postsPerAttempt;
        }));
        c->operationQueue()->sync([] {});
        auto kept = fileObject(c);
        ASSERT_TRUE(kept);
        EXPECT_EQ((*kept)["muted"], "1");
        EXPECT_EQ(c->muted(), 1);
        // A failed token step never goes on to the data POST.
        if (k.postsPerAttempt == 0) {
            EXPECT_EQ(count("POST", "/api/v1/data"), 0u);
        }
    }
}

// Counts made before a process first reads the file join the file's; unknown members stay;
// a file that does not decode counts as empty and is replaced.
TEST_F(UsageCounters, LoadingKeepsEarlierCountsAndUnknownMembers) {
    const std::string docs = dir_.path() + "/Previous";
    {
        // This collector only seeds the file with streamInit 3 and is destroyed before the next
        // one reads it.
        auto previous = RVQosCollector::create({.documentsDirectory = docs});
        previous->setStreamInit(3);
        check(previous);
    }
    // A throwaway collector on the same directory gives the file's path.
    auto path = RVQosCollector::create({.documentsDirectory = docs})->qosFilePath();
    auto stored = RVQosCollector::receiveDicWithString(*platform::files::readFile(path));
    ASSERT_TRUE(stored);
    (*stored)["custom"] = "kept";
    // The file format is the base64 of a JSON dump, so the edited object is written back encoded
    // the same way.
    platform::files::writeFileAtomic(path, platform::base64::encode(platform::json::dump(*stored)));

    auto next = RVQosCollector::create({.documentsDirectory = docs});
    next->increment(RVQosCounter::streamInit);  // before the first check has read the file
    check(next);
    // The 1 counted in memory before the first check adds to the 3 read from the file, giving 4.
    EXPECT_EQ(next->streamInit(), 4);
    auto written = fileObject(next);
    ASSERT_TRUE(written);
    EXPECT_EQ((*written)["streamInit"], "4");
    EXPECT_EQ((*written)["custom"], "kept");

    // Text that does not decode as base64 makes the file count as empty, so streamInit becomes "0"
    // and only the new beautify count is kept.
    testsupport::writeFile(path, "%%% not base64");
    auto damaged = RVQosCollector::create({.documentsDirectory = docs});
    damaged->increment(RVQosCounter::beautify);
    check(damaged);
    auto replaced = fileObject(damaged);
    ASSERT_TRUE(replaced);
    EXPECT_EQ((*replaced)["beautify"], "1");
    EXPECT_EQ((*replaced)["streamInit"], "0");
}

TEST_F(UsageCounters, DisabledOrServiceOffTouchesNoFile) {
    collector_->setEnabled(false);
    collector_->increment(RVQosCounter::audioFile);
    check(collector_);
    // While the collector is disabled no directory is created, yet the increment is still counted
    // in memory.
    EXPECT_FALSE(platform::files::exists(collector_->qosDirPath()));
    EXPECT_EQ(collector_->audioFile(), 1);

    collector_->setEnabled(true);
    platform::Settings settings = platform::Settings::current();
    // With analyticsURL empty, a check neither creates the directory nor makes any request, even
    // though usageURL is still set.
    settings.analyticsURL.clear();
    platform::Settings::setCurrent(settings);
    check(collector_);
    EXPECT_FALSE(platform::files::exists(collector_->qosDirPath()));
    EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(UsageCounters, UploadBodyLeavesOutZeroCounts) {
    // The file object's "muted" member is the string "0", while "n" holds the number 0.
    const Json file = {{"streamInit", "2"}, {"muted", "0"}, {"bundle_id", "-"}, {"n", 0}};
    auto body = RVQosCollector::decodeDataWithFileStr(platform::base64::encode(platform::json::dump(file)));
    ASSERT_TRUE(body);
    auto parsed = platform::json::parse(*body);
    ASSERT_TRUE(parsed);
    // Only the string "0" is dropped: "muted" goes, while the number 0 in "n" and the "-" value
    // stay.
    EXPECT_EQ(platform::json::parse((*parsed)[0]["raw"].get<std::string>()),
              (Json{{"streamInit", "2"}, {"bundle_id", "-"}, {"n", 0}}));
    // Input that does not decode gives an empty optional, so there is no body to send.
    EXPECT_FALSE(RVQosCollector::decodeDataWithFileStr("not base64"));
}

}  // namespace
