// The process's exit with a streaming session in it, each case in a fresh copy of the test
// program that then exits normally: the exit is quick and quiet whether the session was only
// made, is streaming to nginx-rtmp, was stopped and destroyed just before, or the exit comes
// from a delegate call; a stream still live at the exit ends while the process still exists
// (the library closed it, as a stop does), not when the process is gone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "SessionPeerSupport.h"
#include "SessionTestSupport.h"
#include "platform/runtime/ProcessExit.h"

using namespace sessiontest;
using testpeers::NginxRtmp;

namespace sessionexit {

// The wind-down would wait 10 s for a task that never ends (and say so at error level).
constexpr auto kExitBound = std::chrono::seconds(5);
constexpr const char* kStream = "atexit";

std::atomic<std::chrono::steady_clock::time_point> exitAt{};
// Never freed: all of it is in use when the exit comes. nginx is stopped after the check.
NginxRtmp* nginx = nullptr;
std::shared_ptr<RVStreamingSession>* session = nullptr;
std::shared_ptr<RVStreamingSessionDelegate>* delegate = nullptr;
BackgroundMedia* media = nullptr;

// Runs after the library's wind-down, while the process still exists: it ran, it was quick,
// and nginx heard the stream end (its socket is still ours, so only the library can have
// ended it).
void afterWindDown() {
    const auto took = std::chrono::steady_clock::now() - exitAt.load();
    if (!platform::ProcessExit::exiting()) std::_Exit(2);
    if (took >= kExitBound) {
        std::fprintf(stderr, "the exit took %.1f s\n", std::chrono::duration<double>(took).count());
        std::_Exit(3);
    }
    if (nginx) {
        const bool ended = testsupport::waitFor([] { return !nginx->isPublishing(NginxRtmp::kLiveApp, kStream); },
                                                std::chrono::seconds(30));
        // What was sent before (none when the exit came as the stream went on air).
        const bool recorded = ended && (!media || !testsupport::readFile(nginx->recordingPath(kStream)).empty());
        nginx->stop();
        if (!ended) std::_Exit(4);
        if (!recorded) std::_Exit(5);
    }
    std::fputs("exited cleanly\n", stderr);
}

// Calls exit() from the delegate call that reports the stream on air.
struct ExitingDelegate : RVStreamingSessionDelegate {
    void streamingSessionStreamStateDidChange(const std::shared_ptr<RVStreamingSession>&, uint64_t state) override {
        if (state != RVStreamStateConnected) return;
        exitAt = std::chrono::steady_clock::now();
        std::exit(0);
    }
};

enum class Ending { CreatedOnly, Streaming, StoppedAndDestroyed, FromDelegate };

void publishAndExit(Ending ending) {
    initEnv();
    session = new std::shared_ptr<RVStreamingSession>(RVStreamingSession::create(
        smallVideo(RVVideoStreamingConfiguration::kEncoderTypeCompressionSession), monoAudio(), std::nullopt));
    if (ending == Ending::CreatedOnly) {
        exitAt = std::chrono::steady_clock::now();
        return;
    }
    nginx = new NginxRtmp();
    const auto url = platform::URL::parse(nginx->rtmpUrl(NginxRtmp::kLiveApp, kStream));
    delegate = new std::shared_ptr<RVStreamingSessionDelegate>(std::make_shared<ExitingDelegate>());
    if (ending == Ending::FromDelegate) (*session)->setDelegate(*delegate);
    (*session)->startWithPushURL(url, nullptr);
    if (ending == Ending::FromDelegate) {
        // The exit comes from the delegate's thread once the stream is on air; this one
        // waits for the end.
        for (;;) ::pause();
    }
    media = new BackgroundMedia(*session);
    if (!nginx->waitForPublisher(NginxRtmp::kLiveApp, kStream, std::chrono::seconds(60)) ||
        !testsupport::waitFor([&] { return media->picturesTaken() > 2 * kFps; }, std::chrono::seconds(60))) {
        std::_Exit(6);
    }
    // The application's own threads end before it exits; the stream stays live.
    media->stop();
    if (ending == Ending::StoppedAndDestroyed) {
        (*session)->stop();
        (*session)->destroy();
        session->reset();
    }
    exitAt = std::chrono::steady_clock::now();
}

}  // namespace sessionexit

// No error line, no wait for the network watcher every session starts, and a live stream
// closed before the process is gone, however the session stood at the exit.
TEST(SessionExit, TheExitIsQuickQuietAndEndsALiveStream) {
    using sessionexit::Ending;
    if (const std::string why = rtmpsessiontest::missingPeers(); !why.empty()) GTEST_SKIP() << why;
    const struct {
        const char* name;
        Ending ending;
    } cases[] = {
        {"a session only made", Ending::CreatedOnly},
        {"streaming", Ending::Streaming},
        {"stopped, destroyed and let go just before", Ending::StoppedAndDestroyed},
        {"exit() from a delegate call", Ending::FromDelegate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::expectQuietExit(
            sessionexit::afterWindDown, [&] { sessionexit::publishAndExit(c.ending); }, "exited cleanly");
    }
}
