/*
 * Routes log lines from any thread to registered loggers. write builds a Message on the caller's
 * thread, so its time and thread id are the caller's. It then hands the Message to one serial
 * queue: callers wait for error lines and for any line once exit has begun, and queue the rest. On
 * that queue each delivery takes a copy of the logger list and passes the line to every logger
 * whose mask has the line's flag. The console logger is registered when the facility is first
 * used, and a normal exit flushes whatever is still queued.
 */
#include "platform/runtime/Log.h"

#include <errno.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/runtime/Clock.h"
#include <tidecast/platform/runtime/DispatchQueue.h>

// Checked by RV_LOG_LINE before any formatting happens.
std::atomic<unsigned> rvStreamDDLogLevel{3};

namespace platform::log {

namespace {

// One entry pairs a logger with the flag bits it takes. The same logger may have several entries
// with different masks.
struct Registered {
    std::shared_ptr<Logger> logger;
    unsigned mask;
};

void flushAtExit();

struct Facility {
    std::mutex mutex;
    std::vector<Registered> loggers;
    std::shared_ptr<Logger> console = std::make_shared<ConsoleLogger>();
    // Its own queue, created directly so logging never depends on another component.
    std::shared_ptr<DispatchQueue> queue = DispatchQueue::create("rova.log.queue");

    // Set once the process is exiting: from then on every line is written before the call
    // returns, since nothing would be left to write a queued one.
    std::atomic<bool> exiting{false};

    Facility() {
        // Lines that tasks write while the process winds down still reach the loggers.
        queue->setDrainsAtExit(true);
        // The console entry gets mask 31, which takes all five flags. Lines are already filtered
        // by the process-wide level word in the macro, before they get here.
        loggers.push_back({console, 31});
        // Lines queued by the time the process exits normally are written then.
        std::atexit(flushAtExit);
    }

