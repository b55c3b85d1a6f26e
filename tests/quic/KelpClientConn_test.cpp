// The QUIC client connection against the QUIC test server on loopback: handshake and data,
// certificate checks, time-outs, closing from either side, the server-address filter, the
// unsent limit, and writes made while the handshake runs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "KelpTestHarness.h"
#include "QuicTestCa.h"
#include "TestCertificates.h"
#include "QuicTestServer.h"
#include "TestSupport.h"
#include <tidecast/platform/foundation/Settings.h>
#include "platform/quic/ProofVerifier.h"
#include "platform/quic/QuicErrorCodes.h"

using namespace kelptest;
using platform::quic::QuicSettings;
using testpeers::QuicTestServer;

namespace {

class KelpClientConnTest : public ::testing::Test {
protected:
    static void adjust(const std::function<void(QuicSettings&)>& change) { QuicTestCa::adjust(change); }
    std::unique_ptr<QuicTestServer> startServer(QuicTestServer::Options o = {}) { return ca_.server(o); }

    // A connected client to `server` (checked).
    std::unique_ptr<Client> connected(QuicTestServer& server, const std::string& name = "localhost") {
        auto c = std::make_unique<Client>(loop_, name, server.host(), server.port());
        EXPECT_EQ(c->connect(), 0);
        EXPECT_TRUE(c->waitConnected());
        return c;
    }

