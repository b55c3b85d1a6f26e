#include "PublishPipeline.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "SyntheticSource.h"
#include "core/support/RVUptime.h"
#include "encode/RVAACEncoder.h"
#include "encode/RVH264Encoder.h"
#include "encode/RVStreamingQualities.h"
#include "encode/RVVideoProfileLevels.h"
#include "adapt/RVStreamDataFeed.h"
#include "platform/foundation/URL.h"
#include "platform/media/AudioFormat.h"
#include "platform/quic/QuicSettings.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Log.h"
#include "quic/kelpclient.h"

namespace publishexample {

using Clock = std::chrono::steady_clock;

std::string stateName(uint64_t state) {
    switch (state) {
        case 0: return "idle";
        case 1: return "connecting";
        case 2: return "connected";
        case 3: return "disconnecting";
        case 4: return "disconnected";
        case 5: return "reconnecting";
        case 6: return "error";
        default: return "state " + std::to_string(state);
    }
}

std::string statusLine(const StatusSample& s) {
    const double fill = s.bufferMax ? 100.0 * static_cast<double>(s.bufferCount) / static_cast<double>(s.bufferMax) : 0;
    return fmt::format("[{:4.0f}s] {} | video {:.1f} fps | audio {:.1f} fps | {:.1f} kbit/s | buffer {}/{} ({:.1f}%) | "
                       "dropped video {} audio {}",
                       s.elapsedSeconds, stateName(s.state), s.status.videoFPS(), s.status.audioFPS(),
                       s.status.totalBitrate() / 1000.0, s.bufferCount, s.bufferMax, fill, s.droppedVideo,
                       s.droppedAudio);
}

// Hears the session, both encoders and the sending buffer; wakes run() on anything that
// ends the publish.
struct PublishPipeline::Observer : RVRTMPSessionDelegate, RVEncoderDelegate, RVAACEncoderDelegate, RVStreamDataFeed {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t state = 0;
    platform::ErrorPtr error;
    bool failed = false;
    bool stopSources = false;
    std::function<void(const std::string&)> lines;
    std::optional<Clock::time_point> sourcesStarted;
    std::atomic<uint64_t> picturesEncoded{0};
    std::atomic<uint64_t> audioFramesEncoded{0};
    // The sending buffer as the session reports it (nothing here resets its drop counters,
    // so they count from the start).
    std::weak_ptr<RVSendingBuffer> buffer;
    std::atomic<uint64_t> peakBufferCount{0};
    std::atomic<uint64_t> peakBufferBytes{0};
    std::atomic<uint64_t> tagsQueued{0};

    void rtmpSessionStateDidChange(const std::shared_ptr<RVRTMPSession>&, uint64_t s) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (!failed) state = s;
        changed.notify_all();
    }
    void rtmpSessionDidDisconnectWithError(const std::shared_ptr<RVRTMPSession>&, const platform::ErrorPtr& e) override {
        std::lock_guard<std::mutex> lock(mutex);
        error = e;
        failed = true;
        state = 6;
        changed.notify_all();
    }
    void rtmpSessionStreamStatusDidUpdateAudioBpsVideoBps(const std::shared_ptr<RVRTMPSession>& session,
                                                          const RVStreamStatus& status, double, double) override {
        StatusSample sample;
        std::function<void(const std::string&)> sink;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!sourcesStarted || !lines) return;
            sample.elapsedSeconds = std::chrono::duration<double>(Clock::now() - *sourcesStarted).count();
            sample.state = state;
            sink = lines;
        }
        sample.status = status;
        const auto& buffer = session->sendingBuffer();
        sample.bufferCount = buffer->currentCount();
        sample.bufferMax = buffer->maxCount();
        sample.droppedVideo = buffer->droppedVideoFrameCount();
        sample.droppedAudio = buffer->droppedAudioFrameCount();
        sink(statusLine(sample));
    }

    // RVStreamDataFeed: only the buffer's high-water marks are kept.
    void setSendingBuffer(const std::shared_ptr<RVSendingBufferCounts>&) override {}
    void start() override {}
    void stop() override {}
    void destroy() override {}
    void updateIncomingDataSize(uint64_t) override { ++tagsQueued; }
    void collectBufferSize(uint64_t itemCount) override {
        raise(peakBufferCount, itemCount);
        if (auto b = buffer.lock()) raise(peakBufferBytes, b->totalBytes());
    }
    void updateVideoTagCount(uint64_t, uint64_t) override {}
    void updateAudioTagCount(uint64_t, uint64_t) override {}
    void collectSentBytesCount(uint64_t) override {}
    void updateTcpSendTimeWithInterval(double) override {}
    static void raise(std::atomic<uint64_t>& peak, uint64_t v) {
        uint64_t seen = peak.load();
        while (v > seen && !peak.compare_exchange_weak(seen, v)) {
        }
    }

    void didEncodeAFrameSize(const std::shared_ptr<RVEncoderProtocol>&, uint64_t) override { ++picturesEncoded; }
    void didAACEncodeAFrameSize(RVAACEncoder&, uint64_t size) override {
        if (size > 2) ++audioFramesEncoded;  // not the 2-byte config
    }

    bool shouldStop(Clock::time_point until) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_until(lock, until, [&] { return stopSources || failed; });
        return stopSources || failed;
    }
};

