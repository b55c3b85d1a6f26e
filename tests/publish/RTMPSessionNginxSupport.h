#pragma once
// What the RTMP session tests against nginx-rtmp share, whatever carries the bytes (TCP, or
// QUIC through the relay): an ffmpeg-made H.264 + AAC sample split into tags, pushing at
// real-time pace, a publisher with a recording delegate, and the ffprobe/ffmpeg checks of
// what nginx recorded.
#include <atomic>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FlvFile.h"
#include "MediaSamples.h"
#include "NginxRtmp.h"
#include "RTMPSessionTestSupport.h"

namespace rtmpsessiontest {

using testpeers::NginxRtmp;

// Why the nginx tests cannot run here ("" when nginx-rtmp, ffmpeg and ffprobe are all there).
inline std::string missingPeers() {
    std::string why;
    if (!NginxRtmp::available(&why)) return "nginx-rtmp is not available: " + why;
    if (!testsupport::programExists("ffmpeg") || !testsupport::programExists("ffprobe")) {
        return "ffmpeg and ffprobe are needed";
    }
    return "";
}

struct Sample {
    std::vector<testsupport::FlvFileTag> tags;  // audio and video only
    size_t pictures = 0;
    size_t audioFrames = 0;
};

// A few seconds of 320x240 25 fps baseline H.264 (a key frame every second) and AAC.
inline Sample makeSample(const std::string& dir, double seconds) {
    Sample s;
    for (auto& t : testsupport::readFlvFile(testsupport::makeFlvFile(dir, 320, 240, 25, seconds, 25))) {
        if (!t.isVideo() && !t.isAudio()) continue;  // the session writes its own onMetaData
        if (t.isVideo() && t.body.size() > 1 && t.body[1] == 1) ++s.pictures;
        if (t.isAudio() && !t.isSequenceHeader()) ++s.audioFrames;
        s.tags.push_back(std::move(t));
    }
    return s;
}

inline FlvTagPtr copyOf(const testsupport::FlvFileTag& t, uint32_t offset = 0) {
    return makeFlvTag(t.type, t.timestamp + offset, t.body.data(), t.body.size());
}

// Pushes the tags as an encoder would hand them over: each at its timestamp after `start`.
inline void pushPaced(RVRTMPSession& session, const std::vector<testsupport::FlvFileTag>& tags,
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
inline bool recordingDone(const NginxRtmp& nginx, const std::string& stream) {
    return testsupport::waitFor([&] { return !nginx.isPublishing(NginxRtmp::kLiveApp, stream); });
}

inline std::string run(const std::vector<std::string>& argv, int* status = nullptr) {
    std::string out;
    const int rc = testsupport::runProgram(argv, &out);
    if (status) *status = rc;
    return out;
}

// "codec,width,height,frames" of the first video stream, "codec,frames" of the first audio.
inline std::string probeStream(const std::string& path, const char* selector, const char* entries) {
    return run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", selector, "-show_entries",
                std::string("stream=") + entries, "-of", "csv=p=0", path});
}

// Per stream, whether the packets' decoding timestamps always grow.
inline bool timestampsIncrease(const std::string& path, std::string* detail) {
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
inline std::string decodeErrors(const std::string& path) {
    int status = 0;
    const std::string out = run({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-enc_time_base", "-1", "-f", "null", "-"}, &status);
    return status == 0 ? out : "exit " + std::to_string(status) + ": " + out;
}

}  // namespace rtmpsessiontest
