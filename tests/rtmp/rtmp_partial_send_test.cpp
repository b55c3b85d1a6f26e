// Sends that the transport takes only in part, on real loopback TCP: a message resumes
// exactly where a send call stopped (inside a basic header, a message header, an extended
// timestamp, a tunnel request's header), a peer that goes silent or resets in the middle of
// a message gives one error and no busy loop, and a close's commands wait behind a full
// socket while the link takes data, but never on a dead link.
//
// Where a call stops is the kernel's choice on a real link, so the first group caps each
// send call with an interposed sendmsg (armed for one socket only; every other call of the
// process goes straight through).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PrivateNetwork.h"
#include "rtmp/rtmp.h"
#include "rtmp/rtmp_socket.h"
#include "TestSupport.h"
#include "rtmp_test_util.h"

namespace {

// The interposed sendmsg's state: the socket it watches, the most bytes one call may take
// there (0: no cap) and the result of every call on that socket.
std::atomic<int> g_watchedFd{-1};
std::atomic<size_t> g_cap{0};
std::mutex g_resultsMutex;
std::vector<ssize_t> g_results;

// When set, the next call on the watched socket first fills the socket until it refuses more
// (`g_filled` bytes of 'x'), as a large picture written just before can leave it. A peer that
// reads holds `g_peerReads` around each read, so that no read makes room between the filling
// and the call.
std::atomic<bool> g_fillFirst{false};
std::atomic<long> g_filled{0};
std::mutex g_peerReads;

std::vector<ssize_t> watchedResults() {
    std::lock_guard<std::mutex> lock(g_resultsMutex);
    return g_results;
}

}  // namespace

extern "C" ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
    using Real = ssize_t (*)(int, const struct msghdr*, int);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "sendmsg"));
    if (fd != g_watchedFd.load() || !message) return real(fd, message, flags);
    std::unique_lock<std::mutex> filling(g_peerReads, std::defer_lock);
    if (g_fillFirst.exchange(false)) {
        filling.lock();
        static const std::vector<char> filler(65536, 'x');
        // Until it refuses more with nothing on its way to the peer: then no answer can make
        // room (the peer's window is shut, and its reader waits for this lock).
        // Ever smaller pieces: the kernel may refuse a large one while a small one still fits
        // what it set aside for the socket.
        for (;;) {
            for (size_t size = filler.size(); size > 0; size /= 4) {
                for (ssize_t n; (n = ::send(fd, filler.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL)) > 0;) g_filled += n;
            }
            tcp_info info{};
            socklen_t len = sizeof info;
            if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_unacked == 0) break;
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 5);
        }
    }
    const size_t cap = g_cap.load();
    ssize_t result;
    if (cap == 0) {
        result = real(fd, message, flags);
    } else {
        // The same pieces, cut after `cap` bytes.
        std::vector<iovec> cut;
        size_t left = cap;
        for (size_t i = 0; i < message->msg_iovlen && left > 0; ++i) {
            const size_t n = std::min(left, message->msg_iov[i].iov_len);
            cut.push_back({message->msg_iov[i].iov_base, n});
            left -= n;
        }
        msghdr capped = *message;
        capped.msg_iov = cut.data();
        capped.msg_iovlen = cut.size();
        result = real(fd, &capped, flags);
    }
    const int saved = errno;
    {
        std::lock_guard<std::mutex> lock(g_resultsMutex);
        g_results.push_back(result);
    }
    errno = saved;
    return result;
}

namespace {

using rtmptest::bytes;
using rtmptest::ErrorCapture;

// A record connected over loopback TCP to a peer socket the test holds; the interposer
// watches the record's socket while the object lives.
struct LoopbackLink {
    ROVA_RTMP* r = ROVA_RTMP_Alloc();
    int peer = -1;
    int listener = -1;

