// The QUIC client's function interface against the QUIC echo server on loopback: start and
// stop, callbacks, handles, the codes of refused and cut-off calls, buffered connections,
// reads with a time limit, and several threads calling at once. Every test runs in its own
// process, so each starts with a fresh client.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Gate.h"
#include "KelpTestHarness.h"
#include "QuicTestCa.h"
#include "QuicTestServer.h"
#include "TestCertificates.h"
#include "TestSupport.h"
#include "quic/KelpClient.h"
#include "quic/kelpclient.h"

using kelptest::pattern;
using testpeers::QuicTestServer;

namespace {

// What the callbacks reported. The user data of every connection is a recorder; the two
// callback tables (1 and 2) call different functions, so an event also says which table
// delivered it.
class Recorder {
public:
    struct Event {
        enum Kind { Connected, Disconnected, WriteBuffered } kind;
        int table;
        int handle;
        int code = 0;
        bool fromRemote = false;
    };

    template <int Table>
    static KELPCLIENT_ConnCallbaks table() {
        return {&onConnected<Table>, &onDisconnected<Table>, &onWriteBuffered<Table>};
    }

    // Runs on the loop thread inside the connected callback (to hold the loop there).
    std::function<void()> whileConnected;

    bool waitFor(Event::Kind kind, int handle) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return find(kind, handle).has_value(); });
    }
    std::optional<Event> event(Event::Kind kind, int handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        return find(kind, handle);
    }

private:
    static Recorder* owner(void* userData) { return static_cast<Recorder*>(userData); }
    template <int Table>
    static void onConnected(void* ud, int handle) {
        owner(ud)->add({Event::Connected, Table, handle});
        if (owner(ud)->whileConnected) owner(ud)->whileConnected();
    }
    template <int Table>
    static void onDisconnected(void* ud, int handle, int error, bool fromRemote) {
        owner(ud)->add({Event::Disconnected, Table, handle, error, fromRemote});
    }
    template <int Table>
    static void onWriteBuffered(void* ud, int handle, size_t) {
        owner(ud)->add({Event::WriteBuffered, Table, handle});
    }

    std::optional<Event> find(Event::Kind kind, int handle) const {
        for (const auto& e : events_)
            if (e.kind == kind && e.handle == handle) return e;
        return std::nullopt;
    }
    void add(Event e) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(e);
        }
        cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

class KelpClientApiTest : public ::testing::Test {
protected:
    void TearDown() override { KELPCLIENT_Terminate(); }

    // A new connection to the echo server whose user data is `recorder`.
    int create(Recorder& recorder) {
        int handle = 0;
        EXPECT_EQ(KELPCLIENT_CreateConn("localhost", "0.0.0.0", 0, "127.0.0.1", server_->port(), &recorder, &handle),
                  KELP_OK);
        return handle;
    }
    int connected(Recorder& recorder) {
        const int handle = create(recorder);
        EXPECT_EQ(KELPCLIENT_ConnConnect(handle), KELP_OK);
        EXPECT_TRUE(recorder.waitFor(Recorder::Event::Connected, handle));
        return handle;
    }
    static int write(int handle, const std::string& data, bool fin = false) {
        return KELPCLIENT_ConnWrite(handle, reinterpret_cast<const uint8_t*>(data.data()), data.size(), fin);
    }
    // Reads through `bc` until `count` bytes have come or a read fails.
    static std::string readExactly(KELPCLIENT_Buffconn* bc, size_t count, int* last = nullptr) {
        std::string out;
        int result = KELP_OK;
        std::vector<uint8_t> chunk(count);
        while (out.size() < count) {
            size_t got = 0;
            result = KELPCLIENT_BuffconnRead(bc, chunk.data(), count - out.size(), &got);
            if (result != KELP_OK) break;
            out.append(reinterpret_cast<const char*>(chunk.data()), got);
        }
        if (last) *last = result;
        return out;
    }
    // Starts the client and connects; the loop thread is then held inside the connected
    // callback until the gate opens, so calls made meanwhile queue behind it. The handle, or 0.
    int connectAndHoldTheLoop(testsupport::Gate& gate) {
        static const auto table = Recorder::table<1>();
        recorder.whileConnected = [&gate] { gate.wait(); };
        if (KELPCLIENT_Initialize(&table) != KELP_OK) return 0;
        const int handle = create(recorder);
        if (KELPCLIENT_ConnConnect(handle) != KELP_OK || !gate.waitArrived()) return 0;
        return handle;
    }
    // Starts the client, connects and wraps the connection in a buffered one with 16-byte
    // buffers; null when any step fails.
    KELPCLIENT_Buffconn* startAndConnectBuffered(int* handle) {
        static const auto table = Recorder::table<1>();
        if (KELPCLIENT_Initialize(&table) != KELP_OK) return nullptr;
        *handle = connected(recorder);
        return KELPCLIENT_AllocBuffconn(*handle, 16, 16);
    }
    // Writes `text` with the FIN; the echo comes back through `bc`, then the end of the stream.
    static void expectEchoToTheEnd(int handle, KELPCLIENT_Buffconn* bc, const std::string& text) {
        ASSERT_EQ(write(handle, text, true), KELP_OK);
        int last = 0;
        EXPECT_EQ(readExactly(bc, text.size() + 1, &last), text);
        EXPECT_EQ(last, KELP_END_OF_STREAM);
    }
    // A round trip through the loop thread: every call queued before it has been handed over
    // once it returns.
    static void syncWithLoop() { EXPECT_EQ(KELPCLIENT_ConnClose(-7), KELP_ERR_NO_CONNECTION); }

