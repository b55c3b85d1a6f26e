// Several producers against one drain: no tag is left behind while the session runs (the
// hand-over between a push and a drain that is just ending loses no wake-up), and with a
// writer slower than the producers the sending buffer's GOP drop takes over.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "RTMPSessionTestSupport.h"
#include "ScriptedRtmpServer.h"
#include "SendingBufferTestSupport.h"

using namespace rtmpsessiontest;

namespace {

// Accepts a publish and keeps the media messages; `pause` between messages makes it slow.
class MediaSink {
public:
    explicit MediaSink(std::chrono::microseconds pause = std::chrono::microseconds(0)) {
        server_ = std::make_unique<testpeers::ScriptedRtmpServer>([this, pause](testpeers::RtmpServerConnection& c) {
            if (!c.handshake() || !testpeers::acceptPublish(c)) return;
            while (auto m = c.read(std::chrono::seconds(30))) {
                if (m->type != 8 && m->type != 9) continue;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    media_.push_back(*m);
                }
                if (pause.count()) std::this_thread::sleep_for(pause);
            }
        });
    }
    std::string url() const { return server_->url("live", "s"); }
    size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return media_.size();
    }
    std::vector<testpeers::RtmpMessage> media() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return media_;
    }
    bool join() { return server_->join(std::chrono::seconds(120)); }

private:
    mutable std::mutex mutex_;
    std::vector<testpeers::RtmpMessage> media_;
    std::unique_ptr<testpeers::ScriptedRtmpServer> server_;
};

std::shared_ptr<RVRTMPSession> startedSession(const std::string& url) {
    auto session = RVRTMPSession::create(std::nullopt, RVAudioStreamingConfiguration::defaultConfiguration(),
                                         std::make_shared<RecordingFeed>());
    Answer answer;
    session->startWithPushURL(platform::URL::parse(url), answer.callback());
    EXPECT_EQ(answer.wait(), 0);
    return session;
}

bool drained(const std::shared_ptr<RVRTMPSession>& s, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    return testsupport::waitFor([&] { return s->sendingBuffer()->isEmpty() && !s->isSending(); }, bound);
}

}  // namespace

TEST(RTMPSessionConcurrency, BurstsFromSeveralProducersAreAllDrained) {
    MediaSink sink;
    auto session = startedSession(sink.url());
    session->sendingBuffer()->setMaxCount(1'000'000);  // no drops here

    constexpr int kProducers = 4;
    constexpr int kRounds = 150;
    constexpr int kPerRound = 5;
    std::barrier sync(kProducers + 1);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int round = 0; round < kRounds; ++round) {
                sync.arrive_and_wait();  // all producers start a burst together
                for (int i = 0; i < kPerRound; ++i) {
                    session->pushBuffer(sbtest::tag('a', static_cast<uint32_t>((round * kPerRound + i) * 4 + p)), {});
                }
                sync.arrive_and_wait();  // burst done
            }
        });
    }
    int stuckRound = -1;
    for (int round = 0; round < kRounds; ++round) {
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        // Every burst is written without waiting for a later push.
        if (stuckRound < 0 && !drained(session)) stuckRound = round;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(stuckRound, -1) << "tags stayed queued with no drain scheduled";
    session->stop(true);
    ASSERT_TRUE(sink.join());
    EXPECT_EQ(sink.count(), static_cast<size_t>(kProducers * kRounds * kPerRound));
}

TEST(RTMPSessionConcurrency, SlowWriterAndSeveralProducersEngageTheGopDropAndLoseNothingElse) {
    MediaSink sink(std::chrono::microseconds(1500));
    auto session = startedSession(sink.url());
    auto buffer = session->sendingBuffer();
    buffer->setMaxCount(40);
    auto recorder = std::make_shared<sbtest::Recorder>();
    buffer->setDelegate(recorder);

    constexpr int kVideo = 300;
    constexpr int kAudioEach = 300;
    std::vector<std::thread> producers;
    producers.emplace_back([&] {
        session->pushBuffer(sbtest::tag('H', 0), {});
        for (int i = 0; i < kVideo; ++i) {
            session->pushBuffer(sbtest::tag(i % 15 ? 'P' : 'I', static_cast<uint32_t>(40 * (i + 1)), 20000), {});
        }
    });
    for (int p = 0; p < 2; ++p) {
        producers.emplace_back([&, p] {
            if (p == 0) session->pushBuffer(sbtest::tag('A', 0), {});
            for (int i = 0; i < kAudioEach; ++i) {
                session->pushBuffer(sbtest::tag('a', static_cast<uint32_t>(23 * (i + 1) + p), 300), {});
            }
        });
    }
    for (auto& t : producers) t.join();
    ASSERT_TRUE(drained(session));
    session->stop(true);
    ASSERT_TRUE(sink.join());

    // The buffer filled up and whole groups of pictures went.
    EXPECT_GT(recorder->full.load(), 0);
    const uint64_t droppedVideo = buffer->droppedVideoFrameCount();
    const uint64_t droppedAudio = buffer->droppedAudioFrameCount();
    EXPECT_GT(droppedVideo, 0u);
    // Everything else reached the server, the sequence headers included, video in order.
    const auto media = sink.media();
    const uint64_t pushed = 1 + kVideo + 1 + 2 * kAudioEach;
    EXPECT_EQ(media.size(), pushed - droppedVideo - droppedAudio);
    int headers = 0;
    uint32_t lastVideo = 0;
    bool interAfterGapWithoutKey = false;
    bool needKey = false;
    for (const auto& m : media) {
        if (m.body.size() >= 2 && m.body[1] == 0) ++headers;
        if (m.type != 9 || m.body[1] == 0) continue;
        EXPECT_GT(m.timestamp, lastVideo);
        const bool key = (static_cast<uint8_t>(m.body[0]) >> 4) == 1;
        // A gap in the 40 ms steps means pictures were dropped: the next one must be a key picture.
        if (lastVideo && m.timestamp - lastVideo > 40) needKey = true;
        if (needKey && !key) interAfterGapWithoutKey = true;
        if (key) needKey = false;
        lastVideo = m.timestamp;
    }
    EXPECT_EQ(headers, 2);
    EXPECT_FALSE(interAfterGapWithoutKey) << "an inter frame went out without its key frame";
}
