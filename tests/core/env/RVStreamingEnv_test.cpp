/*
 * Tests how RVStreamingEnv brings up its shared services: the report uploader, the dispatch client
 * RVVeskPublish, the speed measure and the device ID. Each test points settings and the documents
 * folder at scratch places, plants a cached dispatch file and starts listeners on the cached
 * addresses, so any speed probe shows up as a connection. UploaderFactory swaps in
 * RecordingUploader, which reports when it is enabled and returns a sample interval of 17,
 * distinct from the default 30 checked in the last test. Because the environment is made once per
 * process, a test skips when its factory was never called.
 */
#include <tidecast/core/env/RVStreamingEnv.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "SpeedProbeListener.h"
#include "dispatch/DispatchTestSupport.h"
#include "dispatch/RVSpeedMeasure.h"
#include "dispatch/RVVeskPublish.h"
#include "platform/dns/ZMDnsManager.h"
#include <tidecast/platform/foundation/Application.h>
#include "report/RVStreamQoS.h"
#include "report/RVStreamReportManager.h"

using dispatchtest::jsonReply;
using testpeers::SpeedProbeListener;

namespace {

struct RecordingUploader : RVReportUploader {
    std::function<void()> onEnable;
    std::atomic<bool> enabled{false};
    // onEnable runs before the flag is stored, so the hook sees the state from just before
    // enabling.
    void setEnable(bool enable) override {
        if (enable && onEnable) onEnable();
        enabled = enable;
    }
    unsigned sampleInterval() const override { return 17; }
};

// Installs a recording uploader for the environment the test makes. made() is false when an
// earlier test of this process already made the environment (run the tests one per process,
// as ctest does).
class UploaderFactory {
public:
    UploaderFactory() {
        // The lambda captures this, so the factory object must outlive every call the environment
        // makes to it; the destructor removes the hook so no later call reaches a destroyed
        // factory.
        RVSetReportUploaderFactory([this] {
            made_ = true;
            return uploader;
        });
    }
    ~UploaderFactory() { RVSetReportUploaderFactory(nullptr); }
    bool made() const { return made_; }
    std::shared_ptr<RecordingUploader> uploader = std::make_shared<RecordingUploader>();

private:
    bool made_ = false;
};

// A ttl and, for each publish domain, its list of IP lines, in the form the dispatch client reads
// from its cache file.
const char* kCache = R"({"ttl": 600, "publishLines": {"push.example.com": ["127.0.0.2", "127.0.0.3"]}})";

// Dereferences the parse result, so every text passed here must be a valid URL.
platform::URL url(const std::string& text) { return *platform::URL::parse(text); }

}  // namespace

TEST(RVStreamingEnv, WithEmptySettingsEveryServiceStaysOff) {
    dispatchtest::ScopedDocuments documents;
    testsupport::writeFile(documents.file("rovaz.c"), kCache);  // an earlier run's lines
    auto listeners = SpeedProbeListener::startOn({"127.0.0.2", "127.0.0.3"}, {});
    dispatchtest::ScopedSettings settings(platform::Settings{.speedProbePort = listeners[0]->port()});
    UploaderFactory factory;

    EXPECT_FALSE(RVStreamingEnv::isInited());  // makes the environment, not initialised yet
    if (!factory.made()) GTEST_SKIP() << "the environment was made by an earlier test of this process";
    EXPECT_TRUE(factory.uploader->enabled);
    EXPECT_EQ(RVStreamingEnv::getSampleInterval(), 17u);
    EXPECT_EQ(RVStreamingEnv::deviceID(), platform::Application::shared()->deviceIdentifier());

    auto vesk = RVVeskPublish::sharedInstance();
    auto measure = RVStreamingEnv::getSpeedMeasure();
    // With no dispatch URL set, the client stays disabled and does not load the planted cache even
    // though the file exists.
    EXPECT_FALSE(vesk->enable());
    EXPECT_TRUE(vesk->config().allDomains().empty());  // the cache is not read
    EXPECT_EQ(vesk->speedMeasure(), measure);
    EXPECT_TRUE(measure->isEnable());
    EXPECT_TRUE(measure->cnames().empty());
    measure->queue()->sync([] {});
    const auto push = url("rtmp://push.example.com/live/s?key=k");
    // A disabled client hands the push URL back unchanged, and the listeners confirm that no probe
    // reached either cached address.
    EXPECT_EQ(vesk->query(push), push);
    measure->queue()->sync([] {});
    for (auto& l : listeners) EXPECT_EQ(l->connectionCount(), 0u);

    // A second initEnv must be harmless; the state after it is checked just as after one call.
    RVStreamingEnv::initEnv();
    RVStreamingEnv::initEnv();
    EXPECT_TRUE(RVStreamingEnv::isInited());
    RVStreamingEnv::enableSpeedMeasure(false);
    EXPECT_FALSE(measure->isEnable());
    // An empty ID falls back to the application's device identifier instead of being stored.
    RVStreamingEnv::setDeviceID("");
    EXPECT_EQ(RVStreamingEnv::deviceID(), platform::Application::shared()->deviceIdentifier());
    RVStreamingEnv::setDeviceID("host-device");
    EXPECT_EQ(RVStreamingEnv::deviceID(), "host-device");
    // Statistics records name this device and the publish domain the dispatch client sees.
    auto qos = RVStreamQoS::create();
    // The host is a bare IP, so the report must take the publish domain from the domain query
    // parameter; the report line is tab-separated, hence the tab-bounded searches.
    qos->setPushURL(url("rtmp://192.0.2.7/live/s?domain=push.example.com&key=k"));
    const std::string line = RVQoSReportLine(qos->getMediaBaseInfoWithType("stream_start"));
    EXPECT_NE(line.find("\thost-device\t"), std::string::npos) << line;
    EXPECT_NE(line.find("\tpush.example.com\t"), std::string::npos) << line;
    EXPECT_EQ(RVStreamingEnv::sharedInstance()->logtag(), "Rova-Stat");
}

