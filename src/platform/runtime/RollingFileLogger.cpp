/*
 * Writes formatted lines to files in one directory. A file is opened lazily on the first line, and
 * again once the current file reaches its size limit or age. Every time a file is opened, the
 * oldest files are pruned by count and then by total bytes, and the open file is never pruned. The
 * mutex serializes log, flush, rollNow and currentFilePath. Helpers run either from the
 * constructor, the destructor or logFiles, or from a caller that already holds the mutex.
 */
#include "platform/runtime/RollingFileLogger.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/runtime/Clock.h"

namespace platform::log {

namespace fs = std::filesystem;

RollingFileLogger::RollingFileLogger(Settings settings) : settings_(std::move(settings)) {
    std::error_code ec;
    // Errors are ignored here, and the directory is created again each time a file is opened.
    fs::create_directories(settings_.directory, ec);
}

RollingFileLogger::~RollingFileLogger() { closeCurrent(); }

// Numbering example: if "<base>.log" exists and no numbered file does, the next name is "<base>
// 2.log". If only "<base> 5.log" remains, the next name is "<base> 6.log", since max(5, 1) + 1 =
// 6.
std::string RollingFileLogger::newFileName(int64_t nowMs) const {
    time_t secs = static_cast<time_t>(nowMs / 1000);
    tm t{};
    localtime_r(&secs, &t);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H-%M", &t);
    std::string base = settings_.filePrefix + " " + date;
    // Files made within one minute would share a name: number the later ones, always above
    // the highest number in use so a name is never reused while older files remain.
    int highest = 0;
    bool plainUsed = false;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(settings_.directory, ec)) {
        std::string n = e.path().filename().string();
        if (n == base + ".log") plainUsed = true;
        // The length check leaves at least one character between "<base> " and ".log". A number is
        // accepted only if it is all digits and shorter than 9 characters, which keeps stoi within
        // int range.
        if (n.size() > base.size() + 5 && n.rfind(base + " ", 0) == 0 && n.ends_with(".log")) {
            std::string num = n.substr(base.size() + 1, n.size() - base.size() - 5);
            if (!num.empty() && num.find_first_not_of("0123456789") == std::string::npos && num.size() < 9)
                highest = std::max(highest, std::stoi(num));
        }
    }
    std::string name = (!plainUsed && highest == 0) ? base + ".log" : base + " " + std::to_string(std::max(highest, 1) + 1) + ".log";
    return (fs::path(settings_.directory) / name).string();
}

// Only regular ".log" files whose names start with the prefix and a space are listed. Files are
// sorted by modification time, with ties broken by path.
std::vector<std::string> RollingFileLogger::logFiles() const {
    std::vector<std::pair<fs::file_time_type, std::string>> files;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(settings_.directory, ec)) {
        if (!e.is_regular_file(ec) || e.path().extension() != ".log") continue;
        auto name = e.path().filename().string();
        if (name.rfind(settings_.filePrefix + " ", 0) != 0) continue;
        files.emplace_back(e.last_write_time(ec), e.path().string());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (auto& f : files) out.push_back(f.second);
    return out;
}

void RollingFileLogger::closeCurrent() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    path_.clear();
    size_ = 0;
}

void RollingFileLogger::enforceLimits() {
    auto files = logFiles();
    std::error_code ec;
    // Oldest first; the current file is never deleted.
    auto removable = [&](const std::string& p) { return p != path_; };
    // The count limit is applied first, then the byte quota. Both stop early when only the current
    // file is left.
    while (files.size() > settings_.maxFiles) {
        auto it = std::find_if(files.begin(), files.end(), removable);
        if (it == files.end()) break;
        fs::remove(*it, ec);
        files.erase(it);
    }
    uint64_t total = 0;
    for (auto& f : files) total += fs::file_size(f, ec);
    while (total > settings_.quotaBytes) {
        auto it = std::find_if(files.begin(), files.end(), removable);
        if (it == files.end()) break;
        uint64_t sz = fs::file_size(*it, ec);
        fs::remove(*it, ec);
        // min keeps the running total from wrapping below zero when a file's size reads larger
        // than the total.
        total -= std::min(total, sz);
        files.erase(it);
    }
}

void RollingFileLogger::openIfNeeded(int64_t nowMs) {
    // A rollingFrequencySec of 0 turns off rolling by age. The default of 86400 seconds rolls once
    // 86,400,000 ms have passed since the file was opened.
    bool tooOld = fd_ >= 0 && settings_.rollingFrequencySec > 0 &&
                  nowMs - openedMs_ >= static_cast<int64_t>(settings_.rollingFrequencySec) * 1000;
    if (fd_ >= 0 && size_ < settings_.maxFileSize && !tooOld) return;
    closeCurrent();
    std::error_code ec;
    fs::create_directories(settings_.directory, ec);
    path_ = newFileName(nowMs);
    // If the open fails, fd_ stays -1: the line is dropped, and the next line tries to open a file
    // again.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    openedMs_ = nowMs;
    size_ = 0;
    enforceLimits();
}

void RollingFileLogger::log(const Message& m) {
    std::string line = formatFileLine(m);
    std::lock_guard<std::mutex> lock(mutex_);
    // Rolling is judged by the clock when the line is written, not by the time stored in the
    // message.
    openIfNeeded(Clock::wallMs());
    if (fd_ < 0) return;
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
        // size_ counts only the bytes written through this descriptor, and it is what the
        // maxFileSize check uses.
        size_ += static_cast<uint64_t>(n);
    }
}

void RollingFileLogger::flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Asks the kernel to commit the file's data to storage. Lines written earlier are already in
    // the kernel, since log writes straight to the descriptor.
    if (fd_ >= 0) ::fdatasync(fd_);
}

std::string RollingFileLogger::currentFilePath() {
    std::lock_guard<std::mutex> lock(mutex_);
    return path_;
}

void RollingFileLogger::rollNow() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only closes the file. The next log call opens a fresh, possibly numbered name and prunes old
    // files.
    closeCurrent();
}

}  // namespace platform::log
