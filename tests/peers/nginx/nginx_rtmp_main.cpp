// The nginx-rtmp test peer as a program of its own, for scripts (the demo, the benchmark):
//   nginx_rtmp_peer [--copy-recordings-to DIR]
// starts a private nginx-rtmp exactly as the tests do (same configuration, free loopback
// ports, its own temporary directory), prints "rtmp-port <port>", "http-port <port>" and
// "live-url rtmp://127.0.0.1:<port>/live" once it answers, and runs until SIGTERM or SIGINT.
// It then stops nginx and, when asked, copies the recordings (<stream>.flv) into DIR before
// its directory goes away.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

#include "NginxRtmp.h"

namespace {
std::atomic<bool> gStop{false};
extern "C" void onSignal(int) { gStop = true; }
}  // namespace

int main(int argc, char** argv) {
    std::string copyTo;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--copy-recordings-to") == 0 && i + 1 < argc) {
            copyTo = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--copy-recordings-to DIR]\n", argv[0]);
            return 2;
        }
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    try {
        testpeers::NginxRtmp nginx;
        std::printf("rtmp-port %u\nhttp-port %u\nlive-url rtmp://127.0.0.1:%u/%s\n", unsigned(nginx.rtmpPort()),
                    unsigned(nginx.httpPort()), unsigned(nginx.rtmpPort()), testpeers::NginxRtmp::kLiveApp);
        std::fflush(stdout);
        while (!gStop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        nginx.stop();
        if (!copyTo.empty()) {
            namespace fs = std::filesystem;
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(nginx.directory() + "/rec", ec)) {
                if (entry.path().extension() != ".flv") continue;
                fs::copy_file(entry.path(), fs::path(copyTo) / entry.path().filename(),
                              fs::copy_options::overwrite_existing, ec);
                if (ec) std::fprintf(stderr, "cannot copy %s: %s\n", entry.path().c_str(), ec.message().c_str());
            }
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nginx-rtmp did not start: %s\n", e.what());
        return 1;
    }
}
