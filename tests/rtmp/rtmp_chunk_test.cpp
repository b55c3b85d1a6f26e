// The chunk stream against a socket pair: exact bytes on the wire for what the library
// sends, reassembly of what it reads, acknowledgements, timeouts, bounds and close.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "rtmp/rtmp.h"
#include "rtmp/rtmp_socket.h"
#include "rtmp_test_util.h"

using rtmptest::bytes;
using rtmptest::ErrorCapture;
using rtmptest::PairedRecord;

namespace {

// A packet with a body of `size` bytes counting 0, 1, 2, ...
struct OwnedPacket {
    ROVA_RTMPPacket p{};
    // Allocates the body and fills byte i with i & 0xff, so the pattern wraps every 256 bytes
    // (byte 300 holds 44). Chunk slices of the expected wire can then be cut from the same packet
    // with body(). The destructor frees the body whatever the sends did with it.
    OwnedPacket(int csid, uint8_t headerType, uint8_t type, uint32_t ts, uint32_t size) {
        ROVA_RTMPPacket_Alloc(&p, size);
        for (uint32_t i = 0; i < size; ++i) p.m_body[i] = static_cast<char>(i & 0xff);
        p.m_chunkStreamId = csid;
        p.m_headerType = headerType;
        p.m_messageType = type;
        p.m_timestamp = ts;
        p.m_bodySize = size;
    }
    ~OwnedPacket() { ROVA_RTMPPacket_Free(&p); }
    // Returns n body bytes starting at offset from; callers keep from + n within the allocated
    // size.
    std::string body(uint32_t from, uint32_t n) const { return std::string(p.m_body + from, n); }
};

// Reads until a message completes (or the read fails).
bool readMessage(ROVA_RTMP* r, ROVA_RTMPPacket* p) {
    // ReadPacket returns true for every chunk it takes in, even when the message is still
    // incomplete, so this loops until IsReady reports a whole message. It returns false as soon as
    // a read fails.
    while (ROVA_RTMP_ReadPacket(r, p)) {
        if (ROVA_RTMPPacket_IsReady(p)) return true;
    }
    return false;
}

}  // namespace

// 300 bytes at the default out chunk size of 128 go out as chunks of 128, 128 and 44 bytes. Only
// the first chunk carries the full header.
TEST(RtmpChunkSend, ThreeHundredBytesOnChunkStream4) {
    PairedRecord pr;
    OwnedPacket v(4, ROVA_RTMP_PACKET_SIZE_LARGE, ROVA_RTMP_PACKET_TYPE_VIDEO, 40, 300);
    v.p.m_messageStreamId = 1;
    ASSERT_TRUE(ROVA_RTMP_SendPacket(pr.r, &v.p, 0, nullptr));
    // 0x04 is header type 0 on chunk stream 4, then a 24-bit timestamp of 40, a 24-bit size 0x012c
    // (300), type 9 (video) and message stream id 1 in little-endian order. Each 0xc4 is a type-3
    // header on the same chunk stream.
    const std::string expected = bytes({0x04, 0, 0, 40, 0, 0x01, 0x2c, 9, 1, 0, 0, 0}) + v.body(0, 128) + bytes({0xc4}) +
                                 v.body(128, 128) + bytes({0xc4}) + v.body(256, 44);
    EXPECT_EQ(rtmptest::hex(pr.drain()), rtmptest::hex(expected));
    // The caller's body is intact after its chunks went out.
    for (uint32_t i = 0; i < 300; ++i) ASSERT_EQ(v.p.m_body[i], static_cast<char>(i & 0xff));
}

// 0x1000000 does not fit the 24-bit field, so the field holds 0xffffff. The four-byte timestamp
// follows the full header and is repeated after each type-3 continuation. 200 bytes split into 128
// + 72.
TEST(RtmpChunkSend, ExtendedTimestampOnEveryChunk) {
    PairedRecord pr;
    OwnedPacket v(4, ROVA_RTMP_PACKET_SIZE_LARGE, ROVA_RTMP_PACKET_TYPE_VIDEO, 0x1000000, 200);
    ASSERT_TRUE(ROVA_RTMP_SendPacket(pr.r, &v.p, 0, nullptr));
    const std::string ext = bytes({1, 0, 0, 0});
    const std::string expected = bytes({0x04, 0xff, 0xff, 0xff, 0, 0, 200, 9, 0, 0, 0, 0}) + ext + v.body(0, 128) +
                                 bytes({0xc4}) + ext + v.body(128, 72);
    EXPECT_EQ(rtmptest::hex(pr.drain()), rtmptest::hex(expected));
}

