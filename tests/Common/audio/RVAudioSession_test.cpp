/*
 * Checks where RVAudioSession sends each call. With no communication session registered on
 * AudioSession, everything reaches the platform's shared session. With one registered, operations
 * go to the communication session, while certain queries are answered by the platform AudioSession
 * it holds. RecordingCommunicationSession logs each call under a selector-style name and returns
 * its own fixed values, such as 77 options and 9 channels, so a result shows which side answered.
 * TearDown unregisters it and calls create() again so the next test starts in platform mode, and
 * the last test shows that the mode is looked up per call while the wrapped object stays the one
 * chosen at creation.
 */
#include "Common/audio/RVAudioSession.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "AudioHardwareScope.h"

using namespace platform;

namespace {

// A communication library's session that records every call it gets and answers with
// values no platform session would give.
class RecordingCommunicationSession : public CommunicationAudioSession {
public:
    // Holds a fresh AudioSession of its own, apart from the shared instance. Tests set preferences
    // on it to tell its answers from this class's fixed ones.
    RecordingCommunicationSession() : held_(std::make_shared<AudioSession>()) {}
    std::vector<std::string> calls;
    // Starts at 99, so reading 0 proves the wrapper passed zero options.
    uint64_t lastOptions = 99;

    void lockForConfiguration() override { calls.push_back("lockForConfiguration"); }
    void unlockForConfiguration() override { calls.push_back("unlockForConfiguration"); }
    // Not recorded, so tests can call session() without touching calls.
    std::shared_ptr<AudioSession> session() override { return held_; }

// Appends the selector-style name; it is undefined again after the overrides so it stays local to
// this class.
#define RECORD(name) calls.push_back(name)
    bool setActive(bool, ErrorPtr*) override { RECORD("setActive:error:"); return true; }
    bool setActive(bool, uint64_t, ErrorPtr*) override { RECORD("setActive:withOptions:error:"); return true; }
    std::vector<std::string> availableCategories() override { RECORD("availableCategories"); return {"X"}; }
    bool setCategory(const std::string&, ErrorPtr*) override { RECORD("setCategory:error:"); return true; }
    // Keeps the options so a test can check what the wrapper passed.
    bool setCategory(const std::string&, uint64_t options, ErrorPtr*) override {
        RECORD("setCategory:withOptions:error:");
        lastOptions = options;
        return true;
    }
    std::string category() override { RECORD("category"); return "X"; }
    // 77 comes back through the wrapper unchanged in the forwarding table.
    uint64_t categoryOptions() override { RECORD("categoryOptions"); return 77; }
    std::vector<std::string> availableModes() override { RECORD("availableModes"); return {}; }
    bool setMode(const std::string&, ErrorPtr*) override { RECORD("setMode:error:"); return true; }
    std::string mode() override { RECORD("mode"); return "X"; }
    uint64_t recordPermission() override { RECORD("recordPermission"); return 1; }
    void requestRecordPermission(std::function<void(bool)>) override { RECORD("requestRecordPermission:"); }
    bool overrideOutputAudioPort(uint64_t, ErrorPtr*) override { RECORD("overrideOutputAudioPort:error:"); return true; }
    bool isOtherAudioPlaying() override { RECORD("isOtherAudioPlaying"); return true; }
    bool secondaryAudioShouldBeSilencedHint() override { RECORD("secondaryAudioShouldBeSilencedHint"); return true; }
    AudioSessionRouteDescription currentRoute() override { RECORD("currentRoute"); return {}; }
    bool setPreferredInput(const AudioSessionPortDescription&, ErrorPtr*) override { RECORD("setPreferredInput:error:"); return true; }
    AudioSessionPortDescription preferredInput() override { RECORD("preferredInput"); return {}; }
    std::vector<AudioSessionPortDescription> availableInputs() override { RECORD("availableInputs"); return {}; }
    bool setPreferredSampleRate(double, ErrorPtr*) override { RECORD("setPreferredSampleRate:error:"); return true; }
    double preferredSampleRate() override { RECORD("preferredSampleRate"); return 1; }
    bool setPreferredIOBufferDuration(double, ErrorPtr*) override { RECORD("setPreferredIOBufferDuration:error:"); return true; }
    double preferredIOBufferDuration() override { RECORD("preferredIOBufferDuration"); return 1; }
    bool setPreferredInputNumberOfChannels(int64_t, ErrorPtr*) override { RECORD("setPreferredInputNumberOfChannels:error:"); return true; }
    int64_t preferredInputNumberOfChannels() override { RECORD("preferredInputNumberOfChannels"); return 9; }
    bool setPreferredOutputNumberOfChannels(int64_t, ErrorPtr*) override { RECORD("setPreferredOutputNumberOfChannels:error:"); return true; }
    int64_t preferredOutputNumberOfChannels() override { RECORD("preferredOutputNumberOfChannels"); return 9; }
    int64_t maximumInputNumberOfChannels() override { RECORD("maximumInputNumberOfChannels"); return 9; }
    int64_t maximumOutputNumberOfChannels() override { RECORD("maximumOutputNumberOfChannels"); return 9; }
    bool setInputGain(float, ErrorPtr*) override { RECORD("setInputGain:error:"); return true; }
    float inputGain() override { RECORD("inputGain"); return 0.5f; }
    bool isInputGainSettable() override { RECORD("isInputGainSettable"); return false; }
    bool isInputAvailable() override { RECORD("isInputAvailable"); return false; }
    std::vector<AudioSessionDataSourceDescription> inputDataSources() override { RECORD("inputDataSources"); return {}; }
    AudioSessionDataSourceDescription inputDataSource() override { RECORD("inputDataSource"); return {}; }
    bool setInputDataSource(const AudioSessionDataSourceDescription&, ErrorPtr*) override { RECORD("setInputDataSource:error:"); return true; }
    std::vector<AudioSessionDataSourceDescription> outputDataSources() override { RECORD("outputDataSources"); return {}; }
    AudioSessionDataSourceDescription outputDataSource() override { RECORD("outputDataSource"); return {}; }
    bool setOutputDataSource(const AudioSessionDataSourceDescription&, ErrorPtr*) override { RECORD("setOutputDataSource:error:"); return true; }
    double sampleRate() override { RECORD("sampleRate"); return 1; }
    int64_t inputNumberOfChannels() override { RECORD("inputNumberOfChannels"); return 9; }
    int64_t outputNumberOfChannels() override { RECORD("outputNumberOfChannels"); return 9; }
    float outputVolume() override { RECORD("outputVolume"); return 0.1f; }
    double inputLatency() override { RECORD("inputLatency"); return 1; }
    double outputLatency() override { RECORD("outputLatency"); return 1; }
    double IOBufferDuration() override { RECORD("IOBufferDuration"); return 1; }
#undef RECORD

private:
    std::shared_ptr<AudioSession> held_;
};

class RVAudioSessionTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Undoes any registration first, so the create() on the next line finds no communication
        // session.
        AudioSession::unregisterCommunicationSession();
        RVAudioSession::create();  // back to the platform session for the next test
    }
    testsupport::AudioHardwareScope hw_;
};

