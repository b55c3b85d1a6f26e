#pragma once
// What the RTMP publishing benchmarks share: the input (60 s of 1280x720 30 fps H.264 at
// 2.5 Mbit/s + AAC made by ffmpeg as FLV, split into tags), CPU time readings, medians, and
// one timed publish through RVRTMPSession.
//
// A timed publish pushes the tags, made before the clock starts, as fast as the transport
// takes them (the sending buffer is large enough that nothing is dropped); it is timed from
// the first push until the buffer is empty and the drain has ended. CPU time is this
// process's user + system time over that span (every thread of the session, the runtime and,
// with QUIC, the QUIC client's loop thread).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FlvFile.h"
#include "MediaSamples.h"
#include "NginxRtmp.h"
#include "TestSupport.h"
#include "publish/RVRTMPSession.h"

namespace publishbench {

inline double cpuSeconds(int who = RUSAGE_SELF) {
    rusage u{};
    ::getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// "--runs N" (at least 1), else `fallback`.
inline int runsFromArguments(int argc, char** argv, int fallback = 3) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--runs") return std::max(1, std::atoi(argv[i + 1]));
    }
    return fallback;
}

// Ends the program when nginx-rtmp is not installed.
inline void requireNginx() {
    std::string why;
    if (!testpeers::NginxRtmp::available(&why)) {
        std::fprintf(stderr, "nginx-rtmp is not available: %s\n", why.c_str());
        std::exit(1);
    }
}

struct Input {
    std::string file;  // the FLV ffmpeg made
    std::vector<testsupport::FlvFileTag> tags;  // audio and video only
    uint64_t bytes = 0;
    double streamSeconds = 0;
};

inline Input makeInput(const std::string& dir) {
    Input in;
    std::fprintf(stderr, "making 60 s of 720p H.264 + AAC...\n");
    in.file = testsupport::makeFlvFile(dir, 1280, 720, 30, 60, 60, "2500k");
    for (auto& t : testsupport::readFlvFile(in.file)) {
        if (!t.isVideo() && !t.isAudio()) continue;
        in.bytes += t.body.size();
        in.streamSeconds = std::max(in.streamSeconds, t.timestamp / 1000.0);
        in.tags.push_back(std::move(t));
    }
    std::fprintf(stderr, "%zu tags, %.1f MB, %.1f s of stream\n", in.tags.size(), in.bytes / 1e6, in.streamSeconds);
    return in;
}

struct Run {
    double cpu = 0;       // seconds, this process
    double wall = 0;      // seconds
    double otherCpu = 0;  // seconds of whatever `otherCpu` reads, over the same span
};

// One publish of the tags to `url`; `configure` prepares the session before its start.
inline Run timedPublish(const Input& in, const std::string& url,
                        const std::function<void(RVRTMPSession&)>& configure = {},
                        const std::function<double()>& otherCpu = {}) {
    auto session = RVRTMPSession::create(
        RVVideoStreamingConfiguration(RVSize{1280, 720}, 30, 60, 2500000, AVVideoProfileLevelH264BaselineAutoLevel),
        RVAudioStreamingConfiguration::defaultConfiguration());
    session->sendingBuffer()->setMaxCount(in.tags.size() + 16);
    if (configure) configure(*session);
    std::vector<FlvTagPtr> prepared;
    prepared.reserve(in.tags.size());
    for (const auto& t : in.tags) prepared.push_back(makeFlvTag(t.type, t.timestamp, t.body.data(), t.body.size()));

    std::atomic<int> code{-1};
    session->startWithPushURL(platform::URL::parse(url), [&](int c) { code = c; });
    testsupport::waitFor([&] { return code.load() != -1; }, std::chrono::seconds(30));
    if (code != 0) {
        std::fprintf(stderr, "start failed: %d\n", code.load());
        std::exit(1);
    }

    const double other0 = otherCpu ? otherCpu() : 0;
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto& tag : prepared) session->pushBuffer(std::move(tag), {});
    while (!(session->sendingBuffer()->isEmpty() && !session->isSending())) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto t1 = std::chrono::steady_clock::now();
    const double cpu1 = cpuSeconds();
    const double other1 = otherCpu ? otherCpu() : 0;
    if (!session->isRunning()) {
        std::fprintf(stderr, "the session stopped with an error\n");
        std::exit(1);
    }
    session->stop(true);
    return Run{cpu1 - cpu0, std::chrono::duration<double>(t1 - t0).count(), other1 - other0};
}

}  // namespace publishbench
