/*
 * Forwards each client accepted on a loopback port to the target port, one Connection per pair of
 * sockets, with two threads per Connection: pumpUp carries client bytes to the server through a
 * token bucket and pumpDown carries server bytes back. The proxy's mutex_ guards the listening
 * socket, the acceptor thread, the list of connections and threads, and the accept count. Rate,
 * stall and stop are atomics that the pumps read on every turn of their loops. Faults work by
 * shutting sockets down, which wakes a blocked recv so its pump ends, and stop() joins every
 * thread before the Connections are released.
 */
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
#include <utility>

#include "TestSupport.h"

namespace testpeers {

namespace {

// What the proxy's own sockets buffer (the kernel doubles it): small, so the limit is felt.
constexpr int kSocketBuffer = 8192;
// How long a pump sleeps, while stalled or out of tokens, before it looks again.
constexpr auto kIdleStep = std::chrono::milliseconds(5);

// Loops over partial sends and retries on EINTR; MSG_NOSIGNAL makes a send to a vanished peer fail
// instead of raising SIGPIPE; false on any error or a send of 0 bytes.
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

// A close of this socket sends a reset instead of an orderly end.
void resetOnClose(int fd) {
    // Linger on with a timeout of 0 makes close() drop unsent data and send RST.
    const linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace

// Both sockets of one forwarded connection. The client socket is closed by the pump that
// reads it once the client side was cut (its reset goes out then); every other socket stays
// open until the proxy stops, so no descriptor number is reused under a running pump.
struct ThrottledTcpProxy::Connection {
    int client = -1;
    int server = -1;
    std::mutex mutex;           // the client socket's close against the writes to it
    bool clientClosed = false;  // guarded by mutex
    std::atomic<bool> clientCut{false};
    std::atomic<bool> serverCut{false};
    // Each pump decrements this once as it exits; openConnectionCount counts a connection only
    // while this is above 0 and its client side was not cut.
    std::atomic<int> pumps{2};

    // Runs when the last shared_ptr goes, after both pumps dropped their copies; the client socket
    // is closed here only if closeClient did not close it already.
    ~Connection() {
        if (!clientClosed && client >= 0) ::close(client);
        if (server >= 0) ::close(server);
    }
    // The lock is held for the whole send, so closeClient cannot close the descriptor while a send
    // still uses it.
    bool sendToClient(const char* data, size_t size) {
        std::lock_guard<std::mutex> lock(mutex);
        return !clientClosed && sendAll(client, data, size);
    }
    void closeClient() {
        std::lock_guard<std::mutex> lock(mutex);
        if (clientClosed) return;
        ::close(client);
        clientClosed = true;
    }
};

ThrottledTcpProxy::ThrottledTcpProxy(uint16_t targetPort, uint64_t bytesPerSecond)
    : targetPort_(targetPort), rate_(bytesPerSecond) {
    // Port 0 lets the kernel choose a free port; listenOn reads it back into port_.
    listenOn(0);
}

ThrottledTcpProxy::~ThrottledTcpProxy() { stop(); }

void ThrottledTcpProxy::listenOn(uint16_t port) {
    int fd = -1;
    // A port given back a moment ago can take a few tries to bind again.
    for (int attempt = 0; attempt < 50; ++attempt) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("proxy: socket failed");
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Accepted sockets take the listener's receive buffer size.
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
        sockaddr_in a = loopback(port);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port_ = ntohs(a.sin_port);
            break;
        }
        const int error = errno;
        ::close(fd);
        fd = -1;
        // Retries happen only when a given port is being taken back and it is still in use: 50
        // tries 20 ms apart, about one second. Port 0 and any other error throw at once.
        if (port == 0 || error != EADDRINUSE) {
            throw std::runtime_error(std::string("proxy: cannot listen: ") + std::strerror(error));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (fd < 0) throw std::runtime_error("proxy: the port was taken while refusing");
    std::lock_guard<std::mutex> lock(mutex_);
    listenFd_ = fd;
    acceptor_ = std::thread([this, fd] { acceptLoop(fd); });
}

size_t ThrottledTcpProxy::connectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

size_t ThrottledTcpProxy::openConnectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(connections_.begin(), connections_.end(), [](const auto& c) {
        return c->pumps.load() > 0 && !c->clientCut.load();
    }));
}

void ThrottledTcpProxy::setRefusing(bool refusing) {
    if (!refusing) {
        bool listening = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            listening = listenFd_ >= 0 || stopping_;
        }
        if (!listening) listenOn(port_);
        return;
    }
    int fd = -1;
    std::thread acceptor;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The socket and the acceptor are taken out under the lock, then woken and joined outside
        // it, since acceptLoop takes mutex_ to register each connection.
        fd = std::exchange(listenFd_, -1);
        acceptor = std::move(acceptor_);
    }
    if (fd < 0) return;
    ::shutdown(fd, SHUT_RDWR);  // wakes the acceptor
    if (acceptor.joinable()) acceptor.join();
    ::close(fd);
}

void ThrottledTcpProxy::cut() { cutAll(false); }

void ThrottledTcpProxy::cutClientSide() { cutAll(true); }