TEST_F(RVAudioSessionTest, WithoutACommunicationSessionEverythingGoesToThePlatformSession) {
    auto wrapper = RVAudioSession::create();
    EXPECT_FALSE(RVAudioSession::isRTCAudioSession());
    // Without a registration, the wrapper exposes the shared instance itself.
    EXPECT_EQ(wrapper->session(), AudioSession::sharedInstance());
    wrapper->lockForConfiguration();
    wrapper->unlockForConfiguration();
    // The category set through the wrapper is read back from the shared instance.
    ASSERT_TRUE(wrapper->setCategory(kAudioSessionCategoryRecord, nullptr));
    EXPECT_EQ(AudioSession::sharedInstance()->category(), kAudioSessionCategoryRecord);
    ErrorPtr error;
    EXPECT_FALSE(wrapper->setInputGain(2.0f, &error)) << "the platform's refusal comes back unchanged";
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, kAudioSessionErrorDomain);
}

TEST_F(RVAudioSessionTest, ACommunicationSessionGetsItsOperationsAndLeavesTheQueriesToItsPlatformSession) {
    auto comm = std::make_shared<RecordingCommunicationSession>();
    // Set on the held platform session before registering: 22050 and 2 can only come from it,
    // since this class would answer 1 and 9.
    comm->session()->setPreferredSampleRate(22050, nullptr);
    comm->session()->setPreferredInputNumberOfChannels(2, nullptr);
    AudioSession::registerCommunicationSession(comm);
    auto w = RVAudioSession::create();
    ASSERT_TRUE(RVAudioSession::isRTCAudioSession());
    // session() answers with the held platform session, not the communication object.
    EXPECT_EQ(w->session(), comm->session());

    ASSERT_TRUE(w->setCategory(kAudioSessionCategoryPlayAndRecord, nullptr));
    // The two-argument setCategory reaches the communication session in its options form, with
    // options 0.
    EXPECT_EQ(comm->calls, std::vector<std::string>{"setCategory:withOptions:error:"});
    EXPECT_EQ(comm->lastOptions, 0u);

    // Answered by the platform session the communication session holds: nothing reaches it.
    comm->calls.clear();
    EXPECT_EQ(w->preferredSampleRate(), 22050);
    EXPECT_EQ(w->preferredInputNumberOfChannels(), 2);
    EXPECT_EQ(w->recordPermission(), kAudioSessionRecordPermissionUndetermined);
    // This class would answer false, so true must come from the held platform session.
    EXPECT_TRUE(w->isInputGainSettable());
    EXPECT_EQ(w->availableCategories(), comm->session()->availableCategories());
    w->requestRecordPermission(nullptr);
    EXPECT_TRUE(comm->calls.empty());

    // Sent to the communication session itself.
    const std::vector<std::pair<std::string, std::function<void()>>> direct = {
        {"lockForConfiguration", [&] { w->lockForConfiguration(); }},
        {"setActive:error:", [&] { w->setActive(true, nullptr); }},
        {"setActive:withOptions:error:", [&] { w->setActive(true, 1, nullptr); }},
        {"setCategory:withOptions:error:", [&] { w->setCategory("c", 4, nullptr); }},
        {"categoryOptions", [&] { EXPECT_EQ(w->categoryOptions(), 77u); }},
        {"setMode:error:", [&] { w->setMode("m", nullptr); }},
        {"overrideOutputAudioPort:error:", [&] { w->overrideOutputAudioPort(0, nullptr); }},
        {"currentRoute", [&] { w->currentRoute(); }},
        {"setPreferredSampleRate:error:", [&] { w->setPreferredSampleRate(8000, nullptr); }},
        {"setInputGain:error:", [&] { w->setInputGain(0.3f, nullptr); }},
        {"inputGain", [&] { EXPECT_FLOAT_EQ(w->inputGain(), 0.5f); }},
        {"sampleRate", [&] { EXPECT_EQ(w->sampleRate(), 1); }},
        {"outputVolume", [&] { EXPECT_FLOAT_EQ(w->outputVolume(), 0.1f); }},
        {"IOBufferDuration", [&] { w->IOBufferDuration(); }},
        {"unlockForConfiguration", [&] { w->unlockForConfiguration(); }},
    };
    // calls is cleared before each call, so every operation must record exactly its own name and
    // nothing else.
    for (const auto& [name, call] : direct) {
        comm->calls.clear();
        call();
        EXPECT_EQ(comm->calls, std::vector<std::string>{name});
    }
    // The shared wrapper forwards to the same session.
    comm->calls.clear();
    // Going through sharedInstance rather than w, mode still reaches comm.
    RVAudioSession::sharedInstance()->mode();
    EXPECT_EQ(comm->calls, std::vector<std::string>{"mode"});
}

TEST_F(RVAudioSessionTest, TheModeIsLookedUpAtEveryCallButTheWrappedSessionStays) {
    auto comm = std::make_shared<RecordingCommunicationSession>();
    AudioSession::registerCommunicationSession(comm);
    auto w = RVAudioSession::create();
    // Unregistered after the wrapper was made, so w keeps wrapping comm while platform mode
    // applies.
    AudioSession::unregisterCommunicationSession();
    EXPECT_FALSE(RVAudioSession::isRTCAudioSession());
    // Platform mode now, still wrapping the communication object: it answers itself.
    comm->calls.clear();
    w->setCategory("c", nullptr);
    w->preferredSampleRate();
    w->lockForConfiguration();
    // In platform mode, setCategory reaches comm in its plain form, preferredSampleRate is asked
    // of comm itself rather than its held session, and lockForConfiguration does not reach comm.
    EXPECT_EQ(comm->calls, (std::vector<std::string>{"setCategory:error:", "preferredSampleRate"}));
}

}  // namespace
