/*
 * Tests RVMicrophoneSource against the hand-driven audio engine that `hw` provides. The fixture
 * makes a source wired to a CollectingDelegate. render() advances the engine by whole render
 * cycles and then drains what the delegate collected, and level() turns that into an RMS figure.
 * The tone checks expect the input to be a 1 kHz tone of amplitude 0.5, as kToneRms and the
 * frequency checks show. Log lines are counted through LogCapture::take. Route flags live on the
 * shared AudioSession instance, so the tests that change them set them back to empty before they
 * end.
 */
#include "Common/audio/RVMicrophoneSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "AudioHardwareScope.h"
#include "AudioSignals.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include <tidecast/platform/audio/AudioSession.h>
#include <tidecast/platform/media/AudioFormat.h>

using namespace platform;

namespace {

// Keeps every buffer the source hands over (48 kHz 16-bit interleaved).
class CollectingDelegate : public RVMicrophoneSourceDelegate {
public:
    // mDataByteSize / 2 counts int16 samples across all interleaved channels together. The lock is
    // needed because the render thread appends here while the test thread calls take().
    void microphoneSourceDidGetAudioBuffer(RVMicrophoneSource&, const AudioBuffer& buffer) override {
        const auto* p = static_cast<const int16_t*>(buffer.mData);
        std::lock_guard<std::mutex> lock(m_);
        samples_.insert(samples_.end(), p, p + buffer.mDataByteSize / 2);
        // Only the latest buffer's channel count is kept, so a buffer with a different count
        // overwrites the earlier value.
        channels_ = buffer.mNumberChannels;
        calls++;
    }
    void microphoneSourceMediaServicesWereReset(RVMicrophoneSource&) override {
        resetOnThread = std::this_thread::get_id();
        resets++;
    }
    // std::exchange hands back everything collected and leaves an empty vector, so each call
    // returns only what arrived since the previous call.
    std::vector<int16_t> take() {
        std::lock_guard<std::mutex> lock(m_);
        return std::exchange(samples_, {});
    }
    uint32_t channels() {
        std::lock_guard<std::mutex> lock(m_);
        return channels_;
    }
    // These counters are atomic so waitFor and the test thread can read them without taking m_
    // while buffers are still arriving.
    std::atomic<int> calls{0};
    std::atomic<int> resets{0};
    std::thread::id resetOnThread;

private:
    std::mutex m_;
    std::vector<int16_t> samples_;
    uint32_t channels_ = 0;
};

// Passing channels 0 gives the configuration that the last fixture test uses to get a source with
// no audio controller.
RVAudioCaptureConfiguration config(uint64_t channels, bool echoCancellation = false) {
    RVAudioCaptureConfiguration c;
    c.setChannelsPerFrame(channels);
    c.setAcousticEchoCancellationEnable(echoCancellation);
    return c;
}

double rms(const std::vector<double>& x) {
    double sum = 0;
    for (double v : x) sum += v * v;
    // An empty input yields 0 instead of dividing by zero.
    return x.empty() ? 0 : std::sqrt(sum / double(x.size()));
}

// A source with a collecting delegate on the hand-driven engine of `hw`.
class MicrophoneTest : public ::testing::Test {
protected:
    std::shared_ptr<RVMicrophoneSource> make(uint64_t channels = 1) {
        auto s = RVMicrophoneSource::create(config(channels));
        s->setDelegate(delegate);
        return s;
    }
    // Renders `seconds` of capture; the 48 kHz samples delivered meanwhile.
    std::vector<int16_t> render(RVMicrophoneSource& s, double seconds) {
        auto& c = *s.audioController();
        // The cycle count comes from the engine's 16 kHz rate and is rounded up. For example, 2.0
        // s with 512 frames per cycle is ceil(32000 / 512) = 63 cycles, or 32256 engine frames.
        c.renderCycles(size_t(std::ceil(seconds * 16000.0 / c.framesPerCycle())));
        return delegate->take();
    }
    // RMS of channel 0 over the last second of what `seconds` of rendering delivered, as a
    // share of full scale.
    double level(RVMicrophoneSource& s, double seconds = 1.25) {
        const auto got = render(s, seconds);
        // The max with 1 keeps channelOf from being given zero channels when nothing has been
        // delivered yet.
        const uint32_t ch = std::max<uint32_t>(1, delegate->channels());
        auto x = testsupport::channelOf(got, int(ch), 0);
        // Only the last 48000 samples, one second at 48 kHz, are kept. With the default 1.25 s
        // this drops the first quarter second, while the resampler is still settling.
        if (x.size() > 48000) x.erase(x.begin(), x.end() - 48000);
        // Dividing by 32768 makes full scale 1.0, so the result compares directly with kToneRms.
        for (double& v : x) v /= 32768.0;
        return rms(x);
    }

