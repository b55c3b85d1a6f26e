#include <tidecast/platform/audio/AudioController.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

#include "AudioHardwareScope.h"
#include "AudioSignals.h"
#include "TestSupport.h"
#include "platform/audio/AudioPlaythroughChannel.h"
#include "platform/audio/SoundFileStream.h"
#include <tidecast/platform/audio/AudioFilePlayer.h>
#include <tidecast/platform/media/AudioFormat.h>
#include <tidecast/platform/runtime/NotificationCenter.h>

using namespace platform;

namespace {

const AudioStreamBasicDescription kMono16k = linearPCMDescription(16000, 1, 16);

class ConstantInput : public AudioInputDevice {
public:
    explicit ConstantInput(float value, uint32_t channels = 1) : value_(value), channels_(channels) {}
    uint32_t channels() const override { return channels_; }
    ErrorPtr open(double, uint32_t) override { return nullptr; }
    bool read(float* const* planes, uint32_t frames) override {
        for (uint32_t c = 0; c < channels_; ++c) std::fill(planes[c], planes[c] + frames, value_);
        return !fail.load();
    }
    std::atomic<bool> fail{false};

private:
    float value_;
    uint32_t channels_;
};

// Keeps one channel (the first unless told) of every block it gets, as floats, and where it
// came from.
class Recorder : public AudioReceiver {
public:
    explicit Recorder(uint32_t channel = 0) : channel_(channel) {}
    AudioReceiverCallback receiverCallback() const override { return &Recorder::receive; }
    std::vector<float> samples() {
        std::lock_guard<std::mutex> lock(m_);
        return samples_;
    }
    std::vector<AudioSourceId> sources() {
        std::lock_guard<std::mutex> lock(m_);
        return sources_;
    }
    std::atomic<uint64_t> calls{0};
    std::atomic<bool> removed{false};
    std::atomic<int> callsAfterRemoval{0};

private:
    static void receive(AudioReceiver* r, AudioController* controller, AudioSourceId source, const AudioTimeStamp*,
                        uint32_t frames, AudioBufferList* audio) {
        auto* self = static_cast<Recorder*>(r);
        if (self->removed.load()) self->callsAfterRemoval.fetch_add(1);
        const auto& format = source == kAudioSourceInput ? controller->inputAudioDescription() : controller->audioDescription();
        FloatPlanes planes(format.mChannelsPerFrame, frames);
        readPCM(format, *audio, 0, frames, planes.planes());
        {
            std::lock_guard<std::mutex> lock(self->m_);
            const uint32_t c = std::min(self->channel_, format.mChannelsPerFrame - 1);
            self->samples_.insert(self->samples_.end(), planes[c], planes[c] + frames);
            self->sources_.push_back(source);
        }
        self->calls.fetch_add(1);
    }
    const uint32_t channel_;
    std::mutex m_;
    std::vector<float> samples_;
    std::vector<AudioSourceId> sources_;
};

// Asks the producer for its input, then applies `scale` and `offset` to every sample.
class AffineFilter : public AudioFilter {
public:
    AffineFilter(float scale, float offset) : scale_(scale), offset_(offset) {}
    void filterAudio(AudioController* controller, AudioFilterProducer producer, void* token, const AudioTimeStamp*,
                     uint32_t frames, AudioBufferList* audio) override {
        uint32_t n = frames;
        producer(token, audio, &n);
        const auto& format = controller->inputAudioDescription();
        FloatPlanes planes(format.mChannelsPerFrame, n);
        readPCM(format, *audio, 0, n, planes.planes());
        for (uint32_t c = 0; c < format.mChannelsPerFrame; ++c)
            for (uint32_t i = 0; i < n; ++i) planes[c][i] = planes[c][i] * scale_ + offset_;
        writePCM(format, planes.planes(), n, *audio, 0);
    }

private:
    float scale_, offset_;
};

class ConstantChannel : public AudioChannel {
public:
    ConstantChannel(float value, float volume) : value_(value), volume_(volume) {}
    void renderChannel(AudioController* controller, const AudioTimeStamp*, uint32_t frames, AudioBufferList* audio) override {
        const auto& format = controller->audioDescription();
        FloatPlanes planes(format.mChannelsPerFrame, frames);
        for (uint32_t c = 0; c < format.mChannelsPerFrame; ++c) std::fill(planes[c], planes[c] + frames, value_);
        writePCM(format, planes.planes(), frames, *audio, 0);
    }
    float channelVolume() const override { return volume_; }
    bool channelMuted() const override { return muted; }
    bool muted = false;

private:
    float value_, volume_;
};

TEST(AudioController, InputGoesThroughTheFiltersInOrderToTheInputReceivers) {
    testsupport::AudioHardwareScope hw(std::make_shared<ConstantInput>(0.25f));
    auto controller = AudioController::create(kMono16k, true);
    ASSERT_TRUE(controller);
    Recorder recorder;
    controller->addInputReceiver(&recorder);
    auto doubleIt = std::make_shared<AffineFilter>(2.0f, 0.0f);
    auto addTenth = std::make_shared<AffineFilter>(1.0f, 0.1f);
    controller->addInputFilter(doubleIt);
    controller->addInputFilter(addTenth);
    ErrorPtr error;
    ASSERT_TRUE(controller->start(&error)) << (error ? error->description : "");
    controller->setInputGain(0.8f);
    ASSERT_EQ(controller->renderCycles(2), 2u);
    auto got = recorder.samples();
    ASSERT_EQ(got.size(), 2u * controller->framesPerCycle());
    EXPECT_NEAR(got.back(), 0.25 * 0.8 * 2 + 0.1, 1e-3) << "gain, then x2, then +0.1";
    EXPECT_EQ(recorder.sources().front(), kAudioSourceInput);

    // The same filter twice runs twice; removing takes one entry off.
    controller->addInputFilter(doubleIt);
    controller->renderCycles(1);
    EXPECT_NEAR(recorder.samples().back(), (0.2 * 2 + 0.1) * 2, 1e-3);
    controller->removeInputFilter(doubleIt);
    EXPECT_EQ(controller->inputFilters().size(), 2u);
    controller->renderCycles(1);
    EXPECT_NEAR(recorder.samples().back(), (0.2 + 0.1) * 2, 1e-3) << "the first doubling went, the last stays";
}

TEST(AudioController, ChannelsAreSummedWithTheirVolumeIntoTheOutputAndMuteSilencesIt) {
    testsupport::AudioHardwareScope hw;
    auto controller = AudioController::create(linearPCMDescription(16000, 2, 16), true);
    Recorder output;
    controller->addOutputReceiver(&output);
    auto a = std::make_shared<ConstantChannel>(0.2f, 1.0f);
    auto b = std::make_shared<ConstantChannel>(0.4f, 0.5f);
    auto muted = std::make_shared<ConstantChannel>(0.9f, 1.0f);
    muted->muted = true;
    controller->addChannels({a, b, muted});
    ASSERT_TRUE(controller->start(nullptr));
    controller->renderCycles(1);
    EXPECT_NEAR(output.samples().back(), 0.4, 1e-3);
    EXPECT_EQ(output.sources().back(), kAudioSourceMainOutput);
    auto played = hw.sink->channel(1);
    ASSERT_EQ(played.size(), controller->framesPerCycle());
    EXPECT_NEAR(played.back(), 0.4, 1e-3);

    controller->setMuteOutput(true);
    controller->renderCycles(1);
    EXPECT_EQ(output.samples().back(), 0.0f);
    EXPECT_EQ(hw.sink->channel(0).back(), 0.0f);

    controller->setMuteOutput(false);
    controller->removeChannels({b});
    controller->renderCycles(1);
    EXPECT_NEAR(output.samples().back(), 0.2, 1e-3);
}

TEST(AudioController, PlaythroughPlaysTheInputInTheSameCycle) {
    testsupport::AudioHardwareScope hw(std::make_shared<ToneInput>(1000.0, 0.5, 2));
    auto controller = AudioController::create(kMono16k, true);
    EXPECT_EQ(controller->inputAudioDescription().mChannelsPerFrame, 2u) << "the input keeps the device's channels";
    auto playthrough = std::make_shared<AudioPlaythroughChannel>();
    Recorder input;
    controller->addInputReceiver(playthrough.get());
    controller->addInputReceiver(&input);
    controller->addChannels({playthrough});
    ASSERT_TRUE(controller->start(nullptr));
    controller->renderCycles(1000);  // 16 s of audio; the sink keeps the first 10
    const auto heard = hw.sink->channel(0);
    const auto said = input.samples();
    ASSERT_EQ(heard.size(), 160000u);
    for (size_t i = 0; i < 1000; ++i) ASSERT_NEAR(heard[i], said[i], 1e-3) << i;
    std::vector<double> second(heard.begin() + 16000, heard.begin() + 32000);
    EXPECT_GT(testsupport::toneShare(second, 1000.0, 16000.0), 0.99);
}

TEST(AudioController, AReceiverRemovedWhileTheRenderThreadRunsIsNeverCalledAfterwards) {
    testsupport::AudioHardwareScope hw(std::make_shared<ToneInput>(440.0, 0.3, 1), AudioRenderMode::Realtime);
    // 16-frame cycles (1 ms): many cycles per removal.
    AudioSession::sharedInstance()->setPreferredIOBufferDuration(0.001, nullptr);
    auto controller = AudioController::create(kMono16k, true);
    ASSERT_TRUE(controller->start(nullptr));
    for (int round = 0; round < 30; ++round) {
        auto recorder = std::make_unique<Recorder>();
        if (round % 2) controller->addInputReceiver(recorder.get());
        else controller->addOutputReceiver(recorder.get());
        ASSERT_TRUE(testsupport::waitFor([&] { return recorder->calls.load() >= 2; }));
        if (round % 2) controller->removeInputReceiver(recorder.get());
        else controller->removeOutputReceiver(recorder.get());
        recorder->removed = true;
        const uint64_t cycles = controller->cycleCount();
        ASSERT_TRUE(testsupport::waitFor([&] { return controller->cycleCount() >= cycles + 2; }));
        EXPECT_EQ(recorder->callsAfterRemoval.load(), 0);
        // Freed at once: a late call would be a use after free.
    }
    controller->stop();
    EXPECT_FALSE(controller->running());
}

// When the render thread renders: each cycle once, a late wake catching up on every missed
// cycle back to back, and a stall beyond the bound giving the rest up.
TEST(AudioRenderSchedule, LateWakesRenderTheMissedCyclesUpToTheBound) {
    constexpr uint64_t kCycle = 16'000'000;
    constexpr uint64_t kStart = 1'000'000'000;
    struct Case {
        const char* name;
        uint64_t now;
        uint64_t bound;
        AudioRenderSchedule::Due due;
        uint64_t next;
    };
    const Case cases[] = {
        {"before the deadline", kStart - 1, 31, {0, 0}, kStart},
        {"on time", kStart, 31, {1, 0}, kStart + kCycle},
        {"three and a half cycles late", kStart + kCycle * 7 / 2, 31, {4, 0}, kStart + 4 * kCycle},
        {"at the bound", kStart + 30 * kCycle, 31, {31, 0}, kStart + 31 * kCycle},
        {"beyond the bound", kStart + 100 * kCycle, 31, {31, 70}, kStart + 101 * kCycle},
        {"without a bound", kStart + 100 * kCycle, 0, {101, 0}, kStart + 101 * kCycle},
    };
    for (const Case& c : cases) {
        AudioRenderSchedule schedule{kCycle, c.bound, kStart};
        EXPECT_EQ(schedule.due(c.now), c.due) << c.name;
        EXPECT_EQ(schedule.next, c.next) << c.name;
        EXPECT_GT(schedule.next, c.now) << c.name;
    }
}

// On the real clock: a render thread held up inside a cycle renders the cycles it missed as
// soon as it can, one after the other, and gives none up.
TEST(AudioController, ARenderThreadThatWasHeldUpCatchesUpOnTheCyclesItMissed) {
    testsupport::AudioHardwareScope hw(std::make_shared<ToneInput>(440.0, 0.3, 1), AudioRenderMode::Realtime);
    AudioSession::sharedInstance()->setPreferredIOBufferDuration(0.016, nullptr);
    // Holds the thread up once, in its tenth cycle, then notes when each cycle ran.
    struct Staller : AudioReceiver {
        AudioReceiverCallback receiverCallback() const override { return &Staller::receive; }
        static void receive(AudioReceiver* r, AudioController*, AudioSourceId, const AudioTimeStamp* time, uint32_t,
                            AudioBufferList*) {
            auto* self = static_cast<Staller*>(r);
            if (self->calls.fetch_add(1) == 10) std::this_thread::sleep_for(std::chrono::milliseconds(150));
            std::lock_guard<std::mutex> lock(self->m);
            self->hostTimes.push_back(time->mHostTime);
        }
        std::atomic<uint64_t> calls{0};
        std::mutex m;
        std::vector<uint64_t> hostTimes;
    } staller;
    auto controller = AudioController::create(kMono16k, true);
    controller->addOutputReceiver(&staller);
    ASSERT_TRUE(controller->start(nullptr));
    const uint64_t cycleNs = uint64_t(controller->framesPerCycle()) * 1'000'000'000ull / 16000;
    const uint64_t missed = 150'000'000 / cycleNs;
    ASSERT_TRUE(testsupport::waitFor([&] { return staller.calls.load() >= 11 + missed + 2; }));
    controller->stop();
    EXPECT_EQ(controller->skippedCycleCount(), 0u);
    std::lock_guard<std::mutex> lock(staller.m);
    // The cycles due during the stall ran right after it, faster than their own pace.
    EXPECT_LT(staller.hostTimes[11 + missed - 1] - staller.hostTimes[11], (missed - 1) * cycleNs);
}

TEST(AudioController, AnInputThatCannotOpenFailsTheStartAndFreesTheDevices) {
    testsupport::AudioHardwareScope hw(std::make_shared<SoundFileInput>("/nonexistent/voice.wav"));
    auto controller = AudioController::create(kMono16k, true);
    ErrorPtr error;
    EXPECT_FALSE(controller->start(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, kAudioDeviceErrorDomain);
    EXPECT_EQ(error->description, "Couldn't open the audio file");
    EXPECT_FALSE(controller->running());
    EXPECT_EQ(controller->renderCycles(1), 0u);

    AudioHardware::setInputDevice(std::make_shared<ToneInput>(1000.0, 0.5));
    auto other = AudioController::create(kMono16k, true);
    EXPECT_TRUE(other->start(nullptr)) << "the failed start left the devices free";
    auto third = AudioController::create(kMono16k, true);
    ErrorPtr busy;
    EXPECT_FALSE(third->start(&busy));
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->code, kAudioConverterErr_HardwareInUse);
}

// A file that cannot be played is refused when a host asks up front and fails the start,
// with the same error both times, saying why: never a start that goes on with silence. What
// libsndfile says nothing useful of is named from the file: an empty file, a sample rate of
// 0, a WAV without frames, told apart by its data chunk (none, empty, announcing bytes the
// file lacks, or announcing 0 bytes with sound after it), and a damaged WAV with sound, which
// libsndfile calls one without a data chunk or with a short format chunk: never empty, since
// its chunks were not all read. A file of any length plays (no limit on how long it lasts).
TEST(AudioController, SoundFilesThatCannotBePlayedAreRefusedUpFrontWithTheirReasonAndFailTheStart) {
    testsupport::TempDir dir;
    const std::string good = dir.file("good.wav");
    testsupport::writeWav16(good, 16000, 1, testsupport::makeTones(16000, 1, 16000, {{500.0}}, 0.5));
    const std::string wav = testsupport::readFile(good);
    ASSERT_GT(wav.size(), 44u);
    std::string noChannels = wav;
    noChannels[22] = noChannels[23] = '\0';  // the format chunk's channel count
    std::string tooManyChannels = wav;
    tooManyChannels[22] = char(1025 & 0xff), tooManyChannels[23] = char(1025 >> 8);
    const std::string oneHertz = dir.file("one-hertz.wav");
    testsupport::writeWav16(oneHertz, 1, 1, testsupport::makeTones(1, 1, 8, {{0.0}}, 0.5));
    const std::string video = dir.file("silent.mp4");
    const bool haveVideo =
        testsupport::programExists("ffmpeg") &&
        testsupport::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=5",
                                 "-t", "0.4", "-c:v", "mpeg4", "-an", video}) == 0;
    // WAVs whose headers and bytes disagree, made byte by byte (16000 Hz mono 16-bit): a
    // second of sound, and an odd-sized chunk (padded to an even size) before the data.
    using testsupport::riffWave;
    using testsupport::wavChunk;
    const std::string format = testsupport::wavFormatChunk(16000, 1);
    const std::string formatFields = format.substr(8);
    const std::string second(32000, '\x10');
    const std::string sound = wavChunk("data", 32000, second);
    const std::string oddChunk = wavChunk("LIST", 3, std::string("abc\0", 4));
    struct Case {
        const char* name;
        std::optional<std::string> bytes;  // none: no file at all
        long code;
        const char* description;
        const char* reason;
    };
    std::vector<Case> cases = {
        {"missing", std::nullopt, 1, "Couldn't open the audio file", "No such file or directory"},
        {"garbage", std::string(200, 'x'), 1, "Couldn't open the audio file", "Format not recognised"},
        {"empty", std::string(), 2, "This audio file is empty", "the file is 0 bytes long"},
        {"no channels in the header", noChannels, 1, "Couldn't open the audio file", "Channel count is zero"},
        {"more channels than a sound file may have", tooManyChannels, 1, "Couldn't open the audio file",
         "Too many channels"},
        {"a sample rate of 0", riffWave(testsupport::wavFormatChunk(0, 1) + wavChunk("data", 32000, second)), 2,
         "Couldn't read the audio file", "its header gives a sample rate of 0 Hz"},
        {"a header that announces 0 bytes before a second of sound", riffWave(format + wavChunk("data", 0, second)), 2,
         "Couldn't read the audio file",
         "its data chunk announces 0 bytes while 32000 bytes follow it (its header was never completed, as when a "
         "recording is not closed properly)"},
        {"the same after an odd-sized chunk", riffWave(format + oddChunk + wavChunk("data", 0, second)), 2,
         "Couldn't read the audio file", "its data chunk announces 0 bytes while 32000 bytes follow it"},
        {"no data chunk", riffWave(format + oddChunk), 2, "This audio file is empty",
         "it has no sound data (it has no data chunk)"},
        {"no data chunk after an odd-sized last chunk without its pad byte",
         riffWave(format + wavChunk("LIST", 3, "abc")), 2, "This audio file is empty",
         "it has no sound data (it has no data chunk)"},
        // Damaged, with a second of sound after the damage.
        {"a chunk announcing more bytes than the file has", riffWave(format + wavChunk("LIST", 0xFFFFFFFF, "") + sound),
         2, "Couldn't read the audio file",
         "its LIST chunk announces 4294967295 bytes, more than the 32008 left in the file: the file is damaged"},
        {"a format chunk announcing more bytes than the file has",
         riffWave(wavChunk("fmt ", 0xFFFFFFF0, formatFields) + sound), 2, "Couldn't read the audio file",
         "its fmt chunk announces 4294967280 bytes, more than the 32024 left in the file: the file is damaged"},
        {"an odd-sized chunk without its pad byte before the data",
         riffWave(format + wavChunk("LIST", 5, "abcde") + sound), 2, "Couldn't read the audio file",
         "the bytes after its LIST chunk are no chunk: that chunk has a wrong size or lacks its pad byte, and the "
         "file is damaged"},
        {"bytes that are no chunk right after the RIFF header",
         riffWave(wavChunk(std::string(4, '\0'), 0, "") + format + sound), 2, "Couldn't read the audio file",
         "the bytes after its RIFF header are no chunk: the file is damaged"},
        {"a format chunk shorter than its fields",
         riffWave(wavChunk("fmt ", 14, formatFields.substr(0, 14)) + sound), 2, "Couldn't read the audio file",
         "its fmt chunk announces 14 bytes, fewer than the 16 its format fields take: the file is damaged"},
        {"an empty data chunk", riffWave(format + wavChunk("data", 0, "")), 2, "This audio file is empty",
         "it has no sound data (its data chunk is empty)"},
        {"a header without samples", wav.substr(0, 44), 2, "This audio file is empty",
         "its sound data is missing (its data chunk announces 32000 bytes, and the file ends where they should "
         "begin)"},
        {"less than a frame of sound", riffWave(format + wavChunk("data", 1, "\x10")), 2, "This audio file is empty",
         "its sound data is shorter than one frame (its data chunk holds 1 byte; one frame takes 2 bytes)"},
        {"a rate that cannot be converted", testsupport::readFile(oneHertz), 2, "Couldn't read the audio file",
         "its sample rate of 1 Hz cannot be converted to 16000 Hz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".wav");
        if (c.bytes) testsupport::writeFile(path, *c.bytes);
        const ErrorPtr refused = SoundFileInput::check(path);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->domain, kAudioDeviceErrorDomain);
        EXPECT_EQ(refused->code, c.code);
        EXPECT_EQ(refused->description, c.description);
        const std::string said = describeAudioDeviceError(*refused);
        EXPECT_EQ(said.rfind(std::string(c.description) + ": ", 0), 0u) << said;
        EXPECT_NE(said.find(c.reason), std::string::npos) << said;
        testsupport::AudioHardwareScope hw(std::make_shared<SoundFileInput>(path));
        auto controller = AudioController::create(kMono16k, true);
        ErrorPtr error;
        EXPECT_FALSE(controller->start(&error));
        ASSERT_TRUE(error);
        EXPECT_EQ(describeAudioDeviceError(*error), said);
    }
    if (haveVideo) {
        const ErrorPtr refused = SoundFileInput::check(video);
        ASSERT_TRUE(refused) << "a video without sound";
        EXPECT_EQ(refused->code, 1);
    }
    EXPECT_FALSE(SoundFileInput::check(good));
    // The same 1 Hz file on an engine that it converts to (at most 256 times up or down).
    EXPECT_FALSE(SoundFileInput::check(oneHertz, 200));

    // Ten minutes and a second (at a low rate, to keep the file small) plays.
    const std::string tenMinutes = dir.file("ten-minutes.wav");
    testsupport::writeWav16(tenMinutes, 1000, 1, testsupport::makeTones(1000, 1, 601 * 1000, {{50.0}}, 0.5));
    EXPECT_FALSE(SoundFileInput::check(tenMinutes));
    auto input = std::make_shared<SoundFileInput>(tenMinutes);
    testsupport::AudioHardwareScope hw(input);
    auto controller = AudioController::create(kMono16k, true);
    ASSERT_TRUE(controller->start(nullptr));
    EXPECT_EQ(input->lengthFrames(), 601u * 16000);
    EXPECT_EQ(controller->renderCycles(10), 10u);
}

