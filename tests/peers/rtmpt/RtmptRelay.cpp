/*
 * Accepts HTTP connections on a loopback port and turns each tunnel of POST requests into a TCP
 * connection to an RTMP server on another loopback port. The acceptor thread hands every accepted
 * socket to serve() on a thread of its own. serve() reads one whole request at a time, checks its
 * path against the tunnel it opened, forwards send bodies upstream and answers with whatever the
 * server has written since. The counters, the armed split size, the id counter and the list of
 * open sockets are shared under mutex_. The eventfd wakes every poll, so the destructor can shut
 * sockets down and join all threads.
 */
#include "RtmptRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace testpeers {

namespace {

// Caps on a request header before its blank line and on a declared body (16 MiB). Input past
// either cap is treated as a stray.
constexpr size_t kMaxHeader = 4096;
constexpr size_t kMaxBody = 1 << 24;

// Writes the whole string and retries on EINTR. With MSG_NOSIGNAL, a peer that has gone away gives
// an error instead of SIGPIPE. A send that writes zero bytes counts as failure.
bool sendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Wraps an answer in a 200 response. The minimal form keeps only a lower-case content-length
// header, so a client must match header names case-insensitively.
std::string reply(const std::string& body, bool minimal) {
    if (minimal) return "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nConnection: Keep-Alive\r\nContent-Type: application/x-fcs\r\n"
           "Server: tidecast-rtmpt-peer\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// What the RTMP server sent so far, waiting at most `waitMs` for the first of it.
std::string takeFromServer(int fd, int waitMs) {
    std::string out;
    // With no upstream yet, or after close, the answer is empty.
    if (fd < 0) return out;
    pollfd p{fd, POLLIN, 0};
    // Only the first byte is waited for. A timeout or poll error returns nothing, and with waitMs
    // 0 only bytes already queued are taken.
    if (::poll(&p, 1, waitMs) <= 0) return out;
    char buf[16384];
    // Drains without blocking and stops once at least 64 KiB has been collected.
    while (out.size() < 65536) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// True while the input so far could still become a POST request. A prefix shorter than "POST /" is
// compared only as far as it goes, so "PO" passes and "GET" fails.
bool startsLikeRequest(const std::string& in) {
    static const std::string kPost = "POST /";
    const size_t n = std::min(in.size(), kPost.size());
    return in.compare(0, n, kPost, 0, n) == 0;
}

// The request's path elements ("send", id, counter) and its Content-length; false when the
// header is not one a tunnel client sends.
bool parseHeader(const std::string& head, std::vector<std::string>* path, size_t* length) {
    size_t lineEnd = head.find('\n');
    std::string line = head.substr(0, lineEnd);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string suffix = " HTTP/1.1";
    if (line.rfind("POST /", 0) != 0 || line.size() <= 6 + suffix.size() ||
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    // For "POST /send/3/7 HTTP/1.1" the target is "send/3/7", which is split at every slash into
    // {"send","3","7"}. The size check above keeps the target non-empty, so path always gets at
    // least one element.
    const std::string target = line.substr(6, line.size() - 6 - suffix.size());
    path->clear();
    size_t at = 0;
    for (;;) {
        const size_t slash = target.find('/', at);
        path->push_back(target.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    bool haveLength = false;
    while (lineEnd != std::string::npos) {
        const size_t next = head.find('\n', lineEnd + 1);
        std::string h = head.substr(lineEnd + 1, next == std::string::npos ? std::string::npos : next - lineEnd - 1);
        lineEnd = next;
        if (!h.empty() && h.back() == '\r') h.pop_back();
        std::string lower = h;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower.rfind("content-length:", 0) != 0) continue;
        // Skips "content-length:" and at most one space after it. The digits must fill the rest of
        // the line, and there may be at most 9 of them, so stoul cannot overflow.
        const std::string digits = h.substr(15 + (h.size() > 15 && h[15] == ' ' ? 1 : 0));
        if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return false;
        *length = std::stoul(digits);
        // A later Content-length header overrides an earlier one. A value above kMaxBody makes the
        // header fail.
        haveLength = *length <= kMaxBody;
    }
    // A request without any Content-length is rejected, even when it has no body.
    return haveLength;
}

// Rejects the empty string, so a request path ending in "/" has no valid counter.
bool allDigits(const std::string& s) { return !s.empty() && std::all_of(s.begin(), s.end(), ::isdigit); }

}  // namespace

RtmptRelay::RtmptRelay(uint16_t rtmpPort, Style style) : rtmpPort_(rtmpPort), style_(style) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port stays 0, so the kernel picks an ephemeral port, which getsockname reads back into
    // port_.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listenFd_, 8) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (listenFd_ >= 0) ::close(listenFd_);
        throw std::runtime_error("RTMPT relay: cannot listen on loopback");
    }
    port_ = ntohs(a.sin_port);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    // Started only after port_ and wakeFd_ are set, because the acceptor polls wakeFd_.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

RtmptRelay::~RtmptRelay() {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);  // stays readable: every wait ends
    // The acceptor is joined before handlers_ is taken, so no handler can be added after the swap.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> handlers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Shutting down each client and upstream socket makes blocked poll and recv calls in
        // serve() return, so the joins below finish. serve() closes the sockets itself.
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
        handlers.swap(handlers_);
    }
    // Joined outside the lock, because each handler takes mutex_ in forget() on its way out.
    for (auto& t : handlers) t.join();
    ::close(listenFd_);
    ::close(wakeFd_);
}

std::string RtmptRelay::url(const std::string& app, const std::string& stream) const {
    return "rtmpt://127.0.0.1:" + std::to_string(port_) + "/" + app + "/" + stream;
}

RtmptRelay::Counts RtmptRelay::counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

std::string RtmptRelay::firstStray() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return firstStray_;
}

