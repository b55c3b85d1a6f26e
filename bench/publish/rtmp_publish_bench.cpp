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
#include "PublishBenchSupport.h"

namespace {

using publishbench::cpuSeconds;
using publishbench::median;
using publishbench::Run;

// `url` empty: the same copy into the null muxer, i.e. ffmpeg's start-up and demuxing alone.
Run runFfmpeg(const std::string& file, const std::string& url) {
    const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
    const auto t0 = std::chrono::steady_clock::now();
    std::string out;
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-c", "copy"};
    if (url.empty()) {
        argv.insert(argv.end(), {"-f", "null", "-"});
    } else {
        argv.insert(argv.end(), {"-f", "flv", url});
    }
    const int rc = testsupport::runProgram(argv, &out, std::chrono::seconds(300));
    const auto t1 = std::chrono::steady_clock::now();
    const double cpu1 = cpuSeconds(RUSAGE_CHILDREN);
    if (rc != 0) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", out.c_str());
        std::exit(1);
    }
    return Run{cpu1 - cpu0, std::chrono::duration<double>(t1 - t0).count(), 0};
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = publishbench::runsFromArguments(argc, argv);
    publishbench::requireNginx();
    testsupport::TempDir work("tidecast-bench");
    const publishbench::Input in = publishbench::makeInput(work.path());
    const std::string& file = in.file;
    const uint64_t bytes = in.bytes;
    const double streamSeconds = in.streamSeconds;

    testpeers::NginxRtmp nginx;
    std::vector<double> ourCpu, ourWall, ffCpu, ffWall, nullCpu;
    for (int i = 0; i < runs; ++i) {
        const Run ours = publishbench::timedPublish(in, nginx.rtmpUrl("live", "ours" + std::to_string(i)));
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
