// The socket layer: transport choice, argument checks, the QUIC side without a transport,
// and the TCP connect against real loopback sockets (and its abort from another thread).
#include "rtmp/rtmp_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "PrivateNetwork.h"
#include "TestSupport.h"
#include "rtmp/kelp_transport.h"
#include "rtmp_test_util.h"

namespace {

struct Record {
    ROVA_RTMP* r = ROVA_RTMP_Alloc();
    Record() { ROVA_RTMP_Init(r); }
    ~Record() { ROVA_RTMP_Free(r); }
};

// A socket on an ephemeral loopback port: listening with `backlog`, or (backlog < 0) bound
// only, so that nothing answers there once it is closed.
int loopbackSocket(int backlog, sockaddr_in* address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    *address = sockaddr_in{};
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof *address;
    ::bind(fd, reinterpret_cast<sockaddr*>(address), sizeof *address);
    if (backlog >= 0) ::listen(fd, backlog);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(address), &len);
    return fd;
}

// A loopback listener whose accept queue is full: further connects get no answer at all.
struct BlackHole {
    int listener = -1;
    std::vector<int> fillers;
    uint16_t port = 0;
    BlackHole() {
        sockaddr_in a;
        listener = loopbackSocket(0, &a);
        port = ntohs(a.sin_port);
        // Fill the queue: these connects complete (or stay pending) without being accepted.
        for (int i = 0; i < 4; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers.push_back(fd);
        }
    }
    ~BlackHole() {
        for (int fd : fillers) ::close(fd);
        ::close(listener);
    }
};

// Sockets of this machine whose connect to the loopback `port` is still unanswered (SYN_SENT
// in the kernel's table).
size_t connectsWaitingOn(uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    char remotePort[8];
    std::snprintf(remotePort, sizeof remotePort, ":%04X", port);
    size_t n = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        n += remote.size() > 5 && remote.compare(remote.size() - 5, 5, remotePort) == 0 && state == "02";
    }
    return n;
}

addrinfo* resolve(uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* ai = nullptr;
    EXPECT_EQ(::getaddrinfo("127.0.0.1", std::to_string(port).c_str(), &hints, &ai), 0);
    return ai;
}

}  // namespace

TEST(RtmpSocket, ProtocolTypeChoice) {
    Record rec;
    rtmptest::LogCapture capture;
    struct Case {
        int set;
        int got;
        bool warns;
    };
    for (const Case& c : {Case{1, 1, false}, Case{0, 0, false}, Case{5, 0, true}, Case{-1, 0, true}}) {
        SCOPED_TRACE(c.set);
        rtmptest::LogCapture::clear();
        ROVA_SetProtocolType(rec.r, c.set);
        EXPECT_EQ(ROVA_GetProtocolType(rec.r), c.got);
        EXPECT_EQ(rtmptest::LogCapture::contains("will use default tcp!", ROVA_RTMP_LOGWARNING), c.warns);
    }
    ROVA_SetProtocolType(nullptr, 1);
    EXPECT_EQ(ROVA_GetProtocolType(nullptr), 0);
}

TEST(RtmpSocket, ArgumentChecks) {
    rtmptest::PairedRecord pr;
    EXPECT_EQ(RTMP_RTMPSockBuf_Send(pr.r, "x", 0), -1);
    EXPECT_EQ(RTMP_RTMPSockBuf_Send(pr.r, nullptr, 1), -1);
    EXPECT_EQ(RTMP_RTMPSockBuf_Send(nullptr, "x", 1), -1);
    EXPECT_TRUE(pr.drain().empty());
    EXPECT_EQ(RTMP_RTMPSockBuf_Send(pr.r, "x", 1), 1);
    EXPECT_EQ(pr.drain(), "x");
    EXPECT_EQ(RTMP_RTMPSockBuf_Fill(nullptr, 1), -1);
    EXPECT_EQ(RTMP_RTMPSockBuf_Close(nullptr), -1);
    EXPECT_EQ(ROVA_Connect0(pr.r, nullptr, 1935, nullptr), 0);
    // With TCP there is no QUIC connection to flush.
    EXPECT_EQ(KELP_FlushSendBuffer(pr.r), -1);
}

