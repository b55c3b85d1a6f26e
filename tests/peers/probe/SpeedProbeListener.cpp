/*
 * Runs a blocking HTTP upload sink. The constructor binds a listening socket and starts an accept
 * thread, which starts one thread per connection. Each connection thread parses the request head,
 * counts the announced body and records a Probe under the mutex, then replies, closes or hangs
 * according to the behaviour. A pipe is the stop signal: every poll also watches its read end, so
 * one byte written by stop() ends the accept loop and pending reads, and cuts short reply delays
 * and Silent waits. stop() joins the accept thread before taking the list of connection threads,
 * so no thread is added after that list is taken.
 */
#include "SpeedProbeListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "TestSupport.h"

namespace testpeers {

namespace {

int listenOn(const std::string& address, uint16_t port) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = address.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        if (::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) return -1;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        if (::inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) return -1;
        len = sizeof *a;
    }
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // SO_REUSEADDR above lets a port still in TIME_WAIT from earlier connections be bound again.
    // The backlog of 16 only bounds connections not yet accepted.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Lower-cases byte by byte for header-name comparison; the unsigned char cast keeps std::tolower
// defined for bytes above 127.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

SpeedProbeListener::SpeedProbeListener(Options options) : options_(std::move(options)) {
    // Port 0 is replaced by the port testsupport::freePort() returns, so port() reports the real
    // port after construction.
    if (options_.port == 0) options_.port = testsupport::freePort();
    listenFd_ = listenOn(options_.address, options_.port);
    if (listenFd_ < 0) {
        throw std::runtime_error("cannot listen on " + options_.address + ":" + std::to_string(options_.port) + ": " +
                                 std::strerror(errno));
    }
    // If the pipe cannot be made, the listening socket is closed here, because the destructor does
    // not run for a constructor that throws.
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("pipe failed");
    }
    // The thread starts last, so listenFd_ and wake_ are already set when acceptLoop reads them.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

SpeedProbeListener::~SpeedProbeListener() { stop(); }

std::vector<std::unique_ptr<SpeedProbeListener>> SpeedProbeListener::startOn(std::vector<Options> listeners) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const uint16_t port = testsupport::freePort();
        std::vector<std::unique_ptr<SpeedProbeListener>> out;
        try {
            // Each entry is taken by copy so its port can be overwritten without touching
            // `listeners`.
            for (auto o : listeners) {
                o.port = port;
                out.push_back(std::make_unique<SpeedProbeListener>(o));
            }
            return out;
        } catch (const std::exception&) {
            // That port is taken on one of the addresses: try another.
        }
    }
    throw std::runtime_error("no port free on every probe address");
}

std::vector<std::unique_ptr<SpeedProbeListener>> SpeedProbeListener::startOn(const std::vector<std::string>& addresses,
                                                                              Options options) {
    // Every listener gets the same options; only the address differs.
    std::vector<Options> listeners;
    for (const auto& a : addresses) {
        options.address = a;
        listeners.push_back(options);
    }
    return startOn(std::move(listeners));
}