    // `peerReceiveBuffer` > 0 keeps the peer's window small; `sendBuffer` > 0 the record's
    // send buffer, so a peer that stops reading stops the record's sends soon.
    explicit LoopbackLink(int sendTimeoutSeconds = 5, int peerReceiveBuffer = 0, int sendBuffer = 0) {
        ROVA_RTMP_Init(r);
        r->m_link.timeout = 5;
        r->m_link.sendTimeout = sendTimeoutSeconds;
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (peerReceiveBuffer > 0)
            ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &peerReceiveBuffer, sizeof peerReceiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* ai = nullptr;
        const std::string port = std::to_string(ntohs(a.sin_port));
        if (::getaddrinfo("127.0.0.1", port.c_str(), &hints, &ai) != 0) throw std::runtime_error("getaddrinfo");
        const int ok = ROVA_RTMP_Connect0(r, ai, ntohs(a.sin_port), nullptr);
        ::freeaddrinfo(ai);
        if (!ok) throw std::runtime_error("connect");
        if (sendBuffer > 0) ::setsockopt(r->m_sb.sb_socket, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        {
            std::lock_guard<std::mutex> lock(g_resultsMutex);
            g_results.clear();
        }
        g_watchedFd = r->m_sb.sb_socket;
    }
    ~LoopbackLink() {
        g_watchedFd = -1;
        g_cap = 0;
        ROVA_RTMP_Free(r);
        if (peer >= 0) ::close(peer);
        ::close(listener);
    }
    LoopbackLink(const LoopbackLink&) = delete;
    LoopbackLink& operator=(const LoopbackLink&) = delete;

    // Reads exactly `n` bytes (fewer only when the record's side closed or nothing came for 60 s).
    std::string read(size_t n) const {
        std::string out;
        char buf[65536];
        while (out.size() < n) {
            pollfd p{peer, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) break;
            const ssize_t got = ::recv(peer, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) break;
            out.append(buf, static_cast<size_t>(got));
        }
        return out;
    }
    // Makes the record's connection look published, so that a close would send its
    // closing commands.
    void markPublishing() const {
        r->m_link.protocol |= ROVA_RTMP_FEATURE_WRITE;
        r->m_link.playpath = ROVA_TEXT("stream");
        r->m_streamId = 1;
    }
};

struct Message {
    ROVA_RTMPPacket p{};
    Message(int csid, uint32_t timestamp, uint32_t size) {
        ROVA_RTMPPacket_Alloc(&p, size);
        for (uint32_t i = 0; i < size; ++i) p.m_body[i] = static_cast<char>((i * 7) & 0xff);
        p.m_chunkStreamId = csid;
        p.m_headerType = ROVA_RTMP_PACKET_SIZE_LARGE;
        p.m_messageType = ROVA_RTMP_PACKET_TYPE_VIDEO;
        p.m_timestamp = timestamp;
        p.m_bodySize = size;
        p.m_messageStreamId = 1;
    }
    ~Message() { ROVA_RTMPPacket_Free(&p); }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    // The message on the wire in chunks of 128 bytes (chunk stream ids up to 319).
    std::string wire() const {
        const int csid = p.m_chunkStreamId;
        const std::string basic = csid < 64 ? bytes({csid}) : bytes({0, csid - 64});
        std::string cont = basic;
        cont[0] = static_cast<char>(cont[0] | 0xc0);
        const bool extended = p.m_timestamp >= 0xffffff;
        const uint32_t ts = extended ? 0xffffff : p.m_timestamp;
        const uint32_t size = p.m_bodySize;
        const std::string ext =
            extended ? bytes({static_cast<int>(p.m_timestamp >> 24), static_cast<int>((p.m_timestamp >> 16) & 0xff),
                              static_cast<int>((p.m_timestamp >> 8) & 0xff), static_cast<int>(p.m_timestamp & 0xff)})
                     : std::string();
        std::string out = basic +
                          bytes({static_cast<int>(ts >> 16), static_cast<int>((ts >> 8) & 0xff), static_cast<int>(ts & 0xff),
                                 static_cast<int>(size >> 16), static_cast<int>((size >> 8) & 0xff),
                                 static_cast<int>(size & 0xff), 9, 1, 0, 0, 0}) +
                          ext;
        for (uint32_t at = 0; at < size; at += 128) {
            if (at > 0) out += cont + ext;
            out.append(p.m_body + at, std::min<uint32_t>(128, size - at));
        }
        return out;
    }
};

}  // namespace

// Each row cuts every send call after `cap` bytes, so the message resumes inside the part the
// row names (offsets into the first chunk: basic header 0-1, message header 2-12, extended
// timestamp 13-16; the first continuation header starts at 145). The peer receives exactly
// the bytes of one uncut send, in as many calls as the cap makes.
TEST(RtmpPartialSend, AMessageResumesWhereverASendCallStopped) {
    struct Case {
        const char* where;
        size_t cap;
        bool tunnel;
    };
    for (const Case& c : {Case{"one byte a call: inside the basic header and everywhere else", 1, false},
                          Case{"inside the message header", 5, false}, Case{"inside the extended timestamp", 15, false},
                          Case{"inside a continuation header", 146, false},
                          Case{"inside a tunnel request's header", 11, true}}) {
        SCOPED_TRACE(c.where);
        LoopbackLink link;
        Message m(100, 0x1000000, 300);  // a two-byte basic header and extended timestamps
        std::string expected = m.wire();
        if (c.tunnel) {
            link.r->m_link.protocol |= ROVA_RTMP_FEATURE_HTTP;
            link.r->m_link.hostname = ROVA_TEXT("ingest.test");
            link.r->m_link.port = 80;
            link.r->m_http.clientID = "/9";
            expected = "POST /send/9/0 HTTP/1.1\r\nHost: ingest.test:80\r\nAccept: */*\r\nUser-Agent: Shockwave "
                       "Flash\nConnection: Keep-Alive\nCache-Control: no-cache\r\nContent-type: application/x-fcs\r\n"
                       "Content-length: " +
                       std::to_string(expected.size()) + "\r\n\r\n" + expected;
        }
        g_cap = c.cap;
        ROVA_RTMPError err;
        ASSERT_TRUE(ROVA_RTMP_SendPacket(link.r, &m.p, 0, &err)) << err.message;
        const std::string received = link.read(expected.size());
        EXPECT_EQ(rtmptest::hex(received), rtmptest::hex(expected));
        const auto calls = watchedResults();
        EXPECT_EQ(calls.size(), (expected.size() + c.cap - 1) / c.cap);
        for (ssize_t n : calls) EXPECT_GT(n, 0);
    }
}

// A peer that stops reading (or resets the connection) in the middle of a large message: the
// send ends with one -1006 error through the callback, the sends stop (no busy loop) and the
// close sends nothing more (a dead link would hold it for another send timeout per closing
// command). What reached the peer is a prefix of the message's bytes.
TEST(RtmpPartialSend, APeerThatGoesSilentOrResetsMidMessageEndsTheSendOnce) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "silent");
        LoopbackLink link(1, 4096, 8192);
        link.markPublishing();
        ErrorCapture errors;
        errors.install(link.r);
        rtmptest::LogCapture logs(ROVA_RTMP_LOGERROR);
        Message m(4, 40, 1 << 20);
        const std::string expected = m.wire();
        std::string received;
        std::thread peer([&] {
            received = link.read(20000);
            if (reset) {
                linger hard{1, 0};
                ::setsockopt(link.peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                ::close(link.peer);
                link.peer = -1;
            }
        });
        ROVA_RTMPError err;
        EXPECT_FALSE(ROVA_RTMP_SendPacket(link.r, &m.p, 0, &err));
        peer.join();
        EXPECT_EQ(err.code, ROVA_RTMP_ERROR_SEND_FAIL);
        ASSERT_EQ(errors.seen.size(), 1u);
        EXPECT_EQ(errors.seen[0].first, ROVA_RTMP_ERROR_SEND_FAIL);
        EXPECT_FALSE(ROVA_RTMP_IsConnected(link.r));
        // The failed call was the last one: neither a retry loop nor closing commands followed.
        const auto calls = watchedResults();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), -1);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), -1), 1);
        EXPECT_LT(calls.size(), 100u);
        size_t errorLines = 0;
        for (const auto& [level, line] : rtmptest::LogCapture::lines())
            if (level == ROVA_RTMP_LOGERROR && line.find("send error") != std::string::npos) ++errorLines;
        EXPECT_EQ(errorLines, 1u) << rtmptest::LogCapture::all();
        ASSERT_EQ(received.size(), 20000u);
        EXPECT_TRUE(received == expected.substr(0, received.size()));
    }
}

