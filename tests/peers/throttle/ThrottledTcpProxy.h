#pragma once
// A TCP proxy on a free loopback port that forwards every connection to a target port, with
// the faults a test needs between a publisher and its server:
//  - a limit on the client-to-server direction in bytes per second, changed at any time
//    (0: no limit; the server-to-client direction is never limited). The proxy reads from
//    the client only as fast as the limit allows and keeps its own receive buffer small, so
//    a slow link shows up at the client as a socket that stops taking data;
//  - cut(): every open connection ends at once, the client side with a reset;
//  - cutClientSide(): the client side of every open connection is reset while the server
//    side stays open and silent (the server still sees its client: a half-open link), until
//    releaseServerSides() or stop();
//  - setRefusing(true): new connections are refused (the port stops listening; it stays
//    reserved and listens again with setRefusing(false));
//  - setStalled(true): nothing is forwarded either way; connections stay open.
//
// Note: the client's kernel still buffers what its send buffer holds (up to the tcp_wmem
// maximum, megabytes on loopback); a test that needs the link to push back quickly lowers
// that inside a network namespace of its own.
//
// Each connection runs on two threads of the proxy, in the real-time scheduling class where
// they may (testsupport::keepPaceUnderLoad); stop() (or the destructor) closes every
// socket and joins them.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testpeers {

class ThrottledTcpProxy {
public:
    // Listens on 127.0.0.1 (throws std::runtime_error when it cannot).
    explicit ThrottledTcpProxy(uint16_t targetPort, uint64_t bytesPerSecond = 0);
    ~ThrottledTcpProxy();
    ThrottledTcpProxy(const ThrottledTcpProxy&) = delete;
    ThrottledTcpProxy& operator=(const ThrottledTcpProxy&) = delete;

    uint16_t port() const { return port_; }
    void setRate(uint64_t bytesPerSecond) { rate_ = bytesPerSecond; }
    uint64_t rate() const { return rate_; }
    // Bytes forwarded from clients to the server so far.
    uint64_t bytesForwarded() const { return forwarded_; }
    // Connections accepted so far, and those still forwarding.
    size_t connectionCount() const;
    size_t openConnectionCount() const;

    void cut();
    void cutClientSide();
    void releaseServerSides();
    // Throws std::runtime_error when the port cannot be taken back.
    void setRefusing(bool refusing);
    void setStalled(bool stalled) { stalled_ = stalled; }
    void stop();

    struct Connection;

private:
    void listenOn(uint16_t port);
    void acceptLoop(int listenFd);
    void pumpUp(const std::shared_ptr<Connection>& c);    // client to server, limited
    void pumpDown(const std::shared_ptr<Connection>& c);  // server to client
    void cutAll(bool keepServerSides);

    const uint16_t targetPort_;
    uint16_t port_ = 0;
    std::atomic<uint64_t> rate_;
    std::atomic<uint64_t> forwarded_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> stalled_{false};
    mutable std::mutex mutex_;
    int listenFd_ = -1;  // -1 while refusing
    std::thread acceptor_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::vector<std::thread> threads_;
    size_t accepted_ = 0;
};

}  // namespace testpeers