TEST(RVStreamingEnv, StartsItsServicesInOrder) {
    dispatchtest::ScopedDocuments documents;
    testsupport::writeFile(documents.file("rovaz.c"), kCache);
    testpeers::HttpsTestServer server;
    server.reply("POST", "/v2/config", jsonReply(R"({"ttl": 600,
        "publishLines": {"push.example.com": ["127.0.0.2", "127.0.0.3"]},
        "config": {"push.example.com": {"publishQuic": 0, "quicPort": [7000, 7004]}}})"));
    server.reply("POST", "/v2/query", jsonReply(R"({"ttl": 900, "ips": ["127.0.0.3", "127.0.0.2"]})"));
    server.reply("POST", "/v1/quality", jsonReply("{}"));
    auto listeners = SpeedProbeListener::startOn({"127.0.0.2", "127.0.0.3"}, {});
    dispatchtest::ScopedSettings settings(platform::Settings{.dispatchURL = server.baseURL(),
                                                             .speedQueryURL = server.baseURL(),
                                                             .speedProbeHost = "probe.test",
                                                             .speedProbePort = listeners[0]->port(),
                                                             .extraCAFile = server.caFile()});
    UploaderFactory factory;
    // The report uploader is switched on before anything is sent or probed.
    std::atomic<size_t> contactsBeforeReport{~size_t{0}};
    factory.uploader->onEnable = [&] {
        contactsBeforeReport = server.requestCount() + listeners[0]->connectionCount() + listeners[1]->connectionCount();
    };

    RVStreamingEnv::initEnv();
    if (!factory.made()) GTEST_SKIP() << "the environment was made by an earlier test of this process";
    EXPECT_TRUE(RVStreamingEnv::isInited());
    EXPECT_EQ(contactsBeforeReport, 0u);

    // The dispatch client read its cache before asking: the request names the cached domain.
    auto config = server.waitForRequest("POST", "/v2/config");
    ASSERT_TRUE(config);
    EXPECT_EQ(dispatchtest::body(*config)["publishDomains"], nlohmann::json::array({"push.example.com"}));
    // The measure got the cached lines before its first pass, and measured both.
    auto query = server.waitForRequest("POST", "/v2/query");
    ASSERT_TRUE(query);
    auto speeds = dispatchtest::serverIPs(dispatchtest::body(*query));
    // The order in which the lines are reported is not fixed, so the list is sorted before
    // comparing.
    std::sort(speeds.begin(), speeds.end());
    EXPECT_EQ(speeds, (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));

    auto env = RVStreamingEnv::sharedInstance();
    auto vesk = RVVeskPublish::sharedInstance();
    auto measure = env->measure();
    EXPECT_EQ(RVStreamingEnv::getSpeedMeasure(), measure);
    EXPECT_EQ(vesk->speedMeasure(), measure);
    EXPECT_TRUE(measure->isEnable());
    // Lines and the QUIC config arrive asynchronously, so the test polls until they are in place.
    ASSERT_TRUE(testsupport::waitFor([&] { return measure->addresses("push.example.com").size() == 2; }));
    ASSERT_TRUE(testsupport::waitFor([&] { return vesk->quicConfigForURL(url("rtmp://push.example.com/live/s")).has_value(); }));
    // The port list [7000, 7004] becomes a range starting at 7000 with length 4.
    EXPECT_EQ(vesk->quicConfigForURL(url("rtmp://push.example.com/live/s"))->portRange(), (RVRange{7000, 4}));

    // What the core session will ask for.
    const auto push = url("rtmp://push.example.com/live/s?key=k");
    EXPECT_TRUE(vesk->enable());
    EXPECT_EQ(vesk->query(push).toString(), "rtmp://127.0.0.3/live/s?key=k");
    auto dns = ZMDnsManager::create({}, ZMNetworkInfo::normal());
    vesk->setDns(dns);
    vesk->setDns(ZMDnsManager::create({}, ZMNetworkInfo::normal()));  // the first one stays
    // setDns keeps the first manager and shares it with the speed measure.
    EXPECT_EQ(vesk->dns(), dns);
    EXPECT_EQ(measure->dns(), dns);

    RVStreamingEnv::enableSpeedMeasure(false);
    // With measuring off, the client again returns the push URL unchanged.
    EXPECT_EQ(vesk->query(push), push);
}

TEST(RVReportUploader, TheDefaultIsTheReportManager) {
    dispatchtest::ScopedDocuments documents;
    // Empty settings turn the report service off, yet the default uploader and its manager must
    // still exist.
    dispatchtest::ScopedSettings settings(platform::Settings{});  // the report service is off
    auto uploader = std::dynamic_pointer_cast<RVStreamReportUploader>(RVMakeReportUploader());
    ASSERT_TRUE(uploader);
    ASSERT_TRUE(uploader->manager());
    // 30 is the manager's default interval; after setSampleInterval(45) the uploader reads the new
    // value back from its manager.
    EXPECT_EQ(uploader->sampleInterval(), 30u);
    uploader->setEnable(false);
    EXPECT_FALSE(uploader->manager()->enable());
    uploader->setEnable(true);
    // setEnable is passed through to the manager in both directions.
    EXPECT_TRUE(uploader->manager()->enable());
    uploader->manager()->setSampleInterval(45);
    EXPECT_EQ(uploader->sampleInterval(), 45u);
}
