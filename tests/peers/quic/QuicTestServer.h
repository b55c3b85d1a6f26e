#pragma once
// A QUIC v1 test server on loopback, on ngtcp2 and GnuTLS, speaking the application protocol
// "rtmp" with a certificate the test chooses (testpeers::TestCertificates makes them).
//
//   testpeers::QuicTestServer server({.certFile = certs.serverCertFile, .keyFile = certs.serverKeyFile});
//   ... connect to 127.0.0.1:server.port() ...
//
// Modes:
//  - Echo: every byte a client sends on a stream comes back on that stream, and its FIN too.
//  - Relay: each stream a client opens is joined to one new TCP connection to
//    relayHost:relayPort; bytes flow both ways, a FIN becomes a TCP half-close and back, and a
//    failed TCP connection resets the stream.
//
// The server runs on a thread of its own and lives until stop() or destruction. The port is
// a free loopback port below 32768 unless one is given. Test hooks (thread-safe; each returns
// once the server thread has done it) let a test freeze the server, close every connection
// from the server side, or send a stateless reset from the server's port or another one.
//
// When ngtcp2 fails for a connection (a packet it rejects, a timer such as its 10 s handshake
// limit, a write), the server closes that connection with the transport error ngtcp2 infers
// for the failure (PROTOCOL_VIOLATION for most, the handshake limit included) and says on
// stderr which call failed with which ngtcp2 error; failures() lists the same lines. With
// TIDECAST_QUIC_SERVER_LOG=1 in the environment it also prints ngtcp2's own log of every
// packet and frame.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testpeers {

class QuicTestServer {
public:
    enum class Mode { Echo, Relay };
    struct Options {
        std::string certFile;  // PEM certificate chain the server presents
        std::string keyFile;   // its key
        Mode mode = Mode::Echo;
        std::string host = "127.0.0.1";  // "::1" works too
        uint16_t port = 0;               // 0: a free port below 32768
        std::string alpn = "rtmp";
        std::string relayHost = "127.0.0.1";
        uint16_t relayPort = 0;
        uint64_t idleTimeoutMs = 60'000;
        uint64_t streamWindow = 8u << 20;       // what each client stream may send ahead
        uint64_t connectionWindow = 16u << 20;  // what a client connection may send ahead
    };
    // A CONNECTION_CLOSE a client sent.
    struct Closure {
        bool application = false;
        uint64_t code = 0;
        std::string reason;
    };

    explicit QuicTestServer(Options options);  // starts; throws std::runtime_error when it cannot
    ~QuicTestServer();
    QuicTestServer(const QuicTestServer&) = delete;
    QuicTestServer& operator=(const QuicTestServer&) = delete;

    void stop();
    uint16_t port() const;
    const std::string& host() const;

    // Frozen: every datagram is read and dropped, no timer runs and nothing is sent, as if
    // the server had vanished.
    void setFrozen(bool frozen);
    // Sends every connection a CONNECTION_CLOSE with this application error code and reason,
    // then forgets it.
    void closeAll(uint64_t applicationCode, const std::string& reason);
    // Sends every client a stateless reset for its connection (recognisable by the reset token
    // the server announced), from the server's own port or from a second socket on another
    // port. The connections stay as they are on the server's side.
    void sendStatelessReset(bool fromOtherPort);

    // Opens a stream towards every client and sends `payload` with a FIN on it.
    void openStreamToClients(const std::string& payload);

    size_t handshakesCompleted() const;
    // Application codes of the RESET_STREAM frames clients sent.
    std::vector<uint64_t> streamResets() const;
    size_t connectionCount() const;
    uint64_t bytesReceived() const;
    std::vector<Closure> closures() const;
    // The connections this server closed because ngtcp2 failed, as printed on stderr.
    std::vector<std::string> failures() const;
    // Waits (with a generous bound) until `count` client closures have arrived.
    bool waitForClosures(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace testpeers
