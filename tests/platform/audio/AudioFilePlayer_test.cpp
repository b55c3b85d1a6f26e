#include <tidecast/platform/audio/AudioFilePlayer.h>

#include <gtest/gtest.h>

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

const AudioStreamBasicDescription kPlayerFormat = linearPCMDescription(16000, 1, 16);

// Keeps channel 0 of the main output mix.
class OutputRecorder : public AudioReceiver {
public:
    AudioReceiverCallback receiverCallback() const override { return &OutputRecorder::take; }
    std::vector<float> samples;

private:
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
    testsupport::writeFile(dir.file("garbage.wav"), std::string(4096, '\x5a'));
    testsupport::writeFile(dir.file("zero.wav"), "");
    testsupport::writeWav16(dir.file("empty.wav"), 16000, 1, {});
    const struct {
        const char* name;
        long code;
        const char* text;
    } rows[] = {
        {"missing.wav", 1, "Couldn't open the audio file"},
        {"garbage.wav", 1, "Couldn't open the audio file"},
        {"zero.wav", 1, "Couldn't open the audio file"},
        {"empty.wav", 2, "This audio file is empty"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ErrorPtr error;
        EXPECT_EQ(AudioFilePlayer::create(dir.file(r.name), kPlayerFormat, &error), nullptr);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, r.code);
        EXPECT_EQ(error->description, r.text);
    }
}

TEST(AudioFilePlayer, PlaysAtTheEngineRateThenStopsAtTheStartAndTellsTheMainQueue) {
    testsupport::TempDir dir;
    const std::string path = dir.file("music.wav");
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
    controller->renderCycles(size_t(std::ceil(0.75 * 16000 / controller->framesPerCycle())));

    ASSERT_TRUE(testsupport::waitFor([&] { return finished.load() == 1; }));
    EXPECT_TRUE(onMain.load());
    EXPECT_FALSE(player->playing());
    EXPECT_EQ(player->currentTime(), 0.0);
    const auto& x = out.samples;
    std::vector<double> music(x.begin() + 800, x.begin() + 7200);
    EXPECT_GT(testsupport::toneShare(music, 500.0, 16000.0), 0.99);
    EXPECT_NEAR(rms(x, 800, 7200), 0.5 / std::numbers::sqrt2, 0.01);
    EXPECT_LT(rms(x, 8000, x.size()), 1e-4) << "silence after the end";

    // Looping, from a position asked for, at the channel's volume.
    player->setLoop(true);
    player->setVolume(0.5f);
    player->setCurrentTime(0.25);
    EXPECT_DOUBLE_EQ(player->currentTime(), 0.25) << "read back before any render";
    player->setPlaying(true);
    out.samples.clear();
    controller->renderCycles(size_t(std::ceil(1.0 * 16000 / controller->framesPerCycle())));
    EXPECT_TRUE(player->playing());
    EXPECT_NEAR(rms(x, 0, 16000), 0.25 / std::numbers::sqrt2, 0.01) << "no gap where the file starts again";
    EXPECT_EQ(finished.load(), 1);
    controller->stop();
}

TEST(AudioFilePlayer, OnAnEngineOfAnotherRateItStaysSilent) {
    testsupport::TempDir dir;
    const std::string path = dir.file("music.wav");
    testsupport::writeWav16(path, 16000, 1, testsupport::makeTones(16000, 1, 16000, {{500.0}}, 0.5));
    testsupport::AudioHardwareScope hw;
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

}  // namespace
