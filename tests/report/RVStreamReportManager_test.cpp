// The report uploader against the HTTPS test peer: what each path sends (bodies gunzipped at
// the peer), the reply-driven intervals, the ring of files with its index across managers,
// damaged state on disk, and writers racing the uploader.
#include "report/RVStreamReportManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "HttpsTestServer.h"
#include "ReportTestSupport.h"
#include "TestSupport.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Json.h"
#include <tidecast/platform/foundation/Settings.h>
#include "platform/runtime/Clock.h"
#include "report/RVStreamQoS.h"

namespace {

using reporttest::wholeLines;
using Lines = std::vector<std::string>;

// A record whose line is exactly `length` bytes: "<type>\t<id>\t<padding>\n".
RVQoSRecord recordOfLength(const std::string& type, const std::string& id, size_t length) {
    // The fixed part is the type, the id, two tabs and the newline. For example, "stream.v5" (9
    // bytes) with id "c" (1 byte) gives 13, so a 120-byte line gets 107 padding bytes.
    const size_t fixed = type.size() + id.size() + 3;
    // When the requested length is no more than the fixed part, one padding byte is still added,
    // so the line comes out longer than asked.
    return {type, id, std::string(length > fixed ? length - fixed : 1, 'p')};
}

std::string lineOf(const RVQoSRecord& r) { return RVQoSReportLine(r); }

// Whole lines of `each` bytes, `count` of them, ids "<prefix><i>".
Lines makeLines(const std::string& prefix, size_t count, size_t each) {
    Lines out;
    for (size_t i = 0; i < count; ++i) out.push_back(lineOf(recordOfLength("network_change.v5", prefix + std::to_string(i), each)));
    return out;
}

// The concatenation is what a file holds after those lines were written to it in order.
std::string joined(const Lines& lines) {
    std::string s;
    for (const auto& l : lines) s += l;
    return s;
}

std::string indexText(int64_t r, int64_t rp, int64_t w, int64_t wp) {
    return platform::json::dump({{"read_file_index", r},
                                 {"read_file_position", rp},
                                 {"write_file_index", w},
                                 {"write_file_position", wp}});
}

class ReportManager : public ::testing::Test {
protected:
    // Both upload paths answer "{}" unless a test overrides them. The directory exists up front
    // because tests place log files and an index in it before creating a manager.
    void SetUp() override {
        platform::Settings settings;
        settings.reportURL = server_.baseURL();
        settings.extraCAFile = server_.caFile();
        platform::Settings::setCurrent(settings);
        replyWith("/raw/log/stream-v5", "{}");
        replyWith("/raw/log/misc-v5", "{}");
        std::filesystem::create_directories(dir());
    }
    void TearDown() override { platform::Settings::setCurrent({}); }

    std::string dir() const { return dir_.path() + "/Rova_QOS_Log"; }
    std::string file(const std::string& name) const { return dir() + "/" + name; }
    // Several managers may be created in turn on the same directory; each one starts from whatever
    // index and files are on disk.
    std::shared_ptr<RVStreamReportManager> make() { return RVStreamReportManager::create({.directory = dir()}); }

    // Later calls replace the reply for that path.
    void replyWith(const std::string& path, const std::string& body, int status = 200) {
        server_.reply("POST", path, {status, {{"Content-Type", "application/json"}}, body});
    }

    // Every line the peer received on `path`, in order; each body one gzip member of whole lines.
    Lines received(const std::string& path) {
        // Fails the test for any request on the path that is not a gzip POST. Each body is
        // gunzipped and split into whole lines, concatenated in arrival order.
        Lines out;
        for (const auto& req : server_.requests()) {
            if (req.path != path) continue;
            EXPECT_EQ(req.method, "POST");
            EXPECT_EQ(req.header("Content-Type").value_or(""), "application/x-gzip");
            Lines lines = wholeLines(reporttest::gunzipText(req.body));
            out.insert(out.end(), lines.begin(), lines.end());
        }
        return out;
    }
    size_t requestsTo(const std::string& path) {
        size_t n = 0;
        for (const auto& req : server_.requests()) n += req.path == path;
        return n;
    }