    // The list is copied under the lock and used after the lock is released. A logger that calls
    // addLogger or removeLogger while logging therefore does not deadlock.
    std::vector<Registered> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return loggers;
    }
};

Facility& facility() {
    static Facility* f = new Facility();  // never destroyed: lines may come during exit
    return *f;
}

// The flag is set before flushing, so any line logged during or after the flush is written
// synchronously instead of being left queued.
void flushAtExit() {
    facility().exiting.store(true);
    flush();
}

// Takes the kernel thread id in hex and keeps only its last 8 characters. For example, "1a2b3c4d5"
// becomes "a2b3c4d5".
std::string currentThreadId() {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lx", static_cast<unsigned long>(::syscall(SYS_gettid)));
    std::string s = buf;
    return s.size() > 8 ? s.substr(s.size() - 8) : s;
}

std::string lastPathComponent(const std::string& path) {
    auto pos = path.find_last_of('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

struct LocalTime {
    tm t{};
    int ms = 0;
};

LocalTime localTime(int64_t wallMs) {
    LocalTime lt;
    time_t secs = static_cast<time_t>(wallMs / 1000);
    lt.ms = static_cast<int>(wallMs % 1000);
    // Keeps the millisecond part in 0..999 when wallMs is negative.
    if (lt.ms < 0) lt.ms += 1000;
    localtime_r(&secs, &lt.t);
    return lt;
}

std::string body(const Message& m) {
    std::string s = fmt::format("{}[{}:{}] {} {} {} {} {}:{}", processName(), static_cast<long>(::getpid()),
                                m.threadId, levelLabel(m.flag), m.tag, m.text, m.function,
                                lastPathComponent(m.file), m.line);
    // Each formatted line ends in a newline, so loggers write it as given.
    if (s.empty() || s.back() != '\n') s.push_back('\n');
    return s;
}

}  // namespace

// Matches exact flag values only. A combined value such as 3 gets "[N]".
const char* levelLabel(unsigned flag) {
    switch (flag) {
        case kError: return "[E]";
        case kWarning: return "[W]";
        case kInfo: return "[I]";
        case kDebug: return "[D]";
        case kVerbose: return "[V]";
        default: return "[N]";
    }
}

unsigned levelWordForLevel(unsigned level) {
    // The word for level n has its low n bits set. For example, level 3 gives 7, which is error,
    // warning and info.
    static const unsigned words[] = {0, 1, 3, 7, 15, 31};
    return level <= 5 ? words[level] : 0;
}

std::string processName() {
    // Uses glibc's basename of argv[0]. When it is null or empty, a placeholder name is used
    // instead.
    const char* n = program_invocation_short_name;
    return (n && *n) ? std::string(n) : std::string("<UnnamedApp>");
}

std::string formatConsoleLine(const Message& m) {
    auto lt = localTime(m.wallMs);
    return fmt::sprintf("%04ld-%02ld-%02ld %02ld:%02ld:%02ld:%03d ", static_cast<long>(lt.t.tm_year + 1900),
                        static_cast<long>(lt.t.tm_mon + 1), static_cast<long>(lt.t.tm_mday),
                        static_cast<long>(lt.t.tm_hour), static_cast<long>(lt.t.tm_min),
                        static_cast<long>(lt.t.tm_sec), lt.ms) +
           body(m);
}

std::string formatFileLine(const Message& m) {
    auto lt = localTime(m.wallMs);
    return fmt::sprintf("%04d/%02d/%02d %02d:%02d:%02d:%03d ", lt.t.tm_year + 1900, lt.t.tm_mon + 1,
                        lt.t.tm_mday, lt.t.tm_hour, lt.t.tm_min, lt.t.tm_sec, lt.ms) +
           body(m);
}

// A duplicate needs both the same logger and the same mask. Adding one logger with masks 1 and 3
// gives two entries, and an error line then reaches that logger twice.
void addLogger(std::shared_ptr<Logger> logger, unsigned levelMask) {
    if (!logger) return;
    auto& f = facility();
    std::lock_guard<std::mutex> lock(f.mutex);
    for (auto& r : f.loggers)
        if (r.logger == logger && r.mask == levelMask) return;
    f.loggers.push_back({std::move(logger), levelMask});
}

// Removes every entry of this logger, whatever its mask. Deliveries copy the list when they run,
// so lines still queued no longer reach it.
void removeLogger(const std::shared_ptr<Logger>& logger) {
    auto& f = facility();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.loggers.erase(std::remove_if(f.loggers.begin(), f.loggers.end(),
                                   [&](const Registered& r) { return r.logger == logger; }),
                    f.loggers.end());
}

std::shared_ptr<Logger> consoleLogger() { return facility().console; }

void write(bool synchronous, unsigned levelWord, unsigned flag, const char* file, const char* function,
           unsigned line, const char* tag, std::string text) {
    auto& f = facility();
    auto m = std::make_shared<Message>();
    m->levelWord = levelWord;
    m->flag = flag;
    m->wallMs = Clock::wallMs();
    m->threadId = currentThreadId();
    m->tag = tag ? tag : "";
    m->text = std::move(text);
    m->function = function ? function : "";
    m->file = file ? file : "";
    m->line = line;
    // The lambda shares the Message, which keeps it alive until the queued delivery has run.
    auto deliver = [m] {
        for (auto& r : facility().snapshot()) {
            if (!(r.mask & m->flag)) continue;
            // Exceptions are caught per logger, so one logger that throws does not stop the later
            // ones from getting the line.
            try {
                r.logger->log(*m);
            } catch (...) {
                // A logger that fails must not take the caller down.
            }
        }
    };
    if (synchronous || f.exiting.load()) {
        f.queue->sync(deliver);
    } else {
        f.queue->async(deliver);
    }
}

// Because the queue is serial, this sync task runs only after every delivery queued before it.
// Each logger's flush therefore follows those lines.
void flush() {
    auto& f = facility();
    f.queue->sync([] {
        for (auto& r : facility().snapshot()) r.logger->flush();
    });
}

void ConsoleLogger::log(const Message& m) {
    std::string line = formatConsoleLine(m);
    // With a sink set, the line goes only to the sink and never reaches standard error.
    if (sink_) {
        sink_(line);
        return;
    }
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        // Loops until the whole line is written. It retries on EINTR, continues after partial
        // writes, and drops the rest on any other failure.
        ssize_t n = ::write(2, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace platform::log