TEST(AudioController, SoundFileInputIsBroughtToTheEngineRateWithItsChannels) {
    testsupport::TempDir dir;
    const std::string path = dir.file("voice.wav");
    testsupport::writeWav16(path, 8000, 2, testsupport::makeTones(8000, 2, 8000, {{500.0}}, 0.5));
    testsupport::AudioHardwareScope hw(std::make_shared<SoundFileInput>(path));
    auto controller = AudioController::create(kMono16k, true);
    EXPECT_EQ(controller->inputAudioDescription().mChannelsPerFrame, 2u);
    Recorder input;
    controller->addInputReceiver(&input);
    ASSERT_TRUE(controller->start(nullptr));
    controller->renderCycles(200);  // 3.2 s: the 1 s file loops
    const auto got = input.samples();
    std::vector<double> second(got.begin() + 16000, got.begin() + 32000);
    EXPECT_GT(testsupport::toneShare(second, 500.0, 16000.0), 0.98);
}

// Any channel count plays, the input and the file player alike: a file that names no layout
// (these WAV files do not) with more channels than the engine carries (8) is mixed down to
// them, channel c taking the average of the file's channels c, c + 8, ... Only the file's
// last channel sounds here, so it must be heard, at its share of the average, on the channel
// it folds into.
TEST(AudioController, SoundFilesOfAnyChannelCountAreMixedDownToTheEngine) {
    testsupport::TempDir dir;
    for (const uint32_t channels : {1u, 2u, 8u, 9u, 99u}) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        const std::string path = dir.file(std::to_string(channels) + ".wav");
        std::vector<std::vector<double>> tones(channels);
        tones.back() = {500.0};
        testsupport::writeWav16(path, 16000, int(channels), testsupport::makeTones(16000, int(channels), 16000, tones, 0.5));
        EXPECT_FALSE(SoundFileInput::check(path));

        const uint32_t engineChannels = std::min(channels, kMaxEngineChannels);
        const uint32_t heardOn = (channels - 1) % engineChannels;
        uint32_t folded = 0;  // file channels averaged into that one
        for (uint32_t c = heardOn; c < channels; c += engineChannels) ++folded;
        testsupport::AudioHardwareScope hw(std::make_shared<SoundFileInput>(path));
        auto controller = AudioController::create(kMono16k, true);
        ASSERT_EQ(controller->inputAudioDescription().mChannelsPerFrame, engineChannels);
        ErrorPtr error;
        auto player = AudioFilePlayer::create(path, kMono16k, &error);
        ASSERT_TRUE(player) << (error ? describeAudioDeviceError(*error) : "");
        player->setLoop(true);
        player->setPlaying(true);
        controller->addChannels({player});
        Recorder input(heardOn), output;
        controller->addInputReceiver(&input);
        controller->addOutputReceiver(&output);
        ASSERT_TRUE(controller->start(nullptr));
        controller->renderCycles(size_t(std::ceil(1.5 * 16000 / controller->framesPerCycle())));
        controller->stop();

        const auto in = input.samples();
        const auto out = output.samples();
        ASSERT_GE(in.size(), 16000u);
        ASSERT_GE(out.size(), 16000u);
        const double heard = 0.5 / folded / std::numbers::sqrt2;
        EXPECT_NEAR(testsupport::rms(in, 0, 16000), heard, heard * 0.05);
        EXPECT_GT(testsupport::toneShare(std::vector<double>(in.begin(), in.begin() + 16000), 500.0, 16000.0), 0.98);
        const double mono = 0.5 / channels / std::numbers::sqrt2;  // the player's mono engine averages them all
        EXPECT_NEAR(testsupport::rms(out, 0, 16000), mono, mono * 0.05 + 2e-5);
        EXPECT_GT(testsupport::toneShare(std::vector<double>(out.begin(), out.begin() + 16000), 500.0, 16000.0), 0.98);
    }
}