TEST(RtmpSocket, CloseResetsSendModeWhateverTheTransport) {
    rtmptest::PairedRecord pr;
    pr.r->m_sendMode = 2;
    EXPECT_EQ(RTMP_RTMPSockBuf_Close(pr.r), 0);
    EXPECT_EQ(pr.r->m_sendMode, 0);

    Record quic;
    ROVA_SetProtocolType(quic.r, 1);
    quic.r->m_sendMode = 2;
    EXPECT_EQ(RTMP_RTMPSockBuf_Close(quic.r), 0);
    EXPECT_EQ(quic.r->m_sendMode, 0);
    EXPECT_EQ(quic.r->m_kelpConn, nullptr);
}

// A refused QUIC connect leaves the library error record as it was; sends and fills of a
// record without a QUIC connection fail.
TEST(RtmpSocket, RefusedQuicConnectLeavesTheErrorRecord) {
    Record rec;
    ROVA_SetProtocolType(rec.r, 1);
    rec.r->m_quicPort = 0;
    addrinfo* ai = resolve(1935);
    ROVA_RTMPError err;
    err.code = 7;
    EXPECT_EQ(ROVA_Connect0(rec.r, ai, 1935, &err), 0);
    EXPECT_EQ(err.code, 7);
    EXPECT_EQ(rec.r->m_kelpConn, nullptr);
    EXPECT_EQ(RTMP_RTMPSockBuf_Send(rec.r, "x", 1), -1);
    EXPECT_EQ(RTMP_RTMPSockBuf_Fill(rec.r, 1), -1);
    ::freeaddrinfo(ai);
}

TEST(RtmpSocket, ConnectToAClosedPortFails) {
    // Bind a port and close it again: nothing listens there.
    sockaddr_in a;
    ::close(loopbackSocket(-1, &a));
    Record rec;
    addrinfo* ai = resolve(ntohs(a.sin_port));
    ROVA_RTMPError err;
    EXPECT_EQ(ROVA_Connect0(rec.r, ai, ntohs(a.sin_port), &err), 0);
    EXPECT_EQ(err.code, ROVA_RTMP_ERROR_CONNECT_FAIL);
    EXPECT_EQ(err.message, "Failed to connect socket. Connection refused");
    EXPECT_FALSE(ROVA_RTMP_IsConnected(rec.r));
    ::freeaddrinfo(ai);
}

TEST(RtmpSocket, ConnectThatIsNeverAnsweredEndsWithinTheReceiveTimeout) {
    BlackHole hole;
    Record rec;
    rec.r->m_link.timeout = 1;
    addrinfo* ai = resolve(hole.port);
    ROVA_RTMPError err;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ROVA_Connect0(rec.r, ai, hole.port, &err), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(err.code, ROVA_RTMP_ERROR_CONNECT_FAIL);
    EXPECT_EQ(err.message, "Failed to connect socket. Connection timed out");
    // Bounded by the timeout, far below the kernel's own SYN retries (minutes).
    EXPECT_LT(took, std::chrono::seconds(30));
    ::freeaddrinfo(ai);
}