    kelptest::QuicTestCa ca_;
    std::unique_ptr<QuicTestServer> server_ = ca_.server();
    // Outlives the client: TearDown stops it, and with it every callback, first.
    Recorder recorder;
};

TEST_F(KelpClientApiTest, SecondInitializeKeepsTheFirstCallbacksUntilTheClientStops) {
    const auto one = Recorder::table<1>();
    const auto two = Recorder::table<2>();
    ASSERT_EQ(KELPCLIENT_Initialize(&one), KELP_OK);
    ASSERT_EQ(KELPCLIENT_Initialize(&two), KELP_OK);
    const int handle = connected(recorder);
    EXPECT_EQ(recorder.event(Recorder::Event::Connected, handle)->table, 1);
    ASSERT_EQ(KELPCLIENT_ConnClose(handle), KELP_OK);
    // The close reported the disconnection before it returned.
    auto closed = recorder.event(Recorder::Event::Disconnected, handle);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->table, 1);
    EXPECT_EQ(closed->code, 16);  // going away
    EXPECT_FALSE(closed->fromRemote);

    // After a stop, the next start takes its own table.
    KELPCLIENT_Terminate();
    ASSERT_EQ(KELPCLIENT_Initialize(&two), KELP_OK);
    ASSERT_EQ(KELPCLIENT_Initialize(&one), KELP_OK);
    const int again = connected(recorder);
    EXPECT_EQ(recorder.event(Recorder::Event::Connected, again)->table, 2);
    EXPECT_EQ(KELPCLIENT_Initialize(nullptr), KELP_ERR_INIT_FAILED);
}

TEST_F(KelpClientApiTest, CallsFailAtOnceWhileTheClientIsStopped) {
    const auto table = Recorder::table<1>();
    // A buffered connection needs no client until it must reach the connection.
    KELPCLIENT_Buffconn* bc = KELPCLIENT_AllocBuffconn(1, 64, 64);
    ASSERT_NE(bc, nullptr);
    uint8_t buffer[128] = {};
    size_t got = 99;
    auto runAll = [&](const char* when) {
        SCOPED_TRACE(when);
        int handle = 0;
        EXPECT_EQ(KELPCLIENT_CreateConn("localhost", "0.0.0.0", 0, "127.0.0.1", server_->port(), &recorder, &handle),
                  KELP_ERR_NOT_RUNNING);
        EXPECT_EQ(handle, 0);
        EXPECT_EQ(KELPCLIENT_ConnConnect(1), KELP_ERR_NOT_RUNNING);
        EXPECT_EQ(write(1, "data"), KELP_ERR_NOT_RUNNING);
        EXPECT_EQ(KELPCLIENT_ConnClose(1), KELP_ERR_NOT_RUNNING);
        EXPECT_EQ(KELPCLIENT_BuffconnRead(bc, buffer, 10, &got), KELP_ERR_NOT_RUNNING);
        EXPECT_EQ(got, 99u);  // left as the caller set it
        EXPECT_EQ(KELPCLIENT_BuffconnWrite(bc, buffer, 10), KELP_OK);  // only collected
        EXPECT_EQ(KELPCLIENT_BuffconnFlush(bc), KELP_ERR_NOT_RUNNING);
        EXPECT_EQ(bc->writePending, 0u);  // dropped with the failed write
        EXPECT_EQ(KELPCLIENT_BuffconnWrite(bc, buffer, 100), KELP_ERR_NOT_RUNNING);
    };
    runAll("before the first start");
    ASSERT_EQ(KELPCLIENT_Initialize(&table), KELP_OK);
    KELPCLIENT_Terminate();
    runAll("after a stop");
    KELPCLIENT_Terminate();  // stopping a stopped client does nothing
    KELPCLIENT_FreeBuffconn(bc);
    KELPCLIENT_FreeBuffconn(nullptr);
}

