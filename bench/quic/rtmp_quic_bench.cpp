// Publishing cost of the RTMP session over QUIC against TCP, in the same run and to the same
// private nginx-rtmp on loopback.
//
// Input: 60 s of 1280x720 30 fps H.264 (baseline, 2.5 Mbit/s) + AAC made by ffmpeg as FLV.
// The tags are pushed through RVRTMPSession as fast as the transport takes them and timed as
// bench/publish/PublishBenchSupport.h says.
//  - TCP: straight to nginx.
//  - QUIC: the socket layer's QUIC transport and the QUIC client (its loop thread is ours and
//    counted) to the QUIC relay, a separate process that carries the stream over TCP into the
//    same nginx. The relay's own CPU time is shown apart.
// Each transport runs `--runs` times (default 3), interleaved; medians reported.
//
// Figures: CPU ms per second of stream, stream bytes per wall second, and QUIC/TCP ratios.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NginxRtmp.h"
#include "TestCertificates.h"
#include "TestSupport.h"
#include "platform/quic/QuicSettings.h"
#include "../publish/PublishBenchSupport.h"

namespace {

using publishbench::median;
using publishbench::Run;

// User + system time of another process, from /proc.
double processCpuSeconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) stime = std::stoul(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The relay program beside this one, running until its standard input closes.
class RelayProcess {
public:
    RelayProcess(const std::string& cert, const std::string& key, uint16_t tcpPort) {
        char self[4096] = {};
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        std::string program = std::string(self, n > 0 ? static_cast<size_t>(n) : 0);
        program = program.substr(0, program.rfind('/') + 1) + "quic_relay";
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const std::string port = std::to_string(tcpPort);
            ::execl(program.c_str(), program.c_str(), cert.c_str(), key.c_str(), port.c_str(), nullptr);
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        std::string text;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') text += c;
        ::close(out[0]);
        if (text.rfind("port ", 0) != 0) throw std::runtime_error("the relay did not start: " + program);
        port_ = static_cast<uint16_t>(std::stoi(text.substr(5)));
    }
    ~RelayProcess() {
        ::close(stdin_);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    uint16_t port_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const int runs = publishbench::runsFromArguments(argc, argv);
    publishbench::requireNginx();
    testsupport::TempDir work("tidecast-bench-quic");
    const publishbench::Input in = publishbench::makeInput(work.path());
    const uint64_t bytes = in.bytes;
    const double streamSeconds = in.streamSeconds;

    const auto certs = testpeers::TestCertificates::create(work.path());
    platform::quic::QuicSettings settings;
    settings.extraCaFile = certs.caFile;
    platform::quic::setQuicSettings(settings);

    testpeers::NginxRtmp nginx;
    RelayProcess relay(certs.serverCertFile, certs.serverKeyFile, nginx.rtmpPort());
    std::vector<double> tcpCpu, tcpWall, quicCpu, quicWall, relayCpu;
    for (int i = 0; i < runs; ++i) {
        const Run tcp = publishbench::timedPublish(in, nginx.rtmpUrl("live", "tcp" + std::to_string(i)));
        const Run quic = publishbench::timedPublish(
            in, nginx.rtmpUrl("live", "quic" + std::to_string(i)) + "?domain=localhost",
            [&](RVRTMPSession& session) {
                session.setDeterminedQuicEnable(true);
                session.setQuicPort(relay.port());
            },
            [&] { return processCpuSeconds(relay.pid()); });
        std::fprintf(stderr, "run %d: TCP cpu %.3f s wall %.3f s | QUIC cpu %.3f s wall %.3f s (relay cpu %.3f s)\n", i,
                     tcp.cpu, tcp.wall, quic.cpu, quic.wall, quic.otherCpu);
        tcpCpu.push_back(tcp.cpu);
        tcpWall.push_back(tcp.wall);
        quicCpu.push_back(quic.cpu);
        quicWall.push_back(quic.wall);
        relayCpu.push_back(quic.otherCpu);
    }

    const double tc = median(tcpCpu), tw = median(tcpWall), qc = median(quicCpu), qw = median(quicWall);
    std::printf("RTMP session publishing, %.0f s of 720p stream (%.1f MB of tags), medians of %d runs\n",
                streamSeconds, bytes / 1e6, runs);
    std::printf("%-26s %18s %14s %10s\n", "", "CPU ms / s stream", "MB/s (wall)", "wall s");
    std::printf("%-26s %18.2f %14.1f %10.3f\n", "TCP to nginx", 1000 * tc / streamSeconds, bytes / tw / 1e6, tw);
    std::printf("%-26s %18.2f %14.1f %10.3f\n", "QUIC through the relay", 1000 * qc / streamSeconds, bytes / qw / 1e6,
                qw);
    std::printf("ratio QUIC/TCP: CPU %.2f, throughput %.2f\n", qc / tc, (bytes / qw) / (bytes / tw));
    std::printf("the relay process (not counted above): %.2f CPU ms / s stream\n",
                1000 * median(relayCpu) / streamSeconds);
    return 0;
}