    // One log-timer tick, waited for.
    void tick(const std::shared_ptr<RVStreamReportManager>& m) {
        // sendLog only queues the upload, so the test syncs on the send queue to wait for it.
        m->sendLog();
        m->sendQueue()->sync([] {});
    }
    // Real-time work handed over so far, waited for.
    void flushRealTime(const std::shared_ptr<RVStreamReportManager>& m) {
        // The real-data queue is synced first, since work on it can queue a send; the send queue's
        // sync then waits for that send as well.
        m->realDataQueue()->sync([] {});
        m->sendQueue()->sync([] {});
    }
    // Ticks until everything written was sent and a tick sends nothing more.
    void drain(const std::shared_ptr<RVStreamReportManager>& m) {
        // The ring counts as drained when read and write positions are equal and a tick made no
        // new request. The cap of 400 ticks turns a ring that never drains into a failure instead
        // of a hang.
        for (int i = 0; i < 400; ++i) {
            const size_t before = server_.requestCount();
            tick(m);
            const auto p = m->ringPosition();
            if (p.readFileIndex == p.writeFileIndex && p.readFilePosition == p.writeFilePosition &&
                server_.requestCount() == before)
                return;
        }
        ADD_FAILURE() << "the ring did not drain";
    }

    testsupport::TempDir dir_{"tidecast-report"};
    testpeers::HttpsTestServer server_;
};

TEST_F(ReportManager, RecordsTakeTheirPathsAsLinesInGzipBodies) {
    auto m = make();
    const RVQoSRecord start = {std::string("stream_start.v5"), int64_t{1700000000000}, std::string("D"), uint64_t{25}};
    const RVQoSRecord stream = {std::string("stream.v5"), int64_t{1700000001000}, std::string("D"), uint64_t{15}};
    const RVQoSRecord network = {std::string("network_change.v5"), int64_t{1700000002000}, std::string("WIFI")};
    const RVQoSRecord began = {std::string("ios_audio_interrupt_began.v5"), int64_t{1700000003000}};
    const RVQoSRecord ended = {std::string("ios_audio_interrupt_end.v5"), int64_t{1700000004000}};
    const RVQoSRecord end = {std::string("stream_end.v5"), int64_t{1700000005000}, int64_t{-1004}};
    auto& center = platform::NotificationCenter::defaultCenter();
    // The records are posted without a sender, so the manager takes them by notification name
    // alone.
    auto post = [&](const char* name, const RVQoSRecord& r) { center.post(name, nullptr, {{kRVQoSMessageKey, r}}); };
    post(RVQoSStreamStartPostNotification, start);
    post(RVQoSStreamPostNotification, stream);
    post(RVQoSNetworkPostNotification, network);
    post(RVQoSAudioInterruptBeganPostNotification, began);
    post(RVQoSAudioInterruptEndPostNotification, ended);
    post(RVQoSStreamEndPostNotification, end);  // sends the real-time buffer at once

    // The real-time path carries only stream_start, stream and stream_end lines, in the order
    // posted.
    ASSERT_TRUE(server_.waitForRequest("POST", "/raw/log/stream-v5"));
    EXPECT_EQ(received("/raw/log/stream-v5"),
              (Lines{"stream_start.v5\t1700000000000\tD\t25\n", "stream.v5\t1700000001000\tD\t15\n",
                     "stream_end.v5\t1700000005000\t-1004\n"}));
    // The persisted path carries every record except stream.v5, so stream_start and stream_end
    // reach both paths.
    tick(m);
    EXPECT_EQ(received("/raw/log/misc-v5"),
              (Lines{lineOf(start), lineOf(network), lineOf(began), lineOf(ended), lineOf(end)}));
}

TEST_F(ReportManager, RealTimeBufferHoldsFiveKilobytesAndAlwaysTakesTheEnd) {
    auto m = make();
    // The real-time limit is 5120 bytes. The 5000-byte line leaves 120, so the 200-byte line is
    // dropped, the 120-byte line fits exactly, and the end line is taken regardless.
    const RVQoSRecord big = recordOfLength("stream.v5", "a", 5000);
    const RVQoSRecord tooLong = recordOfLength("stream.v5", "b", 200);
    const RVQoSRecord fits = recordOfLength("stream.v5", "c", 120);
    const RVQoSRecord end = recordOfLength("stream_end.v5", "d", 3000);
    ASSERT_EQ(lineOf(fits).size(), 120u);
    m->realDataAppendData(big, false);
    m->realDataAppendData(tooLong, false);  // 120 bytes left: dropped
    m->realDataAppendData(fits, false);     // exactly fits
    m->realDataAppendData(end, true);       // taken past the limit and sent at once
    flushRealTime(m);
    EXPECT_EQ(received("/raw/log/stream-v5"), (Lines{lineOf(big), lineOf(fits), lineOf(end)}));

    // The buffer was emptied by the send: an empty buffer sends nothing.
    m->sendRealData();
    flushRealTime(m);
    EXPECT_EQ(requestsTo("/raw/log/stream-v5"), 1u);
}

TEST_F(ReportManager, RepliesSetClampedIntervalsAndAnnounceTheSampleInterval) {
    auto m = make();
    std::mutex mutex;
    std::vector<uint64_t> announced;
    // The observer is registered for this manager as sender, so only its announcements are
    // collected.
    auto observer = platform::NotificationCenter::defaultCenter().addObserver(
        RVQosStreamSampleIntevalNotification, m.get(), nullptr, [&](const platform::Notification& note) {
            auto* v = note.info<uint64_t>(kRVQosSampleIntervalKey);
            ASSERT_NE(v, nullptr);
            std::lock_guard lock(mutex);
            announced.push_back(*v);
        });
    auto announcements = [&] {
        std::lock_guard lock(mutex);
        // Returns what has been announced since the last call and clears the list.
        return std::exchange(announced, {});
    };

    struct Case {
        int status;
        const char* body;
        uint64_t realTime, sample;
        std::vector<uint64_t> announced;
    } realTime[] = {
        {200, R"({"reportInterval": 20})", 60, 30, {}},
        {200, R"({"reportInterval": 120})", 120, 30, {}},
        {200, R"({"reportInterval": 121})", 60, 30, {}},
        {200, R"({"reportInterval": 30, "sampleInterval": 10})", 30, 10, {10}},
        {200, R"({})", 60, 30, {30}},
        {200, R"({"sampleInterval": 61})", 60, 30, {}},
        {200, R"({"sampleInterval": 60})", 60, 60, {60}},
        {200, R"({"reportInterval": "90", "sampleInterval": 45.0})", 60, 30, {30}},  // wrong types: absent
        {200, R"({"reportInterval": -45, "sampleInterval": 20})", 60, 20, {20}},
        {500, R"({"reportInterval": 100, "sampleInterval": 50})", 60, 20, {}},  // failures change nothing
        {200, "not json", 60, 20, {}},
        {200, "", 60, 20, {}},
    };
    int n = 0;
    for (const auto& c : realTime) {
        replyWith("/raw/log/stream-v5", c.body, c.status);
        // An end record makes the buffer send at once; the running n gives each case a distinct
        // line.
        m->realDataAppendData(recordOfLength("stream_end.v5", std::to_string(n++), 80), true);
        flushRealTime(m);
        EXPECT_EQ(m->realDataReportInterval(), c.realTime) << c.body;
        EXPECT_EQ(m->sampleInterval(), c.sample) << c.body;
        EXPECT_EQ(announcements(), c.announced) << c.body;
    }

    // The persisted path takes 30..600, falls back to 120, and never looks at the sample.
    struct LogCase {
        const char* body;
        uint64_t interval;
    } persisted[] = {
        {R"({"reportInterval": 600})", 600},
        {R"({"reportInterval": 601})", 120},
        {R"({"reportInterval": 30, "sampleInterval": 15})", 30},
        {R"({"reportInterval": 29})", 120},
    };
    for (const auto& c : persisted) {
        replyWith("/raw/log/misc-v5", c.body);
        // writeArray returns a null error when the line was stored.
        ASSERT_EQ(m->writeArray(recordOfLength("network_change.v5", std::to_string(n++), 80)), nullptr);
        tick(m);
        EXPECT_EQ(m->logReportInterval(), c.interval) << c.body;
    }
    EXPECT_EQ(m->sampleInterval(), 20u);
    EXPECT_TRUE(announcements().empty());
}

TEST_F(ReportManager, TimersFollowTheRepliedInterval) {
    platform::FakeClock clock;
    auto m = make();
    replyWith("/raw/log/stream-v5", R"({"reportInterval": 120})");
    // The main queue is synced first so that a due timer fires, then the queues its send went
    // through, then the main queue again for the timer set up after the reply.
    auto settle = [&] {
        platform::DispatchQueue::main()->sync([] {});
        flushRealTime(m);
        platform::DispatchQueue::main()->sync([] {});  // a timer re-created after a reply
    };
    m->realDataAppendData(recordOfLength("stream.v5", "1", 60), false);
    // At 59 s nothing has been sent; the default 60 s interval fires at 60 s.
    clock.advanceMs(59'000);
    settle();
    EXPECT_EQ(requestsTo("/raw/log/stream-v5"), 0u);
    clock.advanceMs(1'000);  // 60 s: the first real-time send
    settle();
    EXPECT_EQ(requestsTo("/raw/log/stream-v5"), 1u);
    EXPECT_EQ(m->realDataReportInterval(), 120u);

    m->realDataAppendData(recordOfLength("stream.v5", "2", 60), false);
    // Once the reply has set 120 s, the next send comes 120 s after the first, not 60 s.
    clock.advanceMs(60'000);
    settle();
    EXPECT_EQ(requestsTo("/raw/log/stream-v5"), 1u);  // no longer every 60 s
    clock.advanceMs(60'000);
    settle();
    EXPECT_EQ(requestsTo("/raw/log/stream-v5"), 2u);
    EXPECT_EQ(received("/raw/log/stream-v5").back(), lineOf(recordOfLength("stream.v5", "2", 60)));
}

// The writer wraps from file 100 to file 1; a fresh manager goes on from the index, and the
// uploader sends the old file whole, then the new one up to the writer.
TEST_F(ReportManager, RingWrapsAndResumesFromTheIndex) {
    // Per its comment, the file limit is 65536 bytes. A 100-byte line does not fit after 65500, so
    // the writer moves from file 100 to the next file, which wraps to 1.
    const Lines old = makeLines("old", 131, 500);  // 65500 bytes: 36 short of the limit
    testsupport::writeFile(file("log.100"), joined(old));
    testsupport::writeFile(file("index.json"), indexText(100, 0, 100, 65500));
    const RVQoSRecord first = recordOfLength("network_change.v5", "first", 100);
    const RVQoSRecord second = recordOfLength("network_change.v5", "second", 100);
    {
        auto m = make();
        ASSERT_EQ(m->writeArray(first), nullptr);
        // Read stays at file 100, position 0; the writer is at file 1 after its single 100-byte
        // line.
        EXPECT_EQ(m->ringPosition(), (RVReportRingPosition{100, 0, 1, 100}));
        EXPECT_EQ(testsupport::readFile(file("log.1")), lineOf(first));
    }
    auto m = make();
    // A new manager takes the same position from index.json.
    EXPECT_EQ(m->ringPosition(), (RVReportRingPosition{100, 0, 1, 100}));
    ASSERT_EQ(m->writeArray(second), nullptr);
    drain(m);
    Lines expected = old;
    expected.push_back(lineOf(first));
    expected.push_back(lineOf(second));
    EXPECT_EQ(received("/raw/log/misc-v5"), expected);
    // One request sends log.100 whole, and a second sends log.1 up to the writer's 200 bytes.
    EXPECT_EQ(requestsTo("/raw/log/misc-v5"), 2u);
    // Once a file has been sent whole, it is deleted.
    EXPECT_FALSE(platform::files::exists(file("log.100")));
    EXPECT_EQ(m->ringPosition(), (RVReportRingPosition{1, 200, 1, 200}));
    EXPECT_EQ(platform::json::loadFile(file("index.json")), platform::json::parseObject(indexText(1, 200, 1, 200)));
}

// When the next file is still the uploader's, new lines are refused rather than written over
// unsent ones; once it is sent the writer moves on.
TEST_F(ReportManager, FullRingRefusesLinesInsteadOfOverwriting) {
    const Lines unsent = makeLines("unsent", 10, 300);
    const Lines writing = makeLines("writing", 131, 500);
    testsupport::writeFile(file("log.5"), joined(unsent));
    testsupport::writeFile(file("log.4"), joined(writing));
    // The writer's file log.4 is full, and the next file, log.5, is still unsent at the reader's
    // position 0.
    testsupport::writeFile(file("index.json"), indexText(5, 0, 4, 65500));
    auto m = make();
    // Instead of writing over log.5, the line is refused with the report domain's files-full
    // error, and neither the file nor the position changes.
    auto refused = m->writeArray(recordOfLength("network_change.v5", "refused", 100));
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->domain, kRVStreamReportErrorDomain);
    EXPECT_EQ(refused->code, kRVStreamReportFilesFull);
    EXPECT_EQ(testsupport::readFile(file("log.5")), joined(unsent));
    EXPECT_EQ(m->ringPosition(), (RVReportRingPosition{5, 0, 4, 65500}));

    tick(m);  // log.5 sent whole; the missing files after it are skipped up to the writer's
    // After log.5, the reader skips the absent files 6 to 100 and 1 to 3 and stops at the writer's
    // file 4.
    EXPECT_EQ(m->ringPosition(), (RVReportRingPosition{4, 0, 4, 65500}));
    const RVQoSRecord next = recordOfLength("network_change.v5", "next", 100);
    ASSERT_EQ(m->writeArray(next), nullptr);
    // The freed log.5 now takes the writer's new line at position 100.
    EXPECT_EQ(m->ringPosition(), (RVReportRingPosition{4, 0, 5, 100}));
    drain(m);
    Lines expected = unsent;
    expected.insert(expected.end(), writing.begin(), writing.end());
    expected.push_back(lineOf(next));
    EXPECT_EQ(received("/raw/log/misc-v5"), expected);
}

// An index that cannot be trusted is rebuilt from the files: nothing on disk is lost, every
// line arrives whole, the new line exactly once.
TEST_F(ReportManager, DamagedIndexIsRebuiltFromTheFiles) {
    // log.1 holds 600 bytes in three lines and log.2 holds 300 bytes in two.
    const Lines a = makeLines("a", 3, 200), b = makeLines("b", 2, 150);
    // The index cases cover a missing index, text that does not parse, JSON that is not an object,
    // an empty object, file indexes outside 1 to 100, a negative position, a read position past
    // the write position, and a file index stored as a string.
    const std::optional<std::string> cases[] = {
        std::nullopt,  // no index at all
        "garbage{",
        "",
        "[1, 2, 3]",
        "{}",
        indexText(0, 0, 2, 300),
        indexText(1, 0, 101, 300),
        indexText(1, -5, 2, 300),
        indexText(2, 500, 2, 100),
        R"({"read_file_index":"1","read_file_position":0,"write_file_index":2,"write_file_position":300})",
    };
    for (const auto& index : cases) {
        SCOPED_TRACE(index.value_or("(none)"));
        std::filesystem::remove_all(dir());
        std::filesystem::create_directories(dir());
        server_.clearRequests();
        testsupport::writeFile(file("log.1"), joined(a));
        testsupport::writeFile(file("log.2"), joined(b));
        // Setting the modification times makes log.1 the older file; the expected order, log.1's
        // lines then log.2's, follows that age.
        const auto now = std::filesystem::file_time_type::clock::now();
        std::filesystem::last_write_time(file("log.1"), now - std::chrono::seconds(20));
        std::filesystem::last_write_time(file("log.2"), now - std::chrono::seconds(10));
        if (index) testsupport::writeFile(file("index.json"), *index);

        auto m = make();
        const RVQoSRecord fresh = recordOfLength("network_change.v5", "fresh", 120);
        ASSERT_EQ(m->writeArray(fresh), nullptr);
        drain(m);
        Lines expected = a;
        expected.insert(expected.end(), b.begin(), b.end());
        expected.push_back(lineOf(fresh));
        EXPECT_EQ(received("/raw/log/misc-v5"), expected);
        auto stored = platform::json::loadFile(file("index.json"));
        ASSERT_TRUE(stored);
        // The write index stays at 2: the new line is appended to log.2 rather than starting a new
        // file.
        EXPECT_EQ(platform::json::intOr(*stored, "write_file_index", 0), 2);
    }
}

// Files that do not match the index: a writer's file cut short or torn at its end, lines
// written before the index caught up, and a reader's file that is gone.
TEST_F(ReportManager, DamagedFilesNeverStallOrTearLines) {
    // Two 150-byte lines, 300 bytes in all, so indexText(1, 0, 1, 300) matches the file exactly.
    const Lines two = makeLines("x", 2, 150);
    const Lines other = makeLines("y", 2, 150);
    const std::string extra = lineOf(recordOfLength("network_change.v5", "extra", 150));
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        std::string index;
        Lines expected;  // before the new line
    } cases[] = {
        {"writer's file shorter than its position", {{"log.1", joined(two)}}, indexText(1, 0, 1, 5000), two},
        {"torn tail after the position", {{"log.1", joined(two) + "torn-without-end"}}, indexText(1, 0, 1, 300), two},
        {"torn tail of a file cut short", {{"log.1", joined(two) + "torn"}}, indexText(1, 0, 1, 9000), two},
        {"whole lines beyond the position", {{"log.1", joined(two) + extra}}, indexText(1, 0, 1, 300),
         Lines{two[0], two[1], extra}},
        {"reader's file gone", {{"log.4", joined(two)}, {"log.5", joined(other)}}, indexText(3, 0, 5, 300),
         Lines{two[0], two[1], other[0], other[1]}},
        {"writer's file gone", {}, indexText(1, 0, 1, 300), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir());
        std::filesystem::create_directories(dir());
        server_.clearRequests();
        for (const auto& [name, content] : c.files) testsupport::writeFile(file(name), content);
        testsupport::writeFile(file("index.json"), c.index);

        auto m = make();
        const RVQoSRecord fresh = recordOfLength("network_change.v5", "fresh", 120);
        ASSERT_EQ(m->writeArray(fresh), nullptr);
        const auto p = m->ringPosition();
        // No NUL byte and a size equal to the write position show that the new line was appended
        // right after the file's last whole line, not at a stale offset past the end.
        const std::string written = testsupport::readFile(m->logFilePath(p.writeFileIndex));
        EXPECT_EQ(written.find('\0'), std::string::npos);
        EXPECT_EQ(static_cast<int64_t>(written.size()), p.writeFilePosition);
        drain(m);
        Lines expected = c.expected;
        expected.push_back(lineOf(fresh));
        EXPECT_EQ(received("/raw/log/misc-v5"), expected);
    }
}

TEST_F(ReportManager, FailedPersistedUploadKeepsTheLinesForTheNextTick) {
    // Replies come in this order; a 500, a body that is not JSON, and an empty body all count as
    // failures, and only "{}" succeeds.
    server_.replySequence("POST", "/raw/log/misc-v5",
                          {{500, {}, "busy"}, {200, {}, "not json"}, {200, {}, ""}, {200, {}, "{}"}});
    auto m = make();
    const Lines lines = makeLines("keep", 2, 100);
    ASSERT_EQ(m->writeArray(recordOfLength("network_change.v5", "keep0", 100)), nullptr);
    ASSERT_EQ(m->writeArray(recordOfLength("network_change.v5", "keep1", 100)), nullptr);
    for (int attempt = 0; attempt < 3; ++attempt) {
        tick(m);
        // After each failure the read position stays at 0, so the same two lines are sent again.
        EXPECT_EQ(m->ringPosition(), (RVReportRingPosition{1, 0, 1, 200})) << attempt;
    }
    tick(m);
    EXPECT_EQ(m->ringPosition(), (RVReportRingPosition{1, 200, 1, 200}));
    const Lines got = received("/raw/log/misc-v5");
    // Two lines in each of four requests make eight.
    ASSERT_EQ(got.size(), 8u);  // the same two lines in each of the four requests
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], lines[i % 2]);
    tick(m);  // nothing new: no request
    EXPECT_EQ(requestsTo("/raw/log/misc-v5"), 4u);
}

TEST_F(ReportManager, DisabledPersistedPathAndServiceOff) {
    auto m = make();
    // Disabling stops only the persisted path: the network record writes no log file and makes no
    // misc request, while the end record still goes out in real time.
    m->setEnable(false);
    EXPECT_FALSE(m->isEnable());
    auto& center = platform::NotificationCenter::defaultCenter();
    const RVQoSRecord network = recordOfLength("network_change.v5", "n", 60);
    const RVQoSRecord end = recordOfLength("stream_end.v5", "e", 60);
    center.post(RVQoSNetworkPostNotification, nullptr, {{kRVQoSMessageKey, network}});
    center.post(RVQoSStreamEndPostNotification, nullptr, {{kRVQoSMessageKey, end}});
    flushRealTime(m);
    tick(m);
    EXPECT_FALSE(platform::files::exists(m->logFilePath(1)));
    EXPECT_EQ(requestsTo("/raw/log/misc-v5"), 0u);
    EXPECT_EQ(received("/raw/log/stream-v5"), (Lines{lineOf(end)}));  // real time goes on

    // With no report service nothing is written or sent at all.
    m->setEnable(true);
    // With empty settings there is no report URL, so the one request seen is the earlier real-time
    // send.
    platform::Settings::setCurrent({});
    center.post(RVQoSNetworkPostNotification, nullptr, {{kRVQoSMessageKey, network}});
    center.post(RVQoSStreamEndPostNotification, nullptr, {{kRVQoSMessageKey, end}});
    flushRealTime(m);
    tick(m);
    EXPECT_FALSE(platform::files::exists(m->logFilePath(1)));
    EXPECT_EQ(server_.requestCount(), 1u);
}

// Posting threads and the uploader at once: every line arrives exactly once and whole.
TEST_F(ReportManager, ConcurrentWritersAndUploaderDeliverEveryLineOnce) {
    // 1000 lines of 700 bytes: at 93 lines per 65536-byte file, the writers cross about eleven
    // files while the uploader runs.
    constexpr int kThreads = 4, kEach = 250;
    auto m = make();
    std::atomic<int> writing{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            auto& center = platform::NotificationCenter::defaultCenter();
            for (int i = 0; i < kEach; ++i) {
                const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
                center.post(RVQoSNetworkPostNotification, nullptr,
                            {{kRVQoSMessageKey, recordOfLength("network_change.v5", id, 700)}});
            }
            --writing;
        });
    }
    while (writing.load() > 0) tick(m);
    for (auto& t : threads) t.join();
    drain(m);

    std::map<std::string, int> seen;
    for (const auto& line : received("/raw/log/misc-v5")) ++seen[line];
    // As many distinct lines as were written, each seen once, means none was lost, torn into
    // another line, or sent twice.
    ASSERT_EQ(seen.size(), size_t(kThreads * kEach));
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
            EXPECT_EQ(seen[lineOf(recordOfLength("network_change.v5", id, 700))], 1) << id;
        }
    }
}

}  // namespace
