// Logs lines that go through the facility's queue, then returns from main at once: every one
// of them must reach standard error and the file logger. Usage: log_exit_program <caches dir> <count>
#include <cstdlib>

#include "core/support/RVLogger.h"
#include <tidecast/platform/foundation/Application.h>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    auto app = platform::Application::shared();
    app->setBundleIdentifier("com.example.exit");
    app->setCachesDirectory(argv[1]);
    RVLogger::enableFileLogger();
    const int count = std::atoi(argv[2]);
    for (int i = 1; i <= count; ++i) RVLogWarn(kRVLogTagStreaming, "queued line %d of %d", i, count);
    return 0;
}