    // Because it is declared first, it is constructed before log and delegate and destroyed after
    // them.
    testsupport::AudioHardwareScope hw;
    LogCapture log;
    std::shared_ptr<CollectingDelegate> delegate = std::make_shared<CollectingDelegate>();
};

// A sine of amplitude 0.5 has an RMS of 0.5 / √2 ≈ 0.354 of full scale, about −9 dBFS.
constexpr double kToneRms = 0.5 / std::numbers::sqrt2;

TEST_F(MicrophoneTest, AToneAt16kHzReachesTheDelegateAt48kHzWithItsFrequencyAndLevel) {
    // The same checks run for mono and stereo, and each source is stopped before the next one is
    // made.
    for (uint64_t channels : {1u, 2u}) {
        SCOPED_TRACE(channels);
        auto source = make(channels);
        const auto& capture = *source->captureASBD();
        EXPECT_EQ(capture, linearPCMDescription(16000, uint32_t(channels), 16));
        EXPECT_EQ(capture.mFormatFlags, 0x0Cu);
        EXPECT_EQ(*source->destASBD(), linearPCMDescription(48000, uint32_t(channels), 16));
        // The engine hands the source 32-bit samples, 4 bytes per channel per frame, even though
        // the capture description is 16-bit.
        const auto accepted = RVMicrophoneSource::acceptedFormatFor(capture);
        EXPECT_EQ(accepted.mFormatFlags, 0x29u);
        EXPECT_EQ(accepted.mBytesPerFrame, 4 * channels);
        EXPECT_EQ(accepted.mBitsPerChannel, 32u);

        source->startRunning();
        ASSERT_TRUE(source->isRunning());
        const auto got = render(*source, 2.0);
        EXPECT_EQ(delegate->channels(), channels);
        // Going from 16 kHz to 48 kHz should give three output frames per engine frame. With 63
        // cycles of 512 that is about 96768 frames. The tolerance of three cycles' worth of frames
        // allows for what the resampler holds back.
        const size_t frames = got.size() / channels;
        const size_t rendered = source->audioController()->cycleCount() * source->audioController()->framesPerCycle();
        EXPECT_NEAR(double(frames), 3.0 * double(rendered), 3 * 512.0) << "three output frames per input frame";
        for (uint32_t c = 0; c < channels; ++c) {
            auto x = testsupport::channelOf(got, int(channels), int(c));
            // Each channel is checked over its last second only.
            std::vector<double> second(x.end() - 48000, x.end());
            EXPECT_GT(testsupport::toneShare(second, 1000.0, 48000.0), 0.999) << "channel " << c;
            for (double& v : second) v /= 32768.0;
            // The level must be within ±0.2 dB of the tone fed in, so both the conversion and the
            // resampling keep unity gain.
            EXPECT_NEAR(20 * std::log10(rms(second) / kToneRms), 0.0, 0.2) << "level in dB, channel " << c;
        }
        source->stopRunning();
    }
}

TEST_F(MicrophoneTest, NothingReachesTheDelegateBeforeStartOrAfterStop) {
    auto source = make();
    std::vector<int16_t> block(256, 1000);
    // This is one channel of 512 bytes, which holds the 256 int16 samples of `block`.
    AudioBufferList list(1, 512, block.data());
    const AudioTimeStamp time{0, 0, kAudioTimeStampSampleTimeValid};
    // The lambda calls the input receiver directly, the way the engine would, so the test can show
    // the callback ignores data when the source is not running.
    auto call = [&] {
        source->receiverCallback()(source.get(), source->audioController().get(), kAudioSourceInput, &time, 256, &list);
    };
    call();
    EXPECT_EQ(delegate->calls.load(), 0);

    source->startRunning();
    // A second start must not restart the engine; it only adds the "start:isRunning 1" log line.
    source->startRunning();
    EXPECT_EQ(log.take("start:isRunning 1"), 1u) << "a second start only logs";
    render(*source, 0.5);
    const int delivered = delegate->calls.load();
    EXPECT_GT(delivered, 0);
    source->stopRunning();
    source->stopRunning();
    EXPECT_EQ(log.take("stop:isRunning 0"), 1u);
    // Once stopped, the engine renders no cycles.
    EXPECT_EQ(source->audioController()->renderCycles(10), 0u);
    call();
    EXPECT_EQ(delegate->calls.load(), delivered);
    // Stopping withdraws both the input and the output receiver from the controller.
    EXPECT_EQ(source->audioController()->inputReceiverCount(), 0u);
    EXPECT_EQ(source->audioController()->outputReceiverCount(), 0u);
}

TEST_F(MicrophoneTest, MuteGainAndUnmuteRules) {
    auto source = make();
    auto controller = source->audioController();
    // inputGain() reads 0 until it is set, although the "new" step below shows the engine running
    // at gain 1.
    EXPECT_EQ(source->inputGain(), 0.0f) << "a new source reports 0 and applies no gain";
    source->startRunning();
    // Each step's level is engineGain × micVolume. For example, gain 0.5 gives 0.5 × 0.5 = 0.25.
    // Unmuting puts the mixer back at 1.0 but leaves the engine at 0.5, which gives 0.5 until the
    // gain is set again.
    struct Step {
        const char* what;
        std::function<void()> act;
        float engineGain, micVolume;
        double level;  // share of the tone's level
    } steps[] = {
        {"new", [] {}, 1.0f, 1.0f, 1.0},
        {"gain 0.5", [&] { source->setInputGain(0.5f); }, 0.5f, 0.5f, 0.25},
        {"muted", [&] { source->setMuted(true); }, 0.5f, 0.0f, 0.0},
        {"unmuted", [&] { source->setMuted(false); }, 0.5f, 1.0f, 0.5},
        {"gain again", [&] { source->setInputGain(0.5f); }, 0.5f, 0.5f, 0.25},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        EXPECT_FLOAT_EQ(controller->inputGain(), s.engineGain);
        EXPECT_FLOAT_EQ(source->mixer()->volume(kAudioSourceInput), s.micVolume);
        // The engine's output mute must follow the source's mute state at every step.
        EXPECT_EQ(controller->muteOutput(), source->isMuted());
        // The tolerance is 2% of the full tone level.
        EXPECT_NEAR(level(*source), kToneRms * s.level, kToneRms * 0.02);
    }
    source->setMuted(true);
    // The first 0.2 s is rendered and discarded so the resampler can flush samples from before the
    // mute. The checked 0.5 s then holds only muted input.
    render(*source, 0.2);
    const auto silent = render(*source, 0.5);
    ASSERT_FALSE(silent.empty());
    // Silence: what the resampler makes of zeros stays within its last bit.
    const auto [lo, hi] = std::minmax_element(silent.begin(), silent.end());
    EXPECT_GE(*lo, -1);
    EXPECT_LE(*hi, 1);
}

TEST_F(MicrophoneTest, MixingAndEchoCancellationReachTheEngineOnChangeAndAtEveryStart) {
    auto source = RVMicrophoneSource::create(config(1, true));
    auto controller = source->audioController();
    EXPECT_TRUE(source->acousticEchoCancellationEnable());
    controller->setAllowMixingWithOtherApps(true);
    // false is already the source's value, so the call leaves the controller's true in place until
    // start applies it.
    source->setAllowAudioMixWithOthers(false);  // the current value: the engine is not touched
    EXPECT_TRUE(controller->allowMixingWithOtherApps());
    source->startRunning();
    EXPECT_FALSE(controller->allowMixingWithOtherApps()) << "applied at start";
    EXPECT_TRUE(controller->voiceProcessingEnabled());
    // With echo cancellation on, start also puts the shared session into voice-chat mode.
    EXPECT_EQ(AudioSession::sharedInstance()->mode(), kAudioSessionModeVoiceChat);
    source->setAllowAudioMixWithOthers(true);
    // While running, the mixing change goes straight to the session's category options.
    EXPECT_TRUE(AudioSession::sharedInstance()->categoryOptions() & kAudioSessionCategoryOptionMixWithOthers);
    source->setAcousticEchoCancellationEnable(false);
    EXPECT_FALSE(controller->voiceProcessingEnabled());
    // Turning echo cancellation off stops voice processing but keeps Bluetooth input enabled.
    EXPECT_TRUE(controller->enableBluetoothInput());
}

TEST_F(MicrophoneTest, AStartThatFailsLeavesTheSourceStoppedWithEveryRegistrationWithdrawn) {
    // An input file that cannot be opened makes the engine start fail.
    AudioHardware::setInputDevice(std::make_shared<SoundFileInput>("/nonexistent/voice.wav"));
    auto source = make();
    auto controller = source->audioController();
    source->startRunning();
    EXPECT_FALSE(source->isRunning());
    EXPECT_EQ(log.take("error audioEngineStart"), 1u);
    EXPECT_EQ(controller->inputReceiverCount(), 0u);
    EXPECT_EQ(controller->outputReceiverCount(), 0u);
    EXPECT_FALSE(controller->running());
    // No route observation is left: monitoring does not follow a headset now.
    source->setPlayback(true);
    AudioSession::sharedInstance()->setRouteFlags({.headset = true});
    EXPECT_TRUE(controller->channels().empty());
    AudioSession::sharedInstance()->setRouteFlags({});
    source->setPlayback(false);

    // With a working input back in place, a second start succeeds, which shows the failed start
    // gave the devices back.
    AudioHardware::setInputDevice(std::make_shared<ToneInput>(1000.0, 0.5));
    source->startRunning();
    EXPECT_TRUE(source->isRunning()) << "the devices were given back";
}

// Counts the blocks it filters.
class CountingFilter : public AudioFilter {
public:
    void filterAudio(AudioController*, AudioFilterProducer producer, void* token, const AudioTimeStamp*,
                     uint32_t frames, AudioBufferList* audio) override {
        uint32_t n = frames;
        // The producer fills `audio` before the block is counted. The count it may write into n is
        // not used.
        producer(token, audio, &n);
        blocks++;
    }
    std::atomic<int> blocks{0};
};

TEST_F(MicrophoneTest, PluggingAHeadsetWhileMonitoringOpensThePlaythroughAndUnpluggingClosesIt) {
    auto session = AudioSession::sharedInstance();
    auto source = make();
    auto controller = source->audioController();
    source->startRunning();
    auto filter = std::make_shared<CountingFilter>();
    source->replaceAudioInputFilters({filter});
    // The filter is installed as soon as it is replaced, while the route is still the built-in
    // one.
    EXPECT_EQ(controller->inputFilters().size(), 1u) << "installed whatever the route";

    source->setPlayback(true);
    EXPECT_TRUE(controller->channels().empty()) << "built-in speaker and microphone: no monitoring";

    session->setRouteFlags({.headset = true});
    ASSERT_EQ(controller->channels().size(), 1u);
    EXPECT_EQ(controller->channels()[0], source->playthroughChannel());
    // The open playthrough registers a second input receiver next to the source's own.
    EXPECT_EQ(controller->inputReceiverCount(), 2u);
    EXPECT_EQ(controller->inputFilters().size(), 1u) << "filters already on are not added again";
    source->setPlayback(true);
    EXPECT_EQ(controller->channels().size(), 1u) << "monitoring switched on again does not open twice";
    const uint64_t before = hw.sink->framesWritten();
    render(*source, 1.0);
    auto heard = hw.sink->channel(0);
    // The sink is indexed in 16 kHz frames. Of the 16000 frames written during the one second,
    // 1600 (0.1 s) are skipped at each end to avoid the onset and the cut.
    std::vector<double> monitored(heard.begin() + before + 1600, heard.begin() + before + 16000 - 1600);
    EXPECT_NEAR(rms(monitored), kToneRms, kToneRms * 0.02) << "the headset plays the microphone";

    session->setRouteFlags({});
    EXPECT_TRUE(controller->channels().empty());
    // Closing the playthrough withdraws its receiver and leaves the source's own.
    EXPECT_EQ(controller->inputReceiverCount(), 1u);
    EXPECT_TRUE(controller->inputFilters().empty()) << "back on the built-in route the effects come off";

    session->setRouteFlags({.headset = true});
    EXPECT_EQ(controller->channels().size(), 1u);
    EXPECT_EQ(controller->inputFilters().size(), 1u);
    source->setPlayback(false);
    EXPECT_TRUE(controller->channels().empty()) << "monitoring off closes on any route";
    EXPECT_EQ(controller->inputReceiverCount(), 1u);
    render(*source, 0.1);
    // The filter still ran on the source's input while rendering.
    EXPECT_GT(filter->blocks.load(), 0);
}

TEST_F(MicrophoneTest, EffectConfigurationsBecomeTheInputChainInOrderAndFollowTheRouteOnce) {
    auto session = AudioSession::sharedInstance();
    auto source = make();
    auto controller = source->audioController();
    auto lowPass = RVAudioEffecLowPassConfiguration::create();
    auto delay = RVAudioEffectDelayConfiguration::create();
    auto preset = RVAudioEffectModeConfiguration::reverbMediumLevelModeConfiguration();
    // nullptr and the plain base configuration add nothing to `expected`. The preset contributes
    // whatever configureWithFilters appends, and lowPass, listed twice, is expected twice.
    source->setAudioEffectConfigurations({lowPass, preset, nullptr, RVAudioEffectConfiguration::create(), delay, lowPass});
    RVAudioEffectConfiguration::FilterArray expected = {lowPass->audioUnitFilter()};
    preset->configureWithFilters(expected);
    expected.push_back(delay->audioUnitFilter());
    expected.push_back(lowPass->audioUnitFilter());
    EXPECT_EQ(controller->inputFilters(), expected) << "installed before start, in order; listed twice, run twice";
    // The logged count must match the chain that was built, so it is 5 for this list.
    EXPECT_EQ(log.take("audioInputFilter updated, filter count: 5"), 1u);

    source->startRunning();
    source->setPlayback(true);
    session->setRouteFlags({.headset = true});
    EXPECT_EQ(controller->inputFilters(), expected) << "a headset does not add the chain a second time";
    session->setRouteFlags({});
    EXPECT_TRUE(controller->inputFilters().empty()) << "back on the built-in route the effects come off";
    session->setRouteFlags({.headset = true});
    EXPECT_EQ(controller->inputFilters(), expected) << "and come back in their order";

    // An empty list removes every input filter straight away.
    source->setAudioEffectConfigurations({});
    EXPECT_TRUE(controller->inputFilters().empty());
    session->setRouteFlags({});
    session->setRouteFlags({.headset = true});
    EXPECT_TRUE(controller->inputFilters().empty()) << "an empty chain stays empty on route changes";
    source->setPlayback(false);
    session->setRouteFlags({});
}

TEST_F(MicrophoneTest, AnEffectChainShapesTheStreamedSound) {
    auto source = make();
    source->startRunning();
    EXPECT_NEAR(level(*source), kToneRms, kToneRms * 0.02);
    auto lowPass = RVAudioEffecLowPassConfiguration::create();
    // A 250 Hz cutoff puts the 1 kHz tone two octaves above it.
    lowPass->setCutoffFrequency(250);
    auto boost = RVAudioEffectParametricEqConfiguration::create();
    boost->setCenterFrequency(1000);
    boost->setGain(6);
    source->setAudioEffectConfigurations({boost});
    // The boost is centred on the tone's frequency, so the level should rise by 6 dB, within 0.3
    // dB.
    EXPECT_NEAR(20 * std::log10(level(*source) / kToneRms), 6.0, 0.3) << "6 dB at the band's centre";
    source->setAudioEffectConfigurations({lowPass, boost});
    // The low-pass comes before the boost in the chain, and together they still leave the tone
    // below −15 dB despite the +6 dB.
    EXPECT_LT(20 * std::log10(level(*source) / kToneRms), -15.0) << "1 kHz two octaves above a 250 Hz low-pass";
    source->setAudioEffectConfigurations({});
    EXPECT_NEAR(level(*source), kToneRms, kToneRms * 0.02) << "no effects: the microphone as it was";
}

TEST_F(MicrophoneTest, MusicIsMixedIntoTheStreamAtItsVolume) {
    testsupport::TempDir dir;
    const std::string path = dir.file("music.wav");
    // The music is 3 s of a 440 Hz stereo tone at 44.1 kHz and amplitude 0.5. That is longer than
    // the 1.25 s rendered, so it plays for the whole check.
    testsupport::writeWav16(path, 44100, 2, testsupport::makeTones(44100, 2, 44100 * 3, {{440.0}}, 0.5));
    auto source = make();
    source->startRunning();
    auto player = source->audioPlayerWithFilePath(path);
    ASSERT_TRUE(player->audioFilePlayer());
    // The player must ask for exactly the format the engine hands the source.
    EXPECT_EQ(player->wantedASBD(), RVMicrophoneSource::acceptedFormatFor(*source->captureASBD()));
    EXPECT_EQ(player->audioFilePlayer()->format().mSampleRate, 16000.0) << "read at the engine's rate";
    player->setVolume(0.5);
    player->play();
    const auto got = render(*source, 1.25);
    auto x = testsupport::channelOf(got, 1, 0);
    std::vector<double> second(x.end() - 48000, x.end());
    for (double& v : second) v /= 32768.0;
    const double total = rms(second);
    // The square root of a frequency's energy share, times the total RMS, gives that component's
    // RMS. At volume 0.5 the music's amplitude is 0.25, so its RMS is 0.25 / √2 ≈ 0.177.
    auto toneRms = [&](double f) { return std::sqrt(testsupport::toneShare(second, f, 48000.0)) * total; };
    EXPECT_NEAR(toneRms(440.0), 0.25 / std::numbers::sqrt2, 0.01) << "the music at half its level";
    EXPECT_NEAR(toneRms(1000.0), kToneRms, 0.01) << "the microphone as before";
    // The sink carries one channel here.
    EXPECT_EQ(hw.sink->channels(), 1u);
}

TEST_F(MicrophoneTest, ASecondMusicPlayerReplacesTheFirstOnlyAfterStoppingIt) {
    testsupport::TempDir dir;
    testsupport::writeWav16(dir.file("a.wav"), 16000, 1, testsupport::makeTones(16000, 1, 16000, {{440.0}}, 0.5));
    testsupport::writeWav16(dir.file("b.wav"), 16000, 1, testsupport::makeTones(16000, 1, 16000, {{660.0}}, 0.5));
    auto source = make();
    auto controller = source->audioController();
    auto first = source->audioPlayerWithFilePath(dir.file("a.wav"));
    first->play();
    // Creating a second player stops the first and detaches its file player, so only one file is
    // ever in the engine.
    auto second = source->audioPlayerWithFilePath(dir.file("b.wav"));
    EXPECT_EQ(source->audioPlayer(), second);
    EXPECT_FALSE(first->isRunning());
    EXPECT_EQ(first->audioFilePlayer(), nullptr);
    ASSERT_EQ(controller->channels().size(), 1u) << "only the second file is in the engine";
    EXPECT_EQ(controller->channels()[0], second->audioFilePlayer());

    source->closeCurrentAudio();
    EXPECT_EQ(source->audioPlayer(), nullptr);
    EXPECT_EQ(second->audioFilePlayer(), nullptr);
    EXPECT_TRUE(controller->channels().empty());
    // Closing again with no player left must simply do nothing.
    source->closeCurrentAudio();  // nothing left to close
}

TEST_F(MicrophoneTest, RouteChangeReasonTexts) {
    // Reasons 5, 8 and anything above 8 fall back to the "unknown" text.
    const std::pair<uint64_t, const char*> table[] = {
        {0, "The reason for the change is unknown."},
        {1, "A preferred new audio output path is now available."},
        {2, "The previous audio output path is no longer available."},
        {3, "The category of the session object changed."},
        {4, "The output route was overridden by the app."},
        {5, "The reason for the change is unknown."},
        {6, "The route changed when the device woke up from sleep."},
        {7, "The route changed because no suitable route is now available for the specified category."},
        {8, "The reason for the change is unknown."},
        {1000, "The reason for the change is unknown."},
    };
    for (const auto& [reason, text] : table) EXPECT_STREQ(RVMicrophoneSource::routeChangeReasonText(reason), text) << reason;

    auto source = make();
    log.take("");
    // Plugging in a headset and then removing it must log the "previous path no longer available"
    // reason exactly once.
    AudioSession::sharedInstance()->setRouteFlags({.headset = true});
    AudioSession::sharedInstance()->setRouteFlags({});
    EXPECT_EQ(log.take("[I] Rova-Capture handleRouteChange: AVAudioSessionRouteChangeNotification reason The previous "
                       "audio output path is no longer available."),
              1u);
}

TEST_F(MicrophoneTest, AudioSystemEventsRunTheirHandlers) {
    auto source = make();
    std::string beganOn;
    int ended = 0;
    source->setAudioSessionBeginInterruptionCallback([&] {
        auto q = DispatchQueue::current();
        // The callback records which queue it ran on, or an empty label if it ran on none.
        beganOn = q ? q->label() : "";
    });
    auto session = AudioSession::sharedInstance();
    session->beginInterruption();
    EXPECT_EQ(beganOn, "rova.audio.interruption.queue") << "run on the queue while the notifier waited";
    session->endInterruption();
    EXPECT_EQ(log.take("handleInterruption: platform.audio.engine.interruptionBegan reason AVAudioSessionInterruptionTypeBegan") +
                  0,
              1u);
    // The end callback is set only after the first endInterruption, so only the second call
    // counts.
    source->setAudioSessionEndInterruptionCallback([&] { ended++; });
    session->endInterruption();
    EXPECT_EQ(ended, 1);

    // The reset is delivered to the delegate synchronously, on the thread that reset the media
    // services.
    session->resetMediaServices();
    EXPECT_EQ(delegate->resets.load(), 1);
    EXPECT_EQ(delegate->resetOnThread, std::this_thread::get_id());

    std::atomic<int> failures{0};
    std::atomic<bool> onMain{false};
    auto token = NotificationCenter::defaultCenter().addObserver(RVAudioComponentFailedToCreateNotification,
                                                                 [&](const Notification& n) {
                                                                     // The observer expects the notification on the main
                                                                     // thread with no object attached.
                                                                     onMain = DispatchQueue::isMainThread() && !n.object;
                                                                     failures++;
                                                                 });
    source->startRunning();
    // recreateGraph leads to the failure notification being posted asynchronously, so the test
    // polls for it with waitFor.
    source->audioController()->recreateGraph();
    ASSERT_TRUE(testsupport::waitFor([&] { return failures.load() == 1; }));
    EXPECT_TRUE(onMain.load());
    EXPECT_EQ(log.take("handleAudioComponentCreationFailure: platform.audio.engine.didRecreateGraph "), 1u);
}

TEST_F(MicrophoneTest, PermissionGoesThroughTheAudioSession) {
    AudioSession::sharedInstance()->setRecordPermissionAnswer(false);
    // The status reads 0 before asking, and 2 once the denied request has been answered.
    EXPECT_EQ(RVMicrophoneSource::deviceAuthorizationStatus(), 0u);
    std::atomic<int> answers{0};
    std::atomic<bool> granted{true}, onMain{false};
    RVMicrophoneSource::requestDeviceAccessWithCompletionHandler([&](bool g) {
        granted = g;
        onMain = DispatchQueue::isMainThread();
        answers++;
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return answers.load() == 1; }));
    EXPECT_FALSE(granted.load());
    // The completion handler runs on the main thread.
    EXPECT_TRUE(onMain.load());
    EXPECT_EQ(RVMicrophoneSource::deviceAuthorizationStatus(), 2u);
    EXPECT_EQ(log.take("request microphone access : 0"), 1u);
}

