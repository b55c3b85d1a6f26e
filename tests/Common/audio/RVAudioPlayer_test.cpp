/*
 * Drives RVAudioPlayer against a started AudioController that renders 16 kHz mono. SetUp writes
 * WAV files into a temporary directory: a one-second mono file, a half-second 8 kHz stereo file, a
 * WAV with no samples, 2048 bytes of filler and a zero-byte file. PlayerDelegate records progress
 * rates and error codes under a mutex, counts calls in atomics that tests poll with waitFor, and
 * can hold back its end-of-file answer until release(). The tests cover error codes for unusable
 * paths, clamping of volume and played fraction, seeking by played fraction, the end-of-file
 * decision, the progress timer driven by FakeClock, teardown, and reopening in a new wanted
 * format.
 */
#include <tidecast/Common/audio/RVAudioPlayer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AudioHardwareScope.h"
#include "AudioSignals.h"
#include "TestSupport.h"
#include <tidecast/platform/media/AudioFormat.h>
#include "platform/runtime/Clock.h"
#include <tidecast/platform/runtime/DispatchQueue.h>

using namespace platform;

namespace {

const AudioStreamBasicDescription kMono16k = linearPCMDescription(16000, 1, 16);

class PlayerDelegate : public RVAudioPlayerDelegate {
public:
    // The vectors are guarded by m_ and the counts are atomics, because waitFor polls them from
    // the test thread while callbacks arrive.
    void audioPlayerAudioDidPlayedRateChanged(RVAudioPlayer&, double rate) override {
        std::lock_guard<std::mutex> lock(m_);
        rates_.push_back(rate);
        reports++;
    }
    std::optional<bool> didAudioFilePlayingFinishedAndShouldAudioPlayerPlayAgain(RVAudioPlayer&) override {
        // Counted before waiting, so a test sees that the question arrived while the answer is
        // still held.
        asked++;
        held.wait(true);  // a test may keep the answer back
        // An empty answer is the case where the delegate gives the player no decision; the
        // no-answer row below covers it.
        return answer;
    }
    void audioPlayerFindFileError(RVAudioPlayer&, int32_t code) override {
        std::lock_guard<std::mutex> lock(m_);
        errors_.push_back(code);
        errorCount++;
    }
    std::vector<double> rates() {
        std::lock_guard<std::mutex> lock(m_);
        return rates_;
    }
    std::vector<int32_t> errors() {
        std::lock_guard<std::mutex> lock(m_);
        return errors_;
    }
    void release() {
        // Clears held before notifying, because atomic wait returns only once the value is no
        // longer true.
        held = false;
        held.notify_all();
    }

    std::optional<bool> answer;
    std::atomic<bool> held{false};
    std::atomic<int> reports{0}, asked{0}, errorCount{0};

private:
    std::mutex m_;
    std::vector<double> rates_;
    std::vector<int32_t> errors_;
};

class AudioPlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // 16000 frames at 16000 Hz, so audioLength later reads 1.0 seconds.
        testsupport::writeWav16(music, 16000, 1, testsupport::makeTones(16000, 1, 16000, {{440.0}}, 0.5));
        // 4000 frames at 8000 Hz in stereo: half a second, which becomes 22050 frames at 44.1 kHz
        // in the format test.
        testsupport::writeWav16(other, 8000, 2, testsupport::makeTones(8000, 2, 4000, {{300.0}}, 0.5));
        testsupport::writeWav16(dir.file("empty.wav"), 16000, 1, {});
        testsupport::writeFile(dir.file("garbage.wav"), std::string(2048, '\x7f'));
        testsupport::writeFile(dir.file("zero.wav"), "");
        // The engine format matches kMono16k, the format each player is created with.
        controller = AudioController::create(kMono16k, true);
        ASSERT_TRUE(controller->start(nullptr));
    }
    void TearDown() override { controller->stop(); }

    std::shared_ptr<RVAudioPlayer> make(const std::optional<std::string>& path = std::nullopt) {
        auto player = RVAudioPlayer::create(kMono16k);
        // The delegate and engine are attached before the path, so errors from opening the file
        // reach the delegate and the opened file's channel joins controller.
        player->setDelegate(delegate);
        player->bindAudioEngine(controller);
        if (path) player->setAudioFilePath(*path);
        return player;
    }
    // Cycles rendered until the file player stops playing (bounded).
    size_t renderUntilStopped(const std::shared_ptr<AudioFilePlayer>& file, size_t limit) {
        // limit keeps a file that never stops from hanging the test; the count is in cycles of
        // framesPerCycle frames each.
        size_t cycles = 0;
        while (file->playing() && cycles < limit) cycles += controller->renderCycles(1);
        return cycles;
    }

    // Declared first, so it is constructed before the other members and destroyed after them.
    testsupport::AudioHardwareScope hw;
    testsupport::TempDir dir;
    // Members initialise in declaration order, so dir exists before these paths are built from it.
    const std::string music = dir.file("music.wav");
    const std::string other = dir.file("other.wav");
    std::shared_ptr<AudioController> controller;
    std::shared_ptr<PlayerDelegate> delegate = std::make_shared<PlayerDelegate>();
};

