#pragma once
// A TCP proxy on a free loopback port that forwards every connection to a target port and
// can limit the client-to-server direction to a number of bytes per second, changed at any
// time (0: no limit). The server-to-client direction is never limited. The proxy reads from
// the client only as fast as the limit allows and keeps its own receive buffer small, so a
// slow link shows up at the client as a socket that stops taking data.
//
// Note: the client's kernel still buffers what its send buffer holds (up to the tcp_wmem
// maximum, megabytes on loopback); a test that needs the link to push back quickly lowers
// that inside a network namespace of its own.
//
// Each connection runs on two threads of the proxy; stop() (or the destructor) closes every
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
    size_t connectionCount() const;
    void stop();

private:
    void acceptLoop();
    void pumpUp(int from, int to);    // client to server, limited
    void pumpDown(int from, int to);  // server to client

    const uint16_t targetPort_;
    uint16_t port_ = 0;
    int listenFd_ = -1;
    std::atomic<uint64_t> rate_;
    std::atomic<uint64_t> forwarded_{0};
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    size_t connections_ = 0;
    std::thread acceptor_;
};

}  // namespace testpeers
