// The sound-file stream read as it plays (the ring one feeder thread keeps full ahead of the
// render side), where its render side and the feeder meet.
#include "platform/audio/SoundFileStream.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "AudioSignals.h"
#include "TestSupport.h"
#include <tidecast/platform/audio/AudioDevices.h>
#include <tidecast/platform/audio/PCMBuffers.h>

using namespace platform;

namespace {

constexpr double kRate = 16000;
constexpr uint32_t kBlock = SoundFileStream::kBlockFrames;

// A mono WAV whose every frame differs from its neighbours, so a frame taken from the wrong
// place shows.
std::vector<int16_t> countingSamples(size_t frames) {
    std::vector<int16_t> pcm(frames);
    for (size_t i = 0; i < frames; ++i) pcm[i] = int16_t(int((i * 7919) % 60000) - 30000);
    return pcm;
}

// Holds the process's one feeder thread inside the refill of a stream read from a named
// pipe: the pipe gets a WAV header and a few blocks, the stream takes one block, and the
// feeder blocks reading the next one from the pipe until release() closes it. Every stream
// the test plays must be open before (opening one asks the feeder).
class HeldFeeder {
public:
    explicit HeldFeeder(const testsupport::TempDir& dir) {
        const std::string wav = dir.file("held.wav");
        testsupport::writeWav16(wav, int(kRate), 1, countingSamples(kRate * 10));
        const std::string bytes = testsupport::readFile(wav);
        const std::string pipe = dir.file("held.pipe");
        if (mkfifo(pipe.c_str(), 0600) != 0) return;
        // Read and write: opening does not wait for the other side, and reads wait for data
        // while this end is open.
        fd_ = ::open(pipe.c_str(), O_RDWR);
        if (fd_ < 0) return;
        constexpr size_t kHeader = 44;
        // The ring's three blocks and half of the next one.
        const size_t given = kHeader + (3 * kBlock + kBlock / 2) * 2;
        if (::write(fd_, bytes.data(), given) != ssize_t(given)) return;
        ErrorPtr error;
        stream_ = SoundFileStream::open(pipe, kRate, 1, false, 0.1, &error);
        if (!stream_) return;
        // Taking a block makes room: the feeder reads the half block the pipe holds and
        // waits for the rest.
        std::vector<float> plane(kBlock);
        float* planes[] = {plane.data()};
        stream_->play(planes, kBlock, false);
        held_ = testsupport::waitFor([&] {
            int queued = -1;
            return ::ioctl(fd_, FIONREAD, &queued) == 0 && queued == 0;
        });
    }
    ~HeldFeeder() {
        release();
        stream_.reset();  // after the feeder has let go of it
    }
    bool held() const { return held_; }
    // The pipe ends: the feeder reads the end of the file and goes on.
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    std::unique_ptr<SoundFileStream> stream_;
    bool held_ = false;
};

// A seek that comes while a renderer driven by hand waits for the feeder (the ring taken
// dry, the feeder held up) is followed: the wait ends with the frames from the seek point
// on, after the frames taken before it, both without looping (up to the end of the file)
// and looping (on from its start).
TEST(SoundFileStream, ASeekWhileAHandDrivenPlayWaitsIsTakenFromItsPoint) {
    const size_t length = 5 * size_t(kRate);
    const auto pcm = countingSamples(length);
    auto expected = [&](size_t frame) { return float(pcm[frame % length]) / 32768.0f; };
    for (const bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "looping" : "once");
        testsupport::TempDir dir;
        const std::string path = dir.file("counting.wav");
        testsupport::writeWav16(path, int(kRate), 1, pcm);
        ErrorPtr error;
        auto stream = SoundFileStream::open(path, kRate, 1, loop, 0.1, &error);
        ASSERT_TRUE(stream) << (error ? describeAudioDeviceError(*error) : "");
        HeldFeeder feeder(dir);
        ASSERT_TRUE(feeder.held()) << "the feeder could not be held up";

        // What the ring holds before the seek is taken first; then the play waits.
        const uint64_t ring = 3 * kBlock;
        constexpr uint32_t kAsked = 16000;
        std::vector<float> plane(kAsked, 7.0f);
        auto played = std::async(std::launch::async, [&] {
            float* planes[] = {plane.data()};
            return stream->play(planes, kAsked, true);
        });
        ASSERT_TRUE(testsupport::waitFor([&] { return stream->position() == ring; }));
        const uint64_t seekTo = length - 5000;
        stream->seek(seekTo);
        feeder.release();

        const bool returned = played.wait_for(std::chrono::seconds(8)) == std::future_status::ready;
        if (!returned) stream->setLoop(false);  // lets a play that skips every block end
        const SoundFileStream::Played p = played.get();
        ASSERT_TRUE(returned) << "the play did not end with the seek";
        EXPECT_FALSE(p.failed);
        EXPECT_EQ(p.ended, !loop);
        EXPECT_EQ(p.frames, loop ? kAsked : uint32_t(ring + (length - seekTo)));
        size_t wrong = 0, first = p.frames;
        for (size_t i = 0; i < p.frames; ++i) {
            const float want = i < ring ? expected(i) : expected(seekTo + (i - ring));
            if (std::abs(plane[i] - want) > 1.0f / 32768) {
                ++wrong;
                first = std::min(first, i);
            }
        }
        EXPECT_EQ(wrong, 0u) << "first wrong frame " << first;
    }
}

}  // namespace