void RtmptRelay::splitNextServerBytes(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    splitBytes_ = bytes;
}

void RtmptRelay::noteStray(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first stray keeps its first 64 bytes. Later strays only raise the count.
    if (counts_.strays++ == 0) firstStray_ = bytes.substr(0, 64);
}

void RtmptRelay::acceptLoop() {
    for (;;) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int rc = ::poll(p, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        // The eventfd is never reset, so after the destructor writes to it this returns at once. A
        // poll error other than EINTR also ends the loop.
        if (rc <= 0 || (p[1].revents & POLLIN)) return;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept is ignored and the loop waits again.
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        openFds_.push_back(fd);
        handlers_.emplace_back([this, fd] { serve(fd); });
    }
}

void RtmptRelay::serve(int fd) {
    int upstream = -1;
    std::string id;
    std::string in;
    // Removes the socket from openFds_ under the lock before closing it, so the destructor only
    // shuts down sockets that are still open. A value of -1 is ignored.
    auto forget = [this](int s) {
        if (s < 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), s), openFds_.end());
        ::close(s);
    };
    // More bytes from the client; false when it closed or the relay is going away.
    auto readMore = [&] {
        pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int rc;
        do {
            // A client silent for 60 seconds is treated as gone.
            rc = ::poll(p, 2, 60000);
        } while (rc < 0 && errno == EINTR);
        if (rc <= 0 || (p[1].revents & POLLIN)) return false;
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        in.append(buf, static_cast<size_t>(n));
        return true;
    };
    // The rest of cut server bytes, which goes out before anything the server sent later.
    std::string held;
    std::chrono::steady_clock::time_point heldSince;
    // When bytes are held from an earlier cut, an idle reply sends nothing until kHoldLimitMs has
    // passed. The rest therefore normally rides on the next send reply, and whichever reply
    // carries it is counted.
    auto fromServer = [&](bool idle, int waitMs) {
        if (!held.empty()) {
            const bool late = std::chrono::steady_clock::now() - heldSince >= std::chrono::milliseconds(kHoldLimitMs);
            if (idle && !late) return std::string();
            std::lock_guard<std::mutex> lock(mutex_);
            ++(idle ? counts_.restsOnIdle : counts_.restsOnSend);
        }
        // Held bytes go first, and no extra wait is made when there are any.
        std::string out = held + takeFromServer(upstream, held.empty() ? waitMs : 0);
        held.clear();
        std::lock_guard<std::mutex> lock(mutex_);
        // A cut fires once. With splitBytes_ 10 and 100 bytes taken, 90 go out now, the last 10
        // are held and splitBytes_ returns to 0. A reply of 10 bytes or fewer leaves the cut
        // armed.
        if (splitBytes_ > 0 && out.size() > splitBytes_) {
            held = out.substr(out.size() - splitBytes_);
            out.resize(out.size() - splitBytes_);
            heldSince = std::chrono::steady_clock::now();
            splitBytes_ = 0;
        }
        return out;
    };
    for (;;) {
        size_t end;
        bool open = true;
        // Reads until the blank line ending the header. It stops early once the input can no
        // longer be a POST or exceeds kMaxHeader, and then end stays npos, which makes it a stray.
        while (open && (end = in.find("\r\n\r\n")) == std::string::npos) {
            if (!startsLikeRequest(in) || in.size() > kMaxHeader) break;
            open = readMore();
        }
        // A client that closes, or a relay that is shutting down, ends the connection without
        // counting a stray.
        if (!open) break;
        std::vector<std::string> path;
        size_t length = 0;
        if (end == std::string::npos || !startsLikeRequest(in) || !parseHeader(in.substr(0, end), &path, &length)) {
            noteStray(in);
            break;
        }
        // need covers the header, its CRLFCRLF and the body. Bytes after it belong to the next
        // request and stay in `in`.
        const size_t need = end + 4 + length;
        while (open && in.size() < need) open = readMore();
        if (!open) break;
        const std::string body = in.substr(end + 4, length);
        in.erase(0, need);

        const std::string& command = path[0];
        // Open is accepted once per connection with a numeric counter. Every later command must
        // name this connection's id and have a numeric counter.
        const bool opening = command == "open" && path.size() == 2 && allDigits(path[1]) && id.empty();
        const bool inTunnel = path.size() == 3 && !id.empty() && path[1] == id && allDigits(path[2]) &&
                              (command == "send" || command == "idle" || command == "close");
        if (!opening && !inTunnel) {
            // This stray is recorded as the command and its element count, such as "send 2", not
            // as raw bytes.
            noteStray(command + " " + std::to_string(path.size()));
            break;
        }
        std::string answer;
        if (opening) {
            upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(rtmpPort_);
            // A failed upstream connect drops the HTTP connection without a reply.
            if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                openFds_.push_back(upstream);
                // Ids come from a relay-wide counter starting at 1, so connections never share an
                // id.
                id = std::to_string(nextId_++);
                ++counts_.open;
            }
            // The open reply is the id and a newline, with no polling byte.
            answer = id + "\n";
        } else if (command == "send") {
            if (!sendAll(upstream, body)) break;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++counts_.send;
                counts_.bytesRelayed += body.size();
            }
            // Replies lead with byte 1. A send does not wait for the server, while idle waits up
            // to 100 ms.
            answer = std::string(1, '\x01') + fromServer(false, 0);
        } else if (command == "idle") {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++counts_.idle;
            }
            answer = std::string(1, '\x01') + fromServer(true, 100);
        } else {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++counts_.close;
            }
            // Close drops only the upstream connection. The HTTP connection and its id stay, and
            // the reply is the single byte 0.
            forget(upstream);
            upstream = -1;
            answer = std::string(1, '\x00');
        }
        if (!sendAll(fd, reply(answer, style_.minimalHeaders))) break;
    }
    // Every exit from the loop reaches here, so both sockets are always released.
    forget(upstream);
    forget(fd);
}

}  // namespace testpeers