namespace {

std::optional<RVVideoStreamingConfiguration> videoConfiguration(const PublishOptions& o, std::string* error) {
    try {
        return RVVideoStreamingConfiguration(RVSize{static_cast<double>(o.width), static_cast<double>(o.height)},
                                             static_cast<uint64_t>(o.fps), static_cast<uint64_t>(2 * o.fps),
                                             o.effectiveVideoBitrate(), AVVideoProfileLevelH264MainAutoLevel,
                                             o.videoEncoderType);
    } catch (const platform::Exception& e) {
        *error = std::string("the video settings are not valid: ") + e.what();
    } catch (const std::exception& e) {
        *error = std::string("the video settings are not valid: ") + e.what();
    }
    return std::nullopt;
}

RVAudioStreamingConfiguration audioConfiguration(const PublishOptions& o) {
    return RVAudioStreamingConfiguration(PublishPipeline::kAudioSampleRate, PublishPipeline::kAudioChannels,
                                         o.audioEncoderType, PublishPipeline::kAudioBitrate, {kRVAudioChannelDefault});
}

std::string describeError(const platform::ErrorPtr& error) {
    if (!error) return "no reason given";
    return (error->description.empty() ? std::string("error") : error->description) + " (" + error->domain + " " +
           std::to_string(error->code) + ")";
}

}  // namespace

PublishPipeline::PublishPipeline(PublishOptions options, PipelineHooks hooks)
    : options_(std::move(options)), hooks_(hooks), observer_(std::make_shared<Observer>()) {
    std::string ignored;
    session_ = RVRTMPSession::create(videoConfiguration(options_, &ignored), audioConfiguration(options_), observer_);
    observer_->buffer = session_->sendingBuffer();
}

PublishPipeline::~PublishPipeline() {
    session_->setDelegate(nullptr);
    session_->stop(true);
}

uint64_t PublishPipeline::tagsQueued() const { return observer_->tagsQueued; }

int PublishPipeline::encodedWidth() const {
    const auto& v = session_->videoStreamingConfiguration();
    return v ? static_cast<int>(v->videoSize().width) : options_.width;
}

int PublishPipeline::encodedHeight() const {
    const auto& v = session_->videoStreamingConfiguration();
    return v ? static_cast<int>(v->videoSize().height) : options_.height;
}

std::string PublishPipeline::describe() const {
    const std::string transport =
        options_.quicPort ? "QUIC (UDP port " + std::to_string(*options_.quicPort) + ")" : std::string("TCP");
    return fmt::format("publishing {:g} s to {} over {}: video {}x{} {} fps {} kbit/s ({}), audio AAC {} Hz {} "
                       "{} kbit/s ({})",
                       options_.seconds, shownURL(options_.url), transport, encodedWidth(), encodedHeight(),
                       options_.fps, options_.effectiveVideoBitrate() / 1000,
                       options_.videoEncoderType ? "compression session" : "asset writer", kAudioSampleRate,
                       kAudioChannels == 1 ? "mono" : "stereo", kAudioBitrate / 1000,
                       options_.audioEncoderType ? "software encoder" : "platform encoder");
}

