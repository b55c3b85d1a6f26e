// The user-triggered diagnosis with probes that answer fixed results: the answer each caller
// gets, the probes of a pass, the report and its upload to the HTTPS test peer.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "DiagnosisTestSupport.h"
#include "HttpsTestServer.h"
#include "TestSupport.h"
#include "netdiag/RVStreamDiagnosis.h"
#include "platform/runtime/Clock.h"

namespace {

using diagtest::FakeProbes;
using diagtest::Json;

// Reference host that each user pass probes before the stream host.
constexpr const char* kDiagnosisRef = "ref.test";
constexpr const char* kDiagnosisPath = RVStreamDiagnosis::kUploadPath;
// Four kinds on two hosts make the eight probe calls of each pass.
const std::vector<RVDiagProbeKind> kDiagnosisKinds = {RVDiagProbeKind::Ping, RVDiagProbeKind::TraceRoute,
                                             RVDiagProbeKind::TcpPing, RVDiagProbeKind::Http};

// The answers one caller got.
class Answers {
public:
    // The completion captures this, so the Answers object must outlive the pass. It appends under
    // the mutex because the answer can come from another thread.
    RVStreamDiagnosis::Completion completion() {
        return [this](const std::string& text) {
            std::lock_guard lock(mutex_);
            texts_.push_back(text);
        };
    }
    std::vector<std::string> texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    // Polls until at least count answers have arrived, and returns false if they never do.
    bool waitFor(size_t count) const {
        return testsupport::waitFor([&] { return texts().size() >= count; });
    }
    Json report() const {
        auto t = texts();
        // Gives null unless exactly one answer came, so a duplicate answer also fails the checks
        // on the report. A text that is not a JSON object also gives null.
        if (t.size() != 1) return Json();
        auto parsed = platform::json::parseObject(t[0]);
        return parsed ? *parsed : Json();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

class UserDiagnosis : public ::testing::Test {
protected:
    std::shared_ptr<RVStreamDiagnosis> make(bool hold = false) {
        probes_ = std::make_shared<FakeProbes>(hold);
        auto diag = RVStreamDiagnosis::create({probes_, nullptr, false});
        diag->setVersion("rivulet-1.0;librtmp-3");
        return diag;
    }

    testpeers::HttpsTestServer server_;
    diagtest::ScopedSettings settings_{server_.baseURL(), kDiagnosisRef, server_.caFile()};
    std::shared_ptr<FakeProbes> probes_;
};

TEST_F(UserDiagnosis, MissingHostIsAnsweredAtOnce) {
    auto diag = make();
    // Both an absent host and an empty one are answered synchronously: got is checked straight
    // after the call, with no waiting.
    for (const auto& host : {std::optional<std::string>(), std::optional<std::string>("")}) {
        std::vector<std::string> got;
        diag->diagnosisWithUrl(host, [&](const std::string& text) { got.push_back(text); });
        EXPECT_EQ(got, std::vector<std::string>{"diagnosis error:url null"});
    }
    // With no completion and no host there is nobody to answer. The queue sync then confirms that
    // no probe ran.
    diag->diagnosisWithUrl(std::nullopt, nullptr);  // nobody to answer
    diag->autoDiagQueue()->sync([] {});
    EXPECT_TRUE(probes_->calls().empty());
}

TEST_F(UserDiagnosis, PassRunsEightProbesAndAnswersWithTheReport) {
    auto diag = make();
    // This fixture has no FakeClock, so the report's times are compared with the real wall clock.
    const int64_t before = platform::Clock::wallMs();
    Answers answers;
    diag->diagnosisWithUrl("stream.test", answers.completion());
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_EQ(probes_->calls(), diagtest::passCalls(kDiagnosisRef, "stream.test", kDiagnosisKinds));

    const Json report = answers.report();
    ASSERT_TRUE(report.is_object()) << answers.texts()[0];
    // In this report the times are JSON integers; the automatic report writes them as strings.
    ASSERT_TRUE(report["begain_at"].is_number_integer());
    ASSERT_TRUE(report["end_at"].is_number_integer());
    EXPECT_LE(before, report["begain_at"].get<int64_t>());
    EXPECT_LE(report["begain_at"].get<int64_t>(), report["end_at"].get<int64_t>());
    // The id must be a lowercase version-4 UUID: the third group starts with 4, and the fourth
    // starts with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(report["id"].get<std::string>(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << report["id"];
    EXPECT_EQ(report["version"], "rivulet-1.0;librtmp-3");
    EXPECT_EQ(report["media"]["lastpublish"], "stream.test");
    const Json& network = report["network"];
    EXPECT_TRUE(network.contains("dnshost"));
    EXPECT_FALSE(network.contains("dns"));
    // The fake probes return the same fixed figures for any host, so both entries are identical.
    EXPECT_EQ(network["tcpping"],
              Json::parse(R"([{"ref.test":{"ip":"192.0.2.1","sent":3,"drop":0,"interval":321,"max":5,"min":4,
                  "avg":5,"stddev":0}},{"stream.test":{"ip":"192.0.2.1","sent":3,"drop":0,"interval":321,"max":5,
                  "min":4,"avg":5,"stddev":0}}])"));
    EXPECT_EQ(network["httpget"],
              Json::parse(R"([{"ref.test":{"ip":"192.0.2.1","time":87}},{"stream.test":{"ip":"192.0.2.1","time":87}}])"));
    EXPECT_EQ(network["ping"].size(), 2u);
    EXPECT_EQ(network["traceroute"].size(), 2u);

