#pragma once
// What the streaming-session tests against real peers share: nginx-rtmp behind the fault
// proxy, and pictures and a tone pushed in real time from two threads, as a camera and a
// microphone would, either for a given length or in the background until stopped.
#include <atomic>
#include <chrono>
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
struct MediaPusher {
    std::atomic<int> picturesTaken{0};
    std::atomic<int> audioTaken{0};

    void run(RVStreamingSession& session, std::chrono::milliseconds length, const std::atomic<bool>* cancel = nullptr) {
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + length;
        const auto over = [&](std::chrono::steady_clock::time_point due) {
            return due >= end || (cancel && cancel->load());
        };
        std::thread camera([&] {
            for (int i = 0;; ++i) {
                const auto due = start + std::chrono::milliseconds(i * 1000 / kFps);
                if (over(due)) break;
                std::this_thread::sleep_until(due);
                session.pushPixelBuffer(encodertest::patternFrame(kWidth, kHeight, i), [this](bool taken) {
                    if (taken) ++picturesTaken;
                });
            }
        });
        std::thread microphone([&] {
            const auto asbd = platform::linearPCMDescription(kSampleRate, 1, 16);
            for (size_t k = 0;; ++k) {
                const auto due = start + std::chrono::microseconds((k + 1) * kFramesPerBuffer * 1'000'000 / kSampleRate);
                if (over(due)) break;
                std::this_thread::sleep_until(due);
                auto pcm = testsupport::makeTones(kSampleRate, 1, kFramesPerBuffer, {{440}}, 0.25, k * kFramesPerBuffer);
                const platform::AudioBuffer buffer{1, static_cast<uint32_t>(pcm.size() * sizeof(int16_t)), pcm.data()};
                session.pushAudioBuffer(buffer, asbd, [this](bool taken) {
                    if (taken) ++audioTaken;
                });
            }
        });
        camera.join();
        microphone.join();
    }
};

// A MediaPusher on its own thread from construction until stop() (or destruction).
class BackgroundMedia {
public:
    explicit BackgroundMedia(std::shared_ptr<RVStreamingSession> session)
        : session_(std::move(session)), thread_([this] { pusher_.run(*session_, std::chrono::hours(1), &cancel_); }) {}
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
