// The socket layer's QUIC transport against the QUIC test server on loopback (echo mode, and
// relay mode into a real nginx-rtmp): the port rule, the certificate name rule, the write
// path before and after publishing, the receive timeout of the fill, failures after the
// server went away, and a whole RTMP publish over QUIC.
#include <gtest/gtest.h>

#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "NginxRtmp.h"
#include "QuicTestServer.h"
#include "quic/QuicTestCa.h"
#include "TestSupport.h"
#include "platform/quic/QuicSettings.h"
#include "quic/kelpclient.h"
#include "rtmp/kelp_transport.h"
#include "rtmp/rtmp.h"
#include "rtmp/rtmp_socket.h"
#include "rtmp_test_util.h"

using testpeers::NginxRtmp;
using testpeers::QuicTestServer;

namespace {

addrinfo* resolve(const std::string& ip) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* ai = nullptr;
    EXPECT_EQ(::getaddrinfo(ip.c_str(), "1935", &hints, &ai), 0);
    return ai;
}

// An RTMP record set up for QUIC to `port`, optionally from a push URL (for its "domain").
struct QuicRecord {
    ROVA_RTMP* r = ROVA_RTMP_Alloc();
    rtmptest::ErrorCapture errors;
    ROVA_RTMPError err;

    explicit QuicRecord(uint16_t port, int receiveTimeout = 10) {
        ROVA_RTMP_Init(r);
        r->m_link.timeout = receiveTimeout;
        r->m_link.sendTimeout = receiveTimeout;
        errors.install(r);
        ROVA_SetProtocolType(r, 1);
        r->m_quicPort = static_cast<int16_t>(port);
    }
    ~QuicRecord() {
        ROVA_RTMP_Close(r, nullptr);
        ROVA_RTMP_Free(r);
    }
    bool connect(const std::string& ip, const std::string& url = {}) {
        if (!url.empty() && !ROVA_RTMP_SetupURL(r, url.c_str(), &err)) return false;
        addrinfo* ai = resolve(ip);
        const bool ok = ROVA_Connect0(r, ai, 1935, &err) == 1;
        ::freeaddrinfo(ai);
        return ok;
    }
    int send(const std::string& data) { return RTMP_RTMPSockBuf_Send(r, data.data(), static_cast<int>(data.size())); }
    // Fills until `count` bytes are buffered or a fill fails; returns what was read.
    std::string receive(size_t count) {
        while (static_cast<size_t>(r->m_sb.sb_size) < count)
            if (RTMP_RTMPSockBuf_Fill(r, r->m_link.timeout) < 1) break;
        std::string out(r->m_sb.sb_start, static_cast<size_t>(r->m_sb.sb_size));
        r->m_sb.sb_size = 0;
        return out;
    }
};

// A round trip through the QUIC client's loop thread: what was handed to it before has been
// handed to the connection.
void syncWithLoop() { KELPCLIENT_ConnClose(-7); }

class KelpTransportTest : public ::testing::Test {
protected:
    void TearDown() override { KELPCLIENT_Terminate(); }
    std::unique_ptr<QuicTestServer> startServer(QuicTestServer::Options o = {}) { return ca_.server(o); }
    // Connects the record to the echo server, makes one round trip, then has the server close
    // the connection with code 7.
    static bool roundTripThenServerCloses(QuicRecord& rec, QuicTestServer& server) {
        if (!rec.connect("127.0.0.1") || rec.send("ping") != 4 || rec.receive(4) != "ping") return false;
        server.closeAll(7, "bye");
        return true;
    }

    rtmptest::LogCapture log_{ROVA_RTMP_LOGDEBUG};
    kelptest::QuicTestCa ca_;
};

