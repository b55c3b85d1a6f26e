// The stream buffers: what is unsent, what is unacknowledged (and must not move), and what
// the application may read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/quic/QuicStreamBuffers.h"

using namespace platform::quic;

namespace {

std::string bytes(const QuicIoVec* v, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.append(reinterpret_cast<const char*>(v[i].base), v[i].len);
    return s;
}

void append(QuicStreamSendBuffer& b, const std::string& s) {
    b.Append(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(QuicStreamSendBufferTest, SplitsUnsentFromUnackedAndKeepsSentBytesInPlace) {
    QuicStreamSendBuffer b;
    append(b, "hello ");
    append(b, "world");
    EXPECT_EQ(b.unsent(), 11u);
    QuicIoVec v[4];
    size_t n = b.PeekUnsent(v, 4);
    EXPECT_EQ(bytes(v, n), "hello world");

    b.OnSent(6);
    EXPECT_EQ(b.unsent(), 5u);
    EXPECT_EQ(b.unacked(), 6u);
    n = b.PeekUnsent(v, 4);
    EXPECT_EQ(bytes(v, n), "world");

    // The transport may resend sent bytes from where it saw them until they are acknowledged:
    // appending a lot more must not move them.
    b.OnSent(5);
    const uint8_t* sentAt = v[0].base;
    append(b, std::string(200'000, 'x'));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sentAt), 5), "world");
    EXPECT_EQ(b.unsent(), 200'000u);

    b.OnAcked(0, 11);
    EXPECT_EQ(b.unacked(), 0u);
    n = b.PeekUnsent(v, 4);
    EXPECT_EQ(bytes(v, n), std::string(200'000, 'x'));
    b.OnSent(200'000);
    b.OnAcked(11, 200'000);
    EXPECT_EQ(b.unacked(), 0u);
    EXPECT_EQ(b.PeekUnsent(v, 4), 0u);
    EXPECT_EQ(b.total_written(), 200'011u);
}

TEST(QuicStreamSendBufferTest, PeekStopsAtTheRegionLimitAndClearDropsEverything) {
    QuicStreamSendBuffer b;
    for (int i = 0; i < 5; ++i) append(b, std::string(20'000, static_cast<char>('a' + i)));  // 5 chunks
    QuicIoVec v[3];
    EXPECT_EQ(b.PeekUnsent(v, 3), 3u);
    EXPECT_EQ(v[0].base[0], 'a');
    EXPECT_EQ(v[2].base[0], 'c');
    b.Clear();
    EXPECT_EQ(b.unsent(), 0u);
    EXPECT_EQ(b.unacked(), 0u);
    EXPECT_EQ(b.PeekUnsent(v, 3), 0u);
}

TEST(QuicStreamSequencerTest, RegionsReadsAndConsumption) {
    QuicStreamSequencer s;
    std::vector<size_t> consumed;
    s.set_consumed_listener([&](size_t n) { consumed.push_back(n); });
    for (const char* chunk : {"abc", "defg", "hi"}) s.Append(reinterpret_cast<const uint8_t*>(chunk), strlen(chunk));
    EXPECT_EQ(s.ReadableBytes(), 9u);

    QuicIoVec v[8];
    EXPECT_EQ(s.GetReadableRegions(v, 2), 2);
    EXPECT_EQ(bytes(v, 2), "abcdefg");
    EXPECT_EQ(s.ReadableBytes(), 9u);  // looking consumes nothing

    uint8_t buf[5];
    EXPECT_EQ(s.Read(buf, sizeof buf), 5u);  // across two chunks
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "abcde");
    int n = s.GetReadableRegions(v, 8);
    EXPECT_EQ(bytes(v, n), "fghi");

    s.MarkConsumed(100);  // more than there is: what there is
    EXPECT_EQ(consumed, (std::vector<size_t>{5, 4}));
    EXPECT_EQ(s.NumBytesConsumed(), 9u);
    EXPECT_EQ(s.Read(buf, sizeof buf), 0u);
}

TEST(QuicStreamSequencerTest, ClosedOnlyOnceTheFinIsReachedByTheReader) {
    QuicStreamSequencer s;
    s.Append(reinterpret_cast<const uint8_t*>("xy"), 2);
    EXPECT_FALSE(s.IsClosed());
    s.SetFinReceived();
    EXPECT_FALSE(s.IsClosed());  // bytes before the FIN are still unread
    s.MarkConsumed(1);
    EXPECT_FALSE(s.IsClosed());
    s.MarkConsumed(1);
    EXPECT_TRUE(s.IsClosed());
}

}  // namespace