// A stop must not wait for a silent server: an abort from another thread ends a connect that
// has not begun, a TCP connect nobody answers, and a handshake the server never answers, each
// at once (the receive timeout is an hour, the wait for the end a minute).
TEST(RtmpSocket, AnAbortEndsTheConnectOrTheHandshakeAtOnce) {
    enum class Stage { NotBegun, Connecting, Handshaking };
    for (const Stage stage : {Stage::NotBegun, Stage::Connecting, Stage::Handshaking}) {
        SCOPED_TRACE(static_cast<int>(stage));
        BlackHole hole;
        sockaddr_in a;
        const int silent = loopbackSocket(4, &a);  // the kernel accepts; nobody ever answers
        const uint16_t port = stage == Stage::Connecting ? hole.port : ntohs(a.sin_port);
        Record rec;
        rec.r->m_link.timeout = 3600;
        auto abort = std::make_shared<ROVA_RTMPConnectAbort>();
        ROVA_RTMP_SetConnectAbort(rec.r, abort);
        if (stage == Stage::NotBegun) abort->abort();
        addrinfo* ai = resolve(port);
        const size_t waitingBefore = connectsWaitingOn(hole.port);
        ROVA_RTMPError err;
        std::atomic<int> connected{-1};
        std::atomic<int> handshaken{-1};
        std::thread client([&] {
            connected = ROVA_Connect0(rec.r, ai, port, &err);
            if (connected == 1) handshaken = ROVA_RTMP_Connect1(rec.r, nullptr, &err);
        });
        // The abort comes while the client waits: for its SYN's answer, or for S0 after its C0
        // and C1 reached the server.
        if (stage == Stage::Connecting) {
            EXPECT_TRUE(testsupport::waitFor([&] { return connectsWaitingOn(hole.port) > waitingBefore; },
                                             std::chrono::seconds(60)));
        }
        int server = -1;
        if (stage == Stage::Handshaking) {
            pollfd p{silent, POLLIN, 0};
            if (::poll(&p, 1, 60000) == 1) server = ::accept(silent, nullptr, nullptr);
            EXPECT_GE(server, 0);
            timeval tv{60, 0};
            ::setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::string c0c1;
            char buf[2048];
            while (c0c1.size() < 1537) {
                const ssize_t n = ::recv(server, buf, sizeof buf, 0);
                if (n <= 0) break;
                c0c1.append(buf, static_cast<size_t>(n));
            }
            EXPECT_EQ(c0c1.size(), 1537u);
        }
        abort->abort();
        const bool ended =
            testsupport::waitFor([&] { return stage == Stage::Handshaking ? handshaken != -1 : connected != -1; },
                                 std::chrono::seconds(60));
        EXPECT_TRUE(ended) << "still waiting on the silent server";
        if (!ended) {
            // The servers go, so that the client ends before the join.
            if (server >= 0) ::close(server);
            server = -1;
            ::close(std::exchange(hole.listener, -1));
        }
        client.join();
        if (stage == Stage::Handshaking) {
            EXPECT_EQ(connected.load(), 1);
            EXPECT_EQ(handshaken.load(), 0);
            EXPECT_EQ(err.code, ROVA_RTMP_ERROR_HANDSHAKE_FAIL);
        } else {
            EXPECT_EQ(connected.load(), 0);
            EXPECT_EQ(err.code, ROVA_RTMP_ERROR_CONNECT_FAIL);
            EXPECT_EQ(err.message, "Failed to connect socket. The connect was cancelled.");
        }
        EXPECT_FALSE(ROVA_RTMP_IsConnected(rec.r)) << "the socket is closed, by the connecting thread";
        if (server >= 0) ::close(server);
        ::close(silent);
        ::freeaddrinfo(ai);
    }
}

TEST(RtmpSocket, ConnectSetsTheSocketOptions) {
    sockaddr_in a;
    const int listener = loopbackSocket(4, &a);
    for (int noDelay : {1, 0}) {
        SCOPED_TRACE(noDelay);
        Record rec;
        rec.r->m_link.timeout = 3;
        rec.r->m_link.sendTimeout = 0;  // never "forever": at least one second
        rec.r->m_tcpNoDelay = noDelay;
        addrinfo* ai = resolve(ntohs(a.sin_port));
        ASSERT_EQ(ROVA_Connect0(rec.r, ai, ntohs(a.sin_port), nullptr), 1);
        ::freeaddrinfo(ai);
        const int fd = rec.r->m_sb.sb_socket;
        timeval tv{};
        socklen_t tl = sizeof tv;
        ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &tl);
        EXPECT_EQ(tv.tv_sec, 3);
        ::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &tl);
        EXPECT_EQ(tv.tv_sec, 1);
        int flag = -1;
        socklen_t fl = sizeof flag;
        ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &flag, &fl);
        EXPECT_EQ(flag != 0, noDelay != 0);
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);  // blocking again after the connect
        int accepted = ::accept(listener, nullptr, nullptr);
        ::close(accepted);
    }
    ::close(listener);
}