void SpeedProbeListener::stop() {
    {
        std::lock_guard lock(mutex_);
        // stopped_ under the mutex makes the body run once, so a test's stop() followed by the
        // destructor's call neither joins nor closes twice.
        if (stopped_) return;
        stopped_ = true;
    }
    // The byte is never read back, so the pipe stays readable and every later poll in any thread
    // sees it. This ends acceptLoop and all waits in serve().
    char b = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(connections_);
    }
    // The threads are joined outside the lock, since serve() takes mutex_ to record its probe. The
    // descriptors are closed only after every thread that polls them has ended.
    for (auto& t : threads) t.join();
    ::close(listenFd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

size_t SpeedProbeListener::connectionCount() const {
    std::lock_guard lock(mutex_);
    return connectionCount_;
}

std::vector<SpeedProbeListener::Probe> SpeedProbeListener::probes() const {
    std::lock_guard lock(mutex_);
    return probes_;
}

bool SpeedProbeListener::waitForProbes(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Returns true as soon as at least `count` whole uploads are recorded, or false when the
    // timeout passes first. serve() notifies cv_ after each push.
    return cv_.wait_for(lock, timeout, [&] { return probes_.size() >= count; });
}

// True when `fd` is readable; false on timeout or when the listener stops.
bool SpeedProbeListener::waitReadable(int fd, int timeoutMs) const {
    // Polls the socket and the pipe together. A readable pipe wins, so after a stop this returns
    // false even if data is waiting. POLLHUP and POLLERR count as readable, so the following recv
    // sees the end or the error. A timeout of -1 waits without limit.
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r;
    do {
        r = ::poll(p, 2, timeoutMs);
    } while (r < 0 && errno == EINTR);
    return r > 0 && (p[1].revents & POLLIN) == 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void SpeedProbeListener::acceptLoop() {
    for (;;) {
        if (!waitReadable(listenFd_, -1)) return;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept4 is skipped; only a stop ends the loop.
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        // Counts every accepted connection, including ones whose upload never arrives whole and so
        // never reaches probes_.
        ++connectionCount_;
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

void SpeedProbeListener::serve(int fd) {
    std::string head;
    char buf[16384];
    Probe probe;
    bool whole = false;
    // The request head, then the body it announces.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
        if (!waitReadable(fd, 30000)) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
    }
    size_t end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
        // Bytes after the blank line that came in the same reads already belong to the body and
        // are counted first.
        std::string rest = head.substr(end + 4);
        head.resize(end);
        size_t lineEnd = head.find("\r\n");
        probe.requestLine = head.substr(0, lineEnd);
        // Each header line starts two bytes past a CRLF and runs to the next CRLF or the end of
        // the head. For "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5", pos 15 gives "Host: a";
        // then pos 24 gives "Content-Length: 5" with next npos, which ends the loop.
        size_t pos = lineEnd;
        while (pos != std::string::npos && pos < head.size()) {
            size_t next = head.find("\r\n", pos + 2);
            std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = lower(line.substr(0, colon));
                std::string value = line.substr(colon + 1);
                // Only leading spaces are stripped; header names match case-insensitively through
                // lower().
                value.erase(0, value.find_first_not_of(' '));
                if (name == "host") probe.host = value;
                if (name == "content-length") probe.contentLength = std::stoull(value);
            }
            pos = next;
        }
        auto count = [&](const char* data, size_t n) {
            probe.bodyBytes += n;
            for (size_t i = 0; i < n; ++i) probe.bodyAllZero = probe.bodyAllZero && data[i] == 0;
        };
        count(rest.data(), rest.size());
        // Without Content-Length the wanted body is 0 bytes, so a head alone counts as a whole
        // upload.
        const uint64_t want = probe.contentLength.value_or(0);
        while (probe.bodyBytes < want) {
            if (!waitReadable(fd, 30000)) break;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            count(buf, static_cast<size_t>(n));
        }
        // A connection that ends, or stalls for 30 s, before the announced length arrives is never
        // recorded.
        whole = probe.bodyBytes >= want;
    }
    if (whole) {
        std::lock_guard lock(mutex_);
        probes_.push_back(probe);
        cv_.notify_all();
    }
    // Reply waits `delay` on the pipe, so a stop ends the wait early, then sends a fixed 128-byte
    // body. CloseAfterBody matches neither branch and goes straight to the shutdown. Silent blocks
    // on the pipe until stop(). An upload that did not arrive whole is closed at once.
    if (whole && options_.behaviour == Behaviour::Reply) {
        // The delay, cut short by stop().
        pollfd p{wake_[0], POLLIN, 0};
        if (options_.delay.count() > 0) ::poll(&p, 1, static_cast<int>(options_.delay.count()));
        const std::string body(128, 'k');
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        // MSG_NOSIGNAL keeps a peer that already left from raising SIGPIPE; the send result is
        // ignored.
        [[maybe_unused]] auto n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    } else if (whole && options_.behaviour == Behaviour::Silent) {
        pollfd p{wake_[0], POLLIN, 0};
        ::poll(&p, 1, -1);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

}  // namespace testpeers
