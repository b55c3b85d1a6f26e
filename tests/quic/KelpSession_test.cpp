// The session and stream layer through a live connection to the echo server: stream ids,
// streams made before and after the handshake, cancelling, server-opened streams, and the
// stream's read interface.
#include <gtest/gtest.h>

#include "KelpTestHarness.h"
#include "QuicTestCa.h"
#include "TestCertificates.h"
#include "QuicTestServer.h"
#include "TestSupport.h"
#include "platform/quic/QuicErrorCodes.h"
#include "quic/KelpUVAlarm.h"

using namespace kelptest;
using testpeers::QuicTestServer;

namespace {

// Counts delegate callbacks in atomics because the loop thread updates them while the test thread
// reads them, as the waitFor on closed does. closedError starts at -1 so a stream that never
// closed can be told apart from one closed with error 0.
struct StreamRecorder : KelpStreamInterface::Delegate {
    std::atomic<int> canRead{0};
    std::atomic<int> closed{0};
    std::atomic<int> closedError{-1};
    std::atomic<bool> closedFromRemote{false};
    void OnCanRead(KelpStreamInterface*) override { ++canRead; }
    void OnClosed(KelpStreamInterface*, int error, bool fromRemote) override {
        closedError = error;
        closedFromRemote = fromRemote;
        ++closed;
    }
};

class KelpSessionTest : public ::testing::Test {
protected:
    KelpSessionInterface* session(Client& c) { return c.conn().session(); }