TEST_F(KelpClientApiTest, TerminateDuringABlockedReadCompletesItAndReportsTheDisconnection) {
    testsupport::Gate gate;
    const int handle = connectAndHoldTheLoop(gate);
    ASSERT_GT(handle, 0);
    KELPCLIENT_Buffconn* bc = KELPCLIENT_AllocBuffconn(handle, 4096, 4096);
    std::atomic<int> readResult{1};
    std::thread reader([&] {
        uint8_t buf[100];
        size_t got = 0;
        readResult = KELPCLIENT_BuffconnRead(bc, buf, sizeof buf, &got);
    });
    ASSERT_TRUE(testsupport::waitFor([] { return KelpClient::Instance().QueuedCalls() == 1; }));
    gate.open();
    syncWithLoop();  // the read is now held by the connection: nothing to read yet
    EXPECT_EQ(readResult.load(), 1);

    KELPCLIENT_Terminate();
    reader.join();
    EXPECT_EQ(readResult.load(), KELP_ERR_CLOSED);
    auto disconnected = recorder.event(Recorder::Event::Disconnected, handle);
    ASSERT_TRUE(disconnected);
    EXPECT_EQ(disconnected->code, 16);  // going away
    EXPECT_FALSE(disconnected->fromRemote);
    KELPCLIENT_FreeBuffconn(bc);
}

TEST_F(KelpClientApiTest, CallsQueuedBehindTheStopFailWithStopped) {
    testsupport::Gate gate;
    const int handle = connectAndHoldTheLoop(gate);
    ASSERT_GT(handle, 0);

    std::atomic<int> writeResult{1};
    std::thread writer([&] { writeResult = write(handle, "never sent"); });
    ASSERT_TRUE(testsupport::waitFor([] { return KelpClient::Instance().QueuedCalls() == 1; }));
    std::thread stopper([] { KELPCLIENT_Terminate(); });
    // The stop marker goes in front of the write.
    ASSERT_TRUE(testsupport::waitFor([] { return KelpClient::Instance().QueuedCalls() == 2; }));
    // While the stop runs, new calls are refused without waiting.
    EXPECT_EQ(KELPCLIENT_ConnConnect(handle), KELP_ERR_NOT_RUNNING);
    gate.open();
    stopper.join();
    writer.join();
    EXPECT_EQ(writeResult.load(), KELP_ERR_STOPPED);
    EXPECT_TRUE(recorder.event(Recorder::Event::Disconnected, handle));
    EXPECT_EQ(KelpClient::Instance().QueuedCalls(), 0u);
}

TEST_F(KelpClientApiTest, HandlesGrowAndAreNeverReusedAcrossRestarts) {
    const auto table = Recorder::table<1>();
    std::vector<int> handles;
    for (int run = 0; run < 3; ++run) {
        ASSERT_EQ(KELPCLIENT_Initialize(&table), KELP_OK);
        const int a = create(recorder);
        const int b = create(recorder);
        EXPECT_EQ(KELPCLIENT_ConnClose(a), KELP_OK);
        EXPECT_EQ(KELPCLIENT_ConnClose(a), KELP_ERR_NO_CONNECTION);
        handles.push_back(a);
        handles.push_back(b);
        KELPCLIENT_Terminate();  // destroys b
    }
    ASSERT_EQ(handles.size(), 6u);
    EXPECT_EQ(handles.front(), 1);
    for (size_t i = 1; i < handles.size(); ++i) EXPECT_GT(handles[i], handles[i - 1]);
}