// The port is held as a signed 16-bit value: only 1..32767 are QUIC ports.
TEST_F(KelpTransportTest, QuicPortMustLieInOneTo32767) {
    struct Case {
        int port;
        bool accepted;
        int logged;  // the port as the refusal logs it
    };
    for (const Case& c : {Case{0, false, 0}, Case{40000, false, -25536}, Case{32768, false, -32768},
                          Case{65535, false, -1}, Case{32767, true, 0}, Case{1, true, 0}}) {
        SCOPED_TRACE(c.port);
        rtmptest::LogCapture::clear();
        QuicRecord rec(static_cast<uint16_t>(c.port));
        rec.err.code = 7;
        EXPECT_EQ(rec.connect("127.0.0.1"), c.accepted);
        EXPECT_EQ(rec.err.code, 7);  // never filled by the QUIC connect
        EXPECT_EQ(rtmptest::LogCapture::contains("Kelp port is invalid : " + std::to_string(c.logged),
                                                 ROVA_RTMP_LOGERROR),
                  !c.accepted);
        if (c.accepted) {
            // Connected in the sense of the library: the socket holds the connection handle.
            EXPECT_GT(rec.r->m_sb.sb_socket, 0);
            EXPECT_NE(rec.r->m_kelpConn, nullptr);
        } else {
            EXPECT_EQ(rec.r->m_kelpConn, nullptr);
            EXPECT_EQ(rec.r->m_sb.sb_socket, -1);
        }
        EXPECT_EQ(RTMP_RTMPSockBuf_Close(rec.r), 0);
        EXPECT_EQ(rec.r->m_kelpConn, nullptr);
        rec.r->m_sb.sb_socket = -1;
    }
}

