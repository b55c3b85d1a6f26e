/*
 * Tests the logging front end: how a public level from 0 to 5 becomes a bitmask word of per-line
 * flags, which label each flag gets, and how the global rvStreamDDLogLevel word filters the RV log
 * macros before their arguments are evaluated. It also checks the console and file line formats,
 * and how the rolling file logger splits output by size and prunes it by file count and byte
 * quota. The fixture installs a capturing console logger and restores the global word, so a test
 * that changes the level leaves it as it found it.
 */
#include "platform/runtime/Log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <set>

#include "TestSupport.h"
#include "platform/runtime/RollingFileLogger.h"

namespace plog = platform::log;

namespace {
// Captures formatted console lines; restores the level word afterwards.
struct LogFixture : ::testing::Test {
    // Read before any test body changes the word; TearDown writes it back.
    unsigned savedWord = rvStreamDDLogLevel.load();
    std::mutex m;
    std::vector<std::string> lines;
    // Each formatted line is appended under m, since the callback may run on a thread other than
    // the test's.
    std::shared_ptr<plog::ConsoleLogger> capture = std::make_shared<plog::ConsoleLogger>([this](const std::string& l) {
        std::lock_guard<std::mutex> lock(m);
        lines.push_back(l);
    });
    // Registered with word 31, every flag from 1 to 16, so the captured lines are limited only by
    // the global word each test sets.
    void SetUp() override { plog::addLogger(capture, 31); }
    void TearDown() override {
        // Flush before removal so lines still pending neither arrive after the capture is gone nor
        // leak into the next test.
        plog::flush();
        plog::removeLogger(capture);
        rvStreamDDLogLevel = savedWord;
    }
    std::vector<std::string> taken() {
        // Flush first so every line logged so far has reached the callback; the exchange then
        // hands them over and leaves the buffer empty for the next call.
        plog::flush();
        std::lock_guard<std::mutex> lock(m);
        return std::exchange(lines, {});
    }
};
}  // namespace

TEST(LogLevels, PublicLevelMapsToWord) {
    // Level n sets the low n bits: level 3 gives binary 111, which is 7. Levels 6 and 7 are out of
    // range and give 0, which logs nothing.
    const unsigned expected[] = {0, 1, 3, 7, 15, 31, 0, 0};
    for (unsigned level = 0; level < 8; ++level) EXPECT_EQ(plog::levelWordForLevel(level), expected[level]) << level;
    EXPECT_STREQ(plog::levelLabel(1), "[E]");
    EXPECT_STREQ(plog::levelLabel(2), "[W]");
    EXPECT_STREQ(plog::levelLabel(4), "[I]");
    EXPECT_STREQ(plog::levelLabel(8), "[D]");
    EXPECT_STREQ(plog::levelLabel(16), "[V]");
    // A value that is not a single flag, such as 3 (error plus warning), gets the [N] label.
    EXPECT_STREQ(plog::levelLabel(3), "[N]");
}

TEST_F(LogFixture, InitialWordWritesWarningsButNotDebug) {
    // Word 3 holds flags 1 and 2, errors and warnings, but not the debug flag 8.
    rvStreamDDLogLevel = 3;
    RVLogWarn("Rova-Network", "connect failed %d", 7);
    RVLogDebug("Rova-Network", "not shown");
    auto got = taken();
    ASSERT_EQ(got.size(), 1u);
    // yyyy-MM-dd HH:mm:ss:SSS name[pid:tid] [W] tag text function file:line
    std::regex shape(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:\d{3} \S+\[\d+:[0-9a-f]{1,8}\] \[W\] Rova-Network connect failed 7 \S+ Log_test\.cpp:\d+\n$)");
    // The thread id is lowercase hex of one to eight digits, and the line ends in exactly one
    // newline.
    EXPECT_TRUE(std::regex_match(got[0], shape)) << got[0];
}

TEST_F(LogFixture, LabelComesFromTheLinesOwnLevel) {
    rvStreamDDLogLevel = 31;
    RVLogError("Rova-Utils", "e");
    RVLogInfo("Rova-Utils", "i");
    RVLogVerbose("Rova-Utils", "v");
    auto got = taken();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[0].find(" [E] Rova-Utils e "), std::string::npos) << got[0];
    EXPECT_NE(got[1].find(" [I] Rova-Utils i "), std::string::npos) << got[1];
    EXPECT_NE(got[2].find(" [V] Rova-Utils v "), std::string::npos) << got[2];
}

