/*
 * Exercises the logger's level table, the console logger on standard error and the file logger
 * under a private caches folder, including lines still queued when a child program exits.
 * StderrCapture and FileLoggerFixture redirect where output lands, and both call plog::flush
 * before reading, so queued lines are written before the test looks. countOf then counts matches,
 * so tests can demand that a line appears exactly once or not at all.
 */
#include "core/support/RVLogger.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <regex>

#include "TestSupport.h"
#include <tidecast/platform/foundation/Application.h>
#include "platform/foundation/Files.h"

namespace plog = platform::log;

namespace {

size_t countOf(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    // Each search resumes one character past the last match, so overlapping matches count: "aa" in
    // "aaa" gives 2.
    for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
    return n;
}

// Sends standard error into a file for the life of the object.
struct StderrCapture {
    testsupport::TempDir dir;
    std::string path = dir.file("stderr");
    // The copy of standard error is taken in member initialisation, before the constructor body
    // redirects fd 2, so it still refers to the real stream.
    int saved = ::dup(2);
    StderrCapture() {
        // O_TRUNC starts each capture empty; after dup2 the file descriptor is closed so only fd 2
        // keeps the file open.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    void restore() {
        if (saved >= 0) {
            ::dup2(saved, 2);
            ::close(saved);
            // Marking the copy spent makes restore idempotent, so an explicit restore followed by
            // the destructor restores and closes only once.
            saved = -1;
        }
    }
    std::string text() {
        plog::flush();
        return testsupport::readFile(path);
    }
};

// Points the caches directory at a private folder before the file logger is made.
struct FileLoggerFixture : ::testing::Test {
    testsupport::TempDir caches;
    void SetUp() override {
        auto app = platform::Application::shared();
        app->setBundleIdentifier("com.example.live");
        // The test below expects the log directory to be this folder plus "/Rova/Logs", so it must
        // be set before the file logger is first fetched.
        app->setCachesDirectory(caches.path());
    }
    std::string logText() {
        plog::flush();
        std::string all;
        for (const auto& f : RVLogger::sharedLogger()->fileLogger()->logFiles()) all += testsupport::readFile(f);
        return all;
    }
};

}  // namespace

TEST(RVLogger, LevelTable) {
    EXPECT_EQ(rvStreamDDLogLevel.load(), 3u);  // the initial word
    // Levels 0 to 5 map to 2^level - 1 (level 3 gives 7, level 5 gives 31); 6 and above, including
    // 1000 below, give 0, which silences everything.
    const unsigned expected[] = {0, 1, 3, 7, 15, 31, 0, 0, 0};
    for (unsigned level = 0; level < 9; ++level) {
        RVLogger::setLogLevel(level);
        EXPECT_EQ(rvStreamDDLogLevel.load(), expected[level]) << level;
    }
    RVLogger::setLogLevel(1000);
    EXPECT_EQ(rvStreamDDLogLevel.load(), 0u);
}

TEST(RVLogger, ConsoleLoggerIsOnOnceHoweverOftenLoaded) {
    StderrCapture err;
    RVLogger::load();
    RVLogger::load();
    RVLogWarn(kRVLogTagStreaming, "one warning %d", 42);
    RVLogDebug(kRVLogTagStreaming, "a debug line");  // off under the initial word 3
    std::string text = err.text();
    err.restore();
    // load ran twice, so a second console logger would print this line twice; the trailing space
    // matches the text that follows the message.
    EXPECT_EQ(countOf(text, "[W] Rova-Streaming one warning 42 "), 1u) << text;
    EXPECT_EQ(countOf(text, "a debug line"), 0u) << text;

    // Level 5 lets verbose lines through; 6 stops everything, errors included.
    StderrCapture err2;
    // Level 5 gives the word 31, which includes verbose; level 6 gives 0, blocking even the error
    // below.
    RVLogger::setLogLevel(5);
    RVLogVerbose(kRVLogTagUtils, "verbose now");
    RVLogger::setLogLevel(6);
    RVLogError(kRVLogTagUtils, "never shown");
    std::string text2 = err2.text();
    err2.restore();
    EXPECT_EQ(countOf(text2, "[V] Rova-Utils verbose now "), 1u) << text2;
    EXPECT_EQ(countOf(text2, "never shown"), 0u);
}

