// Publishing cost of the RTMP session against ffmpeg's stream copy, in the same run and to the
// same private nginx-rtmp on loopback.
//
// Input: 60 s of 1280x720 30 fps H.264 (baseline, 2.5 Mbit/s) + AAC made by ffmpeg as FLV.
// Ours: the FLV tags, made before the clock starts, pushed through RVRTMPSession as fast as
// the socket takes them (the sending buffer is large enough that nothing is dropped); timed
// from the first push until the buffer is empty and the drain has ended. CPU time is this
// process's user + system time over that span (every thread of the session and the runtime).
// Baseline: "ffmpeg -i file.flv -c copy -f flv rtmp://..." (no -re), its own user + system
// time and wall time. Each side runs `--runs` times (default 3), interleaved; medians reported.
//
// Figures: CPU ms per second of stream, stream bytes per wall second, and the ratios.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "FlvFile.h"
#include "MediaSamples.h"
#include "NginxRtmp.h"
#include "TestSupport.h"
#include "publish/RVRTMPSession.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Run {
    double cpu = 0;   // seconds
    double wall = 0;  // seconds
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

Run runSession(const std::vector<testsupport::FlvFileTag>& tags, const std::string& url) {
    auto session = RVRTMPSession::create(
        RVVideoStreamingConfiguration(RVSize{1280, 720}, 30, 60, 2500000, AVVideoProfileLevelH264BaselineAutoLevel),
        RVAudioStreamingConfiguration::defaultConfiguration());
    session->sendingBuffer()->setMaxCount(tags.size() + 16);
    std::vector<FlvTagPtr> prepared;
    prepared.reserve(tags.size());
    for (const auto& t : tags) prepared.push_back(makeFlvTag(t.type, t.timestamp, t.body.data(), t.body.size()));

    std::atomic<int> code{-1};
    session->startWithPushURL(platform::URL::parse(url), [&](int c) { code = c; });
    testsupport::waitFor([&] { return code.load() != -1; }, std::chrono::seconds(30));
    if (code != 0) {
        std::fprintf(stderr, "start failed: %d\n", code.load());
        std::exit(1);
    }

    const double cpu0 = cpuSeconds(RUSAGE_SELF);
    const auto t0 = Clock::now();
    for (auto& tag : prepared) session->pushBuffer(std::move(tag), {});
    while (!(session->sendingBuffer()->isEmpty() && !session->isSending())) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto t1 = Clock::now();
    const double cpu1 = cpuSeconds(RUSAGE_SELF);
    if (!session->isRunning()) {
        std::fprintf(stderr, "the session stopped with an error\n");
        std::exit(1);
    }
    session->stop(true);
    return Run{cpu1 - cpu0, std::chrono::duration<double>(t1 - t0).count()};
}

// `url` empty: the same copy into the null muxer, i.e. ffmpeg's start-up and demuxing alone.
Run runFfmpeg(const std::string& file, const std::string& url) {
    const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
    const auto t0 = Clock::now();
    std::string out;
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-c", "copy"};
    if (url.empty()) {
        argv.insert(argv.end(), {"-f", "null", "-"});
    } else {
        argv.insert(argv.end(), {"-f", "flv", url});
    }
    const int rc = testsupport::runProgram(argv, &out, std::chrono::seconds(300));
    const auto t1 = Clock::now();
    const double cpu1 = cpuSeconds(RUSAGE_CHILDREN);
    if (rc != 0) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", out.c_str());
        std::exit(1);
    }
    return Run{cpu1 - cpu0, std::chrono::duration<double>(t1 - t0).count()};
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    }
    std::string why;
    if (!testpeers::NginxRtmp::available(&why)) {
        std::fprintf(stderr, "nginx-rtmp is not available: %s\n", why.c_str());
        return 1;
    }
    testsupport::TempDir work("tidecast-bench");
    std::fprintf(stderr, "making 60 s of 720p H.264 + AAC...\n");
    const std::string file = testsupport::makeFlvFile(work.path(), 1280, 720, 30, 60, 60, "2500k");
    std::vector<testsupport::FlvFileTag> tags;
    uint64_t bytes = 0;
    double streamSeconds = 0;
    for (auto& t : testsupport::readFlvFile(file)) {
        if (!t.isVideo() && !t.isAudio()) continue;
        bytes += t.body.size();
        streamSeconds = std::max(streamSeconds, t.timestamp / 1000.0);
        tags.push_back(std::move(t));
    }
    std::fprintf(stderr, "%zu tags, %.1f MB, %.1f s of stream\n", tags.size(), bytes / 1e6, streamSeconds);

    testpeers::NginxRtmp nginx;
    std::vector<double> ourCpu, ourWall, ffCpu, ffWall, nullCpu;
    for (int i = 0; i < runs; ++i) {
        const Run ours = runSession(tags, nginx.rtmpUrl("live", "ours" + std::to_string(i)));
        const Run ff = runFfmpeg(file, nginx.rtmpUrl("live", "ffmpeg" + std::to_string(i)));
        nullCpu.push_back(runFfmpeg(file, "").cpu);
        std::fprintf(stderr, "run %d: session cpu %.3f s wall %.3f s | ffmpeg cpu %.3f s wall %.3f s\n", i, ours.cpu,
                     ours.wall, ff.cpu, ff.wall);
        ourCpu.push_back(ours.cpu);
        ourWall.push_back(ours.wall);
        ffCpu.push_back(ff.cpu);
        ffWall.push_back(ff.wall);
    }

    const double oc = median(ourCpu), ow = median(ourWall), fc = median(ffCpu), fw = median(ffWall);
    std::printf("RTMP publish, %.0f s of 720p stream (%.1f MB of tags), medians of %d runs\n", streamSeconds,
                bytes / 1e6, runs);
    std::printf("%-22s %16s %16s %14s\n", "", "CPU ms / s stream", "MB/s (wall)", "wall s");
    std::printf("%-22s %16.2f %16.1f %14.3f\n", "RVRTMPSession", 1000 * oc / streamSeconds, bytes / ow / 1e6, ow);
    std::printf("%-22s %16.2f %16.1f %14.3f\n", "ffmpeg -c copy", 1000 * fc / streamSeconds, bytes / fw / 1e6, fw);
    std::printf("ratio session/ffmpeg: CPU %.2f, throughput %.2f\n", oc / fc, (bytes / ow) / (bytes / fw));
    const double nc = median(nullCpu);
    std::printf("ffmpeg start-up and demuxing alone (-f null): %.2f CPU ms / s stream; ffmpeg's RTMP part about "
                "%.2f, ratio session/that %.2f\n",
                1000 * nc / streamSeconds, 1000 * (fc - nc) / streamSeconds, fc > nc ? oc / (fc - nc) : 0.0);
    return 0;
}