// Sound files made by ffmpeg that name their layout (a WAV file's channel mask; FLAC's,
// Vorbis's and Opus's fixed orders) are mixed down by it with the standard downmix coefficients, on the
// input and by the file player, onto a mono and onto a stereo engine: a tone in the centre
// keeps the level it has in a mono file in mono and is 3 dB lower on each side of stereo, a
// side channel goes to its own side (at -3 dB, and -6 dB into mono), the LFE is left out. A
// file of more channels than the engine carries that names no layout is averaged.
TEST(AudioController, SoundFilesNamingTheirLayoutAreMixedDownByIt) {
    if (!testsupport::programExists("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    testsupport::TempDir dir;
    const std::string tone = "0.5*sin(2*PI*500*t)";
    std::string tenTones = tone;
    for (int c = 1; c < 10; ++c) tenTones += "|" + tone;
    constexpr double kHalf = std::numbers::sqrt2 / 2;
    const struct Case {
        const char* name;
        const char* file;
        std::string channels;  // what is done to the mono tone (an ffmpeg filter), or the tones
        std::vector<std::string> codec;
        double mono, left, right;  // the level heard, as a share of the mono file's
        double tolerance;
    } cases[] = {
        {"a mono file", "mono.wav", "anull", {}, 1, 1, 1, 0.02},
        {"a 5.1 centre", "centre51.wav", "pan=5.1|FC=c0", {}, 1, kHalf, kHalf, 0.02},
        {"a 7.1 centre", "centre71.wav", "pan=7.1|FC=c0", {}, 1, kHalf, kHalf, 0.02},
        {"a 5.1 centre in FLAC", "centre51.flac", "pan=5.1|FC=c0", {}, 1, kHalf, kHalf, 0.02},
        {"a 5.1 centre in Vorbis", "centre51.ogg", "pan=5.1|FC=c0", {"-c:a", "libvorbis"}, 1, kHalf, kHalf, 0.1},
        {"a 5.1 centre in Opus", "centre51.opus", "pan=5.1|FC=c0", {"-c:a", "libopus"}, 1, kHalf, kHalf, 0.1},
        {"a 7.1 left side", "side71.wav", "pan=7.1|SL=c0", {}, 0.5, kHalf, 0, 0.02},
        {"a 5.1 LFE", "lfe51.wav", "pan=5.1|LFE=c0", {}, 0, 0, 0, 0.02},
        {"ten channels naming no layout", "ten.wav", "", {}, 1, 1, 1, 0.02},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file(c.file);
        std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                          (c.channels.empty() ? tenTones : tone) + ":s=16000:d=1"};
        if (!c.channels.empty()) args.insert(args.end(), {"-af", c.channels});
        args.insert(args.end(), c.codec.begin(), c.codec.end());
        args.push_back(path);
        args[7] = "aevalsrc=" + args[7];
        std::string output;
        ASSERT_EQ(testsupport::runProgram(args, &output), 0) << output;

        for (const uint32_t engineChannels : {1u, 2u}) {
            SCOPED_TRACE(std::string(c.name) + (engineChannels == 1 ? ", mono engine" : ", stereo engine"));
            const auto format = linearPCMDescription(16000, engineChannels, 16);
            testsupport::AudioHardwareScope hw(std::make_shared<SoundFileInput>(path));
            auto controller = AudioController::create(format, true);
            ErrorPtr error;
            auto player = AudioFilePlayer::create(path, format, &error);
            ASSERT_TRUE(player) << (error ? describeAudioDeviceError(*error) : "");
            player->setLoop(true);
            player->setPlaying(true);
            controller->addChannels({player});
            Recorder inLeft(0), inRight(1), outLeft(0), outRight(1);
            for (Recorder* r : {&inLeft, &inRight}) controller->addInputReceiver(r);
            for (Recorder* r : {&outLeft, &outRight}) controller->addOutputReceiver(r);
            ASSERT_TRUE(controller->start(nullptr));
            controller->renderCycles(size_t(std::ceil(1.5 * 16000 / controller->framesPerCycle())));
            controller->stop();

            const double full = 0.5 / std::numbers::sqrt2;  // the mono file's level
            const std::vector<std::pair<Recorder*, double>> heard =
                engineChannels == 1 ? std::vector<std::pair<Recorder*, double>>{{&inLeft, c.mono}, {&outLeft, c.mono}}
                                    : std::vector<std::pair<Recorder*, double>>{
                                          {&inLeft, c.left}, {&inRight, c.right}, {&outLeft, c.left}, {&outRight, c.right}};
            for (const auto& [recorder, share] : heard) {
                const auto x = recorder->samples();
                ASSERT_GE(x.size(), 16000u);
                EXPECT_NEAR(testsupport::rms(x, 0, 16000), share * full, c.tolerance * full)
                    << (recorder == &inLeft || recorder == &inRight ? "input" : "player") << " channel "
                    << (recorder == &inLeft || recorder == &outLeft ? "left" : "right");
            }
        }
    }
}

// The input reads the file as it plays through a ring much shorter than the file: every
// frame comes out once and in order, across the ring's refills and the loop back to the
// start (a length that is no multiple of the ring's blocks). Rendered by hand, the engine
// waits for the feeder instead of taking silence; without looping silence follows the end.
TEST(AudioController, ALongSoundFileIsReadAsItPlaysFrameForFrame) {
    testsupport::TempDir dir;
    const std::string path = dir.file("counting.wav");
    const size_t length = 5 * 16000 + 4321;  // 5.27 s, beyond the 2 s the ring holds
    std::vector<int16_t> pcm(length);
    for (size_t i = 0; i < length; ++i) pcm[i] = int16_t(int((i * 7919) % 60000) - 30000);  // neighbours far apart
    testsupport::writeWav16(path, 16000, 1, pcm);
    auto expected = [&](size_t frame) { return float(pcm[frame % length]) / 32768.0f; };

    for (const bool loop : {true, false}) {
        SCOPED_TRACE(loop ? "looping" : "once");
        auto device = std::make_shared<SoundFileInput>(path, loop);
        testsupport::AudioHardwareScope hw(device);
        auto controller = AudioController::create(kMono16k, true);
        Recorder input;
        controller->addInputReceiver(&input);
        ASSERT_TRUE(controller->start(nullptr));
        EXPECT_EQ(device->lengthFrames(), length);
        const size_t rendered = 2 * length + 16000;
        controller->renderCycles((rendered + controller->framesPerCycle() - 1) / controller->framesPerCycle());
        controller->stop();
        const auto got = input.samples();
        ASSERT_GE(got.size(), rendered);
        size_t wrong = 0, first = got.size();
        for (size_t i = 0; i < rendered; ++i) {
            const float want = loop || i < length ? expected(i) : 0.0f;
            if (std::abs(got[i] - want) > 3.0f / 32768) {
                ++wrong;
                first = std::min(first, i);
            }
        }
        EXPECT_EQ(wrong, 0u) << "first at frame " << first;
        EXPECT_EQ(device->underrunCount(), 0u);
    }
}

TEST(AudioController, RouteFlagsFollowTheSessionAndTellTheirObservers) {
    testsupport::AudioHardwareScope hw;
    auto session = AudioSession::sharedInstance();
    auto controller = AudioController::create(kMono16k, true);
    EXPECT_TRUE(controller->playingThroughDeviceSpeaker());
    EXPECT_TRUE(controller->recordingThroughDeviceMicrophone());
    std::vector<std::string> told;
    auto a = controller->addObserver(kPlayingThroughDeviceSpeakerKey, [&](const std::string& k) { told.push_back(k); });
    auto b = controller->addObserver(kRecordingThroughDeviceMicrophoneKey, [&](const std::string& k) { told.push_back(k); });

    struct Step {
        AudioRouteFlags flags;
        bool speaker, microphone;
    } steps[] = {
        {{.headset = true}, false, false},
        {{.headset = false}, true, true},
        {{.speaker = true, .bluetooth = true}, false, true},  // music to Bluetooth, input still built in
    };
    for (const auto& s : steps) {
        session->setRouteFlags(s.flags);
        EXPECT_EQ(controller->playingThroughDeviceSpeaker(), s.speaker);
        EXPECT_EQ(controller->recordingThroughDeviceMicrophone(), s.microphone);
    }
    EXPECT_EQ(told.size(), 5u);
    // With Bluetooth input allowed (the running engine's choice) the headset's microphone is used.
    controller->setEnableBluetoothInput(true);
    ASSERT_TRUE(controller->start(nullptr));
    EXPECT_FALSE(controller->recordingThroughDeviceMicrophone());
    EXPECT_FALSE(controller->playingThroughDeviceSpeaker());
}

TEST(AudioController, InterruptionsPauseRenderingAndInputFailuresAndRebuildsAreAnnounced) {
    auto input = std::make_shared<ConstantInput>(0.1f);
    testsupport::AudioHardwareScope hw(input);
    auto controller = AudioController::create(kMono16k, true);
    std::atomic<int> errors{0}, rebuilds{0};
    auto& center = NotificationCenter::defaultCenter();
    auto e = center.addObserver(kAudioControllerErrorOccurredNotification, controller.get(), nullptr,
                                [&](const Notification& n) {
                                    if (n.info<ErrorPtr>(kAudioControllerErrorKey)) errors++;
                                });
    auto r = center.addObserver(kAudioControllerDidRecreateGraphNotification, controller.get(), nullptr,
                                [&](const Notification&) { rebuilds++; });
    ASSERT_TRUE(controller->start(nullptr));
    AudioSession::sharedInstance()->beginInterruption();
    EXPECT_EQ(controller->renderCycles(3), 0u);
    AudioSession::sharedInstance()->endInterruption();
    EXPECT_EQ(controller->renderCycles(3), 3u);

    input->fail = true;
    controller->renderCycles(10);
    ASSERT_TRUE(testsupport::waitFor([&] { return errors.load() == 1; }));
    controller->recreateGraph();
    EXPECT_EQ(rebuilds.load(), 1);
    EXPECT_TRUE(controller->running());
    controller->renderCycles(5);
    ASSERT_TRUE(testsupport::waitFor([&] { return errors.load() == 2; })) << "a rebuilt engine reports a failure again";
    EXPECT_EQ(errors.load(), 2) << "once per failure, not once per cycle";
}

}  // namespace

