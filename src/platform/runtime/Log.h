#pragma once
// The logging facility: one process-wide level word, loggers with their own level masks
// (a console logger on standard error is always present; a rolling file logger can be
// added), and the RVLog* macros that skip all formatting when the line's level is off.
// Lines other than errors are formatted and written on the facility's own serial queue;
// error lines are written before the call returns. A normal exit (return from main or
// exit()) writes every line queued so far, and lines logged during exit are written at once.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <fmt/printf.h>

// Bits: 1 error, 2 warning, 4 info, 8 debug, 16 verbose. Initial value 3.
extern std::atomic<unsigned> rvStreamDDLogLevel;

namespace platform::log {

enum Flag : unsigned { kError = 1, kWarning = 2, kInfo = 4, kDebug = 8, kVerbose = 16 };

struct Message {
    unsigned levelWord = 0;  // the level word when the line was made
    unsigned flag = 0;       // the line's own level
    int64_t wallMs = 0;      // when the line was made
    std::string threadId;    // the calling thread (hex, at most 8 characters)
    std::string tag;
    std::string text;
    std::string function;
    std::string file;        // full path as given
    unsigned line = 0;
};

class Logger {
public:
    virtual ~Logger() = default;
    virtual void log(const Message& m) = 0;
    virtual void flush() {}
};

// "[E]", "[W]", "[I]", "[D]", "[V]" for the flags 1, 2, 4, 8, 16; "[N]" otherwise.
const char* levelLabel(unsigned flag);
// Maps the public level 0..5 to 0, 1, 3, 7, 15, 31; anything above 5 gives 0.
unsigned levelWordForLevel(unsigned level);
std::string processName();  // or "<UnnamedApp>"

// "yyyy-MM-dd HH:mm:ss:SSS name[pid:tid] [W] tag text function file.cpp:line\n"
std::string formatConsoleLine(const Message& m);
// "yyyy/MM/dd HH:mm:ss:SSS name[pid:tid] [W] tag text function file.cpp:line\n"
std::string formatFileLine(const Message& m);

// Adds a logger with a level mask; adding the same logger with the same mask again does
// nothing (one entry per logger and level).
void addLogger(std::shared_ptr<Logger> logger, unsigned levelMask);
void removeLogger(const std::shared_ptr<Logger>& logger);
std::shared_ptr<Logger> consoleLogger();

void write(bool synchronous, unsigned levelWord, unsigned flag, const char* file, const char* function,
           unsigned line, const char* tag, std::string text);
// Waits until every line handed over so far has been written.
void flush();

// Writes lines to standard error (or to a sink, for tests).
class ConsoleLogger : public Logger {
public:
    explicit ConsoleLogger(std::function<void(const std::string&)> sink = nullptr) : sink_(std::move(sink)) {}
    void log(const Message& m) override;

private:
    std::function<void(const std::string&)> sink_;
};

}  // namespace platform::log

#define RV_LOG_LINE(flag_, sync_, tag_, ...)                                                                 \
    do {                                                                                                     \
        const unsigned rv_log_word_ = rvStreamDDLogLevel.load(std::memory_order_relaxed);                   \
        if (rv_log_word_ & (flag_)) {                                                                        \
            ::platform::log::write((sync_), rv_log_word_, (flag_), __FILE__, __func__, __LINE__, (tag_),    \
                                   ::fmt::sprintf(__VA_ARGS__));                                             \
        }                                                                                                    \
    } while (0)

#define RVLogError(tag, ...) RV_LOG_LINE(::platform::log::kError, true, tag, __VA_ARGS__)
#define RVLogWarn(tag, ...) RV_LOG_LINE(::platform::log::kWarning, false, tag, __VA_ARGS__)
#define RVLogInfo(tag, ...) RV_LOG_LINE(::platform::log::kInfo, false, tag, __VA_ARGS__)
#define RVLogDebug(tag, ...) RV_LOG_LINE(::platform::log::kDebug, false, tag, __VA_ARGS__)
#define RVLogVerbose(tag, ...) RV_LOG_LINE(::platform::log::kVerbose, false, tag, __VA_ARGS__)