// The certificate must be valid for the push URL's "domain" when it names one, else for the
// server's address, in either address family.
TEST_F(KelpTransportTest, CertificateNameIsTheDomainElseTheServerAddress) {
    const auto named = ca_.certs.issue(ca_.dir.path(), "named", "ingest.test", {"DNS:ingest.test"});
    struct Case {
        const char* what;
        std::string host;
        bool namedCertificate;
        std::string query;
        bool works;
    };
    const Case cases[] = {
        {"domain given", "127.0.0.1", true, "?domain=ingest.test", true},
        {"no domain: the address is checked", "127.0.0.1", true, "", false},
        {"no domain, certificate for the address", "127.0.0.1", false, "", true},
        {"IPv6 address", "::1", false, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rtmptest::LogCapture::clear();
        QuicTestServer::Options o;
        o.host = c.host;
        if (c.namedCertificate) {
            o.certFile = named.first;
            o.keyFile = named.second;
        }
        auto server = startServer(o);
        const std::string urlHost = c.host.find(':') != std::string::npos ? "[" + c.host + "]" : c.host;
        QuicRecord rec(server->port());
        ASSERT_TRUE(rec.connect(c.host, "rtmp://" + urlHost + "/live/s" + c.query));
        const int sent = rec.send("hello");
        if (c.works) {
            EXPECT_EQ(sent, 5);
        } else {
            // The connect returns before the handshake ends: the send either queues behind it
            // or, once the certificate was refused, fails.
            EXPECT_TRUE(sent == 5 || sent == -1) << sent;
        }
        EXPECT_EQ(rec.receive(5), c.works ? "hello" : "");
        EXPECT_EQ(rtmptest::LogCapture::contains("Domain url is NULL, will use the server ip address:" + c.host),
                  c.query.empty());
        if (!c.works) {
            // The refused handshake ends the held read, then reports the disconnection.
            EXPECT_TRUE(testsupport::waitFor([] {
                return rtmptest::LogCapture::contains("Kelp connection disconnected!", ROVA_RTMP_LOGWARNING);
            }));
            EXPECT_EQ(rec.send("x"), -1);
        }
        RTMP_RTMPSockBuf_Close(rec.r);
        rec.r->m_sb.sb_socket = -1;
    }
}

// Before the stream is published every send is a direct write; afterwards sends collect in
// the buffered connection and leave with the flush that ends each packet.
TEST_F(KelpTransportTest, SendsGoStraightOutUntilPublishedThenWithTheFlush) {
    auto server = startServer();
    QuicRecord rec(server->port());
    ASSERT_TRUE(rec.connect("127.0.0.1"));
    const std::string first(200, 'a');
    EXPECT_EQ(rec.send(first), 200);
    EXPECT_EQ(rec.receive(200), first);

    rec.r->m_sendMode = 2;
    const std::string second(200, 'b');
    EXPECT_EQ(rec.send(second), 200);
    syncWithLoop();
    EXPECT_EQ(server->bytesReceived(), 200u);
    EXPECT_EQ(KELP_FlushSendBuffer(rec.r), 0);
    EXPECT_EQ(rec.receive(200), second);
    EXPECT_EQ(KELP_FlushSendBuffer(rec.r), 0);  // nothing pending
}

// A silent server holds neither the connect nor the close: the fill gives up after the
// receive timeout (the handshake and idle time-outs are far longer here) and the RTMP
// library reports its socket timeout.
TEST_F(KelpTransportTest, FillGivesUpAfterTheReceiveTimeout) {
    kelptest::QuicTestCa::adjust([](auto& s) {
        s.handshakeTimeoutSec = 120;
        s.idleTimeoutSec = 120;
    });
    auto server = startServer();
    {
        // Connected, but the server sends nothing back.
        QuicRecord rec(server->port(), 1);
        ASSERT_TRUE(rec.connect("127.0.0.1"));
        EXPECT_EQ(RTMP_RTMPSockBuf_Fill(rec.r, 1), 0);
        EXPECT_EQ(rec.r->m_sb.sb_timedout, 1);
        // The connection is still usable.
        EXPECT_EQ(rec.send("late"), 4);
        EXPECT_EQ(rec.receive(4), "late");
    }
    // A server that answers nothing at all, during the whole RTMP connect.
    server->setFrozen(true);
    QuicRecord rec(server->port(), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ROVA_RTMP_SetupURL(rec.r, ("rtmp://127.0.0.1:1935/live/s"), &rec.err) &&
                 ROVA_RTMP_Connect(rec.r, nullptr, &rec.err));
    ROVA_RTMP_Close(rec.r, nullptr);
    // Far below the 120 s the QUIC time-outs would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    ASSERT_FALSE(rec.errors.seen.empty());
    EXPECT_EQ(rec.errors.seen.front().first, ROVA_RTMP_ERROR_SOCKET_TIMEOUT);
}

// Once the server has closed the connection, sends fail (never reported as taken), and the
// library's write loop turns that into its send error.
TEST_F(KelpTransportTest, SendsFailOnceTheServerClosedTheConnection) {
    auto server = startServer();
    QuicRecord rec(server->port());
    ASSERT_TRUE(roundTripThenServerCloses(rec, *server));
    ASSERT_TRUE(testsupport::waitFor(
        [] { return rtmptest::LogCapture::contains("connErr : 7, from Remote : 1", ROVA_RTMP_LOGWARNING); }));
    for (int mode : {0, 2}) {
        rec.r->m_sendMode = mode;
        errno = 0;
        EXPECT_EQ(rec.send("after"), -1);
        EXPECT_NE(errno, EINTR);
        EXPECT_NE(errno, 0);
    }
    EXPECT_EQ(ROVA_WriteN(rec.r, "abc", 3, &rec.err), 0);
    EXPECT_EQ(rec.err.code, ROVA_RTMP_ERROR_SEND_FAIL);
    ASSERT_EQ(rec.errors.seen.size(), 1u);
    EXPECT_EQ(rec.errors.seen[0].first, ROVA_RTMP_ERROR_SEND_FAIL);
    EXPECT_EQ(RTMP_RTMPSockBuf_Fill(rec.r, 1), -1);  // the close released the connection
}

// Once published, a packet's last bytes leave with the flush that ends it: a packet whose
// flush failed is a failed send (the library's send error), never one reported as sent.
TEST_F(KelpTransportTest, APacketWhoseFlushFailsIsNotReportedAsSent) {
    // The first callback table given to the client stays in force: this one never marks the
    // record disconnected, so the closed connection shows first in the flush.
    KELPCLIENT_ConnCallbaks table{[](void*, int) {}, [](void*, int, int, bool) {}, nullptr};
    ASSERT_EQ(KELPCLIENT_Initialize(&table), 0);
    auto server = startServer();
    QuicRecord rec(server->port());
    ASSERT_TRUE(roundTripThenServerCloses(rec, *server));
    EXPECT_EQ(RTMP_RTMPSockBuf_Fill(rec.r, 1), 0);  // returns once the connection knows it is closed

    rec.r->m_sendMode = 2;
    ROVA_RTMPPacket p{};
    ASSERT_TRUE(ROVA_RTMPPacket_Alloc(&p, 100));
    std::fill(p.m_body, p.m_body + 100, '\x22');
    p.m_bodySize = 100;
    p.m_chunkStreamId = 4;
    p.m_headerType = ROVA_RTMP_PACKET_SIZE_LARGE;
    p.m_messageType = ROVA_RTMP_PACKET_TYPE_VIDEO;
    EXPECT_FALSE(ROVA_RTMP_SendPacket(rec.r, &p, 0, &rec.err));
    ROVA_RTMPPacket_Free(&p);
    EXPECT_EQ(rec.err.code, ROVA_RTMP_ERROR_SEND_FAIL);
    ASSERT_EQ(rec.errors.seen.size(), 1u);
    EXPECT_EQ(rec.errors.seen[0].first, ROVA_RTMP_ERROR_SEND_FAIL);
    EXPECT_EQ(rec.r->m_kelpConn, nullptr);  // the failure closed the record
}

// Closing one QUIC record stops the whole QUIC client: another record's next flush fails and
// its sends fail from then on.
TEST_F(KelpTransportTest, ClosingOneQuicRecordEndsTheOthersConnection) {
    auto server = startServer();
    QuicRecord one(server->port());
    QuicRecord two(server->port());
    ASSERT_TRUE(one.connect("127.0.0.1"));
    ASSERT_TRUE(two.connect("127.0.0.1"));
    EXPECT_EQ(two.send("x"), 1);
    EXPECT_EQ(two.receive(1), "x");
    two.r->m_sendMode = 2;
    EXPECT_EQ(two.send("pending"), 7);

    EXPECT_EQ(RTMP_RTMPSockBuf_Close(one.r), 0);
    one.r->m_sb.sb_socket = -1;
    EXPECT_NE(KELP_FlushSendBuffer(two.r), 0);
    EXPECT_EQ(two.send("more"), -1);
}

// A record released while another record's close is stopping the QUIC client does not go
// away under the loop thread: that stop still reports the record's disconnection (with the
// RTMP record as user data), so the release returns only once the stop is over.
TEST_F(KelpTransportTest, ReleaseDuringAnotherRecordsCloseWaitsForTheStop) {
    static std::atomic<int> heldHandle{0};
    static std::atomic<bool> reportHeld{false}, letGo{false}, reportDone{false};
    // The first callback table given to the client stays in force: this one holds the second
    // record's disconnection report until the test lets it go.
    KELPCLIENT_ConnCallbaks table{[](void*, int) {},
                                  [](void*, int handle, int, bool) {
                                      if (handle != heldHandle.load()) return;
                                      reportHeld = true;
                                      testsupport::waitFor([] { return letGo.load(); }, std::chrono::seconds(60));
                                      reportDone = true;
                                  },
                                  nullptr};
    ASSERT_EQ(KELPCLIENT_Initialize(&table), 0);
    auto server = startServer();
    QuicRecord one(server->port());
    QuicRecord two(server->port());
    ASSERT_TRUE(one.connect("127.0.0.1"));
    ASSERT_TRUE(two.connect("127.0.0.1"));
    heldHandle = two.r->m_sb.sb_socket;

    std::thread closer([&] { RTMP_RTMPSockBuf_Close(one.r); });
    ASSERT_TRUE(testsupport::waitFor([] { return reportHeld.load(); }));
    std::atomic<bool> released{false};
    bool reportDoneAtRelease = false;
    std::thread releaser([&] {
        ReleaseKelpConnection(&two.r->m_kelpConn);
        reportDoneAtRelease = reportDone.load();
        released = true;
    });
    // A release that does not wait for the stop returns within this bound while the report
    // is still held; one that waits is still blocked when the report is let go.
    testsupport::waitFor([&] { return released.load(); }, std::chrono::seconds(2));
    letGo = true;
    closer.join();
    releaser.join();
    EXPECT_TRUE(reportDoneAtRelease);
    EXPECT_EQ(two.r->m_kelpConn, nullptr);
    one.r->m_sb.sb_socket = -1;
    two.r->m_sb.sb_socket = -1;
}

// RTMP over QUIC through the relay into nginx-rtmp: handshake, connect, publish, media and
// the recording.
TEST_F(KelpTransportTest, PublishesThroughTheRelayIntoNginx) {
    std::string why;
    if (!NginxRtmp::available(&why)) GTEST_SKIP() << "nginx-rtmp is not available: " << why;
    NginxRtmp nginx;
    QuicTestServer::Options o;
    o.mode = QuicTestServer::Mode::Relay;
    o.relayPort = nginx.rtmpPort();
    auto relay = startServer(o);

    QuicRecord rec(relay->port());
    const std::string url = nginx.rtmpUrl(NginxRtmp::kLiveApp, "quic") + "?domain=localhost";
    ASSERT_TRUE(ROVA_RTMP_SetupURL(rec.r, url.c_str(), &rec.err));
    ROVA_RTMP_EnableWrite(rec.r);
    ASSERT_TRUE(ROVA_RTMP_Connect(rec.r, nullptr, &rec.err)) << rec.err.code << " " << rec.err.message;
    ASSERT_TRUE(ROVA_RTMP_ConnectStream(rec.r, 0, &rec.err)) << rec.err.code << " " << rec.err.message;
    EXPECT_GT(rec.r->m_sb.sb_socket, 0);  // the QUIC connection handle
    rec.r->m_sendMode = 2;
    EXPECT_TRUE(nginx.waitForPublisher(NginxRtmp::kLiveApp, "quic")) << nginx.statXml();

    size_t sent = 0;
    for (uint32_t i = 0; i < 100; ++i) {
        ROVA_RTMPPacket p{};
        std::string video(3000 + i * 11, static_cast<char>(i));
        video[0] = i % 25 == 0 ? 0x12 : 0x22;  // Sorenson H.263 key / inter frames
        ASSERT_TRUE(ROVA_RTMPPacket_Alloc(&p, static_cast<uint32_t>(video.size())));
        std::copy(video.begin(), video.end(), p.m_body);
        p.m_bodySize = static_cast<uint32_t>(video.size());
        p.m_chunkStreamId = 4;
        p.m_headerType = ROVA_RTMP_PACKET_SIZE_LARGE;
        p.m_messageType = ROVA_RTMP_PACKET_TYPE_VIDEO;
        p.m_timestamp = i * 40;
        p.m_messageStreamId = rec.r->m_streamId;
        ASSERT_TRUE(ROVA_RTMP_SendPacket(rec.r, &p, 0, &rec.err)) << rec.err.message;
        ROVA_RTMPPacket_Free(&p);
        sent += video.size();
    }
    ROVA_RTMP_Close(rec.r, nullptr);
    EXPECT_TRUE(rec.errors.seen.empty());
    EXPECT_EQ(rec.r->m_kelpConn, nullptr);

    const std::string path = nginx.recordingPath("quic");
    EXPECT_TRUE(testsupport::waitFor([&] {
        std::ifstream f(path, std::ios::binary | std::ios::ate);
        return f && static_cast<size_t>(f.tellg()) > sent;
    })) << path << " holds " << testsupport::readFile(path).size() << " bytes of " << sent << "\n"
        << nginx.errorLog();
}

}  // namespace