TEST_F(KelpClientApiTest, CreateConnNeedsTwoLiteralsOfOneFamily) {
    const auto table = Recorder::table<1>();
    ASSERT_EQ(KELPCLIENT_Initialize(&table), KELP_OK);
    struct Case {
        const char* local;
        int localPort;
        const char* remote;
        int remotePort;
        int expected;
    };
    const Case cases[] = {
        {"0.0.0.0", 0, "127.0.0.1", 4433, KELP_OK},
        {"::", 0, "::1", 4433, KELP_OK},
        {"0.0.0.0", 0, "::1", 4433, KELP_ERR_ADDRESS_FAMILY},
        {"::", 0, "127.0.0.1", 4433, KELP_ERR_ADDRESS_FAMILY},
        {"0.0.0.0", 0, "localhost", 4433, KELP_ERR_ADDRESS_FAMILY},
        {"0.0.0.0", 0, "127.0.0.1", 70000, KELP_ERR_ADDRESS_FAMILY},
        {"0.0.0.0", -1, "127.0.0.1", 4433, KELP_ERR_ADDRESS_FAMILY},
        {nullptr, 0, "127.0.0.1", 4433, KELP_ERR_ADDRESS_FAMILY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.local ? c.local : "(null)") + " -> " + c.remote + ":" + std::to_string(c.remotePort));
        int handle = 0;
        EXPECT_EQ(KELPCLIENT_CreateConn("localhost", c.local, c.localPort, c.remote, c.remotePort, &recorder, &handle),
                  c.expected);
        EXPECT_EQ(handle > 0, c.expected == KELP_OK);
    }
}

TEST_F(KelpClientApiTest, ConnectionCallsCheckTheHandleAndTheState) {
    const auto table = Recorder::table<1>();
    ASSERT_EQ(KELPCLIENT_Initialize(&table), KELP_OK);
    uint8_t buf[8];
    size_t got = 0;
    KELPCLIENT_Buffconn* unknown = KELPCLIENT_AllocBuffconn(999, 4, 4);
    EXPECT_EQ(KELPCLIENT_ConnConnect(999), KELP_ERR_NO_CONNECTION);
    EXPECT_EQ(write(999, "x"), KELP_ERR_NO_CONNECTION);
    EXPECT_EQ(KELPCLIENT_BuffconnRead(unknown, buf, sizeof buf, &got), KELP_ERR_NO_CONNECTION);
    EXPECT_EQ(KELPCLIENT_ConnClose(999), KELP_ERR_NO_CONNECTION);
    KELPCLIENT_FreeBuffconn(unknown);

    const int handle = create(recorder);
    KELPCLIENT_Buffconn* bc = KELPCLIENT_AllocBuffconn(handle, 4, 4);
    EXPECT_EQ(write(handle, "x"), KELP_ERR_WRONG_STATE);  // idle
    EXPECT_EQ(KELPCLIENT_BuffconnRead(bc, buf, sizeof buf, &got), KELP_ERR_WRONG_STATE);
    EXPECT_EQ(KELPCLIENT_ConnConnect(handle), KELP_OK);
    EXPECT_EQ(KELPCLIENT_ConnConnect(handle), KELP_ERR_WRONG_STATE);
    EXPECT_TRUE(recorder.waitFor(Recorder::Event::Connected, handle));
    expectEchoToTheEnd(handle, bc, "end");
    EXPECT_EQ(write(handle, "more"), KELP_ERR_WRITE_AFTER_FIN);
    KELPCLIENT_FreeBuffconn(bc);
}

