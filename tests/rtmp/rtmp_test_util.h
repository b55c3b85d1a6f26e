#pragma once
// Test helpers for the RTMP library: a connection record wired to one end of a socket pair
// (the test plays the server on the other end), error-callback capture and byte helpers.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rtmp/rtmp.h"

namespace rtmptest {

// The characters of a library text (none for an empty or unset one).
inline std::string text(const ROVA_Text& t) {
    return t.len > 0 ? std::string(t.ptr, static_cast<size_t>(t.len)) : "";
}

inline std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

inline std::string hex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Collects every library log line (formatted, after redaction) while alive, whatever its
// level; restores the built-in sink and the default level afterwards.
class LogCapture {
public:
    explicit LogCapture(int level = ROVA_RTMP_LOGDEBUG2) {
        clear();
        ROVA_RTMP_LogSetLevel(level);
        ROVA_RTMP_LogSetCallback(&LogCapture::sink);
    }
    ~LogCapture() {
        ROVA_RTMP_LogSetCallback(nullptr);
        ROVA_RTMP_LogSetLevel(ROVA_RTMP_LOGERROR);
        clear();
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    static std::vector<std::pair<int, std::string>> lines() {
        std::lock_guard<std::mutex> lock(mutex());
        return store();
    }
    static void clear() {
        std::lock_guard<std::mutex> lock(mutex());
        store().clear();
    }
    static std::string all() {
        std::string s;
        for (const auto& [level, line] : lines()) s += line + "\n";
        return s;
    }
    static bool contains(const std::string& text, int level = -1) {
        for (const auto& [l, line] : lines()) {
            if ((level < 0 || l == level) && line.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::pair<int, std::string>>& store() {
        static std::vector<std::pair<int, std::string>> v;
        return v;
    }
    static void sink(int level, const char* format, va_list args) {
        char buf[4096];
        std::vsnprintf(buf, sizeof buf, format, args);
        std::lock_guard<std::mutex> lock(mutex());
        store().emplace_back(level, buf);
    }
};

// Records what the error callback receives.
struct ErrorCapture {
    std::vector<std::pair<int, std::string>> seen;
    static void callback(ROVA_RTMPError* e, void* self) {
        static_cast<ErrorCapture*>(self)->seen.emplace_back(e->code, e->message);
    }
    void install(ROVA_RTMP* r) {
        r->m_errorCallback = &ErrorCapture::callback;
        r->m_userData = this;
    }
};

struct PairedRecord {
    ROVA_RTMP* r = nullptr;
    int peer = -1;

    // `type` SOCK_SEQPACKET keeps the boundaries of the record's send calls (records()).
    explicit PairedRecord(int receiveTimeoutSeconds = 5, int type = SOCK_STREAM) {
        int fds[2];
        if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        r = ROVA_RTMP_Alloc();
        ROVA_RTMP_Init(r);
        r->m_sb.sb_socket = fds[0];
        r->m_link.timeout = receiveTimeoutSeconds;
        timeval tv{receiveTimeoutSeconds, 0};
        ::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        peer = fds[1];
    }
    ~PairedRecord() {
        ROVA_RTMP_Free(r);
        if (peer >= 0) ::close(peer);
    }
    PairedRecord(const PairedRecord&) = delete;
    PairedRecord& operator=(const PairedRecord&) = delete;

    void write(const std::string& data) const {
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::send(peer, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("peer write failed");
            done += static_cast<size_t>(n);
        }
    }
    // Everything the record wrote that is waiting on the peer's side (no blocking).
    std::string drain() const {
        std::string out;
        char buf[65536];
        for (;;) {
            pollfd p{peer, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) break;
            ssize_t n = ::recv(peer, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    // With SOCK_SEQPACKET: what each send call of the record wrote, one entry per call.
    std::vector<std::string> records() const {
        std::vector<std::string> out;
        std::vector<char> buf(1 << 20);
        for (;;) {
            pollfd p{peer, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) break;
            ssize_t n = ::recv(peer, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            out.emplace_back(buf.data(), static_cast<size_t>(n));
        }
        return out;
    }
    void closePeer() {
        ::close(peer);
        peer = -1;
    }
};

// An RTMP chunk with a full header, one chunk only (the body must fit the chunk size).
inline std::string fullChunk(int csid, uint8_t type, uint32_t ts, uint32_t streamId, const std::string& body) {
    std::string out;
    out.push_back(static_cast<char>(csid));
    out += bytes({static_cast<int>((ts >> 16) & 0xff), static_cast<int>((ts >> 8) & 0xff), static_cast<int>(ts & 0xff)});
    out += bytes({static_cast<int>((body.size() >> 16) & 0xff), static_cast<int>((body.size() >> 8) & 0xff),
                  static_cast<int>(body.size() & 0xff)});
    out.push_back(static_cast<char>(type));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((streamId >> (8 * i)) & 0xff));
    return out + body;
}

}  // namespace rtmptest
