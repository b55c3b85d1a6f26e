/*
 * Checks the shared audio session against an AudioHardwareScope constructed first in each test:
 * the routes chosen from plugged-in hardware, category and options, route-change notifications and
 * their reasons, a record-permission request answered once, and setters that refuse out-of-range
 * values. Tests drive the hardware state by hand through setRouteFlags and
 * setRecordPermissionAnswer, then read back what the session reports or posts.
 */
#include <tidecast/platform/audio/AudioSession.h>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "AudioHardwareScope.h"
#include "TestSupport.h"
#include <tidecast/platform/runtime/NotificationCenter.h>

using namespace platform;

namespace {

// Each case gives the plugged-in state, the category options and the one input and output port
// expected. Bluetooth input is used only with kAudioSessionCategoryOptionAllowBluetooth: without
// it the mic stays built in and output goes to A2DP.
TEST(AudioSession, RouteFollowsWhatIsPluggedInAndTheCategory) {
    testsupport::AudioHardwareScope hw;
    auto session = AudioSession::sharedInstance();
    struct Case {
        const char* name;
        AudioRouteFlags flags;
        uint64_t options;
        const char* input;
        const char* output;
    } cases[] = {
        {"nothing plugged", {}, 0, kAudioSessionPortBuiltInMic, kAudioSessionPortBuiltInSpeaker},
        {"receiver", {.speaker = false}, 0, kAudioSessionPortBuiltInMic, kAudioSessionPortBuiltInReceiver},
        {"receiver, default to speaker", {.speaker = false}, kAudioSessionCategoryOptionDefaultToSpeaker,
         kAudioSessionPortBuiltInMic, kAudioSessionPortBuiltInSpeaker},
        {"wired headset", {.headset = true}, 0, kAudioSessionPortHeadsetMic, kAudioSessionPortHeadphones},
        {"Bluetooth, input not allowed", {.bluetooth = true}, 0, kAudioSessionPortBuiltInMic, kAudioSessionPortBluetoothA2DP},
        {"Bluetooth, input allowed", {.headset = true, .bluetooth = true}, kAudioSessionCategoryOptionAllowBluetooth,
         kAudioSessionPortBluetoothHFP, kAudioSessionPortBluetoothHFP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(session->setCategory(kAudioSessionCategoryPlayAndRecord, c.options, nullptr));
        session->setRouteFlags(c.flags);
        const auto route = session->currentRoute();
        // Every case expects exactly one port on each side; in the allowed-Bluetooth case that one
        // port is HFP in both directions.
        ASSERT_EQ(route.inputs.size(), 1u);
        ASSERT_EQ(route.outputs.size(), 1u);
        EXPECT_EQ(route.inputs[0].portType, c.input);
        EXPECT_EQ(route.outputs[0].portType, c.output);
    }
}

TEST(AudioSession, RouteChangesCarryTheirReason) {
    testsupport::AudioHardwareScope hw;
    auto session = AudioSession::sharedInstance();
    std::vector<uint64_t> reasons;
    auto token = NotificationCenter::defaultCenter().addObserver(kAudioSessionRouteChangeNotification, [&](const Notification& n) {
        const uint64_t* reason = n.info<uint64_t>(kAudioSessionRouteChangeReasonKey);
        // 99 records a notification that carried no reason under the key, so a missing reason
        // shows up as a wrong entry in the list.
        reasons.push_back(reason ? *reason : 99);
    });
    // Expected trace: plugging the headset posts 1, repeating the same flags posts nothing,
    // unplugging posts 2, and replugging with an explicit reason posts that reason (6).
    session->setRouteFlags({.headset = true});
    session->setRouteFlags({.headset = true});  // no change: nothing posted
    session->setRouteFlags({});
    session->setRouteFlags({.headset = true}, kAudioSessionRouteChangeReasonWakeFromSleep);
    session->overrideOutputAudioPort(kAudioSessionPortOverrideSpeaker, nullptr);  // headphones stay: no change
    // Removing the headset moves output back to the speaker held by the override, posting 2; the
    // category change after it posts nothing.
    session->setRouteFlags({.speaker = false});
    session->setCategory(kAudioSessionCategoryPlayAndRecord, kAudioSessionCategoryOptionDefaultToSpeaker, nullptr);
    EXPECT_EQ(reasons, (std::vector<uint64_t>{1, 2, 6, 2}))
        << "the override keeps the speaker, so the category change moves nothing";
}

TEST(AudioSession, PermissionIsAskedOnceWithTheAnswerTheTestSet) {
    testsupport::AudioHardwareScope hw;
    auto session = AudioSession::sharedInstance();
    // A fresh session reports undetermined before any request.
    EXPECT_EQ(session->recordPermission(), kAudioSessionRecordPermissionUndetermined);
    session->setRecordPermissionAnswer(false);
    std::atomic<int> answers{0}, granted{0};
    // The counters are atomics and read through waitFor, since the completion may run on another
    // thread after requestRecordPermission returns.
    auto ask = [&] { session->requestRecordPermission([&](bool g) { granted += g; answers++; }); };
    ask();
    ASSERT_TRUE(testsupport::waitFor([&] { return answers.load() == 1; }));
    EXPECT_EQ(granted.load(), 0);
    EXPECT_EQ(session->recordPermission(), kAudioSessionRecordPermissionDenied);
    session->setRecordPermissionAnswer(true);
    ask();
    ASSERT_TRUE(testsupport::waitFor([&] { return answers.load() == 2; }));
    EXPECT_EQ(granted.load(), 0) << "a decided permission is not asked again";
    // Resetting makes the permission undetermined again, so the next request finally uses the
    // answer true set earlier and grants.
    session->resetRecordPermission();
    ask();
    ASSERT_TRUE(testsupport::waitFor([&] { return answers.load() == 3; }));
    EXPECT_EQ(granted.load(), 1);
}

TEST(AudioSession, SettersRefuseValuesOutOfRange) {
    testsupport::AudioHardwareScope hw;
    auto session = AudioSession::sharedInstance();
    ErrorPtr error;
    // A gain of 1.5 is refused: the call returns false, fills an error in the audio session domain
    // and leaves the gain at 1.0.
    EXPECT_FALSE(session->setInputGain(1.5f, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, kAudioSessionErrorDomain);
    EXPECT_FLOAT_EQ(session->inputGain(), 1.0f);
    EXPECT_FALSE(session->setCategory("NoSuchCategory", nullptr));
    EXPECT_FALSE(session->setPreferredSampleRate(-1, nullptr));
    // Three preferred input channels are refused, like an unknown category and a negative rate; a
    // valid rate of 44100 is accepted and then reported by sampleRate.
    EXPECT_FALSE(session->setPreferredInputNumberOfChannels(3, nullptr));
    EXPECT_TRUE(session->setPreferredSampleRate(44100, nullptr));
    EXPECT_EQ(session->sampleRate(), 44100);
}

}  // namespace
