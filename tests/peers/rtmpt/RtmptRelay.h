#pragma once
// An RTMPT (RTMP tunnelled through HTTP) endpoint on loopback that relays every tunnel to a
// TCP RTMP server (nginx-rtmp), for clients that publish with an "rtmpt://" URL.
//
// Requests are read strictly, each one whole before the next: "POST /open/<n>", then
// "POST /send/<id>/<n>", "/idle/<id>/<n>" and "/close/<id>/<n>", each with a Content-length
// header and exactly that many body bytes. The body of "send" goes to the RTMP server; every
// reply is "HTTP/1.1 200 OK" with a polling byte and whatever the server sent since (the
// reply to "open" carries the tunnel's id instead; an "idle" waits a little for the server).
// Replies carry the usual headers, or with Style::minimalHeaders only a "content-length"
// written in lower case. splitNextServerBytes() cuts the server's next bytes across two
// replies, as a server does whose message is not all there when it answers.
// Anything else on the HTTP connection, such as RTMP bytes written outside a request, is a
// stray: it is counted, its first bytes are kept, and that connection is closed.
//
// Each HTTP connection is served on a thread of its own; the destructor closes every socket
// and joins them.
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testpeers {

// How the relay writes its replies.
struct RtmptReplyStyle {
    bool minimalHeaders = false;
};

class RtmptRelay {
public:
    using Style = RtmptReplyStyle;
    // Listens on an ephemeral 127.0.0.1 port (throws std::runtime_error when it cannot).
    explicit RtmptRelay(uint16_t rtmpPort, Style style = {});
    ~RtmptRelay();
    RtmptRelay(const RtmptRelay&) = delete;
    RtmptRelay& operator=(const RtmptRelay&) = delete;

    uint16_t port() const { return port_; }
    // "rtmpt://127.0.0.1:<port>/<app>/<stream>"
    std::string url(const std::string& app, const std::string& stream) const;

    struct Counts {
        size_t open = 0, send = 0, idle = 0, close = 0;
        size_t strays = 0;           // malformed requests or bytes outside a request
        uint64_t bytesRelayed = 0;   // "send" body bytes handed to the RTMP server
        // Cut server bytes whose rest went out with a "send" reply, or with an "idle" reply
        // (only once held for kHoldLimit: the client waited for them).
        size_t restsOnSend = 0, restsOnIdle = 0;
    };
    static constexpr int kHoldLimitMs = 5000;
    // The next server bytes that go into a reply are cut: the reply carries all but their last
    // `bytes`, which wait for the reply to the next "send" (or an "idle" after kHoldLimitMs).
    void splitNextServerBytes(size_t bytes);
    Counts counts() const;
    // The first bytes of the first stray, for a failure message ("" when there was none).
    std::string firstStray() const;

private:
    void acceptLoop();
    void serve(int fd);
    void noteStray(const std::string& bytes);

    const uint16_t rtmpPort_;
    const Style style_;
    size_t splitBytes_ = 0;  // guarded by mutex_; 0: no cut armed
    uint16_t port_ = 0;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> handlers_;
    std::vector<int> openFds_;
    Counts counts_;
    std::string firstStray_;
    int nextId_ = 1;
};

}  // namespace testpeers
