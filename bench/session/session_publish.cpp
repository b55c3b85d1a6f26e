// tidecast-session-publish: the synthetic picture and tone of tidecast-publish, with the same
// flags and encoder settings, published through the core streaming session instead of the
// encoders and the RTMP session driven directly. The benchmark runs both against one server.
//   tidecast-session-publish --url rtmp://127.0.0.1:1935/live/s --seconds 30 --size 640x360 --fps 24
// With --adaptive (taken before the other flags are read) the session adapts as applications
// usually run it: the bitrate controller between the configured rate and an eighth of it, and
// the dynamic frame rate, in the default hybrid mode. --buffer-seconds S sizes the sending
// buffer (the session's maxCount, in tags) to S seconds of pictures and AAC frames, as an
// application that wants a latency bound would; without it the session's default stands.
// Exit status: 0 after a clean stop, 1 when publishing failed, 2 for a bad command line.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <thread>
#include <vector>

#include "PublishOptions.h"
#include "PublishPipeline.h"
#include "SyntheticSource.h"
#include <tidecast/core/env/RVStreamingEnv.h>
#include <tidecast/core/session/RVStreamingSession.h>
#include <tidecast/encode/RVVideoProfileLevels.h>
#include <tidecast/platform/media/AudioFormat.h>

namespace {

using Clock = std::chrono::steady_clock;
using publishexample::PublishPipeline;

struct States : RVStreamingSessionDelegate {
    std::atomic<uint64_t> state{0};
    std::atomic<bool> failed{false};
    void streamingSessionStreamStateDidChange(const std::shared_ptr<RVStreamingSession>&, uint64_t s) override {
        state = s;
    }
    void streamingSessionDidDisconnectWithError(const std::shared_ptr<RVStreamingSession>&,
                                                const platform::ErrorPtr&) override {
        failed = true;
    }
};

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds bound) {
    const auto until = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool adaptive = false;
    double bufferSeconds = 0;
    for (auto it = args.begin(); it != args.end();) {
        if (*it == "--adaptive") {
            adaptive = true;
            it = args.erase(it);
        } else if (*it == "--buffer-seconds" && it + 1 != args.end()) {
            bufferSeconds = std::atof((it + 1)->c_str());
            if (!(bufferSeconds > 0 && bufferSeconds <= 60)) {
                std::fprintf(stderr, "tidecast-session-publish: --buffer-seconds must be in (0, 60]\n");
                return 2;
            }
            it = args.erase(it, it + 2);
        } else {
            ++it;
        }
    }
    const auto parsed = publishexample::parseArguments(args);
    if (!parsed.options || parsed.options->quicPort) {
        std::fprintf(stderr, "tidecast-session-publish: %s\n",
                     parsed.options ? "QUIC is chosen by the dispatch service here" : parsed.error.c_str());
        return 2;
    }
    const auto& o = *parsed.options;
    std::signal(SIGPIPE, SIG_IGN);
    RVStreamingEnv::initEnv();

    // The settings of tidecast-publish.
    const RVVideoStreamingConfiguration video(RVSize{double(o.width), double(o.height)}, uint64_t(o.fps),
                                              uint64_t(2 * o.fps), o.effectiveVideoBitrate(),
                                              AVVideoProfileLevelH264MainAutoLevel, o.videoEncoderType);
    const RVAudioStreamingConfiguration audio(PublishPipeline::kAudioSampleRate, PublishPipeline::kAudioChannels,
                                              o.audioEncoderType, PublishPipeline::kAudioBitrate,
                                              {kRVAudioChannelDefault});
    auto session = RVStreamingSession::create(video, audio, std::nullopt);
    auto states = std::make_shared<States>();
    session->setDelegate(states);
    if (adaptive) {
        session->enableAdaptiveBitrateControlWithMaxVideoBitRate(o.effectiveVideoBitrate(),
                                                                 o.effectiveVideoBitrate() / 8);
        session->setDynamicFrameEnable(true);
    }
    if (bufferSeconds > 0) {
        const double tagsPerSecond = double(o.fps) + double(PublishPipeline::kAudioSampleRate) / 1024.0;
        session->setMaxCount(uint64_t(bufferSeconds * tagsPerSecond + 0.5));
    }
    std::atomic<int> code{-1};
    session->startWithPushURL(o.url, [&](int c) { code = c; });
    if (!waitUntil([&] { return code != -1; }, std::chrono::seconds(60)) || code != 0 ||
        !waitUntil([&] { return states->state == RVStreamStateConnected; }, std::chrono::seconds(10))) {
        std::fprintf(stderr, "tidecast-session-publish: could not publish (answer %d)\n", code.load());
        return 1;
    }

    const int w = int(video.videoSize().width), h = int(video.videoSize().height);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    std::atomic<uint64_t> taken{0}, skipped{0};
    std::thread camera([&] {
        const auto interval = std::chrono::duration<double>(1.0 / o.fps);
        for (uint64_t i = 0;; ++i) {
            const auto due = start + std::chrono::duration_cast<Clock::duration>(interval * double(i));
            if (due >= end || states->failed) break;
            std::this_thread::sleep_until(due);
            if (Clock::now() - due > interval) {  // behind: skip rather than fall further back
                ++skipped;
                continue;
            }
            session->pushPixelBuffer(publishexample::syntheticPicture(w, h, i), [&](bool t) { taken += t; });
        }
    });
    std::thread microphone([&] {
        publishexample::ToneGenerator tone(PublishPipeline::kAudioSampleRate, PublishPipeline::kAudioChannels);
        const auto asbd = platform::linearPCMDescription(PublishPipeline::kAudioSampleRate,
                                                         PublishPipeline::kAudioChannels, 16);
        for (uint64_t k = 1;; ++k) {
            const auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                         double(k * PublishPipeline::kAudioFramesPerPush) / PublishPipeline::kAudioSampleRate));
            if (due > end || states->failed) break;
            std::this_thread::sleep_until(due);
            auto pcm = tone.next(PublishPipeline::kAudioFramesPerPush);
            session->pushAudioBuffer(platform::AudioBuffer{PublishPipeline::kAudioChannels,
                                                           uint32_t(pcm.size() * sizeof(int16_t)), pcm.data()},
                                     asbd);
        }
    });
    camera.join();
    microphone.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto rtmp = session->rtmpSession();
    waitUntil([&] { return states->failed || (rtmp->sendingBuffer()->isEmpty() && !rtmp->isSending()); },
              std::chrono::seconds(30));
    session->stop();
    waitUntil([&] { return states->state == RVStreamStateDisconnected; }, std::chrono::seconds(10));
    session->destroy();
    if (states->failed) {
        std::fprintf(stderr, "tidecast-session-publish: the connection failed\n");
        return 1;
    }
    std::printf("published %.1f s: %llu pictures taken, %llu skipped; sent %llu video and %llu audio tags\n", seconds,
                (unsigned long long)taken.load(), (unsigned long long)skipped.load(),
                (unsigned long long)rtmp->videoSendCount(), (unsigned long long)rtmp->audioSendCount());
    return 0;
}