// Ids 2..63 take one byte. Ids 64..319 take a zero byte, then id - 64. Ids 320..65599 take a one
// byte, then id - 64 low byte first. For example, 320 gives 256, which is 0x00 0x01, and 65599
// gives 0xff 0xff.
TEST(RtmpChunkSend, BasicHeaderForms) {
    struct Case {
        int csid;
        std::string basic;
    };
    for (const Case& c : {Case{2, bytes({0x02})}, Case{63, bytes({0x3f})}, Case{64, bytes({0x00, 0x00})},
                          Case{319, bytes({0x00, 0xff})}, Case{320, bytes({0x01, 0x00, 0x01})},
                          Case{65599, bytes({0x01, 0xff, 0xff})}}) {
        SCOPED_TRACE(c.csid);
        PairedRecord pr;
        OwnedPacket m(c.csid, ROVA_RTMP_PACKET_SIZE_LARGE, ROVA_RTMP_PACKET_TYPE_AUDIO, 0, 130);
        ASSERT_TRUE(ROVA_RTMP_SendPacket(pr.r, &m.p, 0, nullptr));
        const std::string wire = pr.drain();
        // 130 bytes make two chunks, so the basic header appears twice, around the 11-byte type-0
        // message header and the whole body.
        ASSERT_EQ(wire.size(), c.basic.size() * 2 + 11 + 130);
        EXPECT_EQ(wire.substr(0, c.basic.size()), c.basic);
        // The continuation carries the same id with header type 3.
        std::string cont = c.basic;
        // Setting the top two bits of the first basic-header byte turns it into header type 3; the
        // remaining id bytes are unchanged.
        cont[0] = static_cast<char>(cont[0] | 0xc0);
        EXPECT_EQ(wire.substr(c.basic.size() + 11 + 128, c.basic.size()), cont);

        // ... and the reader takes the same forms back.
        pr.write(wire);
        ROVA_RTMPPacket in{};
        ASSERT_TRUE(readMessage(pr.r, &in));
        EXPECT_EQ(in.m_chunkStreamId, c.csid);
        EXPECT_EQ(in.m_bodySize, 130u);
        ROVA_RTMPPacket_Free(&in);
    }
}

// All four go on chunk stream 3 and each asks for a medium header. The sender picks the smallest
// header that still describes the message against the previous one on that stream, and writes that
// choice back into the caller's m_headerType.
TEST(RtmpChunkSend, HeaderCompression) {
    PairedRecord pr;
    OwnedPacket a(3, ROVA_RTMP_PACKET_SIZE_MEDIUM, ROVA_RTMP_PACKET_TYPE_INVOKE, 0, 10);
    OwnedPacket b(3, ROVA_RTMP_PACKET_SIZE_MEDIUM, ROVA_RTMP_PACKET_TYPE_INVOKE, 0, 10);
    OwnedPacket c(3, ROVA_RTMP_PACKET_SIZE_MEDIUM, ROVA_RTMP_PACKET_TYPE_INVOKE, 25, 10);
    OwnedPacket d(3, ROVA_RTMP_PACKET_SIZE_MEDIUM, ROVA_RTMP_PACKET_TYPE_INVOKE, 30, 12);
    for (OwnedPacket* p : {&a, &b, &c, &d}) ASSERT_TRUE(ROVA_RTMP_SendPacket(pr.r, &p->p, 0, nullptr));
    EXPECT_EQ(b.p.m_headerType, ROVA_RTMP_PACKET_SIZE_MINIMUM);
    EXPECT_EQ(c.p.m_headerType, ROVA_RTMP_PACKET_SIZE_SMALL);
    EXPECT_EQ(d.p.m_headerType, ROVA_RTMP_PACKET_SIZE_MEDIUM);
    // b repeats a's delta 0, size and type, so it needs only the basic header. c's delta of 25
    // differs from 0, so it needs header type 2. d changes the size, so it needs type 1 with delta
    // 30 - 25 = 5. Type 20 is the invoke type.
    const std::string expected = bytes({0x43, 0, 0, 0, 0, 0, 10, 20}) + a.body(0, 10) +  // first: delta = timestamp
                                 bytes({0xc3}) + b.body(0, 10) +                         // everything repeats
                                 bytes({0x83, 0, 0, 25}) + c.body(0, 10) +               // only the delta changes
                                 bytes({0x43, 0, 0, 5, 0, 0, 12, 20}) + d.body(0, 12);   // size changes
    EXPECT_EQ(rtmptest::hex(pr.drain()), rtmptest::hex(expected));
}

