// tidecast-publish: streams a camera and a microphone through RVMediaStreamingSession (the
// synthetic camera or a video file; a tone or a sound file), encoded as H.264 and AAC, to an
// RTMP URL over TCP or QUIC, printing one status line per second.
//   tidecast-publish --url rtmp://127.0.0.1:1935/live/demo --seconds 10 --beauty --watermark logo.png
// Exit status: 0 after a clean stop (also after Ctrl-C), 1 when publishing failed (also after
// Ctrl-C while a lost connection was being won back: the stream was lost and not won back;
// and after a stop on a link that answered nothing, which left the server without the
// closing commands), 2 for a bad command line.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "PublishOptions.h"
#include "PublishPipeline.h"
#include <tidecast/core/env/RVStreamingEnv.h>

namespace {

std::atomic<bool> gInterrupted{false};

extern "C" void onSignal(int) { gInterrupted = true; }

std::string programName(const char* argv0) {
    const std::string path = argv0 ? argv0 : "tidecast-publish";
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = programName(argc > 0 ? argv[0] : nullptr);
    const auto parsed = publishexample::parseArguments(std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.help) {
        std::fputs(publishexample::usageText(program).c_str(), stdout);
        return 0;
    }
    if (!parsed.options) {
        std::fprintf(stderr, "%s: %s\n(try %s --help)\n", program.c_str(), parsed.error.c_str(), program.c_str());
        return 2;
    }

    // The program says what happens in its own lines; the library's log stays off (its lines
    // carry the stream's path, which the program never shows, and routine notices).
    RVStreamingEnv::setLogLevel(0);

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // A peer that closes the connection must give an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    publishexample::PipelineHooks hooks;
    hooks.interrupt = &gInterrupted;
    // Declared before the pipeline: a status line may still be on its way while it stops.
    std::mutex printing;
    publishexample::PublishPipeline pipeline(*parsed.options, hooks);
    std::printf("%s\n", pipeline.describe().c_str());
    std::fflush(stdout);
    const auto outcome = pipeline.run([&](const std::string& line) {
        std::lock_guard<std::mutex> lock(printing);
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    });
    {
        std::lock_guard<std::mutex> lock(printing);
        if (outcome.exitCode == 0) {
            std::printf("%s\n", outcome.message.c_str());
        } else {
            std::fflush(stdout);
            std::fprintf(stderr, "%s: %s\n", program.c_str(), outcome.message.c_str());
        }
        std::fflush(stdout);
        std::fflush(stderr);
    }
    // A normal exit: the library winds its own threads down before the process-wide
    // teardown of the GPU and logging layers.
    return outcome.exitCode;
}
