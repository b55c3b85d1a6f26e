// The HTTP tunnel's replies: heads of any size and header names in any case, and, while
// publishing, server messages whose bytes come in more than one reply (the test plays the
// tunnel server on a socket pair).
#include <gtest/gtest.h>

#include <cstring>

#include "rtmp/rtmp.h"
#include "rtmp_test_util.h"

namespace {

// Puts `bytes` into the record's socket buffer as if they had just been received.
void buffer(ROVA_RTMP* r, const std::string& bytes) {
    ASSERT_LE(bytes.size(), sizeof r->m_sb.sb_buf);
    std::memcpy(r->m_sb.sb_buf, bytes.data(), bytes.size());
    r->m_sb.sb_start = r->m_sb.sb_buf;
    r->m_sb.sb_size = static_cast<int>(bytes.size());
}

std::string unread(const ROVA_RTMP* r) { return std::string(r->m_sb.sb_start, static_cast<size_t>(r->m_sb.sb_size)); }

std::string minimalReply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A user control message of the server: a ping request carrying `value`, and its answer.
std::string pingRequest(int value) {
    return rtmptest::fullChunk(2, 4, 0, 0,
                               rtmptest::bytes({0, 6, (value >> 24) & 0xff, (value >> 16) & 0xff, (value >> 8) & 0xff,
                                                value & 0xff}));
}
std::string pingAnswer(int value) {
    return rtmptest::bytes({0, 7, (value >> 24) & 0xff, (value >> 16) & 0xff, (value >> 8) & 0xff, value & 0xff});
}

// Closes without the tunnel's goodbye, which would wait for the replies still owed.
void closeQuietly(ROVA_RTMP* r) {
    r->m_http.clientID.clear();
    ROVA_RTMP_Close(r, nullptr);
}

size_t count(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace

// A reply is read once its head is complete, however short, and its header names are
// matched without regard to case; anything but a "200" reply with one length is refused.
TEST(RtmpTunnelReply, HeadsOfAnySizeAndCase) {
    struct Case {
        const char* name;
        std::string bytes;
        int rc;            // of ROVA_HTTP_read
        int resplen = 0;   // RTMP bytes the reply announced (its body less the polling byte)
        std::string left;  // buffered bytes after the head (and polling byte) were taken
    };
    const std::string longHead =
        "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nConnection: Keep-Alive\r\nContent-Type: application/x-fcs\r\n"
        "Server: some-tunnel-server/1.0 with a long name\r\nContent-Length: 3\r\n\r\n\x05xy";
    const std::vector<Case> cases = {
        {"minimal, lower case", minimalReply("\x01" "abcd"), 0, 4, "abcd"},
        {"capitals, no blank, tab after", "HTTP/1.1 200 OK\r\nCONTENT-LENGTH:2\t\r\n\r\n\x01z", 0, 1, "z"},
        {"mixed case among other headers", "HTTP/1.1 200 OK\r\nServer: x\r\nContent-length: 1\r\nX: y\r\n\r\n\x01", 0, 0, ""},
        {"no reason phrase, HTTP/1.0", "HTTP/1.0 200\r\ncontent-length: 1\r\n\r\n\x01", 0, 0, ""},
        {"a long head", longHead, 0, 2, "xy"},
        {"an empty body", minimalReply(""), 0, 0, ""},
        {"the next reply stays", minimalReply("\x01" "a") + minimalReply("\x01" "b"), 0, 1, "a" + minimalReply("\x01" "b")},
        {"the same length twice", "HTTP/1.1 200 OK\r\ncontent-length: 1\r\nContent-Length: 1\r\n\r\n\x01", 0, 0, ""},
        {"a head cut short", "HTTP/1.1 200 OK\r\ncontent-len", -1},
        {"only the start", "HT", -1},
        {"the polling byte still to come", minimalReply("\x01" "abc").substr(0, 38), -1},
        {"not found", "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n", -2},
        {"refused from its first bytes", "HTTP/1.1 5", -2},
        {"2000 is not 200", "HTTP/1.1 2000 OK\r\ncontent-length: 0\r\n\r\n", -2},
        {"not HTTP", "RTMP", -2},
        {"no length", "HTTP/1.1 200 OK\r\nContent-Type: application/x-fcs\r\n\r\n\x01", -2},
        {"a length by another name", "HTTP/1.1 200 OK\r\nX-Content-Length: 1\r\n\r\n\x01", -2},
        {"a length that is not a number", "HTTP/1.1 200 OK\r\ncontent-length: 1x\r\n\r\n\x01", -2},
        {"two lengths that disagree", "HTTP/1.1 200 OK\r\ncontent-length: 1\r\ncontent-length: 2\r\n\r\n\x01z", -2},
        {"a huge length", "HTTP/1.1 200 OK\r\ncontent-length: 99999999999\r\n\r\n\x01", -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rtmptest::PairedRecord p;
        p.r->m_http.clientID = "/1";
        p.r->m_http.unackd = 1;
        buffer(p.r, c.bytes);
        EXPECT_EQ(ROVA_HTTP_read(p.r, 0), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(unread(p.r), c.bytes);  // nothing taken
            EXPECT_EQ(p.r->m_http.unackd, 1);
        } else {
            EXPECT_EQ(p.r->m_http.resplen, c.resplen);
            EXPECT_EQ(unread(p.r), c.left);
            EXPECT_EQ(p.r->m_http.unackd, 0);
        }
        closeQuietly(p.r);
    }
}

TEST(RtmpTunnelReply, TheOpenReplyGivesTheClientId) {
    rtmptest::PairedRecord p;
    p.r->m_http.unackd = 1;
    buffer(p.r, "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\n42\n");
    ASSERT_EQ(ROVA_HTTP_read(p.r, 0), 0);
    EXPECT_EQ(p.r->m_http.clientID, "/42");
    EXPECT_EQ(p.r->m_sb.sb_size, 0);
    closeQuietly(p.r);
}

// While publishing, the server's messages are taken without waiting: a message whose bytes
// go on into a later reply (or whose reply arrives in pieces) is handled when the rest has
// come, and in the meantime nothing is asked of the server (no "idle") and nothing waits.
// The ping requests are answered once each, in order.
TEST(RtmpTunnelPublishing, MessagesSplitAcrossRepliesWaitWithoutHoldingTheSender) {
    const std::string first = pingRequest(1234), second = pingRequest(5678);
    struct Case {
        const char* name;
        int replies;
        std::vector<std::string> writes;  // what arrives between two reads of the server's messages
    };
    const std::string reply1 = minimalReply("\x01" + first + second.substr(0, 5));
    const std::string reply2 =
        "HTTP/1.1 200 OK\r\nServer: x\r\nContent-Length: " + std::to_string(second.size() - 5 + 1) + "\r\n\r\n\x01" +
        second.substr(5);
    const std::vector<Case> cases = {
        {"one reply a time", 2, {reply1, reply2}},
        {"both replies at once", 2, {reply1 + reply2}},
        {"the second reply's head in pieces", 2,
         {reply1 + reply2.substr(0, 20), reply2.substr(20, 10), reply2.substr(30)}},
        {"a message cut in its header", 3,
         {minimalReply("\x01" + first.substr(0, 3)), minimalReply("\x01" + first.substr(3) + second),
          minimalReply("")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rtmptest::PairedRecord p;
        rtmptest::ErrorCapture errors;
        errors.install(p.r);
        p.r->m_link.protocol = ROVA_RTMP_FEATURE_HTTP | ROVA_RTMP_FEATURE_WRITE;
        p.r->m_http.clientID = "/7";
        p.r->m_http.unackd = c.replies;
        p.r->m_streamReady = 1;
        std::string sent;
        for (const std::string& bytes : c.writes) {
            p.write(bytes);
            ASSERT_EQ(ROVA_RTMP_ReadServerMessages(p.r, nullptr), 1) << errors.seen.size();
            sent += p.drain();
        }
        EXPECT_TRUE(errors.seen.empty());
        EXPECT_EQ(sent.find("POST /idle"), std::string::npos) << sent;
        EXPECT_EQ(count(sent, "POST /send/7/"), 2u) << sent;
        const size_t a = sent.find(pingAnswer(1234)), b = sent.find(pingAnswer(5678));
        ASSERT_NE(a, std::string::npos);
        ASSERT_NE(b, std::string::npos);
        EXPECT_LT(a, b);
        EXPECT_EQ(p.r->m_http.resplen, 0);
        EXPECT_EQ(p.r->m_http.unackd, 2);  // the two answers' replies are still to come
        closeQuietly(p.r);
    }
}