PublishOutcome PublishPipeline::run(const std::function<void(const std::string&)>& statusLines) {
    PublishOutcome outcome;
    std::string invalid;
    if (!videoConfiguration(options_, &invalid)) {
        outcome.exitCode = 2;
        outcome.message = invalid;
        return outcome;
    }
    const auto url = platform::URL::parse(options_.url);
    if (!url) {
        outcome.exitCode = 2;
        outcome.message = "not a valid URL: " + shownURL(options_.url);
        return outcome;
    }

    auto& obs = *observer_;
    {
        std::lock_guard<std::mutex> lock(obs.mutex);
        obs.lines = statusLines;
    }
    session_->setDelegate(observer_);
    session_->setStatusUpdateInterval(1);
    const auto& buffer = session_->sendingBuffer();
    if (hooks_.sendingBufferMaxCount) buffer->setMaxCount(hooks_.sendingBufferMaxCount);
    if (options_.quicPort) {
        if (!options_.quicCaFile.empty()) {
            platform::quic::QuicSettings s = platform::quic::quicSettings();
            s.extraCaFile = options_.quicCaFile;
            platform::quic::setQuicSettings(s);
        }
        session_->setDeterminedQuicEnable(true);
        session_->setQuicPort(*options_.quicPort);
    }
    const uint64_t timeBase = getUptimeInMilliseconds();
    session_->setTimeBase(timeBase);

    // The encoders, with the session as their output, as the core session sets them up.
    auto video = RVH264Encoder::create(*session_->videoStreamingConfiguration());
    video->setEncoderDelegate(observer_);
    video->setOutput(session_);
    // The platform encoder tries to set up its converter before it has heard of any source
    // format and says so at error level; the format comes with the first buffer, so that
    // line would only alarm the reader here.
    const unsigned logLevel = rvStreamDDLogLevel.exchange(0);
    auto audio = RVAACEncoder::AACEncoderWithAudioStreamingConfiguration(*session_->audioStreamingConfiguration());
    rvStreamDDLogLevel = logLevel;
    if (!audio) {
        outcome.exitCode = 2;
        outcome.message = "no AAC encoder for these settings";
        return outcome;
    }
    audio->setDelegate(observer_);
    audio->setOutput(session_);
    auto teardownEncoders = [&] {
        video->setOutput(nullptr);
        video->teardown();
        audio->setOutput(nullptr);
    };

    // Connect. The answer may come after an interrupted wait, so what it fills is shared.
    struct Answer {
        std::mutex mutex;
        std::condition_variable answered;
        std::optional<int> code;
    };
    auto answer = std::make_shared<Answer>();
    session_->startWithPushURL(url, [answer](int c) {
        std::lock_guard<std::mutex> lock(answer->mutex);
        answer->code = c;
        answer->answered.notify_all();
    });
    std::optional<int> code;
    {
        // The connection attempt is bounded by the session's receive timeout; the deadline
        // only guards against a hang.
        const auto deadline = Clock::now() + std::chrono::minutes(3);
        std::unique_lock<std::mutex> lock(answer->mutex);
        while (!answer->code && Clock::now() < deadline && !(hooks_.interrupt && hooks_.interrupt->load()))
            answer->answered.wait_for(lock, std::chrono::milliseconds(100));
        code = answer->code;
    }
    if (!code && hooks_.interrupt && hooks_.interrupt->load()) {
        teardownEncoders();
        session_->stop(true);
        outcome.message = "interrupted while connecting";
        return outcome;
    }
    const std::string where = shownURL(options_.url);
    if (!code || *code != 0) {
        // The reason arrives through the delegate, just before or after the answer.
        std::unique_lock<std::mutex> lock(obs.mutex);
        obs.changed.wait_for(lock, std::chrono::seconds(5), [&] { return obs.failed; });
        outcome.exitCode = 1;
        outcome.message = "could not publish to " + where + ": " +
                          (obs.error ? describeError(obs.error)
                                     : code ? "connecting failed (answer " + std::to_string(*code) + ")"
                                            : std::string("no answer"));
        lock.unlock();
        teardownEncoders();
        session_->stop(true);
        return outcome;
    }

    // The camera and the microphone.
    const Clock::time_point start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.seconds));
    const uint64_t startMs = getUptimeInMilliseconds() - timeBase;
    {
        std::lock_guard<std::mutex> lock(obs.mutex);
        obs.sourcesStarted = start;
    }
    const int w = encodedWidth(), h = encodedHeight();
    std::atomic<uint64_t> pushed{0}, skipped{0};
    std::thread camera([&] {
        const auto interval = std::chrono::duration<double>(1.0 / options_.fps);
        for (uint64_t i = 0;; ++i) {
            const auto due = start + std::chrono::duration_cast<Clock::duration>(interval * static_cast<double>(i));
            if (due >= end || obs.shouldStop(due)) break;
            // A camera that cannot keep up skips frames rather than falling ever further behind.
            if (Clock::now() - due > interval) {
                ++skipped;
                continue;
            }
            const uint64_t ts = startMs + static_cast<uint64_t>(i * 1000 / static_cast<uint64_t>(options_.fps));
            video->pushBuffer(syntheticPicture(w, h, i), RVMetaData(ts, ts));
            ++pushed;
        }
    });
    std::thread microphone([&] {
        ToneGenerator tone(kAudioSampleRate, kAudioChannels);
        const auto asbd = platform::linearPCMDescription(kAudioSampleRate, kAudioChannels, 16);
        for (uint64_t k = 1;; ++k) {
            // Buffer k holds the samples up to k x 1024; it is handed over when they have "arrived".
            const uint64_t samples = k * kAudioFramesPerPush;
            const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(static_cast<double>(samples) / kAudioSampleRate));
            if (due > end || obs.shouldStop(due)) break;
            std::vector<int16_t> pcm = tone.next(kAudioFramesPerPush);
            // Sound from before the first picture is let go, so both tracks start together
            // (the asset writer drops its first few frames while it finds the parameter sets).
            if (obs.picturesEncoded == 0) continue;
            const double endMs = static_cast<double>(startMs) + static_cast<double>(samples) * 1000.0 / kAudioSampleRate;
            audio->reloadSourceASDB(asbd);
            audio->pushBuffer(platform::AudioBuffer{kAudioChannels, static_cast<uint32_t>(pcm.size() * sizeof(int16_t)),
                                                    pcm.data()},
                              asbd, RVMetaData::metaDataWithTimestamp(endMs), kRVAudioChannelDefault);
        }
    });

    // Until the time is up, the connection fails or a stop is asked for.
    bool interrupted = false;
    for (;;) {
        const auto next = std::min(end, Clock::now() + std::chrono::milliseconds(100));
        std::unique_lock<std::mutex> lock(obs.mutex);
        obs.changed.wait_until(lock, next, [&] { return obs.failed; });
        if (obs.failed || Clock::now() >= end) break;
        if (hooks_.interrupt && hooks_.interrupt->load()) {
            interrupted = true;
            break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(obs.mutex);
        obs.stopSources = true;
        obs.changed.notify_all();
    }
    camera.join();
    microphone.join();
    outcome.summary.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    teardownEncoders();

    // What is queued goes out before the stop (bounded: a dead link must not hold the exit).
    bool failed = false;
    {
        std::lock_guard<std::mutex> lock(obs.mutex);
        failed = obs.failed;
    }
    if (!failed) {
        const auto drainUntil = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < drainUntil && !(buffer->isEmpty() && !session_->isSending())) {
            std::unique_lock<std::mutex> lock(obs.mutex);
            if (obs.changed.wait_for(lock, std::chrono::milliseconds(20), [&] { return obs.failed; })) break;
        }
    }
    auto& sum = outcome.summary;
    sum.leftInBuffer = buffer->currentCount();
    session_->stop(true);
    sum.picturesPushed = pushed;
    sum.picturesSkipped = skipped;
    sum.picturesEncoded = obs.picturesEncoded;
    sum.audioFramesEncoded = obs.audioFramesEncoded;
    sum.videoTagsSent = session_->videoSendCount();
    sum.audioTagsSent = session_->audioSendCount();
    sum.droppedVideo = buffer->droppedVideoFrameCount();
    sum.droppedAudio = buffer->droppedAudioFrameCount();
    sum.peakBufferCount = obs.peakBufferCount;
    sum.peakBufferBytes = obs.peakBufferBytes;
    if (options_.quicPort) KELPCLIENT_Terminate();

    std::lock_guard<std::mutex> lock(obs.mutex);
    obs.lines = nullptr;  // no status line after the run
    if (obs.failed) {
        outcome.exitCode = 1;
        outcome.message = "publishing to " + where + " failed: " + describeError(obs.error);
    } else {
        outcome.message = fmt::format("{} after {:.1f} s: {} pictures encoded, {} AAC frames; sent {} video and {} "
                                      "audio tags; dropped {} video and {} audio frames",
                                      interrupted ? "interrupted, stopped cleanly" : "stopped cleanly", sum.seconds,
                                      sum.picturesEncoded, sum.audioFramesEncoded, sum.videoTagsSent, sum.audioTagsSent,
                                      sum.droppedVideo, sum.droppedAudio);
        if (sum.leftInBuffer)
            outcome.message += fmt::format(" ({} tags were still queued at the stop)", sum.leftInBuffer);
    }
    return outcome;
}

}  // namespace publishexample