TEST_F(MicrophoneTest, AConfigurationWithoutChannelsGivesASourceThatNeverStarts) {
    auto source = RVMicrophoneSource::create(config(0));
    // With no channels the source has no audio controller. Every setter below and startRunning
    // must still return and leave it stopped.
    EXPECT_EQ(source->audioController(), nullptr);
    source->setMuted(true);
    source->setInputGain(0.3f);
    source->setPlayback(true);
    source->startRunning();
    EXPECT_FALSE(source->isRunning());
}

TEST(MicrophoneRelease, ReleasingTheSourceWhileTheRenderThreadRunsIsSafe) {
    // A realtime render thread with a 2 ms IO buffer makes buffers arrive often enough to overlap
    // with the release.
    testsupport::AudioHardwareScope hw(std::make_shared<ToneInput>(1000.0, 0.5), AudioRenderMode::Realtime);
    AudioSession::sharedInstance()->setPreferredIOBufferDuration(0.002, nullptr);
    for (int round = 0; round < 3; ++round) {
        auto delegate = std::make_shared<CollectingDelegate>();
        auto source = RVMicrophoneSource::create(config(1));
        source->setDelegate(delegate);
        source->setPlayback(true);
        // Odd rounds use the headset route, so the playthrough is open when the source is
        // released.
        AudioSession::sharedInstance()->setRouteFlags({.headset = round % 2 == 1});
        source->startRunning();
        ASSERT_TRUE(source->isRunning());
        ASSERT_TRUE(testsupport::waitFor([&] { return delegate->calls.load() >= 5; }));
        source.reset();  // stops, withdraws and frees while buffers are flowing
        const int calls = delegate->calls.load();
        // The next source's buffers prove time went on; the released one stays silent.
        auto next = RVMicrophoneSource::create(config(1));
        auto nextDelegate = std::make_shared<CollectingDelegate>();
        next->setDelegate(nextDelegate);
        next->startRunning();
        ASSERT_TRUE(testsupport::waitFor([&] { return nextDelegate->calls.load() >= 5; }));
        // A count unchanged since the release, while the next source has received at least five
        // buffers, shows the released source delivered nothing more.
        EXPECT_EQ(delegate->calls.load(), calls);
        // The route is reset so the next round and later tests start on the built-in route.
        AudioSession::sharedInstance()->setRouteFlags({});
    }
}

}  // namespace
