#pragma once
// The logging facade: the process-wide level word (rvStreamDDLogLevel, bits 1 error,
// 2 warning, 4 info, 8 debug, 16 verbose; 3 at start), the console logger that is always
// on, and a rolling file logger the application may add. Lines are written with the
// RVLog* macros of platform/runtime/Log.h and a tag from platform/runtime/LogTags.h.
//
// The file logger writes "<bundle identifier, else process name> yyyy-MM-dd HH-mm.log"
// files into "Rova/Logs" under Application's caches directory, rolls a file at 6 MiB or
// after 24 hours, and keeps at most 10 files and 20 MiB. It is made on first use and never
// removed. Adding it again with the same level changes nothing; adding it with another
// level replaces its level (it is never registered twice, so no line is written twice).
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime/LogTags.h"
#include "platform/runtime/Log.h"
#include "platform/runtime/RollingFileLogger.h"

class RVLogger {
public:
    // Adds the console logger with level 31. Runs when the library is loaded; calling it
    // again changes nothing.
    static void load();
    static void enableFileLogger();  // enableFileLoggerWithLogLevel(31)
    // `level` is a mask of the level bits (31: everything the level word lets through).
    static void enableFileLoggerWithLogLevel(unsigned level);
    // Public level 0..5 -> level word 0, 1, 3, 7, 15, 31; above 5 -> 0 (nothing is logged).
    static void setLogLevel(unsigned level);
    static std::shared_ptr<RVLogger> sharedLogger();

    // The file logger, made with its settings on first use.
    std::shared_ptr<platform::log::RollingFileLogger> fileLogger();
    // The mask the file logger is registered with, or nullopt while it is not.
    std::optional<unsigned> fileLoggerLevel() const;

private:
    RVLogger() = default;
    mutable std::mutex mutex_;
    std::shared_ptr<platform::log::RollingFileLogger> fileLogger_;
    std::optional<unsigned> fileLoggerLevel_;
};