// Header type 4 lies outside the four forms 0..3 and is refused with the sanity error. Id 65600 is
// one past the largest three-byte id, 65599. Neither refusal writes anything to the socket.
TEST(RtmpChunkSend, RefusesInsaneHeaders) {
    PairedRecord pr;
    ROVA_RTMPError err;
    OwnedPacket bad(4, 4, ROVA_RTMP_PACKET_TYPE_VIDEO, 0, 10);
    EXPECT_FALSE(ROVA_RTMP_SendPacket(pr.r, &bad.p, 0, &err));
    EXPECT_EQ(err.code, ROVA_RTMP_ERROR_SANITY_FAIL);
    EXPECT_EQ(err.message, "Sanity failed.");
    OwnedPacket badId(65600, 0, ROVA_RTMP_PACKET_TYPE_VIDEO, 0, 10);
    EXPECT_FALSE(ROVA_RTMP_SendPacket(pr.r, &badId.p, 0, nullptr));
    EXPECT_TRUE(pr.drain().empty());
}

TEST(RtmpChunkSend, QueuedCommandsWaitForTheirResult) {
    PairedRecord pr;
    // An AMF0 command: string marker 0x02, length 12, the name, then number marker 0x00 with the
    // double 4.0, then null marker 0x05. The transaction id parsed from it is 4.
    const std::string body = std::string("\x02\x00\x0c" "createStream", 15) +
                             std::string("\x00\x40\x10\x00\x00\x00\x00\x00\x00\x05", 10);  // 4, null
    ROVA_RTMPPacket p{};
    ASSERT_TRUE(ROVA_RTMPPacket_Alloc(&p, static_cast<uint32_t>(body.size())));
    std::copy(body.begin(), body.end(), p.m_body);
    p.m_bodySize = static_cast<uint32_t>(body.size());
    p.m_chunkStreamId = 3;
    p.m_headerType = ROVA_RTMP_PACKET_SIZE_MEDIUM;
    p.m_messageType = ROVA_RTMP_PACKET_TYPE_INVOKE;
    // Only the send with the third argument set to 1 records the call in m_methodCalls. The second
    // send of the same packet adds nothing, so the list holds exactly one entry.
    ASSERT_TRUE(ROVA_RTMP_SendPacket(pr.r, &p, 1, nullptr));
    ASSERT_TRUE(ROVA_RTMP_SendPacket(pr.r, &p, 0, nullptr));
    ROVA_RTMPPacket_Free(&p);
    ASSERT_EQ(pr.r->m_methodCalls.size(), 1u);
    EXPECT_EQ(pr.r->m_methodCalls[0].name, "createStream");
    EXPECT_EQ(pr.r->m_methodCalls[0].txn, 4);
}