    // The service gets the very text the caller got.
    const Json uploaded = diagtest::waitForUpload(server_, kDiagnosisPath, 1);
    // The upload has to be the very answer text, not a separately built report.
    EXPECT_EQ(uploaded, report);
}

TEST_F(UserDiagnosis, EveryCallerGetsItsOwnAnswer) {
    // Held answers keep each pass running, so the test can check that the passes from the four
    // threads never overlap.
    auto diag = make(true);
    constexpr int kCallers = 4;
    Answers answers[kCallers];
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
        callers.emplace_back([&, i] { diag->diagnosisWithUrl("s" + std::to_string(i) + ".test", answers[i].completion()); });
    for (auto& t : callers) t.join();

    std::set<std::string> diagnosed;
    for (int pass = 1; pass <= kCallers; ++pass) {
        // Each pass adds eight calls. After the sync, a count above 8 * pass would mean that the
        // next pass had started before this one was released.
        ASSERT_TRUE(probes_->waitForCalls(8 * pass));
        diag->autoDiagQueue()->sync([] {});
        EXPECT_EQ(probes_->calls().size(), 8u * pass) << "passes overlap";
        // Position 1 of each group of eight is the stream host of that pass.
        const std::string host = probes_->calls()[8 * (pass - 1) + 1].target;
        diagnosed.insert(host);
        EXPECT_EQ(probes_->answerHeldConcurrently(), 8u);
        // The caller's index is the digit after the leading s; for example, "s2.test" gives 2.
        const int caller = host[1] - '0';
        ASSERT_TRUE(answers[caller].waitFor(1));
        const Json report = answers[caller].report();
        EXPECT_EQ(report["media"]["lastpublish"], host);
        EXPECT_TRUE(report["network"]["ping"][1].contains(host));
    }
    EXPECT_EQ(diagnosed.size(), size_t(kCallers));
    for (const auto& a : answers) EXPECT_EQ(a.texts().size(), 1u);

    auto uploads = [&] { return diagtest::uploads(server_, kDiagnosisPath); };
    ASSERT_TRUE(testsupport::waitFor([&] { return uploads().size() == kCallers; }));
    std::set<std::string> ids;
    for (const auto& u : uploads()) ids.insert(u["id"].get<std::string>());
    // Distinct ids show that each pass generated its own id.
    EXPECT_EQ(ids.size(), size_t(kCallers)) << "each report has its own id";
}

TEST_F(UserDiagnosis, DiagnosisLetGoStillAnswers) {
    auto diag = make(true);
    Answers answers;
    diag->diagnosisWithUrl("stream.test", answers.completion());
    ASSERT_TRUE(probes_->waitForCalls(8));
    diag->destroy();
    // The pass keeps running after destroy and after the test drops its only pointer, and it still
    // answers.
    diag.reset();
    EXPECT_EQ(probes_->answerHeld(), 8u);
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_EQ(answers.report()["media"]["lastpublish"], "stream.test");
}

TEST_F(UserDiagnosis, SettingsTurnPartsOff) {
    {
        // No reference host: four probes of the stream host, one object per block.
        diagtest::ScopedSettings noReference(server_.baseURL(), "", server_.caFile());
        auto diag = make();
        Answers answers;
        diag->diagnosisWithUrl("stream.test", answers.completion());
        ASSERT_TRUE(answers.waitFor(1));
        EXPECT_EQ(probes_->calls(), diagtest::passCalls("", "stream.test", kDiagnosisKinds));
        const Json network = answers.report()["network"];
        for (const char* block : {"ping", "traceroute", "tcpping", "httpget"}) {
            ASSERT_EQ(network[block].size(), 1u) << block;
            EXPECT_TRUE(network[block][0].contains("stream.test")) << block;
        }
        ASSERT_TRUE(diagtest::waitForUpload(server_, kDiagnosisPath, 1).is_object());
    }
    // No diagnosis service: the caller still gets the report.
    diagtest::ScopedSettings noService("", kDiagnosisRef, "");
    auto diag = make();
    Answers answers;
    diag->diagnosisWithUrl("stream.test", answers.completion());
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_TRUE(answers.report().is_object());
}

}  // namespace