TEST_F(FileLoggerFixture, FileLoggerSettingsAndLineFormat) {
    auto logger = RVLogger::sharedLogger()->fileLogger();
    ASSERT_TRUE(logger);
    EXPECT_EQ(RVLogger::sharedLogger()->fileLogger(), logger);  // made once
    const auto& s = logger->settings();
    EXPECT_EQ(s.directory, caches.path() + "/Rova/Logs");
    EXPECT_EQ(s.filePrefix, "com.example.live");
    // 6 MiB per file, rolling each 86400 seconds (one day), at most 10 files and 20 MiB in all.
    EXPECT_EQ(s.maxFileSize, 6291456u);
    EXPECT_EQ(s.rollingFrequencySec, 86400u);
    EXPECT_EQ(s.maxFiles, 10u);
    EXPECT_EQ(s.quotaBytes, 20971520u);
    // No file level exists until the file logger is enabled, which then reports 31.
    EXPECT_EQ(RVLogger::sharedLogger()->fileLoggerLevel(), std::nullopt);

    RVLogger::enableFileLogger();
    EXPECT_EQ(RVLogger::sharedLogger()->fileLoggerLevel(), 31u);
    RVLogWarn(kRVLogTagNetwork, "connect to %s failed", "rtmp://h/hub/t?key=");
    std::string text = logText();
    auto files = logger->logFiles();
    ASSERT_EQ(files.size(), 1u);
    std::string name = files[0].substr(files[0].find_last_of('/') + 1);
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(com\.example\.live \d{4}-\d{2}-\d{2} \d{2}-\d{2}\.log)"))) << name;
    // A timestamp to the millisecond, a process name, a bracketed decimal and hex pair, the level
    // letter, the tag and message, then the source file and line; "?" is escaped for the regex.
    std::regex line(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}:\d{3} \S+\[\d+:[0-9a-f]{1,8}\] \[W\] Rova-Network connect to rtmp://h/hub/t\?key= failed \S+ RVLogger_test\.cpp:\d+\n)");
    EXPECT_TRUE(std::regex_search(text, line)) << text;
}

TEST_F(FileLoggerFixture, EnablingAgainChangesNothing) {
    RVLogger::enableFileLogger();
    RVLogger::enableFileLogger();
    RVLogger::enableFileLoggerWithLogLevel(31);
    RVLogWarn(kRVLogTagStat, "first line");
    EXPECT_EQ(countOf(logText(), "first line"), 1u);

    // Another level replaces the entry instead of adding a second one.
    RVLogger::setLogLevel(5);
    // A file level of 7 lets the info line through but not the verbose one, even though the
    // console level 5 allows verbose.
    RVLogger::enableFileLoggerWithLogLevel(7);
    EXPECT_EQ(RVLogger::sharedLogger()->fileLoggerLevel(), 7u);
    RVLogInfo(kRVLogTagStat, "info line");
    RVLogVerbose(kRVLogTagStat, "verbose line");
    std::string text = logText();
    EXPECT_EQ(countOf(text, "info line"), 1u) << text;
    EXPECT_EQ(countOf(text, "verbose line"), 0u) << text;
}

// Lines still queued when a program returns from main are written on the way out, to the
// console and to the file logger, each once and in order.
TEST(RVLogger, LinesQueuedAtExitAreAllWritten) {
    testsupport::TempDir caches;
    const int count = 300;
    std::string out;
    ASSERT_EQ(testsupport::runProgram({LOG_EXIT_PROGRAM, caches.path(), std::to_string(count)}, &out), 0) << out;
    std::string file;
    for (const auto& f : platform::files::listDirectory(caches.path() + "/Rova/Logs").value_or(std::vector<std::string>{}))
        file += testsupport::readFile(caches.path() + "/Rova/Logs/" + f);
    for (const auto* text : {&out, &file}) {
        size_t last = 0;
        for (int i = 1; i <= count; ++i) {
            const std::string needle = "[W] Rova-Streaming queued line " + std::to_string(i) + " of ";
            ASSERT_EQ(countOf(*text, needle), 1u) << (text == &out ? "console" : "file") << " line " << i;
            size_t at = text->find(needle);
            // Rising positions show the lines arrived in the order they were logged.
            EXPECT_GT(at, last);
            last = at;
        }
    }
}