// Every chunk of one message leaves in a single send call (a sequenced-packet socket keeps
// the calls apart), with exactly the bytes chunk-by-chunk sending would give. Over an HTTP
// tunnel that call is one "send" request carrying the message, whatever its length.
TEST(RtmpChunkSend, OneMessageLeavesInOneSendCall) {
    struct Case {
        const char* name;
        uint32_t timestamp;
        uint32_t size;
        int chunkSize;
        bool tunnel;
    };
    for (const Case& c : {Case{"three chunks", 40, 300, 128, false}, Case{"extended timestamps", 0x1000000, 300, 128, false},
                          Case{"one chunk", 40, 100, 128, false}, Case{"empty body", 40, 0, 128, false},
                          Case{"large chunks", 40, 10000, 4096, false}, Case{"tunnel, one chunk", 40, 100, 128, true},
                          Case{"tunnel, three chunks", 0x1000000, 300, 128, true}}) {
        SCOPED_TRACE(c.name);
        // A sequenced-packet socket preserves message boundaries, so records() returns one entry
        // per send call made by the library.
        PairedRecord pr(5, SOCK_SEQPACKET);
        pr.r->m_outChunkSize = c.chunkSize;
        if (c.tunnel) {
            pr.r->m_link.protocol |= ROVA_RTMP_FEATURE_HTTP;
            pr.r->m_link.hostname = ROVA_TEXT("ingest.test");
            pr.r->m_link.port = 80;
            pr.r->m_http.clientID = "/42";
            pr.r->m_http.msgCounter = 7;
        }
        OwnedPacket v(4, ROVA_RTMP_PACKET_SIZE_LARGE, ROVA_RTMP_PACKET_TYPE_VIDEO, c.timestamp, c.size);
        ASSERT_TRUE(ROVA_RTMP_SendPacket(pr.r, &v.p, 0, nullptr));
        // The boundary is inclusive: a timestamp of exactly 0xffffff is also sent through the
        // extended field.
        const bool extended = c.timestamp >= 0xffffff;
        // The extended timestamp is big-endian. It follows the full header and every continuation
        // header.
        const std::string ext = extended ? bytes({static_cast<int>(c.timestamp >> 24), static_cast<int>((c.timestamp >> 16) & 0xff),
                                                  static_cast<int>((c.timestamp >> 8) & 0xff), static_cast<int>(c.timestamp & 0xff)})
                                         : std::string();
        const uint32_t ts = extended ? 0xffffff : c.timestamp;
        std::string expected = bytes({0x04, static_cast<int>(ts >> 16), static_cast<int>((ts >> 8) & 0xff),
                                      static_cast<int>(ts & 0xff), static_cast<int>(c.size >> 16),
                                      static_cast<int>((c.size >> 8) & 0xff), static_cast<int>(c.size & 0xff), 9, 0, 0, 0, 0}) +
                               ext;
        // Builds the chunk-by-chunk form. With 10000 bytes at 4096 the chunks are 4096, 4096 and
        // 1808. An empty body adds nothing past the header.
        for (uint32_t at = 0; at < c.size; at += static_cast<uint32_t>(c.chunkSize)) {
            if (at > 0) expected += bytes({0xc4}) + ext;
            expected += v.body(at, std::min<uint32_t>(c.size - at, static_cast<uint32_t>(c.chunkSize)));
        }
        // Over the tunnel the whole chunk stream becomes the body of one POST. The path joins
        // "/send", the client id "/42" and the message counter 7. The Content-length is the chunk
        // bytes' size, and the text must match byte for byte.
        if (c.tunnel) {
            expected = "POST /send/42/7 HTTP/1.1\r\nHost: ingest.test:80\r\nAccept: */*\r\nUser-Agent: Shockwave "
                       "Flash\nConnection: Keep-Alive\nCache-Control: no-cache\r\nContent-type: application/x-fcs\r\n"
                       "Content-length: " +
                       std::to_string(expected.size()) + "\r\n\r\n" + expected;
        }
        const auto calls = pr.records();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(rtmptest::hex(calls[0]), rtmptest::hex(expected));
        // The caller's body must survive being gathered into a single call.
        for (uint32_t i = 0; i < c.size; ++i) ASSERT_EQ(v.p.m_body[i], static_cast<char>(i & 0xff));
    }
}

