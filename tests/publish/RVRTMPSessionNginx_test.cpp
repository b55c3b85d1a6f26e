// The RTMP session publishing to a real nginx-rtmp: an ffmpeg-made H.264 + AAC FLV, split
// into tags and pushed at real-time pace, recorded by nginx and checked by ffprobe/ffmpeg;
// the server killed mid-stream; a stop while the drain is busy.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "FlvFile.h"
#include "MediaSamples.h"
#include "NginxRtmp.h"
#include "RTMPSessionTestSupport.h"

using namespace rtmpsessiontest;
using testpeers::NginxRtmp;

namespace {

struct Sample {
    std::vector<testsupport::FlvFileTag> tags;  // audio and video only
    size_t pictures = 0;
    size_t audioFrames = 0;
};

// A few seconds of 320x240 25 fps baseline H.264 (a key frame every second) and AAC.
Sample makeSample(const std::string& dir, double seconds) {
    Sample s;
    for (auto& t : testsupport::readFlvFile(testsupport::makeFlvFile(dir, 320, 240, 25, seconds, 25))) {
        if (!t.isVideo() && !t.isAudio()) continue;  // the session writes its own onMetaData
        if (t.isVideo() && t.body.size() > 1 && t.body[1] == 1) ++s.pictures;
        if (t.isAudio() && !t.isSequenceHeader()) ++s.audioFrames;
        s.tags.push_back(std::move(t));
    }
    return s;
}

FlvTagPtr copyOf(const testsupport::FlvFileTag& t, uint32_t offset = 0) {
    return makeFlvTag(t.type, t.timestamp + offset, t.body.data(), t.body.size());
}

// Pushes the tags as an encoder would hand them over: each at its timestamp after `start`.
void pushPaced(RVRTMPSession& session, const std::vector<testsupport::FlvFileTag>& tags,
               std::chrono::steady_clock::time_point start, uint32_t offset = 0,
               const std::atomic<bool>* cancel = nullptr) {
    for (const auto& t : tags) {
        if (cancel && *cancel) return;
        std::this_thread::sleep_until(start + std::chrono::milliseconds(t.timestamp));
        session.pushBuffer(copyOf(t, offset), {});
    }
}

// A session for the sample's configurations with its delegate's calls recorded.
struct Publisher {
    std::shared_ptr<RVRTMPSession> session = RVRTMPSession::create(
        RVVideoStreamingConfiguration(RVSize{320, 240}, 25, 25, 500000, AVVideoProfileLevelH264BaselineAutoLevel),
        RVAudioStreamingConfiguration::defaultConfiguration(), std::make_shared<RecordingFeed>());
    std::shared_ptr<Events> events = std::make_shared<Events>(session);

    Publisher() { session->setDelegate(events); }
    int start(const std::string& url) {
        Answer answer;
        session->startWithPushURL(platform::URL::parse(url), answer.callback());
        return answer.wait();
    }
};

// The recording is complete once nginx no longer lists the publisher.
bool recordingDone(const NginxRtmp& nginx, const std::string& stream) {
    return testsupport::waitFor([&] { return !nginx.isPublishing(NginxRtmp::kLiveApp, stream); });
}

std::string run(const std::vector<std::string>& argv, int* status = nullptr) {
    std::string out;
    const int rc = testsupport::runProgram(argv, &out);
    if (status) *status = rc;
    return out;
}

// "codec,width,height,frames" of the first video stream, "codec,frames" of the first audio.
std::string probeStream(const std::string& path, const char* selector, const char* entries) {
    return run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", selector, "-show_entries",
                std::string("stream=") + entries, "-of", "csv=p=0", path});
}

// Per stream, whether the packets' decoding timestamps always grow.
bool timestampsIncrease(const std::string& path, std::string* detail) {
    std::istringstream lines(run({"ffprobe", "-v", "error", "-show_entries", "packet=stream_index,dts", "-of", "csv=p=0", path}));
    std::map<int, double> last;
    std::string line;
    size_t packets = 0;
    while (std::getline(lines, line)) {
        const auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        const int stream = std::stoi(line.substr(0, comma));
        const double dts = std::stod(line.substr(comma + 1));
        if (last.count(stream) && dts <= last[stream]) {
            *detail = "stream " + std::to_string(stream) + " goes from " + std::to_string(last[stream]) + " to " +
                      std::to_string(dts);
            return false;
        }
        last[stream] = dts;
        ++packets;
    }
    *detail = std::to_string(packets) + " packets";
    return packets > 0 && last.size() == 2;
}