void ThrottledTcpProxy::cutAll(bool keepServerSides) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : connections_) {
        // The exchange cuts each connection only once. The client socket is shut down for reading
        // but not closed, so its descriptor number cannot be reused while a pump still holds it.
        if (c->clientCut.exchange(true)) continue;
        resetOnClose(c->client);
        // Wakes the pump reading the client, which closes the socket (sending the reset)
        // without a word to the server unless it is cut too.
        ::shutdown(c->client, SHUT_RD);
        if (!keepServerSides && !c->serverCut.exchange(true)) ::shutdown(c->server, SHUT_RDWR);
    }
}

void ThrottledTcpProxy::releaseServerSides() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : connections_) {
        // Only connections whose client side was cut and whose server side is still open are shut
        // down; serverCut keeps this from repeating.
        if (c->clientCut.load() && !c->serverCut.exchange(true)) ::shutdown(c->server, SHUT_RDWR);
    }
}

void ThrottledTcpProxy::stop() {
    // A second call, as from the destructor after an explicit stop(), returns at once.
    if (stopping_.exchange(true)) return;
    setRefusing(true);
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& c : connections_) {
            c->serverCut = true;
            ::shutdown(c->server, SHUT_RDWR);
            if (!c->clientCut.exchange(true)) ::shutdown(c->client, SHUT_RDWR);
        }
        // setRefusing(true) already joined the acceptor, so no thread is added to threads_ after
        // this swap.
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    std::lock_guard<std::mutex> lock(mutex_);
    // Releasing the proxy's references lets each Connection's destructor close the sockets that
    // are still open.
    connections_.clear();
}

void ThrottledTcpProxy::acceptLoop(int listenFd) {
    while (!stopping_) {
        const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // shut down
        }
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in target = loopback(targetPort_);
        // When the target cannot be reached, both sockets are closed, the client simply sees its
        // connection end, and nothing is counted.
        if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
            if (server >= 0) ::close(server);
            ::close(client);
            continue;
        }
        const int one = 1;
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_shared<Connection>();
        c->client = client;
        c->server = server;
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked again under the lock: once stop() has swapped threads_ out, a pump started now
        // would never be joined. Returning drops c, whose destructor closes both sockets.
        if (stopping_) return;  // the connection closes its sockets
        ++accepted_;
        connections_.push_back(c);
        threads_.emplace_back([this, c] { pumpUp(c); });
        threads_.emplace_back([this, c] { pumpDown(c); });
    }
}

void ThrottledTcpProxy::pumpUp(const std::shared_ptr<Connection>& c) {
    testsupport::keepPaceUnderLoad();
    using Clock = std::chrono::steady_clock;
    char buf[16384];
    // A token bucket holding at most a tenth of a second of the rate.
    double tokens = 0;
    auto last = Clock::now();
    while (!stopping_ && !c->clientCut) {
        // Read on every turn, so setRate takes effect at once.
        const uint64_t rate = rate_;
        size_t want = sizeof buf;
        // While stalled, `last` keeps moving so the stall earns no tokens.
        if (stalled_) {
            std::this_thread::sleep_for(kIdleStep);
            last = Clock::now();
            continue;
        }
        if (rate) {
            const auto now = Clock::now();
            // Tokens refill at `rate` per second, capped at one tenth of a second's worth but at
            // least 1024. For example, at 50000 B/s the cap is 5000; after 20 ms without reading
            // there are 1000 tokens, so this recv reads at most 1000 bytes.
            const double burst = std::max(1024.0, static_cast<double>(rate) / 10);
            tokens = std::min(burst, tokens + std::chrono::duration<double>(now - last).count() * static_cast<double>(rate));
            last = now;
            // Below one token nothing is read, and the client's data waits in the small receive
            // buffer.
            if (tokens < 1) {
                std::this_thread::sleep_for(kIdleStep);
                continue;
            }
            want = std::min(want, static_cast<size_t>(tokens));
        } else {
            // Without a limit the bucket is kept empty, so a limit set later starts from 0 tokens.
            last = Clock::now();
            tokens = 0;
        }
        const ssize_t n = ::recv(c->client, buf, want, 0);
        if (n < 0 && errno == EINTR) continue;
        // Bytes read after a cut are dropped, not forwarded.
        if (n <= 0 || c->clientCut) break;
        if (rate) tokens -= static_cast<double>(n);
        if (!sendAll(c->server, buf, static_cast<size_t>(n))) break;
        forwarded_ += static_cast<uint64_t>(n);
    }
    // After a cut this pump closes the client socket, which sends the reset. Otherwise the
    // client's end of stream reaches the server as a half-close, unless the server side was cut.
    if (c->clientCut) {
        c->closeClient();
    } else if (!c->serverCut) {
        ::shutdown(c->server, SHUT_WR);
    }
    --c->pumps;
}

void ThrottledTcpProxy::pumpDown(const std::shared_ptr<Connection>& c) {
    testsupport::keepPaceUnderLoad();
    char buf[16384];
    while (!stopping_ && !c->clientCut) {
        if (stalled_) {
            std::this_thread::sleep_for(kIdleStep);
            continue;
        }
        const ssize_t n = ::recv(c->server, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!c->sendToClient(buf, static_cast<size_t>(n))) break;
    }
    // The end of stream goes on to the client under the Connection's lock, so the socket cannot be
    // closed at the same moment. After a cut pumpUp closes the socket, so nothing is sent here.
    if (!c->clientCut) {
        std::lock_guard<std::mutex> lock(c->mutex);
        if (!c->clientClosed) ::shutdown(c->client, SHUT_WR);
    }
    --c->pumps;
}

}  // namespace testpeers