// A message of more chunks than one system call takes goes out in batches, every byte in
// order, while the peer reads it.
TEST(RtmpChunkSend, MessageOfThousandsOfChunks) {
    PairedRecord pr;
    // 400000 is 0x061a80, the size field of the header below. At 128 bytes per chunk that is 3125
    // body pieces plus 3124 continuation headers.
    constexpr uint32_t kSize = 400000;  // 3125 chunks of 128 bytes: more pieces than IOV_MAX
    OwnedPacket v(4, ROVA_RTMP_PACKET_SIZE_LARGE, ROVA_RTMP_PACKET_TYPE_VIDEO, 40, kSize);
    std::string expected = bytes({0x04, 0, 0, 40, 0x06, 0x1a, 0x80, 9, 0, 0, 0, 0});
    for (uint32_t at = 0; at < kSize; at += 128) {
        if (at > 0) expected += bytes({0xc4});
        expected += v.body(at, std::min<uint32_t>(kSize - at, 128));
    }
    // The socket pair holds far less than the message, so the send blocks until the reader drains
    // it. The receive timeout stops the reader if the send gives up part way.
    timeval bound{60, 0};  // a send that failed must not leave the reader waiting for ever
    ::setsockopt(pr.peer, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::string received;
    // The reader stops at end of file, on error, or once it has as many bytes as expected.
    std::thread reader([&] {
        char buf[65536];
        while (received.size() < expected.size()) {
            const ssize_t n = ::recv(pr.peer, buf, sizeof buf, 0);
            if (n <= 0) break;
            received.append(buf, static_cast<size_t>(n));
        }
    });
    // Runs on this thread while the reader drains concurrently. Without the reader this call could
    // not finish.
    EXPECT_TRUE(ROVA_RTMP_SendPacket(pr.r, &v.p, 0, nullptr));
    reader.join();
    ASSERT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
}

// A send that fails closes the connection once, through the error callback, with -1006 and
// what went wrong: the system's text for a peer that left, and for a peer that takes nothing
// the socket's send timeout running out (not EAGAIN's "Resource temporarily unavailable").
TEST(RtmpChunkSend, FailedSendClosesThroughTheErrorCallback) {
    struct Case {
        const char* name;
        bool peerLeaves;
        uint32_t size;
        const char* message;
    };
    const Case cases[] = {
        {"the peer left", true, 300, "ROVA_RTMP send error. socket error: Broken pipe"},
        // More than the socket pair holds: the send waits for the peer until its timeout.
        {"the peer takes nothing", false, 8 * 1024 * 1024, "ROVA_RTMP send error. the send timed out after 1 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PairedRecord pr;
        ErrorCapture errors;
        errors.install(pr.r);
        // With the peer closed the first write fails at once with the broken-pipe error.
        if (c.peerLeaves) {
            pr.closePeer();
        } else {
            // The record's sendTimeout of 1 supplies the "after 1 s" text, and SO_SNDTIMEO makes
            // the blocked write actually return after one second.
            pr.r->m_link.sendTimeout = 1;
            timeval tv{1, 0};
            ::setsockopt(pr.r->m_sb.sb_socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        }
        OwnedPacket v(4, ROVA_RTMP_PACKET_SIZE_LARGE, ROVA_RTMP_PACKET_TYPE_VIDEO, 0, c.size);
        ROVA_RTMPError err;
        EXPECT_FALSE(ROVA_RTMP_SendPacket(pr.r, &v.p, 0, &err));
        EXPECT_EQ(err.code, ROVA_RTMP_ERROR_SEND_FAIL);
        ASSERT_EQ(errors.seen.size(), 1u);
        EXPECT_EQ(errors.seen[0].first, ROVA_RTMP_ERROR_SEND_FAIL);
        EXPECT_EQ(errors.seen[0].second, c.message);
        // The failure itself closes the record; the callback is invoked from that close.
        EXPECT_FALSE(ROVA_RTMP_IsConnected(pr.r));
        // Later sends fail quietly: the record is closed and the callback is not called again.
        EXPECT_FALSE(ROVA_RTMP_SendPacket(pr.r, &v.p, 0, nullptr));
        EXPECT_EQ(errors.seen.size(), 1u);
    }
}

TEST(RtmpChunkRead, MessageOverTwoChunks) {
    PairedRecord pr;
    std::string body(200, 'b');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i);
    // Chunk stream 5, timestamp 0x0003e8 (1000), size 200, type 20, message stream id 1. The
    // continuation 0xc5 carries the last 72 bytes.
    pr.write(bytes({0x05, 0, 0x03, 0xe8, 0, 0, 200, 20, 1, 0, 0, 0}) + body.substr(0, 128) + bytes({0xc5}) +
             body.substr(128));
    ROVA_RTMPPacket p{};
    ASSERT_TRUE(ROVA_RTMP_ReadPacket(pr.r, &p));
    // After the first chunk the packet reports the 128 bytes received so far but holds no body.
    // The message is handed over only once the second chunk completes it.
    EXPECT_EQ(p.m_bytesRead, 128u);
    EXPECT_EQ(p.m_body, nullptr);  // the partial body stays with the chunk stream
    ASSERT_TRUE(ROVA_RTMP_ReadPacket(pr.r, &p));
    ASSERT_TRUE(ROVA_RTMPPacket_IsReady(&p));
    EXPECT_EQ(std::string(p.m_body, p.m_bodySize), body);
    EXPECT_EQ(p.m_timestamp, 1000u);
    EXPECT_EQ(p.m_messageStreamId, 1);
    EXPECT_EQ(p.m_messageType, 20);
    ROVA_RTMPPacket_Free(&p);
}

TEST(RtmpChunkRead, MessageDribbledOneByteAtATime) {
    PairedRecord pr;
    std::string body(300, 'x');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
    const std::string wire = bytes({0x06, 0, 0, 5, 0, 0x01, 0x2c, 9, 0, 0, 0, 0}) + body.substr(0, 128) + bytes({0xc6}) +
                             body.substr(128, 128) + bytes({0xc6}) + body.substr(256);
    // Writing one byte per call, with yields, makes the reader meet a split basic header, a split
    // message header and split bodies. The reads must resume across each of them.
    std::thread writer([&] {
        for (char c : wire) {
            pr.write(std::string(1, c));
            std::this_thread::yield();
        }
    });
    ROVA_RTMPPacket p{};
    const bool ok = readMessage(pr.r, &p);
    writer.join();
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::string(p.m_body, p.m_bodySize), body);
    ROVA_RTMPPacket_Free(&p);
}

TEST(RtmpChunkRead, TimestampsAndExtendedTimestamps) {
    PairedRecord pr;
    // Full header at 1000, then a small header with delta 40, then a type-3 header (delta again),
    // then an extended absolute timestamp carried by a full header and its continuation.
    pr.write(rtmptest::fullChunk(7, 9, 1000, 1, "aa") + bytes({0x87, 0, 0, 40}) + "bb" + bytes({0xc7}) + "cc");
    ROVA_RTMPPacket p{};
    for (uint32_t expected : {1000u, 1040u, 1080u}) {
        ASSERT_TRUE(readMessage(pr.r, &p));
        EXPECT_EQ(p.m_timestamp, expected);
        ROVA_RTMPPacket_Free(&p);
    }
    const std::string body(130, 'e');
    // Chunk stream 8 with 0xffffff in the timestamp field, so the four bytes 0x12345678 follow.
    // The continuation 0xc8 repeats that extended field before the last 2 bytes.
    pr.write(bytes({0x08, 0xff, 0xff, 0xff, 0, 0, 130, 8, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78}) + body.substr(0, 128) +
             bytes({0xc8, 0x12, 0x34, 0x56, 0x78}) + body.substr(128));
    ASSERT_TRUE(readMessage(pr.r, &p));
    EXPECT_EQ(p.m_timestamp, 0x12345678u);
    EXPECT_EQ(p.m_extendedTimestamp, 1);
    EXPECT_EQ(std::string(p.m_body, p.m_bodySize), body);
    ROVA_RTMPPacket_Free(&p);
}

TEST(RtmpChunkRead, FollowsTheServersChunkSize) {
    PairedRecord pr;
    // Stands in for a chunk-size change from the server. 3000 (0x0bb8) bytes then fit one chunk,
    // so the first read completes the message without a continuation header.
    pr.r->m_inChunkSize = 4096;
    const std::string body(3000, 'z');
    pr.write(bytes({0x04, 0, 0, 0, 0, 0x0b, 0xb8, 9, 0, 0, 0, 0}) + body);
    ROVA_RTMPPacket p{};
    ASSERT_TRUE(ROVA_RTMP_ReadPacket(pr.r, &p));
    ASSERT_TRUE(ROVA_RTMPPacket_IsReady(&p));
    EXPECT_EQ(p.m_bodySize, 3000u);
    ROVA_RTMPPacket_Free(&p);
}

TEST(RtmpChunkRead, HostileSizesAreRefused) {
    {
        SCOPED_TRACE("a body larger than 1 MiB");
        PairedRecord pr;
        // Announces 0x100001 bytes, one past 1 MiB. It is refused from the header alone, and the
        // record closes.
        pr.write(bytes({0x04, 0, 0, 0, 0x10, 0x00, 0x01, 9, 0, 0, 0, 0}));
        ROVA_RTMPPacket p{};
        EXPECT_FALSE(ROVA_RTMP_ReadPacket(pr.r, &p));
        EXPECT_FALSE(ROVA_RTMP_IsConnected(pr.r));
    }
    {
        SCOPED_TRACE("exactly 1 MiB is fine");
        PairedRecord pr;
        pr.r->m_inChunkSize = 1 << 20;
        // Exactly 1 << 20 bytes is accepted. The chunk size is raised so it arrives as one chunk.
        // A writer thread is needed because the message exceeds what the socket pair buffers.
        std::thread writer([&] { pr.write(bytes({0x04, 0, 0, 0, 0x10, 0x00, 0x00, 9, 0, 0, 0, 0}) + std::string(1 << 20, 'm')); });
        ROVA_RTMPPacket p{};
        EXPECT_TRUE(ROVA_RTMP_ReadPacket(pr.r, &p));
        writer.join();
        EXPECT_TRUE(ROVA_RTMPPacket_IsReady(&p));
        ROVA_RTMPPacket_Free(&p);
    }
    {
        SCOPED_TRACE("too many chunk streams at once");
        PairedRecord pr;
        std::string wire;
        // Make every message incomplete: announce 200 bytes but carry 128.
        for (int csid = 64; csid < 64 + ROVA_RTMP_MAX_IN_CHUNK_STREAMS + 1; ++csid) {
            // Two-byte basic headers for ids 64 upward, each announcing 200 bytes. Every stream
            // keeps a partial message open, so the open-stream count grows by one per message.
            wire += bytes({0x00, csid - 64, 0, 0, 0, 0, 0, 200, 9, 0, 0, 0, 0}) + std::string(128, 'c');
        }
        std::thread writer([&] { pr.write(wire); });
        ROVA_RTMPPacket p{};
        int reads = 0;
        while (ROVA_RTMP_ReadPacket(pr.r, &p)) ++reads;
        writer.join();
        // Each of the first ROVA_RTMP_MAX_IN_CHUNK_STREAMS partial messages reads successfully.
        // The next new stream fails the read and closes the record.
        EXPECT_EQ(reads, ROVA_RTMP_MAX_IN_CHUNK_STREAMS);
        EXPECT_FALSE(ROVA_RTMP_IsConnected(pr.r));
    }
}

TEST(RtmpChunkRead, AcknowledgesEveryHalfWindow) {
    PairedRecord pr;
    // The acknowledgement threshold is half of m_clientBW, whose default is 2500000, so one goes
    // out once more than 1,250,000 bytes have been read.
    pr.r->m_sendAcks = 1;
    const size_t total = 2'500'100;
    std::thread writer([&] { pr.write(std::string(total, 'a')); });
    std::vector<char> sink(1'250'000);
    auto ackWith = [](uint32_t n) {
        // 0x42 is type 1 on chunk stream 2, with delta 0, size 4 and type 3 (acknowledgement),
        // followed by the big-endian byte count.
        return bytes({0x42, 0, 0, 0, 0, 0, 4, 3, static_cast<int>(n >> 24), static_cast<int>((n >> 16) & 0xff),
                      static_cast<int>((n >> 8) & 0xff), static_cast<int>(n & 0xff)});
    };
    // Reading exactly half the window sends nothing. The next byte crosses it, and the count
    // 1,250,001 is reported.
    ASSERT_EQ(ROVA_ReadN(pr.r, sink.data(), 1'250'000), 1'250'000);
    EXPECT_TRUE(pr.drain().empty());
    ASSERT_EQ(ROVA_ReadN(pr.r, sink.data(), 1), 1);
    EXPECT_EQ(rtmptest::hex(pr.drain()), rtmptest::hex(ackWith(1'250'001)));
    ASSERT_EQ(ROVA_ReadN(pr.r, sink.data(), 1'250'000), 1'250'000);
    EXPECT_TRUE(pr.drain().empty());
    ASSERT_EQ(ROVA_ReadN(pr.r, sink.data(), 1), 1);
    // The second acknowledgement repeats the first's header, so only the basic header goes out.
    EXPECT_EQ(rtmptest::hex(pr.drain()), rtmptest::hex(bytes({0xc2, 0x00, 0x26, 0x25, 0xa2})));
    writer.join();
}

TEST(RtmpChunkRead, TimeoutAndPeerClose) {
    {
        SCOPED_TRACE("silent peer");
        PairedRecord pr(1);
        ErrorCapture errors;
        errors.install(pr.r);
        char c;
        // With nothing arriving, ReadN returns 0. The timeout is reported through the callback as
        // -1015 and closes the record.
        EXPECT_EQ(ROVA_ReadN(pr.r, &c, 1), 0);
        ASSERT_EQ(errors.seen.size(), 1u);
        EXPECT_EQ(errors.seen[0], std::make_pair(-1015, std::string("ROVA_RTMP socket timeout")));
        EXPECT_FALSE(ROVA_RTMP_IsConnected(pr.r));
    }
    {
        SCOPED_TRACE("peer closes");
        PairedRecord pr(1);
        ErrorCapture errors;
        errors.install(pr.r);
        pr.write("ab");
        pr.closePeer();
        char buf[4];
        // Only 2 of the 4 bytes arrive before end of file. The read fails and the record closes,
        // but a peer close reaches the callback as no error, unlike a timeout.
        EXPECT_EQ(ROVA_ReadN(pr.r, buf, 4), 0);
        EXPECT_TRUE(errors.seen.empty());
        EXPECT_FALSE(ROVA_RTMP_IsConnected(pr.r));
    }
}

TEST(RtmpChunkRead, ConnectionClosedInTheMiddleOfAMessage) {
    {
        SCOPED_TRACE("the peer goes away after part of the body");
        PairedRecord pr;
        pr.write(bytes({0x04, 0, 0, 0, 0, 0, 200, 9, 0, 0, 0, 0}) + std::string(128, 'a') + bytes({0xc4}) +
                 std::string(10, 'b'));
        pr.closePeer();
        ROVA_RTMPPacket p{};
        // The first chunk of 128 bytes is taken. The continuation ends 62 bytes short of the
        // announced 200, so the second read fails and hands out no body.
        EXPECT_TRUE(ROVA_RTMP_ReadPacket(pr.r, &p));
        EXPECT_FALSE(ROVA_RTMP_ReadPacket(pr.r, &p));
        EXPECT_EQ(p.m_body, nullptr);
        EXPECT_FALSE(ROVA_RTMP_IsConnected(pr.r));
    }
    {
        SCOPED_TRACE("an acknowledgement fails while the body is read");
        PairedRecord pr;
        ErrorCapture errors;
        errors.install(pr.r);
        pr.r->m_sendAcks = 1;
        // With the half-window rule, a threshold of 10 bytes means reading the 100-byte body must
        // send acknowledgements.
        pr.r->m_clientBW = 20;  // acknowledge after every 10 bytes
        pr.write(bytes({0x04, 0, 0, 0, 0, 0, 100, 9, 0, 0, 0, 0}) + std::string(100, 'a'));
        ::shutdown(pr.peer, SHUT_RD);  // what the record writes now fails
        ROVA_RTMPPacket p{};
        // The acknowledgement write fails mid-body, so the read fails with the send error reported
        // once and returns no partial body.
        EXPECT_FALSE(ROVA_RTMP_ReadPacket(pr.r, &p));
        EXPECT_EQ(p.m_body, nullptr);
        ASSERT_EQ(errors.seen.size(), 1u);
        EXPECT_EQ(errors.seen[0].first, ROVA_RTMP_ERROR_SEND_FAIL);
    }
}

TEST(RtmpRecord, CloseRunsOnceAndResets) {
    PairedRecord pr;
    ErrorCapture errors;
    errors.install(pr.r);
    pr.r->m_streamId = 5;
    pr.r->m_link.protocol = ROVA_RTMP_FEATURE_WRITE;
    pr.r->m_link.playpath = ROVA_TEXT("title");
    pr.r->m_invokeCount = 5;
    ROVA_RTMPError err;
    err.code = -1008;
    err.message = "NetStream failed.";
    // The error passed to Close reaches the callback once. Close also resets the stream id to -1
    // and the invoke count to 0.
    ROVA_RTMP_Close(pr.r, &err);
    ASSERT_EQ(errors.seen.size(), 1u);
    EXPECT_EQ(errors.seen[0].first, -1008);
    EXPECT_EQ(pr.r->m_streamId, -1);
    EXPECT_EQ(pr.r->m_invokeCount, 0);
    EXPECT_FALSE(ROVA_RTMP_IsConnected(pr.r));
    // FCUnpublish then deleteStream went out before the socket closed.
    const std::string wire = pr.drain();
    EXPECT_NE(wire.find("FCUnpublish"), std::string::npos);
    EXPECT_NE(wire.find("deleteStream"), std::string::npos);
    EXPECT_LT(wire.find("FCUnpublish"), wire.find("deleteStream"));
    // A second close does nothing and never calls back.
    ROVA_RTMP_Close(pr.r, &err);
    EXPECT_EQ(errors.seen.size(), 1u);
}

TEST(RtmpRecord, DefaultsAndErrorRecord) {
    ROVA_RTMP* r = ROVA_RTMP_Alloc();
    ROVA_RTMP_Init(r);
    EXPECT_EQ(r->m_inChunkSize, 128);
    EXPECT_EQ(r->m_outChunkSize, 128);
    EXPECT_EQ(r->m_bufferMs, 30000);
    EXPECT_EQ(r->m_serverBW, 2500000u);
    EXPECT_EQ(r->m_clientBW, 2500000u);
    EXPECT_EQ(r->m_clientBWLimitType, 2);
    EXPECT_EQ(r->m_link.timeout, 10);
    EXPECT_EQ(r->m_link.swfAge, 30);
    EXPECT_EQ(r->m_tcpNoDelay, 1);
    EXPECT_EQ(r->m_audioCodecs, 3191.0);
    EXPECT_EQ(r->m_videoCodecs, 252.0);
    EXPECT_FALSE(ROVA_RTMP_IsConnected(r));
    ROVA_RTMP_Free(r);

    ROVA_RTMPError e;
    ROVA_RTMPError_Message(&e, -1005, "ROVA_RTMP connect failed.");
    EXPECT_EQ(e.code, -1005);
    // A null text leaves the record untouched, so the code stays -1005.
    ROVA_RTMPError_Message(&e, -1014, nullptr);  // nothing without a text
    EXPECT_EQ(e.code, -1005);
    ROVA_RTMPError_Free(&e);
    EXPECT_TRUE(e.message.empty());
    // Alloc starts the record over with code 0.
    ROVA_RTMPError_Alloc(&e, 20);
    EXPECT_EQ(e.code, 0);

    ROVA_RTMPPacket p{};
    ASSERT_TRUE(ROVA_RTMPPacket_Alloc(&p, 16));
    p.m_bodySize = 16;
    p.m_timestamp = 9;
    char* body = p.m_body;
    // Reset empties the packet but keeps its allocation for reuse. Only Free releases the body and
    // sets the pointer to null.
    ROVA_RTMPPacket_Reset(&p);
    EXPECT_EQ(p.m_bodySize, 0u);
    EXPECT_EQ(p.m_body, body);  // the body stays
    ROVA_RTMPPacket_Free(&p);
    EXPECT_EQ(p.m_body, nullptr);
}