// ffmpeg's decoders over the whole file: the error output ("" when clean).
std::string decodeErrors(const std::string& path) {
    int status = 0;
    const std::string out = run({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-enc_time_base", "-1", "-f", "null", "-"}, &status);
    return status == 0 ? out : "exit " + std::to_string(status) + ": " + out;
}

// A private nginx, a 3-second sample and a publisher for each test.
class RTMPSessionNginx : public testing::Test {
protected:
    static constexpr uint32_t kSampleMs = 3000;

    void SetUp() override {
        std::string why;
        if (!NginxRtmp::available(&why)) GTEST_SKIP() << "nginx-rtmp is not available: " << why;
        if (!testsupport::programExists("ffmpeg") || !testsupport::programExists("ffprobe")) {
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
        }
        nginx = std::make_unique<NginxRtmp>();
        sample = makeSample(work.path(), kSampleMs / 1000.0);
    }

    testsupport::TempDir work;
    std::unique_ptr<NginxRtmp> nginx;
    Sample sample;
    Publisher p;
    std::shared_ptr<RVRTMPSession>& session = p.session;
    std::shared_ptr<Events>& events = p.events;
};

}  // namespace

TEST_F(RTMPSessionNginx, PublishedStreamIsRecordedAndReadsBackWhole) {
    ASSERT_GT(sample.pictures, 60u);
    ASSERT_EQ(p.start(nginx->rtmpUrl(NginxRtmp::kLiveApp, "cam")), 0);
    EXPECT_TRUE(nginx->waitForPublisher(NginxRtmp::kLiveApp, "cam")) << nginx->statXml();
    pushPaced(*session, sample.tags, std::chrono::steady_clock::now());
    ASSERT_TRUE(testsupport::waitFor([&] { return session->sendingBuffer()->isEmpty() && !session->isSending(); }));
    EXPECT_EQ(session->videoSendCount() + session->audioSendCount(), sample.tags.size());
    session->stop(true);
    EXPECT_EQ(events->withoutStatus(),
              (std::vector<std::string>{"state:1", "connected", "state:2", "state:3", "state:4"}));

    ASSERT_TRUE(recordingDone(*nginx, "cam")) << nginx->statXml();
    const std::string rec = nginx->recordingPath("cam");
    EXPECT_EQ(probeStream(rec, "v:0", "codec_name,width,height,nb_read_frames"),
              "h264,320,240," + std::to_string(sample.pictures) + "\n");
    EXPECT_EQ(probeStream(rec, "a:0", "codec_name,nb_read_frames"),
              "aac," + std::to_string(sample.audioFrames) + "\n");
    std::string detail;
    EXPECT_TRUE(timestampsIncrease(rec, &detail)) << detail;
    EXPECT_EQ(decodeErrors(rec), "");
}

TEST_F(RTMPSessionNginx, ServerKilledMidStreamGivesADisconnectionWithAnError) {
    ASSERT_EQ(p.start(nginx->rtmpUrl(NginxRtmp::kLiveApp, "killed")), 0);
    ASSERT_TRUE(nginx->waitForPublisher(NginxRtmp::kLiveApp, "killed"));

    // The encoders keep producing, round after round of the sample, until the test ends.
    std::atomic<bool> done{false};
    std::thread producer([&] {
        const auto begin = std::chrono::steady_clock::now();
        for (uint32_t round = 0; !done; ++round) {
            const uint32_t offset = round * kSampleMs;
            pushPaced(*session, sample.tags, begin + std::chrono::milliseconds(offset), offset, &done);
        }
    });
    EXPECT_TRUE(testsupport::waitFor([&] { return session->videoSendCount() >= 25; }));

    // Every nginx process dies at once: the workers (which hold the connection), then the master.
    std::ifstream children("/proc/" + std::to_string(nginx->pid()) + "/task/" + std::to_string(nginx->pid()) +
                           "/children");
    for (pid_t child; children >> child;) ::kill(child, SIGKILL);
    ::kill(nginx->pid(), SIGKILL);

    const bool failed = testsupport::waitFor([&] { return !session->isRunning(); }, std::chrono::seconds(30));
    done = true;
    producer.join();
    ASSERT_TRUE(failed) << "the session never noticed the server was gone";
    ASSERT_TRUE(testsupport::waitFor([&] { return !session->isSending(); }));
    const auto list = events->withoutStatus();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[3].rfind("error:", 0), 0u);
    ASSERT_NE(events->lastError(), nullptr);
    EXPECT_EQ(events->lastError()->domain, RVRTMPSessionErrorDomain);
    EXPECT_NE(events->lastError()->code, 0);
    EXPECT_TRUE(events->sendersOk());

    // The owner's stop after the error changes nothing; later pushes are released.
    session->stop(false);
    EXPECT_EQ(events->withoutStatus(), list);
    session->pushBuffer(copyOf(sample.tags.back()), {});
    EXPECT_FALSE(session->isSending());
}

TEST_F(RTMPSessionNginx, StopWhileTheDrainIsBusyEndsCleanly) {
    session->sendingBuffer()->setMaxCount(100000);
    ASSERT_EQ(p.start(nginx->rtmpUrl(NginxRtmp::kLiveApp, "busy")), 0);
    // Everything at once, as after a stall, then the stop right away.
    for (const auto& t : sample.tags) session->pushBuffer(copyOf(t), {});
    session->stop(false);
    ASSERT_TRUE(testsupport::waitFor([&] { return !session->isSending(); }));
    EXPECT_EQ(events->list(), (std::vector<std::string>{"state:1", "connected", "state:2", "state:3", "state:4"}));

    // What went out before the stop is a clean recording.
    ASSERT_TRUE(recordingDone(*nginx, "busy"));
    EXPECT_EQ(decodeErrors(nginx->recordingPath("busy")), "");

    // The session can publish again after the owner cleans the buffer.
    session->sendingBuffer()->clean();
    ASSERT_EQ(p.start(nginx->rtmpUrl(NginxRtmp::kLiveApp, "again")), 0);
    EXPECT_TRUE(nginx->waitForPublisher(NginxRtmp::kLiveApp, "again"));
    session->stop(true);
}