TEST_F(AudioPlayerTest, FilesThatCannotBeUsedReachTheDelegateWithTheirCodes) {
    auto player = make(music);
    ASSERT_TRUE(player->audioFilePlayer());
    EXPECT_EQ(controller->channels().size(), 1u);
    // Each row gives the path to set, the delegate error code expected, and the path the player
    // reports afterwards.
    const struct {
        std::optional<std::string> path;
        int32_t code;
        std::optional<std::string> keptPath;
    } rows[] = {
        {dir.file("missing.wav"), 0, music},  // the last path that existed stays
        {std::nullopt, 0, music},
        {dir.file("garbage.wav"), 1, dir.file("garbage.wav")},
        {dir.file("zero.wav"), 2, dir.file("zero.wav")},  // 0 bytes: "This audio file is empty"
        {dir.file("empty.wav"), 2, dir.file("empty.wav")},
    };
    int expected = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path.value_or("nil"));
        // Loading music first in every row shows that a failing path also removes the file that
        // was loaded.
        player->setAudioFilePath(music);
        player->setAudioFilePath(r.path);
        ++expected;
        // Each row adds exactly one error report, so the n-th row waits for a count of n.
        ASSERT_TRUE(testsupport::waitFor([&] { return delegate->errorCount.load() == expected; }));
        EXPECT_EQ(delegate->errors().back(), r.code);
        EXPECT_EQ(player->audioFilePath(), r.keptPath);
        EXPECT_EQ(player->audioFilePlayer(), nullptr);
        EXPECT_TRUE(controller->channels().empty()) << "the previous file left the engine";
        EXPECT_EQ(player->audioLength(), 0.0);
        EXPECT_TRUE(std::isnan(player->audioDidPlayedRate())) << "0 / 0 without a file";
    }
}

TEST_F(AudioPlayerTest, VolumeAndPlayedFractionAreClampedAndANaNIsZero) {
    auto player = make();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Out-of-range volumes clamp to 0 or 1, and NaN becomes 0.
    const std::pair<double, double> clamps[] = {{1.5, 1.0}, {-0.2, 0.0}, {nan, 0.0}, {0.3, 0.3}};
    for (const auto& [in, out] : clamps) {
        player->setVolume(in);
        EXPECT_EQ(player->volume(), out) << in;
    }
    player->setVolume(0.4);
    player->setAudioFilePath(music);
    ASSERT_TRUE(player->audioFilePlayer());
    EXPECT_FLOAT_EQ(player->audioFilePlayer()->volume(), 0.4f) << "a volume set before the file applies to it";
    // One second: 16000 frames at 16 kHz.
    EXPECT_DOUBLE_EQ(player->audioLength(), 1.0);
    for (const auto& [in, out] : {std::pair{2.0, 1.0}, {-1.0, 0.0}, {nan, 0.0}, {0.5, 0.5}}) {
        player->setAudioDidPlayedRate(in);
        EXPECT_DOUBLE_EQ(player->audioDidPlayedRate(), out) << in;
    }
}

TEST_F(AudioPlayerTest, PlayedFractionSetsWhatIsLeftToPlay) {
    // Each row maps a played fraction to the seconds left in the one-second file; 2.0 clamps to 1,
    // leaving nothing to play.
    const std::pair<double, double> rows[] = {{0.0, 1.0}, {0.5, 0.5}, {2.0, 0.0}};
    for (const auto& [rate, seconds] : rows) {
        SCOPED_TRACE(rate);
        auto player = make(music);
        auto file = player->audioFilePlayer();
        player->setAudioDidPlayedRate(rate);
        player->play();
        const size_t cycles = renderUntilStopped(file, 1000);
        // A stop is only seen between cycles, so the tolerance is one cycle's worth of seconds.
        const double played = double(cycles * controller->framesPerCycle()) / 16000.0;
        EXPECT_NEAR(played, seconds, double(controller->framesPerCycle()) / 16000.0 + 1e-9);
        EXPECT_EQ(file->currentTime(), 0.0) << "stopped back at the start";
        player->stopAndRelease();
    }
}

