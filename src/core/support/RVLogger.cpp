/*
 * Registers a console logger once when the library loads and, on request, a lazily built rolling
 * file logger under the caches directory. The shared instance's mutex guards both the file logger
 * and the mask it is registered with, so enabling and querying can come from any thread.
 */
#include "core/support/RVLogger.h"

#include <tidecast/platform/foundation/Application.h>
#include "platform/foundation/Files.h"

namespace {
// The console logger goes in as soon as the library is loaded.
[[maybe_unused]] const bool g_loaded = (RVLogger::load(), true);
}  // namespace

void RVLogger::load() {
    // call_once keeps the load-time call and any later explicit call from adding the console
    // logger twice.
    static std::once_flag once;
    std::call_once(once, [] { platform::log::addLogger(platform::log::consoleLogger(), 31); });
}

void RVLogger::enableFileLogger() { enableFileLoggerWithLogLevel(31); }

void RVLogger::enableFileLoggerWithLogLevel(unsigned level) {
    auto self = sharedLogger();
    // Fetched before taking the lock, because fileLogger() locks the same mutex, and std::mutex
    // cannot be locked twice by one thread.
    auto logger = self->fileLogger();
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (self->fileLoggerLevel_ == level) return;
    // An engaged level means the logger is already registered, so it is removed first and the new
    // mask replaces the old one rather than adding a second registration.
    if (self->fileLoggerLevel_) platform::log::removeLogger(logger);
    platform::log::addLogger(logger, level);
    self->fileLoggerLevel_ = level;
}

void RVLogger::setLogLevel(unsigned level) {
    rvStreamDDLogLevel.store(platform::log::levelWordForLevel(level), std::memory_order_relaxed);
}

std::shared_ptr<RVLogger> RVLogger::sharedLogger() {
    static auto* shared = new std::shared_ptr<RVLogger>(new RVLogger());  // lives until exit
    return *shared;
}

std::shared_ptr<platform::log::RollingFileLogger> RVLogger::fileLogger() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fileLogger_) {
        auto app = platform::Application::shared();
        platform::log::RollingFileLogger::Settings s;  // size, age, count and quota defaults
        s.directory = platform::files::joinPath(app->cachesDirectory(), "Rova/Logs");
        s.filePrefix = app->bundleIdentifier();
        if (s.filePrefix.empty()) s.filePrefix = platform::Application::processName();
        for (auto& c : s.filePrefix)
            if (c == '/') c = '_';  // the prefix names a file in that one folder
        fileLogger_ = std::make_shared<platform::log::RollingFileLogger>(std::move(s));
    }
    return fileLogger_;
}

std::optional<unsigned> RVLogger::fileLoggerLevel() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fileLoggerLevel_;
}
