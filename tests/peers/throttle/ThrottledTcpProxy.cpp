#include "ThrottledTcpProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace testpeers {

namespace {

// What the proxy's own sockets buffer (the kernel doubles it): small, so the limit is felt.
constexpr int kSocketBuffer = 8192;

bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

ThrottledTcpProxy::ThrottledTcpProxy(uint16_t targetPort, uint64_t bytesPerSecond)
    : targetPort_(targetPort), rate_(bytesPerSecond) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("proxy: socket failed");
    const int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Accepted sockets take the listener's receive buffer size.
    ::setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 8) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(listenFd_);
        throw std::runtime_error(std::string("proxy: cannot listen: ") + std::strerror(errno));
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

ThrottledTcpProxy::~ThrottledTcpProxy() { stop(); }

size_t ThrottledTcpProxy::connectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

void ThrottledTcpProxy::stop() {
    if (stopping_.exchange(true)) return;
    ::shutdown(listenFd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listenFd_);
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : fds_) ::close(fd);
    fds_.clear();
}

void ThrottledTcpProxy::acceptLoop() {
    while (!stopping_) {
        const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // shut down
        }
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in target = loopback(targetPort_);
        if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
            if (server >= 0) ::close(server);
            ::close(client);
            continue;
        }
        const int one = 1;
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            ::close(client);
            ::close(server);
            return;
        }
        ++connections_;
        fds_.push_back(client);
        fds_.push_back(server);
        threads_.emplace_back([this, client, server] { pumpUp(client, server); });
        threads_.emplace_back([this, client, server] { pumpDown(server, client); });
    }
}

void ThrottledTcpProxy::pumpUp(int from, int to) {
    using Clock = std::chrono::steady_clock;
    char buf[16384];
    // A token bucket holding at most a tenth of a second of the rate.
    double tokens = 0;
    auto last = Clock::now();
    while (!stopping_) {
        const uint64_t rate = rate_;
        size_t want = sizeof buf;
        if (rate) {
            const auto now = Clock::now();
            const double burst = std::max(1024.0, static_cast<double>(rate) / 10);
            tokens = std::min(burst, tokens + std::chrono::duration<double>(now - last).count() * static_cast<double>(rate));
            last = now;
            if (tokens < 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            want = std::min(want, static_cast<size_t>(tokens));
        } else {
            last = Clock::now();
            tokens = 0;
        }
        const ssize_t n = ::recv(from, buf, want, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (rate) tokens -= static_cast<double>(n);
        if (!sendAll(to, buf, static_cast<size_t>(n))) break;
        forwarded_ += static_cast<uint64_t>(n);
    }
    ::shutdown(to, SHUT_WR);
}

void ThrottledTcpProxy::pumpDown(int from, int to) {
    char buf[16384];
    while (!stopping_) {
        const ssize_t n = ::recv(from, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!sendAll(to, buf, static_cast<size_t>(n))) break;
    }
    ::shutdown(to, SHUT_WR);
}

}  // namespace testpeers