// The kernel keeps at most about the bound of unsent bytes: a peer that stops reading makes
// sends wait (or, non-blocking, refuse) instead of filling the send buffer. The bound set on
// an open connection applies at once; 0 lifts it.
TEST(RtmpSocket, UnsentBytesStayNearTheBound) {
    sockaddr_in a;
    const int listener = loopbackSocket(-1, &a);
    int small = 4096;  // the peer's window stays small, so what is not taken stays unsent
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::listen(listener, 1);
    Record rec;
    constexpr int kBound = 16 * 1024;
    EXPECT_EQ(ROVA_RTMP_GetUnsentLimit(rec.r), ROVA_RTMP_DEFAULT_UNSENT_LIMIT);
    ROVA_RTMP_SetUnsentLimit(rec.r, kBound);
    addrinfo* ai = resolve(ntohs(a.sin_port));
    ROVA_RTMPError err;
    ASSERT_EQ(ROVA_RTMP_Connect0(rec.r, ai, ntohs(a.sin_port), &err), 1);
    ::freeaddrinfo(ai);
    const int server = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    const int fd = rec.r->m_sb.sb_socket;
    auto lowat = [&] {
        unsigned value = 0;
        socklen_t len = sizeof value;
        ::getsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, &len);
        return value;
    };
    auto fill = [&] {  // bytes taken until the socket refuses more
        std::vector<char> block(65536, 'x');
        long taken = 0;
        for (int i = 0; i < 10000; ++i) {
            const ssize_t n = ::send(fd, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) break;
            taken += n;
        }
        return taken;
    };
    auto unsent = [&] {
        int value = -1;
        ::ioctl(fd, SIOCOUTQNSD, &value);
        return value;
    };
    EXPECT_EQ(lowat(), static_cast<unsigned>(kBound));
    fill();
    const int boundedUnsent = unsent();
    // One more send may have started below the bound: at most one block of 64 KiB beyond it.
    EXPECT_LE(boundedUnsent, kBound + 65536);

    ROVA_RTMP_SetUnsentLimit(rec.r, 0);
    EXPECT_EQ(lowat(), ~0u);
    EXPECT_EQ(ROVA_RTMP_GetUnsentLimit(rec.r), 0);
    fill();
    EXPECT_GT(unsent(), boundedUnsent);
    ::close(server);
    ::close(listener);
}

namespace {

// A client record connected over loopback to a server socket, with small buffers on both
// sides so that a send waits as soon as the server stops reading. With `watched`, the
// connection's abort watches its socket (as a session's connection does); without, the
// abort watches nothing, as over QUIC.
struct WatchedLink {
    Record rec;
    std::shared_ptr<ROVA_RTMPConnectAbort> abort = std::make_shared<ROVA_RTMPConnectAbort>();
    int listener = -1;
    int server = -1;