// Small writes collect until the buffer would fill; it then goes out as one write of the
// capacity. A run at least as large as the capacity goes straight through.
TEST_F(KelpClientApiTest, BufferedWritesCollectUntilTheBufferFills) {
    const auto table = Recorder::table<1>();
    ASSERT_EQ(KELPCLIENT_Initialize(&table), KELP_OK);
    const int handle = connected(recorder);
    KELPCLIENT_Buffconn* bc = KELPCLIENT_AllocBuffconn(handle, 4096, 65536);
    ASSERT_NE(bc, nullptr);
    EXPECT_EQ(bc->handle, handle);

    const std::string data = pattern(70'000);
    for (int i = 0; i < 655; ++i)
        ASSERT_EQ(KELPCLIENT_BuffconnWrite(bc, reinterpret_cast<const uint8_t*>(data.data()) + i * 100, 100), 0);
    EXPECT_EQ(bc->writePending, 65'500u);
    syncWithLoop();
    EXPECT_EQ(server_->bytesReceived(), 0u);

    ASSERT_EQ(KELPCLIENT_BuffconnWrite(bc, reinterpret_cast<const uint8_t*>(data.data()) + 65'500, 100), 0);
    EXPECT_EQ(bc->writePending, 64u);
    EXPECT_EQ(readExactly(bc, 65'536), data.substr(0, 65'536));
    // Nothing but the full buffer went out.
    EXPECT_EQ(server_->bytesReceived(), 65'536u);
    uint8_t extra[16];
    size_t got = 0;
    EXPECT_EQ(KELPCLIENT_BuffconnReadTimeout(bc, extra, sizeof extra, &got, 100), KELP_ERR_TIMED_OUT);

    ASSERT_EQ(KELPCLIENT_BuffconnFlush(bc), 0);
    EXPECT_EQ(bc->writePending, 0u);
    EXPECT_EQ(KELPCLIENT_BuffconnFlush(bc), 0);  // nothing pending
    EXPECT_EQ(readExactly(bc, 64), data.substr(65'536, 64));

    // 70,000 bytes with nothing pending: straight through, nothing kept.
    ASSERT_EQ(KELPCLIENT_BuffconnWrite(bc, reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0);
    EXPECT_EQ(bc->writePending, 0u);
    EXPECT_EQ(readExactly(bc, data.size()), data);
    EXPECT_EQ(server_->bytesReceived(), 65'600u + 70'000u);

    // Freeing with pending bytes drops them.
    ASSERT_EQ(KELPCLIENT_BuffconnWrite(bc, reinterpret_cast<const uint8_t*>("dropped"), 7), 0);
    KELPCLIENT_FreeBuffconn(bc);
    bc = KELPCLIENT_AllocBuffconn(handle, 4096, 65536);
    expectEchoToTheEnd(handle, bc, "last");
    KELPCLIENT_FreeBuffconn(bc);
}

TEST_F(KelpClientApiTest, BufferedReadsReadAheadOrGoStraightThrough) {
    const auto table = Recorder::table<1>();
    ASSERT_EQ(KELPCLIENT_Initialize(&table), KELP_OK);
    const int handle = connected(recorder);
    KELPCLIENT_Buffconn* bc = KELPCLIENT_AllocBuffconn(handle, 4096, 65536);
    const std::string data = pattern(3000, 7);

    // At least the read capacity, nothing buffered: straight into the destination.
    ASSERT_EQ(write(handle, data), 0);
    std::vector<uint8_t> big(16'384);
    std::string direct;
    while (direct.size() < data.size()) {
        size_t got = 0;
        ASSERT_EQ(KELPCLIENT_BuffconnRead(bc, big.data(), big.size(), &got), 0);
        ASSERT_GT(got, 0u);
        EXPECT_EQ(bc->readAvailable, 0u);
        direct.append(reinterpret_cast<const char*>(big.data()), got);
    }
    EXPECT_EQ(direct, data);

    // A small read fills the read buffer and returns part of it; the rest is served from the
    // buffer without the client, which is stopped by then.
    ASSERT_EQ(write(handle, data), 0);
    uint8_t small[1000];
    size_t got = 0;
    ASSERT_EQ(KELPCLIENT_BuffconnRead(bc, small, sizeof small, &got), 0);
    ASSERT_GT(got, 0u);
    std::string served(reinterpret_cast<const char*>(small), got);
    const size_t buffered = bc->readAvailable;
    EXPECT_LE(got + buffered, 3000u);
    KELPCLIENT_Terminate();
    while (bc->readAvailable > 0) {
        ASSERT_EQ(KELPCLIENT_BuffconnRead(bc, small, sizeof small, &got), 0);
        served.append(reinterpret_cast<const char*>(small), got);
    }
    EXPECT_EQ(served, data.substr(0, served.size()));
    EXPECT_EQ(KELPCLIENT_BuffconnRead(bc, small, sizeof small, &got), KELP_ERR_NOT_RUNNING);
    KELPCLIENT_FreeBuffconn(bc);
}

TEST_F(KelpClientApiTest, AReadWithATimeLimitGivesUpAndLeavesTheConnectionUsable) {
    int handle = 0;
    KELPCLIENT_Buffconn* bc = startAndConnectBuffered(&handle);
    ASSERT_NE(bc, nullptr);
    uint8_t buf[64];
    size_t got = 5;
    // Straight read and read-ahead alike.
    EXPECT_EQ(KELPCLIENT_BuffconnReadTimeout(bc, buf, sizeof buf, &got, 50), KELP_ERR_TIMED_OUT);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(KELPCLIENT_BuffconnReadTimeout(bc, buf, 4, &got, 50), KELP_ERR_TIMED_OUT);
    EXPECT_EQ(bc->readAvailable, 0u);
    // The withdrawn read is gone: a new one gets the next bytes.
    ASSERT_EQ(write(handle, "hello"), 0);
    std::string echoed;
    while (echoed.size() < 5) {
        ASSERT_EQ(KELPCLIENT_BuffconnReadTimeout(bc, buf, 4, &got, 20'000), 0);
        echoed.append(reinterpret_cast<const char*>(buf), got);
    }
    EXPECT_EQ(echoed, "hello");
    KELPCLIENT_FreeBuffconn(bc);
}

// A read that takes only what has arrived: nothing yet gives 0 bytes at once, the echo once it
// is there (through the read-ahead buffer and straight), then the end of the stream.
TEST_F(KelpClientApiTest, ATryReadTakesOnlyWhatHasArrived) {
    int handle = 0;
    KELPCLIENT_Buffconn* bc = startAndConnectBuffered(&handle);
    ASSERT_NE(bc, nullptr);
    uint8_t buf[64];
    size_t got = 5;
    EXPECT_EQ(KELPCLIENT_BuffconnTryRead(bc, buf, 4, &got), KELP_OK);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(KELPCLIENT_BuffconnTryRead(bc, buf, sizeof buf, &got), KELP_OK);
    EXPECT_EQ(got, 0u);

    ASSERT_EQ(write(handle, "hello, echo", true), KELP_OK);
    std::string echoed;
    int last = KELP_OK;
    const bool ended = testsupport::waitFor([&] {
        last = KELPCLIENT_BuffconnTryRead(bc, buf, echoed.empty() ? 4 : sizeof buf, &got);
        if (last == KELP_OK) echoed.append(reinterpret_cast<const char*>(buf), got);
        return last != KELP_OK;
    });
    EXPECT_TRUE(ended);
    EXPECT_EQ(echoed, "hello, echo");
    EXPECT_EQ(last, KELP_END_OF_STREAM);
    KELPCLIENT_FreeBuffconn(bc);
}

// The callbacks run on the loop thread, where a blocking call would wait for itself: such
// calls, and a stop, are refused there.
TEST_F(KelpClientApiTest, BlockingCallsFromACallbackAreRefused) {
    const auto table = Recorder::table<1>();
    std::atomic<int> fromCallback{1};
    recorder.whileConnected = [&] {
        fromCallback = KELPCLIENT_ConnWrite(1, reinterpret_cast<const uint8_t*>("x"), 1, false);
        KELPCLIENT_Terminate();
    };
    ASSERT_EQ(KELPCLIENT_Initialize(&table), KELP_OK);
    const int handle = connected(recorder);
    ASSERT_TRUE(testsupport::waitFor([&] { return fromCallback.load() != 1; }));
    EXPECT_EQ(fromCallback.load(), KELP_ERR_NOT_RUNNING);
    EXPECT_TRUE(KelpClient::Instance().IsRunning());
    EXPECT_EQ(write(handle, "still running"), KELP_OK);
}

TEST_F(KelpClientApiTest, SeveralThreadsShareTheClient) {
    const auto table = Recorder::table<1>();
    ASSERT_EQ(KELPCLIENT_Initialize(&table), KELP_OK);
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    std::vector<std::string> results(kThreads);
    std::vector<std::string> sent(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        sent[t] = pattern(200'000, 100 + t);
        threads.emplace_back([&, t] {
            const int handle = connected(recorder);
            KELPCLIENT_Buffconn* bc = KELPCLIENT_AllocBuffconn(handle, 4096, 65536);
            std::thread reader([&] { results[t] = readExactly(bc, sent[t].size() + 1); });
            for (size_t off = 0; off < sent[t].size(); off += 1000) {
                // The buffered connection has one writer; reads go through it on another
                // thread but touch only its read half.
                EXPECT_EQ(write(handle, sent[t].substr(off, 1000), off + 1000 >= sent[t].size()), 0);
            }
            reader.join();
            KELPCLIENT_FreeBuffconn(bc);
            EXPECT_EQ(KELPCLIENT_ConnClose(handle), 0);
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(results[t] == sent[t]) << "thread " << t;
}

}  // namespace