namespace {

// A published connection on loopback whose close meets a socket full to the brim, as a large
// picture written just before can leave it: the interposer fills it right before the first
// closing command's first send call (or, with `fill` false, leaves the room there is). The
// send timeout (240 s) is far beyond the close's own limit, so only the close's own checks
// can end its wait.
struct CloseBehindAFullSocket {
    LoopbackLink link{240, 4096, 8192};
    ErrorCapture errors;
    rtmptest::LogCapture logs{ROVA_RTMP_LOGERROR};
    double took = 0;             // seconds the close took
    std::vector<ssize_t> calls;  // the close's send calls

    CloseBehindAFullSocket() {
        link.markPublishing();
        errors.install(link.r);
    }
    uint16_t peerPort() const {
        sockaddr_in peerAddress{};
        socklen_t len = sizeof peerAddress;
        ::getsockname(link.peer, reinterpret_cast<sockaddr*>(&peerAddress), &len);
        return ntohs(peerAddress.sin_port);
    }
    // Closes, and checks what every such close does: it ends, a full socket refused the
    // first command's first try, and leaving the commands out is no error.
    void close(bool fill = true) {
        g_filled = 0;
        g_fillFirst = fill;
        const size_t callsBefore = watchedResults().size();
        const auto closeAt = std::chrono::steady_clock::now();
        auto closed = std::async(std::launch::async, [&] { ROVA_RTMP_Close(link.r, nullptr); });
        ASSERT_EQ(closed.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "the close still waits";
        took = std::chrono::duration<double>(std::chrono::steady_clock::now() - closeAt).count();
        std::printf("the close took %.2f s\n", took);
        EXPECT_FALSE(g_fillFirst);
        EXPECT_EQ(g_filled > 0, fill);
        EXPECT_FALSE(ROVA_RTMP_IsConnected(link.r));
        EXPECT_TRUE(errors.seen.empty());
        for (const auto& [level, line] : rtmptest::LogCapture::lines()) EXPECT_GT(level, ROVA_RTMP_LOGWARNING) << line;
        const std::vector<ssize_t> all = watchedResults();
        calls.assign(all.begin() + static_cast<long>(std::min(callsBefore, all.size())), all.end());
        ASSERT_FALSE(calls.empty());
        if (fill) {
            EXPECT_EQ(calls.front(), -1);
        }
    }
};

}  // namespace

// While the peer goes on reading, slowly, the closing commands wait for room behind what the
// socket holds and reach the peer after it; the record says they went out.
TEST(RtmpPartialSend, AClosingCommandWaitsForRoomWhileThePeerReadsSlowly) {
    CloseBehindAFullSocket c;
    // The peer reads 4 KiB every 10 ms until the close ends the connection, so the link keeps
    // taking data whatever the machine's pace.
    std::atomic<bool> stopReading{false};
    std::atomic<bool> readAll{false};
    std::string received;
    testsupport::BackgroundThread reader(stopReading, [&] {
        testsupport::keepPaceUnderLoad();
        char buf[4096];
        while (!stopReading) {
            std::unique_lock<std::mutex> reading(g_peerReads);
            const ssize_t got = ::recv(c.link.peer, buf, sizeof buf, MSG_DONTWAIT);
            reading.unlock();
            if (got == 0) break;
            if (got > 0) received.append(buf, static_cast<size_t>(got));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        readAll = true;
    });
    ASSERT_NO_FATAL_FAILURE(c.close());
    EXPECT_EQ(ROVA_RTMP_GetClosing(c.link.r), ROVA_RTMP_CLOSING_SENT);
    // The reader ends at the connection's end, once it has read everything.
    EXPECT_TRUE(testsupport::waitFor([&] { return readAll.load(); }, std::chrono::seconds(60)));
    reader.join();
    // Everything the socket held, then both commands.
    EXPECT_GE(received.size(), static_cast<size_t>(g_filled));
    const size_t unpublish = received.find("FCUnpublish");
    const size_t deleted = received.find("deleteStream");
    ASSERT_NE(unpublish, std::string::npos);
    ASSERT_NE(deleted, std::string::npos);
    EXPECT_LT(received.rfind('x'), unpublish);
    EXPECT_LT(unpublish, deleted);
    EXPECT_GT(c.calls.back(), 0);
}

// On a dead link (every packet to the peer dropped, by a rule in a network namespace of the
// test's own) the closing commands are left out as soon as the link counts as dead (about
// twice the loopback's 200 ms retransmission timeout), well before the close's own limit
// (ROVA_RTMP_kCloseLimit, 5 s) or the send timeout, and the record says why: behind a full
// socket they never go, and where the socket still has room the kernel takes them but the
// link carries none of it.
TEST(RtmpPartialSend, AClosingCommandOnADeadLinkIsLeftOutOnceTheLinkCountsAsDead) {
    std::string why;
    auto net = testpeers::PrivateNetwork::enter(false, &why);
    if (!net) GTEST_SKIP() << "needs a network namespace of its own (root): " << why;
    for (const bool full : {true, false}) {
        SCOPED_TRACE(full ? "behind a full socket" : "with room in the socket");
        CloseBehindAFullSocket c;
        const uint16_t port = c.peerPort();
        net->dropTcpPackets(port, true);
        ASSERT_NO_FATAL_FAILURE(c.close(full));
        net->dropTcpPackets(port, false);
        const auto taken = std::count_if(c.calls.begin(), c.calls.end(), [](ssize_t n) { return n > 0; });
        if (full) {
            EXPECT_EQ(taken, 0);  // the link never took a byte of the commands
        } else {
            EXPECT_EQ(taken, 2);  // both, into the kernel's queue
        }
        EXPECT_EQ(ROVA_RTMP_GetClosing(c.link.r), ROVA_RTMP_CLOSING_LINK_SILENT);
        // Half the close's limit leaves a loaded machine seconds to spare, and fails a close
        // that only its limit ended.
        EXPECT_LT(c.took, std::chrono::duration<double>(ROVA_RTMP_kCloseLimit).count() / 2);
    }
}