    QuicTestCa ca_;
    // ca_ is declared before server_ because server_'s initializer calls ca_.server(), and members
    // are initialized in declaration order.
    std::unique_ptr<QuicTestServer> server_ = ca_.server();
    LoopThread loop_;
};

TEST_F(KelpSessionTest, StreamsComeAfterThePresetStreamAndOnlyOnceEncrypted) {
    Client client(loop_, "localhost", server_->host(), server_->port());
    // Connect and the first CreateStream run in the same loop call, so the handshake cannot finish
    // between them. The stream request therefore comes before encryption and must give nullptr.
    bool earlyNull = loop_.call([&] {
        client.conn().Connect(&client.recorder());
        return session(client)->CreateStream({3}) == nullptr;
    });
    EXPECT_TRUE(earlyNull);
    ASSERT_TRUE(client.waitConnected());
    auto ids = loop_.call([&] {
        KelpSessionInterface* s = session(client);
        KelpStreamInterface* a = s->CreateStream({3});
        KelpStreamInterface* b = s->CreateStream({0});
        // A null stream becomes 999, so a failed CreateStream shows up as a mismatch in the
        // comparison below instead of a crash.
        return std::vector<uint32_t>{s->PresetStream()->StreamId(), a ? a->StreamId() : 999u,
                                     b ? b->StreamId() : 999u};
    });
    // The preset stream keeps its fixed id, and the next two streams take 4 and then 8, four
    // apart.
    EXPECT_EQ(ids, (std::vector<uint32_t>{kPresetStreamId, 4u, 8u}));
    // Nothing readable yet on the preset stream: Read gives 0 and the stream is not at its end.
    auto [n, eof] = loop_.call([&] {
        uint8_t b[8];
        KelpStreamInterface* preset = session(client)->PresetStream();
        return std::make_pair(preset->Read(b, sizeof b), preset->IsEOF());
    });
    EXPECT_EQ(n, 0);
    EXPECT_FALSE(eof);
}

TEST_F(KelpSessionTest, DynamicStreamReadsThroughRegions) {
    StreamRecorder rec;  // outlives the connection
    Client client(loop_, "localhost", server_->host(), server_->port());
    ASSERT_EQ(client.connect(), 0);
    ASSERT_TRUE(client.waitConnected());
    KelpStreamInterface* stream = nullptr;
    // 40 writes of 1400 bytes send 56000 bytes in all, and only the last write carries fin.
    const std::string chunk = pattern(1400);
    constexpr int kChunks = 40;
    // Packet-sized writes, so the echo arrives as many separate chunks.
    loop_.call([&] {
        stream = session(client)->CreateStream({3});
        stream->SetDelegate(&rec);
        for (int i = 0; i < kChunks; ++i)
            stream->Write(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size(), i == kChunks - 1);
    });
    // Asks for up to 64 regions without consuming any, and returns how many came back and their
    // total length.
    auto readable = [&] {
        return loop_.call([&] {
            const uint8_t* d[64];
            size_t l[64];
            size_t count = 64;
            stream->GetReadableRegions(d, l, &count);
            size_t total = 0;
            for (size_t i = 0; i < count; ++i) total += l[i];
            return std::make_pair(count, total);
        });
    };
    // At most 16 regions come back, even when 40 are asked for and more are there.
    ASSERT_TRUE(testsupport::waitFor([&] { return readable().first == 16 || rec.closed > 0; }));
    EXPECT_GT(rec.canRead.load(), 0);
    std::string all;
    loop_.call([&] {
        const uint8_t* d[40];
        size_t l[40];
        size_t count = 40;
        // Asking for 40 still yields 16, and the return value and count both report the number of
        // regions filled.
        int n = stream->GetReadableRegions(d, l, &count);
        EXPECT_EQ(n, 16);
        EXPECT_EQ(count, 16u);
        size_t consumed = 0;
        for (int i = 0; i < n; ++i) {
            all.append(reinterpret_cast<const char*>(d[i]), l[i]);
            consumed += l[i];
        }
        // Marks every byte of those 16 regions consumed, so the Read calls below carry on right
        // after them and nothing is read twice.
        stream->MarkConsumed(consumed);
    });
    // Read the rest as it comes, up to the end of the stream.
    bool eof = false;
    ASSERT_TRUE(testsupport::waitFor([&] {
        loop_.call([&] {
            // After the end has been seen, later polls return here without calling the stream
            // again.
            if (eof) return;
            uint8_t buf[4096];
            int n;
            while ((n = stream->Read(buf, sizeof buf)) > 0) all.append(reinterpret_cast<char*>(buf), n);
            eof = stream->IsEOF();  // the stream may be gone once everything is read
        });
        return eof;
    }));
    EXPECT_EQ(all.size(), chunk.size() * kChunks);
    EXPECT_TRUE(all == [&] {
        std::string s;
        for (int i = 0; i < kChunks; ++i) s += chunk;
        return s;
    }());
    // The close reported after the end of the data has error 0 and is marked as coming from the
    // remote side.
    ASSERT_TRUE(testsupport::waitFor([&] { return rec.closed.load() == 1; }));
    EXPECT_EQ(rec.closedError.load(), 0);
    EXPECT_TRUE(rec.closedFromRemote.load());
}

TEST_F(KelpSessionTest, CancelResetsOnlyOpenStreams) {
    StreamRecorder rec;  // outlives the connection
    Client client(loop_, "localhost", server_->host(), server_->port());
    ASSERT_EQ(client.connect(), 0);
    ASSERT_TRUE(client.waitConnected());
    loop_.call([&] {
        KelpSessionInterface* s = session(client);
        s->CancelStream(99);  // not open: nothing happens
        EXPECT_FALSE(s->IsOpenStream(99));
        KelpStreamInterface* stream = s->CreateStream({3});
        stream->SetDelegate(&rec);
        stream->Write(reinterpret_cast<const uint8_t*>("x"), 1, false);
        EXPECT_TRUE(s->IsOpenStream(stream->StreamId()));
        // CancelStream calls OnClosed inside this call, which is why the count can be checked
        // before leaving the loop thread.
        s->CancelStream(stream->StreamId());
        // Closed for us at once.
        EXPECT_EQ(rec.closed.load(), 1);
        // 4 is the id that the first stream created after the handshake received in the first
        // test.
        EXPECT_FALSE(s->IsOpenStream(4));
    });
    // The close carries QUIC_STREAM_CANCELLED and is marked local, because the client cancelled
    // the stream itself.
    EXPECT_EQ(rec.closedError.load(), platform::quic::QUIC_STREAM_CANCELLED);
    EXPECT_FALSE(rec.closedFromRemote.load());
    // The server then has to record a reset of stream id 6.
    ASSERT_TRUE(testsupport::waitFor([&] {
        auto r = server_->streamResets();
        return std::find(r.begin(), r.end(), 6u) != r.end();
    }));
    // The connection itself carries on.
    ASSERT_EQ(client.write("ok", true), 0);
    EXPECT_EQ(client.readUpTo(2), "ok");
}

TEST_F(KelpSessionTest, StreamsOpenedByTheServerAreCancelled) {
    Client client(loop_, "localhost", server_->host(), server_->port());
    ASSERT_EQ(client.connect(), 0);
    ASSERT_TRUE(client.waitConnected());
    // The server opens a stream toward the client. The test then waits until the server's recorded
    // resets include stream 6, and afterwards checks that the echo on the connection still works.
    server_->openStreamToClients("unwanted");
    ASSERT_TRUE(testsupport::waitFor([&] {
        auto r = server_->streamResets();
        return std::find(r.begin(), r.end(), 6u) != r.end();
    }));
    ASSERT_EQ(client.write("still fine", true), 0);
    EXPECT_EQ(client.readUpTo(10), "still fine");
}

// DelayMs cuts the gap down to whole milliseconds, but gives at least 1 for any deadline still
// ahead and 0 for one that is due or past. For example, 1500-1000 is 500 µs, raised to 1;
// 2999-1000 is 1999 µs, cut to 1; 3000-1000 gives 2.
TEST(KelpUVAlarmTest, DelayIsWholeMillisecondsAtLeastOneWhenAhead) {
    struct Case {
        uint64_t deadline, now, ms;
    };
    for (const Case& c : {Case{1000, 1000, 0}, Case{900, 1000, 0}, Case{1500, 1000, 1}, Case{2999, 1000, 1},
                          Case{3000, 1000, 2}, Case{1'001'000, 1000, 1000}}) {
        EXPECT_EQ(KelpUVAlarm::DelayMs(c.deadline, c.now), c.ms) << c.deadline << " - " << c.now;
    }
}

TEST(KelpUVAlarmTest, FiresOnTheLoopAndNotAfterCancel) {
    LoopThread loop;
    // OnAlarm runs on the loop thread, so each counter it bumps is atomic for the reads from the
    // test thread.
    struct Counter : platform::quic::QuicAlarm::Delegate {
        std::atomic<int>* fired;
        explicit Counter(std::atomic<int>* f) : fired(f) {}
        void OnAlarm() override { ++*fired; }
    };
    std::atomic<int> dueFired{0}, cancelledFired{0}, soonFired{0};
    std::unique_ptr<KelpUVClock> clock;
    std::unique_ptr<KelpUVAlarm> due, cancelled, soon;
    loop.call([&] {
        clock = std::make_unique<KelpUVClock>(loop.loop());
        // Refresh comes before the first ApproximateNow read, and again before later is set, so
        // each batch of deadlines starts from a fresh reading.
        clock->Refresh();
        due = std::make_unique<KelpUVAlarm>(loop.loop(), clock.get(), std::make_unique<Counter>(&dueFired));
        cancelled = std::make_unique<KelpUVAlarm>(loop.loop(), clock.get(), std::make_unique<Counter>(&cancelledFired));
        soon = std::make_unique<KelpUVAlarm>(loop.loop(), clock.get(), std::make_unique<Counter>(&soonFired));
        due->Set(clock->ApproximateNow());          // already due: next loop turn
        soon->Set(clock->ApproximateNow() + 500);   // 500 µs ahead: a 1 ms timer
        // Cancelled straight after being set, so it must never fire, even once its deadline has
        // passed.
        cancelled->Set(clock->ApproximateNow() + 2000);
        cancelled->Cancel();
        EXPECT_FALSE(cancelled->IsSet());
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return dueFired == 1 && soonFired == 1; }));
    // The cancelled one's deadline has long passed once another 5 ms timer has fired.
    std::atomic<int> marker{0};
    std::unique_ptr<KelpUVAlarm> later;
    loop.call([&] {
        clock->Refresh();
        later = std::make_unique<KelpUVAlarm>(loop.loop(), clock.get(), std::make_unique<Counter>(&marker));
        // 5000 µs is well past the cancelled alarm's 2000 µs offset. By the time later fires, the
        // cancelled alarm would already have fired if Cancel had not held.
        later->Set(clock->ApproximateNow() + 5000);
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return marker == 1; }));
    EXPECT_EQ(cancelledFired, 0);
    // An alarm that has fired no longer reports itself as set.
    EXPECT_FALSE(loop.call([&] { return due->IsSet(); }));
    // The alarms and the clock are destroyed on the loop thread, where they were created, while
    // the loop is still running.
    loop.call([&] {
        due.reset();
        cancelled.reset();
        soon.reset();
        later.reset();
        clock.reset();
    });
}

}  // namespace