    explicit WatchedLink(bool watched) {
        sockaddr_in a;
        listener = loopbackSocket(-1, &a);
        int small = 4096;
        ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ::listen(listener, 1);
        rec.r->m_link.timeout = 3600;
        rec.r->m_link.sendTimeout = 3600;  // only the watch can end a send in time
        if (watched) ROVA_RTMP_SetConnectAbort(rec.r, abort);
        addrinfo* ai = resolve(ntohs(a.sin_port));
        ROVA_RTMPError err;
        EXPECT_EQ(ROVA_RTMP_Connect0(rec.r, ai, ntohs(a.sin_port), &err), 1);
        ::freeaddrinfo(ai);
        server = ::accept(listener, nullptr, nullptr);
        EXPECT_GE(server, 0);
        ::setsockopt(rec.r->m_sb.sb_socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    ~WatchedLink() {
        RTMP_RTMPSockBuf_Close(rec.r);
        ::close(server);
        ::close(listener);
    }
};

}  // namespace

// A stop waiting for a write arms a stall watch: it ends the write only when the link stops
// taking data (bytes outstanding and nothing acknowledged for the longer of the stall time and
// twice the retransmission timeout: a link that drops every packet, by a rule in a network
// namespace of the test's own) and lets a write on a link that keeps taking data finish,
// however long that takes, up to its limit. A connection
// with nothing outstanding (its owner busy elsewhere) is not stalled, and one whose link
// cannot be watched (QUIC) is ended only at the limit. Each case ends on what it checks: the
// send's end or the abort; the times nobody waits for are minutes.
TEST(RtmpSocket, AStallWatchEndsAWriteOnlyWhenTheLinkStopsTakingData) {
    using std::chrono::milliseconds;
    using Outcome = ROVA_RTMPStallWatch::Outcome;
    enum class Peer { Dead, Reading, Idle, Unwatched };
    struct Case {
        const char* name;
        Peer peer;
        milliseconds stall;
        milliseconds limit;
        Outcome outcome;
    };
    constexpr milliseconds kLong{600000};
    const Case cases[] = {
        {"a link that drops every packet", Peer::Dead, milliseconds(250), kLong, Outcome::Stalled},
        // 2 MB at about 1.6 MB/s: several times the stall, with acknowledgements all along.
        {"a peer that keeps reading", Peer::Reading, milliseconds(400), kLong, Outcome::Disarmed},
        {"a peer that keeps reading, past the limit", Peer::Reading, kLong, milliseconds(300), Outcome::TimedOut},
        {"nothing outstanding", Peer::Idle, milliseconds(50), milliseconds(1000), Outcome::TimedOut},
        {"a link that cannot be watched", Peer::Unwatched, milliseconds(50), milliseconds(300), Outcome::TimedOut},
    };
    std::string why;
    auto net = testpeers::PrivateNetwork::enter(false, &why);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.peer == Peer::Dead && !net) {
            std::printf("left out: it needs a network namespace of its own (root): %s\n", why.c_str());
            continue;
        }
        WatchedLink link(c.peer != Peer::Unwatched);
        if (c.peer == Peer::Dead) {
            sockaddr_in server{};
            socklen_t len = sizeof server;
            ::getsockname(link.server, reinterpret_cast<sockaddr*>(&server), &len);
            net->dropTcpPackets(ntohs(server.sin_port), true);
        }
        const bool sends = c.peer == Peer::Dead || c.peer == Peer::Reading;
        constexpr long kTotal = 2 << 20;
        std::atomic<long> received{0};
        std::atomic<bool> sendEnded{false};
        std::atomic<long> longestGapMs{0};
        std::thread reader;
        if (c.peer == Peer::Reading) {
            reader = std::thread([&] {
                testsupport::keepPaceUnderLoad();
                std::vector<char> buf(16384);
                auto last = std::chrono::steady_clock::now();
                for (;;) {
                    const ssize_t n = ::recv(link.server, buf.data(), buf.size(), 0);
                    if (n <= 0) break;
                    received += n;
                    const auto now = std::chrono::steady_clock::now();
                    longestGapMs = std::max<long>(longestGapMs, std::chrono::duration_cast<milliseconds>(now - last).count());
                    last = now;
                    std::this_thread::sleep_for(milliseconds(10));
                }
            });
        }
        std::thread sender;
        if (sends) {
            sender = std::thread([&] {
                const std::vector<char> data(kTotal, 'x');
                long taken = 0;
                while (taken < kTotal) {
                    const int n = RTMP_RTMPSockBuf_Send(link.rec.r, data.data() + taken, static_cast<int>(kTotal - taken));
                    if (n <= 0) break;
                    taken += n;
                }
                sendEnded = true;
            });
        }
        ROVA_RTMPStallWatch watch(link.abort, c.stall, c.limit);
        if (sends) {
            EXPECT_TRUE(testsupport::waitFor([&] { return sendEnded.load(); }, std::chrono::seconds(120)))
                << "the send still waits";
        } else {
            EXPECT_TRUE(testsupport::waitFor([&] { return link.abort->aborted(); }, std::chrono::seconds(120)));
        }
        EXPECT_EQ(watch.disarm(), c.outcome) << "silence " << watch.silence().count() << " ms; longest gap between reads " << longestGapMs.load() << " ms";
        EXPECT_EQ(link.abort->aborted(), c.outcome != Outcome::Disarmed);
        if (!sendEnded) ::shutdown(link.rec.r->m_sb.sb_socket, SHUT_RDWR);  // the test's own end
        if (sender.joinable()) sender.join();
        if (c.peer == Peer::Reading && c.outcome == Outcome::Disarmed) {
            EXPECT_TRUE(testsupport::waitFor([&] { return received.load() == kTotal; }, std::chrono::seconds(120)));
        }
        ::shutdown(link.server, SHUT_RDWR);
        if (reader.joinable()) reader.join();
        if (c.peer == Peer::Reading && c.outcome == Outcome::TimedOut) {
            EXPECT_LT(received.load(), kTotal);
        }
    }
}