TEST_F(AudioPlayerTest, AtTheEndTheDelegatesAnswerDecidesWithoutHoldingTheMainQueue) {
    const struct {
        const char* what;
        std::optional<bool> answer;
        bool playsAgain, running;
    } rows[] = {
        {"yes: from the start again", true, true, true},
        {"no: paused at the start", false, false, false},
        {"no answer: stopped, still counted as running", std::nullopt, false, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // A fresh delegate for each row, set before make so the new player uses it.
        delegate = std::make_shared<PlayerDelegate>();
        delegate->answer = r.answer;
        // Set before play so the question at the end of the file blocks until release.
        delegate->held = true;
        auto player = make(music);
        auto file = player->audioFilePlayer();
        player->play();
        renderUntilStopped(file, 1000);
        // asked reaching 1 means the delegate is now blocked inside its call.
        ASSERT_TRUE(testsupport::waitFor([&] { return delegate->asked.load() == 1; }));
        // The delegate has not answered yet: the main queue goes on meanwhile.
        std::atomic<bool> mainRan{false};
        DispatchQueue::main()->async([&] { mainRan = true; });
        EXPECT_TRUE(testsupport::waitFor([&] { return mainRan.load(); }));
        // Taken before release, so the pause's report can be told apart from earlier ones.
        const int reportsBefore = delegate->reports.load();
        delegate->release();
        if (r.playsAgain) {
            ASSERT_TRUE(testsupport::waitFor([&] { return file->playing(); }));
            controller->renderCycles(10);
            EXPECT_GT(file->currentTime(), 0.0) << "heard again from the start";
        } else if (r.answer) {
            ASSERT_TRUE(testsupport::waitFor([&] { return delegate->reports.load() > reportsBefore; }))
                << "the pause reports the progress once";
            EXPECT_EQ(player->updateDelegateTimer(), nullptr);
        } else {
            // Nothing to wait for: let the global queue settle before looking.
            DispatchQueue::main()->sync([] {});
        }
        // With no answer the file stops, yet the player still counts itself as running.
        EXPECT_EQ(player->isRunning(), r.running);
        EXPECT_EQ(file->playing(), r.playsAgain);
        player->stopAndRelease();
    }
}

TEST_F(AudioPlayerTest, ProgressIsReportedEveryIntervalWhileRunning) {
    // Built before the player so the progress timer runs on this clock.
    FakeClock clock;
    auto player = make(music);
    ASSERT_TRUE(testsupport::waitFor([&] { return delegate->reports.load() == 1; }))
        << "a file opened while paused reports its progress once";
    EXPECT_EQ(delegate->rates().back(), 0.0);

    player->play();
    auto timer = player->updateDelegateTimer();
    ASSERT_TRUE(timer);
    // At the 0.25 s default interval, 1000 ms gives four ticks: 1 + 4 = 5 reports.
    clock.advanceMs(1000);
    ASSERT_TRUE(testsupport::waitFor([&] { return delegate->reports.load() == 5; })) << "four ticks of 0.25 s";

    player->setAudioDidPlayedRateUpdateInterval(0.25);
    EXPECT_EQ(player->updateDelegateTimer(), timer) << "the same interval restarts nothing";
    player->setAudioDidPlayedRateUpdateInterval(0.5);
    EXPECT_NE(player->updateDelegateTimer(), timer);
    // Now at 0.5 s, 1000 ms gives two ticks: 5 + 2 = 7.
    clock.advanceMs(1000);
    ASSERT_TRUE(testsupport::waitFor([&] { return delegate->reports.load() == 7; }));

    player->pause();
    ASSERT_TRUE(testsupport::waitFor([&] { return delegate->reports.load() == 8; })) << "one more at the pause";
    EXPECT_EQ(player->updateDelegateTimer(), nullptr);
    player->setAudioDidPlayedRateUpdateInterval(1.0);
    EXPECT_EQ(player->updateDelegateTimer(), nullptr) << "paused: only kept";
    EXPECT_EQ(player->audioDidPlayedRateUpdateInterval(), 1.0);
    // At 1.0 s, three seconds would give three ticks if a timer existed; flushing the main queue
    // then shows that none fired.
    clock.advanceMs(3000);
    DispatchQueue::main()->sync([] {});
    EXPECT_EQ(delegate->reports.load(), 8);
}

TEST_F(AudioPlayerTest, StopAndReleaseLeavesNoFileChannelOrDelegate) {
    auto player = make(music);
    player->play();
    controller->renderCycles(5);
    ASSERT_EQ(controller->channels().size(), 1u);
    player->stopAndRelease();
    EXPECT_FALSE(player->isRunning());
    EXPECT_EQ(player->audioFilePlayer(), nullptr);
    EXPECT_TRUE(controller->channels().empty());
    EXPECT_EQ(player->delegate(), nullptr);
    EXPECT_EQ(player->updateDelegateTimer(), nullptr);
    // Flushes pending main queue work before checking that no error was reported.
    DispatchQueue::main()->sync([] {});
    EXPECT_EQ(delegate->errorCount.load(), 0) << "the delegate was gone before the path was cleared";
}

TEST_F(AudioPlayerTest, SettingTheWantedFormatOpensTheFileAgainAndKeepsPlaying) {
    // Not bound to an engine: the file is read in the wanted format.
    auto player = RVAudioPlayer::create(other, kMono16k);
    // The 8 kHz stereo file comes out at the 16 kHz of kMono16k.
    auto first = player->audioFilePlayer();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->format().mSampleRate, 16000.0);
    player->play();
    // Changing the wanted format while playing opens a new file player in that format, and
    // playback carries on.
    player->setWantedASBD(linearPCMDescription(44100, 2, 32, true, true));
    auto second = player->audioFilePlayer();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->format().mSampleRate, 44100.0);
    EXPECT_EQ(second->format().mChannelsPerFrame, 2u);
    // Half a second at 44100 Hz.
    EXPECT_EQ(second->lengthFrames(), 22050u);
    EXPECT_TRUE(player->isRunning());
    EXPECT_TRUE(second->playing());
    EXPECT_EQ(player->wantedASBD().mSampleRate, 44100.0);
}

}  // namespace
