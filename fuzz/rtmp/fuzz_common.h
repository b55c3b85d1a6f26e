#pragma once
// Shared by the RTMP fuzz targets: the log switches and a record fed from a byte buffer.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "rtmp/rtmp.h"

namespace fuzzrtmp {

// Logging off: the built-in sink at the lowest level formats nothing, so the targets spend
// their time in the decoders instead of in hex dumps (several times faster).
inline void logsOff() {
    static const bool once = [] {
        ROVA_RTMP_LogSetCallback(nullptr);
        ROVA_RTMP_LogSetLevel(ROVA_RTMP_LOGCRIT);
        return true;
    }();
    (void)once;
}

// Logging on at the most verbose level, every line formatted (the hex dumps and the redaction
// of each line included) and then checked: a line that shows `secret` while the input never
// contained it can only have come from the connection's own settings, which is a leak.
struct SecretWatch {
    static inline const char* secret = nullptr;
    static inline bool inputHasSecret = false;

    static void sink(int, const char* format, va_list args) {
        char line[4096];
        std::vsnprintf(line, sizeof line, format, args);
        if (secret && !inputHasSecret && std::strstr(line, secret)) {
            std::fprintf(stderr, "secret reached a log line: %s\n", line);
            __builtin_trap();
        }
    }

    static void logsOn(const char* watched, const uint8_t* data, size_t size) {
        static const bool once = [] {
            ROVA_RTMP_LogSetCallback(sink);
            ROVA_RTMP_LogSetLevel(ROVA_RTMP_LOGDEBUG2);
            return true;
        }();
        (void)once;
        secret = watched;
        inputHasSecret = size > 0 && memmem(data, size, watched, std::strlen(watched)) != nullptr;
    }
};

// A connection record whose socket delivers `data` and then the end of the stream. What the
// record writes back stays unread in the other end, which is closed with the record.
struct FedRecord {
    ROVA_RTMP* r = nullptr;
    int peer = -1;
    FedRecord(const uint8_t* data, size_t size) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        int big = 4 << 20;
        ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        size_t done = 0;
        while (done < size) {
            ssize_t n = ::send(fds[1], data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::shutdown(fds[1], SHUT_WR);
        r = ROVA_RTMP_Alloc();
        ROVA_RTMP_Init(r);
        r->m_sb.sb_socket = fds[0];
        r->m_link.timeout = 1;
        timeval tv{1, 0};
        ::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        peer = fds[1];
    }
    ~FedRecord() {
        ROVA_RTMP_Free(r);
        if (peer >= 0) ::close(peer);
    }
};

}  // namespace fuzzrtmp