TEST_F(LogFixture, LevelZeroAndOutOfRangeStopEverything) {
    for (unsigned level : {0u, 6u}) {
        // Level 0 and the out-of-range level 6 both map to word 0, so even the error flag 1 is
        // dropped.
        rvStreamDDLogLevel = plog::levelWordForLevel(level);
        RVLogError("Rova-Utils", "nothing");
    }
    EXPECT_TRUE(taken().empty());
}

TEST_F(LogFixture, DisabledLineDoesNotEvaluateItsArguments) {
    // Word 1 admits errors only, so the debug call must be skipped before expensive() runs;
    // evaluated therefore stays 0.
    rvStreamDDLogLevel = 1;
    int evaluated = 0;
    auto expensive = [&] {
        evaluated++;
        return 1;
    };
    RVLogDebug("Rova-Utils", "%d", expensive());
    EXPECT_EQ(evaluated, 0);
}

TEST(LogFormat, FileLineShape) {
    plog::Message m;
    m.flag = 4;
    // Only the millisecond part 123 is checked exactly; the date and time fields are matched as
    // digits.
    m.wallMs = 1'700'000'000'123;
    m.threadId = "1a2b";
    m.tag = "Rova-Stat";
    m.text = "hello\n";
    m.function = "fn";
    m.file = "/a/b/c.cpp";
    m.line = 12;
    // The file format uses slashes in the date, keeps the text's own trailing newline before the
    // function name, and cuts the path down to c.cpp.
    auto line = plog::formatFileLine(m);
    std::regex shape(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}:123 \S+\[\d+:1a2b\] \[I\] Rova-Stat hello\n fn c\.cpp:12\n$)");
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST(RollingFileLogger, RollsBySizeAndKeepsTheFileCount) {
    testsupport::TempDir dir;
    plog::RollingFileLogger::Settings s;
    s.directory = dir.file("Rova/Logs");
    s.filePrefix = "com.example.app";
    // With 100 characters of text plus the line header, a 300-byte file takes two or three lines
    // before it rolls.
    s.maxFileSize = 300;
    s.maxFiles = 3;
    plog::RollingFileLogger logger(s);
    plog::Message m;
    m.flag = 2;
    m.tag = "Rova-Utils";
    m.text = std::string(100, 'x');
    std::set<std::string> used;
    for (int i = 0; i < 40; ++i) {
        logger.log(m);
        used.insert(logger.currentFilePath());
    }
    EXPECT_GT(used.size(), 5u);  // ~2-3 lines per file
    auto files = logger.logFiles();
    EXPECT_EQ(files.size(), 3u);
    for (auto& f : files) {
        auto name = std::filesystem::path(f).filename().string();
        // Names are the prefix, the date, the hour and minute, and an optional number that keeps
        // files opened within the same minute apart.
        EXPECT_TRUE(std::regex_match(name, std::regex(R"(com\.example\.app \d{4}-\d{2}-\d{2} \d{2}-\d{2}( \d+)?\.log)")))
            << name;
        // Up to 200 bytes over the limit are allowed for the line that crosses it.
        EXPECT_LE(std::filesystem::file_size(f), 300u + 200u);
    }
    // The newest file is the current one.
    EXPECT_EQ(files.back(), logger.currentFilePath());
}

TEST(RollingFileLogger, QuotaDeletesOldestFiles) {
    testsupport::TempDir dir;
    plog::RollingFileLogger::Settings s;
    s.directory = dir.path();
    s.filePrefix = "app";
    s.maxFileSize = 200;
    s.maxFiles = 100;
    // maxFiles of 100 never binds here; the 1000-byte quota is what removes the oldest files.
    s.quotaBytes = 1000;
    plog::RollingFileLogger logger(s);
    plog::Message m;
    m.text = std::string(150, 'y');
    for (int i = 0; i < 50; ++i) logger.log(m);
    uint64_t total = 0;
    for (auto& f : logger.logFiles()) total += std::filesystem::file_size(f);
    EXPECT_LE(total, 1000u + 400u);  // quota plus the file being written
}