    QuicTestCa ca_;
    const testpeers::TestCertificates& certs_ = ca_.certs;
    LoopThread loop_;  // destroyed before the settings, after every client of the test body
};

TEST_F(KelpClientConnTest, HandshakeAndOneMebibyteRoundTrip) {
    auto server = startServer();
    Client client(loop_, "localhost", server->host(), server->port());
    ASSERT_EQ(client.connect(), 0);
    ASSERT_TRUE(client.waitConnected());
    EXPECT_EQ(client.conn().state(), KelpClientConn::kConnected);

    const std::string data = pattern(1 << 20);
    // A reader runs alongside, as the echo comes back while we still write.
    std::string echoed;
    int last = 0;
    std::thread reader([&] { echoed = client.readUpTo(data.size() + 1, &last); });
    for (size_t off = 0; off < data.size(); off += 100'000) {
        bool fin = off + 100'000 >= data.size();
        ASSERT_EQ(client.write(data.substr(off, 100'000), fin), 0) << "at " << off;
    }
    reader.join();
    EXPECT_EQ(last, KELP_END_OF_STREAM);
    ASSERT_EQ(echoed.size(), data.size());
    EXPECT_TRUE(echoed == data);
    EXPECT_EQ(server->bytesReceived(), data.size());
    // A write after the FIN is refused.
    EXPECT_EQ(client.write("more"), KELP_ERR_WRITE_AFTER_FIN);
}

// The certificate must be valid for the server name: the URL's domain when there is one, else
// the server's IP address (both families).
TEST_F(KelpClientConnTest, ConnectsWithNameOrAddressOfTheCertificate) {
    struct Case {
        std::string host;
        std::string serverName;
    };
    for (const Case& c : {Case{"127.0.0.1", "localhost"}, Case{"127.0.0.1", "127.0.0.1"}, Case{"::1", "::1"}}) {
        SCOPED_TRACE(c.host + " as " + c.serverName);
        QuicTestServer::Options o;
        o.host = c.host;
        auto server = startServer(o);
        Client client(loop_, c.serverName, c.host, server->port());
        ASSERT_EQ(client.connect(), 0);
        ASSERT_TRUE(client.waitConnected());
        EXPECT_EQ(client.write("ping", true), 0);
        int last = 0;
        EXPECT_EQ(client.readUpTo(10, &last), "ping");
        EXPECT_EQ(last, KELP_END_OF_STREAM);
    }
}

TEST_F(KelpClientConnTest, UntrustedOrMismatchedCertificateFailsWithProofInvalid) {
    struct Case {
        const char* what;
        bool untrustedServer;
        std::string serverName;
        std::string extraCaFile;  // "-" keeps the test CA
    };
    const Case cases[] = {
        {"name not in the certificate", false, "ingest.example.com", "-"},
        {"address not in the certificate", false, "127.0.0.2", "-"},
        {"certificate from no trusted CA", true, "localhost", "-"},
        {"test CA not added (system trust only)", false, "localhost", ""},
        {"extra CA file missing", false, "localhost", "/nonexistent/ca.pem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.extraCaFile != "-") adjust([&](QuicSettings& s) { s.extraCaFile = c.extraCaFile; });
        QuicTestServer::Options o;
        if (c.untrustedServer) {
            o.certFile = certs_.selfSignedCertFile;
            o.keyFile = certs_.selfSignedKeyFile;
        }
        auto server = startServer(o);
        Client client(loop_, c.serverName, server->host(), server->port());
        ASSERT_EQ(client.connect(), 0);
        auto read = client.startRead(100);  // held while connecting
        ASSERT_TRUE(client.waitDisconnected());
        auto ev = client.recorder().last(Event::Disconnected);
        EXPECT_EQ(ev->code, platform::quic::QUIC_PROOF_INVALID);
        EXPECT_FALSE(ev->fromRemote);
        EXPECT_FALSE(client.recorder().last(Event::Connected));
        ASSERT_TRUE(client.wait(read));
        EXPECT_EQ(read->result, KELP_ERR_CLOSED);
        bool remote = true;
        std::string details;
        EXPECT_EQ(client.conn().Error(&remote, &details), platform::quic::QUIC_PROOF_INVALID);
        EXPECT_NE(details.find("Proof invalid"), std::string::npos) << details;
        EXPECT_EQ(server->handshakesCompleted(), 0u);
        adjust([&](QuicSettings& s) { s.extraCaFile = certs_.caFile; });
    }
}

// The client checks the server's chain on its loop, inside the handshake, so its Finished
// waits for the check. Loading the system's roots there took longer than the server allows a
// handshake on a loaded machine (10 s), and the server closed the connection: ngtcp2's
// handshake time-out goes out as a protocol violation, which the client reported as
// QUIC_INVALID_FRAME_DATA from the server. A chain that the extra CA settles needs no system
// roots: here loading them would last until the server gave up, and the handshake completes.
TEST_F(KelpClientConnTest, AChainTheExtraCaSettlesIsCheckedWithoutTheSystemRoots) {
    auto server = startServer();
    std::atomic<int> loads{0};
    platform::quic::SetSystemTrustSourceForTesting([&](gnutls_x509_trust_list_st* list) {
        ++loads;
        testsupport::waitFor([&] { return !server->failures().empty(); }, std::chrono::seconds(60));
        return gnutls_x509_trust_list_add_system_trust(list, 0, 0);
    });
    struct RestoreSystemRoots {
        ~RestoreSystemRoots() { platform::quic::SetSystemTrustSourceForTesting(nullptr); }
    } restore;
    {
        Client client(loop_, "localhost", server->host(), server->port());
        ASSERT_EQ(client.connect(), 0);
        ASSERT_TRUE(client.waitConnected()) << testing::PrintToString(server->failures());
        EXPECT_EQ(client.write("ping", true), 0);
        EXPECT_EQ(client.readUpTo(10), "ping");
    }
    EXPECT_EQ(loads, 0);
    EXPECT_EQ(server->failures(), std::vector<std::string>{});
    EXPECT_EQ(server->handshakesCompleted(), 1u);
}

// Without a CA file of its own, the connection trusts the CA the application's settings add.
TEST_F(KelpClientConnTest, TrustsTheExtraCAOfTheSettingsRecord) {
    adjust([&](QuicSettings& s) { s.extraCaFile.clear(); });
    platform::Settings settings;
    settings.extraCAFile = certs_.caFile;
    platform::Settings::setCurrent(settings);
    auto server = startServer({});
    Client client(loop_, "localhost", server->host(), server->port());
    ASSERT_EQ(client.connect(), 0);
    EXPECT_TRUE(client.waitConnected());
    platform::Settings::setCurrent({});
}

// A server that does not select "rtmp" ends the handshake: QUIC_HANDSHAKE_FAILED, from the
// server (its TLS alert arrives in its CONNECTION_CLOSE).
TEST_F(KelpClientConnTest, ApplicationProtocolMismatchFailsTheHandshake) {
    QuicTestServer::Options o;
    o.alpn = "h3";
    auto server = startServer(o);
    Client client(loop_, "localhost", server->host(), server->port());
    ASSERT_EQ(client.connect(), 0);
    ASSERT_TRUE(client.waitDisconnected());
    auto ev = client.recorder().last(Event::Disconnected);
    EXPECT_EQ(ev->code, platform::quic::QUIC_HANDSHAKE_FAILED);
    EXPECT_TRUE(ev->fromRemote);
    EXPECT_FALSE(client.recorder().last(Event::Connected));
}

// A server that speaks no QUIC version we offer answers with a Version Negotiation packet
// (a bare UDP socket stands in for it here): QUIC_INVALID_VERSION.
TEST_F(KelpClientConnTest, ServerWithoutVersionOneFailsVersionNegotiation) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(testsupport::freePort(true));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::thread responder([&] {
        uint8_t buf[2048];
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        ngtcp2_version_cid vc;
        if (n <= 0 || ngtcp2_pkt_decode_version_cid(&vc, buf, static_cast<size_t>(n), 0) != 0) return;
        const uint32_t offered[] = {0xff00001d};  // a draft version only
        uint8_t out[256];
        ngtcp2_ssize len = ngtcp2_pkt_write_version_negotiation(out, sizeof out, 0x40, vc.scid, vc.scidlen, vc.dcid,
                                                                vc.dcidlen, offered, 1);
        if (len > 0) ::sendto(fd, out, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    });
    Client client(loop_, "localhost", "127.0.0.1", ntohs(a.sin_port));
    ASSERT_EQ(client.connect(), 0);
    ASSERT_TRUE(client.waitDisconnected());
    responder.join();
    ::close(fd);
    auto ev = client.recorder().last(Event::Disconnected);
    EXPECT_EQ(ev->code, platform::quic::QUIC_INVALID_VERSION);
    EXPECT_FALSE(ev->fromRemote);
}

TEST_F(KelpClientConnTest, HandshakeTimeoutClosesWithItsCode) {
    adjust([](QuicSettings& s) {
        s.handshakeTimeoutSec = 1;
        s.idleTimeoutSec = 30;
    });
    auto server = startServer();
    server->setFrozen(true);
    Client client(loop_, "localhost", server->host(), server->port());
    ASSERT_EQ(client.connect(), 0);
    auto write = client.startWrite("held", false);
    EXPECT_TRUE(write->synchronous);  // small early bytes are simply held
    auto read = client.startRead(10);
    ASSERT_TRUE(client.waitDisconnected());
    auto ev = client.recorder().last(Event::Disconnected);
    EXPECT_EQ(ev->code, platform::quic::QUIC_HANDSHAKE_TIMEOUT);
    EXPECT_FALSE(ev->fromRemote);
    ASSERT_TRUE(client.wait(read));
    EXPECT_EQ(read->result, KELP_ERR_CLOSED);
}

TEST_F(KelpClientConnTest, IdleTimeoutClosesWithItsCode) {
    adjust([](QuicSettings& s) { s.idleTimeoutSec = 1; });
    auto server = startServer();
    auto client = connected(*server);
    ASSERT_EQ(client->write("x"), 0);
    EXPECT_EQ(client->readUpTo(1), "x");
    server->setFrozen(true);
    auto read = client->startRead(10);
    ASSERT_TRUE(client->waitDisconnected());
    auto ev = client->recorder().last(Event::Disconnected);
    EXPECT_EQ(ev->code, platform::quic::QUIC_NETWORK_IDLE_TIMEOUT);
    EXPECT_FALSE(ev->fromRemote);
    ASSERT_TRUE(client->wait(read));
    EXPECT_EQ(read->result, KELP_ERR_CLOSED);
}

TEST_F(KelpClientConnTest, LocalCloseReportsGoingAwayFirstAndAllowsReconnecting) {
    auto server = startServer();
    auto client = connected(*server);
    auto read = client->startRead(10);
    EXPECT_FALSE(read->synchronous);
    // The disconnection is reported before Close returns, and the held read ends with it.
    bool reportedInside = false;
    bool readEndedInside = false;
    loop_.call([&] {
        client->conn().Close();
        reportedInside = client->recorder().last(Event::Disconnected).has_value();
        readEndedInside = read->done;
    });
    EXPECT_TRUE(reportedInside);
    EXPECT_TRUE(readEndedInside);
    auto ev = client->recorder().last(Event::Disconnected);
    EXPECT_EQ(ev->code, platform::quic::QUIC_PEER_GOING_AWAY);
    EXPECT_FALSE(ev->fromRemote);
    EXPECT_EQ(read->result, KELP_ERR_CLOSED);
    // The server hears why.
    ASSERT_TRUE(server->waitForClosures(1));
    auto closure = server->closures().front();
    EXPECT_TRUE(closure.application);
    EXPECT_EQ(closure.code, 16u);
    EXPECT_EQ(closure.reason, "disconnecting");
    // Closed returns the connection to idle with a clean error, ready to connect again.
    EXPECT_EQ(client->conn().state(), KelpClientConn::kIdle);
    bool remote = true;
    EXPECT_EQ(client->conn().Error(&remote, nullptr), 0);
    EXPECT_EQ(client->write("x"), KELP_ERR_WRONG_STATE);
    ASSERT_EQ(client->connect(), 0);
    ASSERT_TRUE(testsupport::waitFor([&] {
        auto evs = client->recorder().events();
        return std::count_if(evs.begin(), evs.end(), [](const Event& e) { return e.kind == Event::Connected; }) == 2;
    }));
    ASSERT_EQ(client->write("again", true), 0);
    EXPECT_EQ(client->readUpTo(10), "again");
}

TEST_F(KelpClientConnTest, ServerCloseIsReportedAsRemote) {
    auto server = startServer();
    auto client = connected(*server);
    auto read = client->startRead(10);
    server->closeAll(77, "maintenance");
    ASSERT_TRUE(client->waitDisconnected());
    auto ev = client->recorder().last(Event::Disconnected);
    EXPECT_EQ(ev->code, 77);
    EXPECT_TRUE(ev->fromRemote);
    ASSERT_TRUE(client->wait(read));
    EXPECT_EQ(read->result, KELP_ERR_CLOSED);
    bool remote = false;
    std::string details;
    EXPECT_EQ(client->conn().Error(&remote, &details), 77);
    EXPECT_TRUE(remote);
    EXPECT_EQ(details, "maintenance");
    // Closed: reads and writes fail at once, and connecting needs a Close first.
    EXPECT_EQ(client->write("x"), KELP_ERR_CLOSED);
    auto again = client->startRead(1);
    EXPECT_TRUE(again->synchronous);
    EXPECT_EQ(again->result, KELP_ERR_CLOSED);
    EXPECT_EQ(client->connect(), KELP_ERR_WRONG_STATE);
}

// Only datagrams from the server's address and port count: a stateless reset for the
// connection sent from another port of the same host is ignored, the same reset from the
// server's port ends the connection.
TEST_F(KelpClientConnTest, DatagramFromAnotherPortIsIgnored) {
    auto server = startServer();
    auto client = connected(*server);
    server->sendStatelessReset(/*fromOtherPort=*/true);
    ASSERT_EQ(client->write("still there?"), 0);
    EXPECT_EQ(client->readUpTo(12), "still there?");
    EXPECT_FALSE(client->recorder().last(Event::Disconnected));

    server->sendStatelessReset(/*fromOtherPort=*/false);
    ASSERT_TRUE(client->waitDisconnected());
    auto ev = client->recorder().last(Event::Disconnected);
    EXPECT_EQ(ev->code, platform::quic::QUIC_PUBLIC_RESET);
    EXPECT_TRUE(ev->fromRemote);
}

// A write that leaves kKelpMaxUnsent (or the bound the connection was given) or more bytes
// unsent waits until the stream has sent as many bytes as it added; below the limit it
// completes at once. A bound of 0 is the default.
TEST_F(KelpClientConnTest, UnsentLimitHoldsTheWriter) {
    struct Case {
        size_t bound;  // none set when 0
        size_t size;
        bool waits;
    };
    for (const Case& c : {Case{0, 524'288, true}, Case{0, 524'287, false}, Case{0, 600'000, true},
                          Case{16'384, 16'384, true}, Case{16'384, 16'383, false}, Case{16'384, 100'000, true}}) {
        SCOPED_TRACE(testing::Message() << c.bound << " " << c.size);
        auto server = startServer();
        auto client = connected(*server);
        if (c.bound) loop_.call([&] { client->conn().SetMaxUnsent(c.bound); });
        const size_t before = client->recorder().events().size();
        auto write = client->startWrite(pattern(c.size), false);
        EXPECT_EQ(write->synchronous, !c.waits);
        // Reported from within the write: nothing leaves during the call itself.
        auto events = client->recorder().events();
        ASSERT_GT(events.size(), before);
        EXPECT_EQ(events[before].kind, Event::WriteBuffered);
        EXPECT_EQ(events[before].unsent, c.size);
        size_t extra = 0;
        if (c.waits) {
            // A second writer is turned away while the first one waits. On a busy machine the
            // first may have been released before the second call: then the second is taken.
            auto second = client->startWrite("x", false);
            EXPECT_TRUE(second->synchronous);
            if (second->result == 0) {
                EXPECT_TRUE(client->wait(write, std::chrono::milliseconds(0))) << "taken while the first waits";
                extra = 1;
            } else {
                EXPECT_EQ(second->result, KELP_ERR_WRITE_PENDING);
            }
        }
        ASSERT_TRUE(client->wait(write));
        EXPECT_EQ(write->result, 0);
        if (c.waits && !extra) {
            // Written into an empty stream, the write waits until everything has left.
            EXPECT_EQ(client->recorder().last(Event::WriteBuffered)->unsent, 0u);
        }
        EXPECT_EQ(client->readUpTo(c.size + extra).size(), c.size + extra);
    }
}

// Bytes written while the handshake runs are held; the FIN ends them; after the handshake
// they leave first, before any later write.
TEST_F(KelpClientConnTest, EarlyWritesAndFinOrdering) {
    auto server = startServer();
    {
        Client client(loop_, "localhost", server->host(), server->port());
        int results[4] = {9, 9, 9, 9};
        loop_.call([&] {
            client.conn().Connect(&client.recorder());
            auto cb = [](void* ud, int r) { *static_cast<int*>(ud) = r; };
            client.conn().Write(reinterpret_cast<const uint8_t*>("ab"), 2, false, cb, &results[0]);
            client.conn().Write(reinterpret_cast<const uint8_t*>("c"), 1, true, cb, &results[1]);
            client.conn().Write(reinterpret_cast<const uint8_t*>("d"), 1, false, cb, &results[2]);
            client.conn().Write(nullptr, 0, true, cb, &results[3]);
        });
        EXPECT_EQ(results[0], 0);
        EXPECT_EQ(results[1], 0);
        EXPECT_EQ(results[2], KELP_ERR_WRITE_AFTER_FIN);
        EXPECT_EQ(results[3], KELP_ERR_WRITE_AFTER_FIN);
        ASSERT_TRUE(client.waitConnected());
        int last = 0;
        EXPECT_EQ(client.readUpTo(10, &last), "abc");
        EXPECT_EQ(last, KELP_END_OF_STREAM);
        EXPECT_EQ(client.write("late"), KELP_ERR_WRITE_AFTER_FIN);
    }
    {
        // A write made as soon as the handshake is confirmed still follows the held bytes.
        Client client(loop_, "localhost", server->host(), server->port());
        int lateResult = 9;
        client.recorder().onConnected = [&] {
            client.conn().Write(reinterpret_cast<const uint8_t*>("def"), 3, true,
                                [](void* ud, int r) { *static_cast<int*>(ud) = r; }, &lateResult);
        };
        ASSERT_EQ(loop_.call([&] {
            int rv = client.conn().Connect(&client.recorder());
            client.conn().Write(reinterpret_cast<const uint8_t*>("abc"), 3, false, [](void*, int) {}, nullptr);
            return rv;
        }), 0);
        ASSERT_TRUE(client.waitConnected());
        int last = 0;
        EXPECT_EQ(client.readUpTo(10, &last), "abcdef");
        EXPECT_EQ(last, KELP_END_OF_STREAM);
        EXPECT_EQ(loop_.call([&] { return lateResult; }), 0);
    }
}

// The bytes held while connecting are bounded: at kKelpMaxUnsent the writer waits until the
// handshake has passed them on and they have been sent.
TEST_F(KelpClientConnTest, EarlyDataIsBounded) {
    auto server = startServer();
    Client client(loop_, "localhost", server->host(), server->port());
    const std::string first = pattern(300'000, 1), second = pattern(300'000, 2);
    struct Result {
        std::atomic<int> code{9};
        std::atomic<bool> done{false};
    } r1, r2, r3;
    auto cb = [](void* ud, int rv) {
        auto* r = static_cast<Result*>(ud);
        r->code = rv;
        r->done = true;
    };
    // All in one loop turn, so the handshake is still running.
    bool secondHeld = loop_.call([&] {
        client.conn().Connect(&client.recorder());
        client.conn().Write(reinterpret_cast<const uint8_t*>(first.data()), first.size(), false, cb, &r1);
        client.conn().Write(reinterpret_cast<const uint8_t*>(second.data()), second.size(), true, cb, &r2);
        bool held = !r2.done;
        client.conn().Write(reinterpret_cast<const uint8_t*>("x"), 1, false, cb, &r3);
        return held;
    });
    EXPECT_TRUE(r1.done);
    EXPECT_EQ(r1.code, 0);
    EXPECT_TRUE(secondHeld) << "600,000 held bytes must hold the writer";
    EXPECT_EQ(r3.code, KELP_ERR_WRITE_PENDING);
    ASSERT_TRUE(testsupport::waitFor([&] { return r2.done.load(); }));
    EXPECT_EQ(r2.code, 0);
    EXPECT_TRUE(client.recorder().last(Event::Connected));
    int last = 0;
    std::string echoed = client.readUpTo(700'000, &last);
    EXPECT_EQ(last, KELP_END_OF_STREAM);
    EXPECT_TRUE(echoed == first + second);
}

TEST_F(KelpClientConnTest, SocketSetUpFailureLeavesTheConnectionIdle) {
    auto server = startServer();
    // An address no interface here has: binding fails.
    Client client(loop_, "localhost", server->host(), server->port(), "192.0.2.1");
    EXPECT_EQ(client.connect(), KELP_ERR_SOCKET);
    EXPECT_EQ(client.conn().state(), KelpClientConn::kIdle);
    EXPECT_EQ(client.write("x"), KELP_ERR_WRONG_STATE);
    EXPECT_FALSE(client.recorder().last(Event::Disconnected));
}

TEST_F(KelpClientConnTest, HeldReadsAndWrongStates) {
    auto server = startServer();
    Client client(loop_, "localhost", server->host(), server->port());
    // Idle: reads and writes are refused.
    auto idleRead = client.startRead(4);
    EXPECT_EQ(idleRead->result, KELP_ERR_WRONG_STATE);
    EXPECT_EQ(client.write("x"), KELP_ERR_WRONG_STATE);
    ASSERT_EQ(client.connect(), 0);
    EXPECT_EQ(client.connect(), KELP_ERR_WRONG_STATE);
    ASSERT_TRUE(client.waitConnected());
    // A second read while one is held is turned away; the first completes with the data.
    auto first = client.startRead(4);
    EXPECT_FALSE(first->synchronous);
    auto second = client.startRead(4);
    EXPECT_TRUE(second->synchronous);
    EXPECT_EQ(second->result, KELP_ERR_READ_PENDING);
    ASSERT_EQ(client.write("data"), 0);
    ASSERT_TRUE(client.wait(first));
    EXPECT_EQ(first->result, 0);
    EXPECT_EQ(client.readBytes(first), "data");
    // A write of nothing while connected completes at once.
    auto empty = client.startWrite("", false);
    EXPECT_TRUE(empty->synchronous);
    EXPECT_EQ(empty->result, 0);
}

// A TCP listener on 127.0.0.1 for the relay to dial, its port in *port; -1 on failure. A
// receive buffer size, when given, is what each accepted connection gets.
int loopbackListener(uint16_t* port, int receiveBuffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// Relay mode: the stream is joined to a TCP connection (here a small TCP echo that answers in
// capitals and closes when the client has finished).
TEST_F(KelpClientConnTest, RelayJoinsTheStreamToTcp) {
    uint16_t port = 0;
    const int listener = loopbackListener(&port);
    ASSERT_GE(listener, 0);
    std::string tcpReceived;
    std::thread tcp([&] {
        int fd = ::accept(listener, nullptr, nullptr);
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) tcpReceived.append(buf, static_cast<size_t>(n));
        std::string reply = tcpReceived;
        for (char& ch : reply) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(fd);
    });

    QuicTestServer::Options o;
    o.mode = QuicTestServer::Mode::Relay;
    o.relayPort = port;
    auto server = startServer(o);
    auto client = connected(*server);
    ASSERT_EQ(client->write("hello "), 0);
    ASSERT_EQ(client->write("relay", true), 0);
    int last = 0;
    EXPECT_EQ(client->readUpTo(100, &last), "HELLO RELAY");
    EXPECT_EQ(last, KELP_END_OF_STREAM);
    tcp.join();
    ::close(listener);
    EXPECT_EQ(tcpReceived, "hello relay");
}

// When the relay's TCP peer drops the connection with a reset, the relay abandons the stream
// and keeps the connection: a write held by the unsent limit fails, later reads and writes
// fail, and nothing reports a disconnection.
TEST_F(KelpClientConnTest, AStreamTheServerResetsFailsTheHeldWriteAndLaterCalls) {
    uint16_t port = 0;
    const int listener = loopbackListener(&port, 4096);  // the peer reads nothing: keep what it holds small
    ASSERT_GE(listener, 0);
    // The peer says "hi", reads nothing, and drops the connection when joined.
    std::atomic<bool> drop{false};
    testsupport::BackgroundThread peer(drop, [&] {
        pollfd p{listener, POLLIN, 0};
        while (!drop && ::poll(&p, 1, 50) == 0) {
        }
        if (drop) return;
        const int fd = ::accept(listener, nullptr, nullptr);
        ::send(fd, "hi", 2, MSG_NOSIGNAL);
        testsupport::waitFor([&] { return drop.load(); }, std::chrono::seconds(120));
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd);
    });

    QuicTestServer::Options o;
    o.mode = QuicTestServer::Mode::Relay;
    o.relayPort = port;
    o.streamWindow = 65'536;
    o.connectionWindow = 131'072;
    auto server = startServer(o);
    auto client = connected(*server);
    ASSERT_EQ(client->write("x"), 0);  // the relay dials the peer when the stream opens
    EXPECT_EQ(client->readUpTo(2), "hi");
    // More than the relay, its socket and the peer's can hold: the write waits.
    auto held = client->startWrite(pattern(16u << 20), false);
    EXPECT_FALSE(held->synchronous);
    peer.join();
    ASSERT_TRUE(client->wait(held));
    EXPECT_EQ(held->result, KELP_ERR_STREAM_RESET);
    int last = 0;
    EXPECT_EQ(client->readUpTo(1, &last), "");
    EXPECT_EQ(last, KELP_ERR_STREAM_RESET);
    EXPECT_EQ(client->write("more"), KELP_ERR_STREAM_RESET);
    EXPECT_FALSE(client->recorder().last(Event::Disconnected));
    ::close(listener);
}

}  // namespace