namespace audioexit {
testsupport::AudioHardwareScope* hardware = nullptr;
Recorder* recorder = nullptr;
std::shared_ptr<AudioController>* controller = nullptr;
std::shared_ptr<AudioFilePlayer>* player = nullptr;
testsupport::TempDir* dir = nullptr;

// Whether a thread of this process bears `name`.
bool threadNamed(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm = testsupport::readFile(task.path().string() + "/comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) return true;
    }
    return false;
}

void afterWindDown() {
    if (!controller || (*controller)->running()) std::_Exit(2);
    if (threadNamed(kSoundFileFeederThreadName)) std::_Exit(3);
    std::fputs("render thread and sound-file feeder stopped\n", stderr);
}
}  // namespace audioexit

// An exit while the engine renders a sound file and plays another: its render thread and the
// thread that reads the files are stopped and joined before the exit handlers of other
// libraries and the static destructors run.
TEST(AudioControllerExit, AnExitStopsTheRenderThreadAndTheSoundFileFeederFirst) {
    testsupport::expectCleanExit(
        audioexit::afterWindDown,
        [] {
            // Never freed: the engine is still rendering when the exit comes. The files go
            // once open (what is open stays readable).
            audioexit::dir = new testsupport::TempDir();
            const std::string path = audioexit::dir->file("voice.wav");
            testsupport::writeWav16(path, 8000, 1, testsupport::makeTones(8000, 1, 8000 * 5, {{500.0}}, 0.5));
            audioexit::hardware =
                new testsupport::AudioHardwareScope(std::make_shared<SoundFileInput>(path), AudioRenderMode::Realtime);
            audioexit::recorder = new Recorder();
            audioexit::controller = new std::shared_ptr<AudioController>(AudioController::create(kMono16k, true));
            audioexit::player = new std::shared_ptr<AudioFilePlayer>(AudioFilePlayer::create(path, kMono16k, nullptr));
            if (!*audioexit::player) std::_Exit(5);
            (*audioexit::player)->setLoop(true);
            (*audioexit::player)->setPlaying(true);
            (*audioexit::controller)->addChannels({*audioexit::player});
            (*audioexit::controller)->addInputReceiver(audioexit::recorder);
            if (!(*audioexit::controller)->start(nullptr)) std::_Exit(4);
            std::filesystem::remove_all(audioexit::dir->path());
            if (!audioexit::threadNamed(kSoundFileFeederThreadName)) std::_Exit(6);
            while (audioexit::recorder->calls.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        "render thread and sound-file feeder stopped");
}
