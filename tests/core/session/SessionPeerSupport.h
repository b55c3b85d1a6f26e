#pragma once
// What the streaming-session tests against real peers share: nginx-rtmp behind the fault
// proxy, and pictures and a tone pushed in real time from two threads, as a camera and a
// microphone would, either for a given length or in the background until stopped.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "../../encode/EncoderTestSupport.h"
#include "AudioSignals.h"
#include "ThrottledTcpProxy.h"
#include <tidecast/core/env/RVStreamingEnv.h>
#include <tidecast/core/session/RVStreamingSession.h>
#include "core/session/RVStreamingSessionInternal.h"
#include <tidecast/platform/media/AudioFormat.h>
#include "publish/RTMPSessionNginxSupport.h"

namespace sessiontest {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFps = 15;
constexpr int kSampleRate = 44100;
constexpr uint32_t kFramesPerBuffer = 1024;

// Pushes at real-time pace until `length` passed or `cancel` is set. Pictures and PCM that
// the session refuses (while it is not connected) are simply dropped, as a camera's would be.
// Options: the picture rate; pushing nothing while the stream is not connected (as the
// facades' camera and microphone do, so the session sees no refusal between connections);
// and each picture pushed only once the last one was taken (a slow encoder then shows as
// lateness rather than as pictures refused while one is in flight).
struct MediaPusher {
    using Clock = std::chrono::steady_clock;
    int fps = kFps;
    bool onlyWhileConnected = false;
    bool pictureAtATime = false;
    // Lateness counts the pushes of the first `startWindow` of each connection (every push
    // when zero).
    std::chrono::milliseconds startWindow{0};
    std::atomic<int> picturesTaken{0};
    std::atomic<int> audioTaken{0};
    // The most a picture or a PCM buffer was pushed after it was due (ms), and a connection's
    // first PCM buffer: what the machine added to the spacing of what the session took.
    std::atomic<int> pictureLatenessMs{0};
    std::atomic<int> audioLatenessMs{0};
    std::atomic<int> firstAudioLatenessMs{0};

    void run(RVStreamingSession& session, std::chrono::milliseconds length, const std::atomic<bool>* cancel = nullptr) {
        const auto start = Clock::now();
        const auto end = start + length;
        const auto over = [&](Clock::time_point due) { return due >= end || (cancel && cancel->load()); };
        // A source's view of the connection: when it began (none while not connected).
        struct Watch {
            std::optional<Clock::time_point> since;
            bool begins = false;  // the coming push is the connection's first
        };
        const auto look = [&](Watch& w) {
            const bool connected = session.streamState() == RVStreamStateConnected;
            w.begins = connected && !w.since;
            if (!connected) w.since.reset();
            if (w.begins) w.since = Clock::now();
            return connected || !onlyWhileConnected;
        };
        // Once the push returned (the session stamps inside it): how late it came.
        const auto noteLate = [&](Clock::time_point due, const Watch& w, std::atomic<int>& most, std::atomic<int>* first) {
            const auto now = Clock::now();
            const int late = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now - due).count());
            const auto raise = [late](std::atomic<int>& to) {
                for (int seen = to.load(); late > seen && !to.compare_exchange_weak(seen, late);) {
                }
            };
            if (startWindow.count() == 0 || (w.since && now - *w.since <= startWindow)) raise(most);
            if (w.begins && first) raise(*first);
        };
        std::thread camera([&] {
            Watch watch;
            for (int i = 0;; ++i) {
                const auto due = start + std::chrono::microseconds(int64_t(i) * 1'000'000 / fps);
                if (over(due)) break;
                auto picture = encodertest::patternFrame(kWidth, kHeight, i);  // made before it is due
                std::this_thread::sleep_until(due);
                if (!look(watch)) continue;
                auto answered = std::make_shared<std::atomic<bool>>(false);
                session.pushPixelBuffer(picture, [this, answered](bool taken) {
                    if (taken) ++picturesTaken;
                    *answered = true;
                });
                noteLate(due, watch, pictureLatenessMs, nullptr);
                if (pictureAtATime) testsupport::waitFor([&] { return answered->load(); }, std::chrono::seconds(30));
            }
        });
        std::thread microphone([&] {
            const auto asbd = platform::linearPCMDescription(kSampleRate, 1, 16);
            Watch watch;
            for (size_t k = 0;; ++k) {
                const auto due = start + std::chrono::microseconds((k + 1) * kFramesPerBuffer * 1'000'000 / kSampleRate);
                if (over(due)) break;
                auto pcm = testsupport::makeTones(kSampleRate, 1, kFramesPerBuffer, {{440}}, 0.25, k * kFramesPerBuffer);
                std::this_thread::sleep_until(due);
                if (!look(watch)) continue;
                const platform::AudioBuffer buffer{1, static_cast<uint32_t>(pcm.size() * sizeof(int16_t)), pcm.data()};
                session.pushAudioBuffer(buffer, asbd, [this](bool taken) {
                    if (taken) ++audioTaken;
                });
                noteLate(due, watch, audioLatenessMs, &firstAudioLatenessMs);
            }
        });
        camera.join();
        microphone.join();
    }
};

// A MediaPusher on its own thread from construction until stop() (or destruction).
class BackgroundMedia {
public:
    // `configure` sets the pusher's options before it starts.
    explicit BackgroundMedia(std::shared_ptr<RVStreamingSession> session,
                             std::function<void(MediaPusher&)> configure = nullptr)
        : session_(std::move(session)), thread_([this, configure = std::move(configure)] {
              if (configure) configure(pusher_);
              pusher_.run(*session_, std::chrono::hours(1), &cancel_);
          }) {}
    ~BackgroundMedia() { stop(); }
    BackgroundMedia(const BackgroundMedia&) = delete;
    BackgroundMedia& operator=(const BackgroundMedia&) = delete;

    // Ends the pushing and lets go of the session.
    void stop() {
        cancel_ = true;
        if (thread_.joinable()) thread_.join();
        session_.reset();
    }
    int picturesTaken() const { return pusher_.picturesTaken.load(); }
    const MediaPusher& pusher() const { return pusher_; }

private:
    std::shared_ptr<RVStreamingSession> session_;
    std::atomic<bool> cancel_{false};
    MediaPusher pusher_;
    std::thread thread_;
};

// nginx-rtmp behind the fault proxy, started for each test (skipped without the peers).
class ProxiedNginxTest : public testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = rtmpsessiontest::missingPeers(); !why.empty()) GTEST_SKIP() << why;
        RVStreamingEnv::initEnv();
        nginx_ = std::make_unique<testpeers::NginxRtmp>();
        proxy_ = std::make_unique<testpeers::ThrottledTcpProxy>(nginx_->rtmpPort());
    }
    // A publish URL through the proxy into nginx's `app`.
    std::string proxiedUrl(const std::string& app, const std::string& stream) const {
        return "rtmp://127.0.0.1:" + std::to_string(proxy_->port()) + "/" + app + "/" + stream;
    }

    std::unique_ptr<testpeers::NginxRtmp> nginx_;
    std::unique_ptr<testpeers::ThrottledTcpProxy> proxy_;
};

}  // namespace sessiontest
