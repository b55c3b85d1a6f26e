/*
 * Tests AudioFilePlayer, a channel that plays an audio file through an AudioController. One test
 * checks the error code, text and reason for each kind of unplayable file. Two tests record the
 * output mix cycle by cycle: one checks rate conversion, the end-of-file stop, looping, seeking
 * and volume, and the other a player built for a different rate. The last test runs the real-time
 * render thread while seeks, loop changes, an end of file and the player's removal happen from the
 * test thread.
 */
#include <tidecast/platform/audio/AudioFilePlayer.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "AudioHardwareScope.h"
#include "AudioSignals.h"
#include "TestSupport.h"
#include <tidecast/platform/audio/AudioController.h>
#include <tidecast/platform/media/AudioFormat.h>
#include <tidecast/platform/runtime/DispatchQueue.h>

using namespace platform;

namespace {

// The 16 kHz mono engine format, so a 8 kHz file must be converted: 0.5 s of music becomes 8000
// engine frames.
const AudioStreamBasicDescription kPlayerFormat = linearPCMDescription(16000, 1, 16);

// Keeps channel 0 of the main output mix.
class OutputRecorder : public AudioReceiver {
public:
    AudioReceiverCallback receiverCallback() const override { return &OutputRecorder::take; }
    std::vector<float> samples;

private:
    // Converts the whole output block to float planes but appends only plane 0, so samples index
    // engine frames directly.
    static void take(AudioReceiver* r, AudioController* c, AudioSourceId, const AudioTimeStamp*, uint32_t frames,
                     AudioBufferList* audio) {
        FloatPlanes planes(c->audioDescription().mChannelsPerFrame, frames);
        readPCM(c->audioDescription(), *audio, 0, frames, planes.planes());
        auto& s = static_cast<OutputRecorder*>(r)->samples;
        s.insert(s.end(), planes[0], planes[0] + frames);
    }
};

using testsupport::rms;

TEST(AudioFilePlayer, FilesThatCannotBePlayedGiveTheirReason) {
    testsupport::TempDir dir;
    // Plain repeated bytes with no valid header, so the open itself fails.
    testsupport::writeFile(dir.file("garbage.wav"), std::string(4096, '\x5a'));
    testsupport::writeFile(dir.file("zero.wav"), "");
    // A valid header with no frames, so the data chunk is empty.
    testsupport::writeWav16(dir.file("empty.wav"), 16000, 1, {});
    // Eight frames at 1 Hz parse, but this rate cannot be brought to the engine's 16 kHz.
    testsupport::writeWav16(dir.file("one-hertz.wav"), 1, 1, testsupport::makeTones(1, 1, 8, {{0.0}}, 0.5));
    // The description is one of the three texts a host tells apart; the reason says why.
    const struct {
        const char* name;
        // Kept apart from the text: zero.wav and one-hertz.wav share code 2 but have different
        // descriptions.
        long code;
        const char* text;
        const char* reason;
    } rows[] = {
        {"missing.wav", 1, "Couldn't open the audio file", "No such file or directory"},
        {"garbage.wav", 1, "Couldn't open the audio file", "Format not recognised"},
        {"zero.wav", 2, "This audio file is empty", "the file is 0 bytes long"},
        {"empty.wav", 2, "This audio file is empty", "it has no sound data (its data chunk is empty)"},
        {"one-hertz.wav", 2, "Couldn't read the audio file", "sample rate of 1 Hz cannot be converted to 16000 Hz"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ErrorPtr error;
        EXPECT_EQ(AudioFilePlayer::create(dir.file(r.name), kPlayerFormat, &error), nullptr);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, r.code);
        EXPECT_EQ(error->description, r.text);
        // The reason is only checked as a substring of the full message, which is printed on
        // failure.
        EXPECT_NE(describeAudioDeviceError(*error).find(r.reason), std::string::npos) << describeAudioDeviceError(*error);
    }
}

TEST(AudioFilePlayer, PlaysAtTheEngineRateThenStopsAtTheStartAndTellsTheMainQueue) {
    testsupport::TempDir dir;
    const std::string path = dir.file("music.wav");
    // 4000 stereo frames at 8 kHz last 0.5 s, which is 8000 frames at the engine rate, as
    // lengthFrames expects.
    testsupport::writeWav16(path, 8000, 2, testsupport::makeTones(8000, 2, 4000, {{500.0}}, 0.5));
    testsupport::AudioHardwareScope hw;
    auto controller = AudioController::create(kPlayerFormat, true);
    ErrorPtr error;
    auto player = AudioFilePlayer::create(path, controller->audioDescription(), &error);
    ASSERT_NE(player, nullptr) << (error ? error->description : "");
    EXPECT_DOUBLE_EQ(player->duration(), 0.5);
    EXPECT_EQ(player->lengthFrames(), 8000u);

    std::atomic<int> finished{0};
    std::atomic<bool> onMain{false};
    player->setCompletionHandler([&] {
        onMain = DispatchQueue::isMainThread();
        finished++;
    });
    OutputRecorder out;
    controller->addOutputReceiver(&out);
    controller->addChannels({player});
    ASSERT_TRUE(controller->start(nullptr));
    player->setPlaying(true);
    // 0.75 s is 12000 frames, rounded up to whole cycles, so the file ends and at least 4000
    // frames of silence follow.
    controller->renderCycles(size_t(std::ceil(0.75 * 16000 / controller->framesPerCycle())));

    ASSERT_TRUE(testsupport::waitFor([&] { return finished.load() == 1; }));
    EXPECT_TRUE(onMain.load());
    EXPECT_FALSE(player->playing());
    EXPECT_EQ(player->currentTime(), 0.0);
    const auto& x = out.samples;
    // Frames 800 to 7200 leave the first and last 800 frames of the music out of the check.
    std::vector<double> music(x.begin() + 800, x.begin() + 7200);
    EXPECT_GT(testsupport::toneShare(music, 500.0, 16000.0), 0.99);
    // A sine with amplitude 0.5 has RMS 0.5/√2, about 0.354.
    EXPECT_NEAR(rms(x, 800, 7200), 0.5 / std::numbers::sqrt2, 0.01);
    // Frames from 8000 on come after the file's last frame.
    EXPECT_LT(rms(x, 8000, x.size()), 1e-4) << "silence after the end";

    // Looping, from a position asked for, at the channel's volume.
    player->setLoop(true);
    // Volume 0.5 halves the amplitude, so the looped RMS expected below is 0.25/√2, about 0.177.
    player->setVolume(0.5f);
    player->setCurrentTime(0.25);
    EXPECT_DOUBLE_EQ(player->currentTime(), 0.25) << "read back before any render";
    player->setPlaying(true);
    out.samples.clear();
    // 16000 frames from 0.25 s into a 0.5 s file wrap around at least once. With looping on, no
    // completion fires, so finished stays 1.
    controller->renderCycles(size_t(std::ceil(1.0 * 16000 / controller->framesPerCycle())));
    EXPECT_TRUE(player->playing());
    // x refers to out.samples, which was cleared before this render, so it holds only the looped
    // output.
    EXPECT_NEAR(rms(x, 0, 16000), 0.25 / std::numbers::sqrt2, 0.01) << "no gap where the file starts again";
    EXPECT_EQ(finished.load(), 1);
    controller->stop();
}

TEST(AudioFilePlayer, OnAnEngineOfAnotherRateItStaysSilent) {
    testsupport::TempDir dir;
    const std::string path = dir.file("music.wav");
    testsupport::writeWav16(path, 16000, 1, testsupport::makeTones(16000, 1, 16000, {{500.0}}, 0.5));
    testsupport::AudioHardwareScope hw;
    // The player is built for 44100 Hz, but the engine runs at 16 kHz. The output must be exactly
    // zero and the position must not move.
    auto player = AudioFilePlayer::create(path, linearPCMDescription(44100, 1, 16), nullptr);
    ASSERT_NE(player, nullptr);
    auto controller = AudioController::create(kPlayerFormat, true);
    OutputRecorder out;
    controller->addOutputReceiver(&out);
    controller->addChannels({player});
    player->setPlaying(true);
    ASSERT_TRUE(controller->start(nullptr));
    controller->renderCycles(20);
    EXPECT_EQ(rms(out.samples, 0, out.samples.size()), 0.0);
    EXPECT_EQ(player->currentTime(), 0.0);
    controller->stop();
}

// On the real-time render thread the player takes the file from the ring that the feeder
// keeps full; seeks and loop changes from another thread, an end of the file and the
// player's removal meet the render thread and the feeder safely (a ThreadSanitizer build
// watches), and the music is heard.
TEST(AudioFilePlayer, PlaysOnTheRenderThreadWhileItIsMovedAbout) {
    testsupport::TempDir dir;
    const std::string path = dir.file("music.wav");
    testsupport::writeWav16(path, 8000, 1, testsupport::makeTones(8000, 1, 8000 * 3, {{500.0}}, 0.5));
    testsupport::AudioHardwareScope hw(std::make_shared<ToneInput>(1000.0, 0.0), AudioRenderMode::Realtime);
    struct LoudBlocks : AudioReceiver {
        AudioReceiverCallback receiverCallback() const override { return &LoudBlocks::take; }
        static void take(AudioReceiver* r, AudioController* c, AudioSourceId, const AudioTimeStamp*, uint32_t frames,
                         AudioBufferList* audio) {
            auto* self = static_cast<LoudBlocks*>(r);
            // Clamped so readPCM never writes past the fixed array, whatever cycle size the render
            // thread uses.
            frames = std::min<uint32_t>(frames, self->block.size());
            float* plane = self->block.data();
            readPCM(c->audioDescription(), *audio, 0, frames, &plane);
            // Counts the cycles loud enough to show that music is playing.
            if (rms(self->block, 0, frames) > 0.1) self->loud.fetch_add(1);
        }
        std::array<float, AudioController::kMaxFramesPerCycle> block{};  // render thread only
        std::atomic<uint64_t> loud{0};
    } heard;
    auto controller = AudioController::create(kPlayerFormat, true);
    ErrorPtr error;
    auto player = AudioFilePlayer::create(path, controller->audioDescription(), &error);
    ASSERT_NE(player, nullptr) << (error ? describeAudioDeviceError(*error) : "");
    std::atomic<int> finished{0};
    player->setCompletionHandler([&] { finished++; });
    controller->addOutputReceiver(&heard);
    controller->addChannels({player});
    player->setLoop(true);
    player->setPlaying(true);
    ASSERT_TRUE(controller->start(nullptr));
    // Seeks to 0.15·i s, covering 0 to 2.85 s of the 3 s file. Looping is turned off every fourth
    // round, and each round waits two render cycles. Playing is set again because a round without
    // looping may have reached the end.
    for (int i = 0; i < 20; ++i) {
        const uint64_t cycles = controller->cycleCount();
        player->setCurrentTime(0.15 * i);
        player->setLoop(i % 4 != 3);
        ASSERT_TRUE(testsupport::waitFor([&] { return controller->cycleCount() >= cycles + 2; }));
        player->setPlaying(true);
    }
    // Near the end without looping: it ends once, back at the start.
    player->setLoop(false);
    // 0.05 s before the end, with looping off, so the end comes soon and the completion fires.
    player->setCurrentTime(player->duration() - 0.05);
    player->setPlaying(true);
    ASSERT_TRUE(testsupport::waitFor([&] { return finished.load() >= 1 && !player->playing(); }));
    EXPECT_EQ(player->currentTime(), 0.0);
    EXPECT_GT(heard.loud.load(), 0u);
    // The player is taken off the controller before its last reference is released, and only then
    // is the engine stopped.
    controller->removeChannels({player});
    player.reset();
    controller->stop();
}

}  // namespace
