#pragma once
// A file logger that writes UTF-8 lines into "<prefix> <yyyy-MM-dd HH-mm>.log" files in
// one directory, starts a new file when the current one reaches its size limit or age,
// and keeps at most `maxFiles` files and `quotaBytes` bytes (oldest deleted first).
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/Log.h"

namespace platform::log {

class RollingFileLogger : public Logger {
public:
    struct Settings {
        std::string directory;
        std::string filePrefix;                 // bundle identifier, else process name
        uint64_t maxFileSize = 6'291'456;       // 6 MiB
        uint64_t rollingFrequencySec = 86'400;  // 24 h
        unsigned maxFiles = 10;
        uint64_t quotaBytes = 20'971'520;  // 20 MiB
    };

    explicit RollingFileLogger(Settings settings);
    ~RollingFileLogger() override;

    void log(const Message& m) override;
    void flush() override;

    const Settings& settings() const { return settings_; }
    std::string currentFilePath();
    // Closes the current file; the next line opens a new one.
    void rollNow();
    // Log files in the directory, oldest first.
    std::vector<std::string> logFiles() const;

private:
    void openIfNeeded(int64_t nowMs);
    void closeCurrent();
    void enforceLimits();
    std::string newFileName(int64_t nowMs) const;

    Settings settings_;
    std::mutex mutex_;
    int fd_ = -1;
    std::string path_;
    uint64_t size_ = 0;
    int64_t openedMs_ = 0;
};

}  // namespace platform::log
