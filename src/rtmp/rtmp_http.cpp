// HTTP tunnelling of RTMP (the "rtmpt" schemes): every write is one POST, reads poll with
// "idle" requests, and each reply starts with a polling byte.
#include <poll.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "rtmp/rtmp.h"
#include "rtmp/rtmp_internal.h"
#include "rtmp/rtmp_socket.h"

namespace {

constexpr int kMinReply = 144;              // a reply is looked at once this much is buffered
constexpr size_t kMaxClientId = 128;        // keeps every request header within 512 bytes
constexpr long kMaxContentLength = 1 << 24;

const char* const kCommands[] = {"open", "send", "idle", "close"};

}  // namespace

int ROVA_HTTP_Post(ROVA_RTMP* r, ROVA_RTMPTCmd cmd, const char* buf, int len) {
    if (!r || !buf || len < 0 || cmd < ROVA_RTMPT_OPEN || cmd > ROVA_RTMPT_CLOSE) return -1;
    char header[512];
    const int hlen = std::snprintf(
        header, sizeof header,
        "POST /%s%s/%d HTTP/1.1\r\nHost: %.*s:%d\r\nAccept: */*\r\nUser-Agent: Shockwave Flash\nConnection: "
        "Keep-Alive\nCache-Control: no-cache\r\nContent-type: application/x-fcs\r\nContent-length: %d\r\n\r\n",
        kCommands[cmd], r->m_http.clientID.c_str(), r->m_http.msgCounter, r->m_link.hostname.len,
        r->m_link.hostname.ptr ? r->m_link.hostname.ptr : "", r->m_link.port, len);
    if (hlen <= 0 || hlen >= static_cast<int>(sizeof header)) return -1;
    // The request line, its headers and its body leave together.
    iovec pieces[2] = {{header, static_cast<size_t>(hlen)}, {const_cast<char*>(buf), static_cast<size_t>(len)}};
    if (rtmpint::sendPieces(r, pieces, 2) != 1) {
        if (errno == 0) errno = EPIPE;
        return -1;
    }
    r->m_http.msgCounter++;
    r->m_http.unackd++;
    return len;
}

// 0: one reply header was read; -1: more bytes are needed; -2: not a reply we can read.
int ROVA_HTTP_read(ROVA_RTMP* r, int fill) {
    if (!r) return -2;
    if (fill) RTMP_RTMPSockBuf_Fill(r, r->m_link.timeout);
    if (r->m_sb.sb_size < kMinReply) return -1;
    const std::string_view buf(r->m_sb.sb_start, static_cast<size_t>(r->m_sb.sb_size));
    if (buf.substr(0, 13) != "HTTP/1.1 200 ") return -2;
    const size_t headerEnd = buf.find("\r\n\r\n");
    if (headerEnd == std::string_view::npos) {
        return r->m_sb.sb_size >= ROVA_RTMP_BUFFER_CACHE_SIZE ? -2 : -1;
    }
    const std::string_view head = buf.substr(0, headerEnd);
    const size_t cl = head.find("Content-Length:");
    if (cl == std::string_view::npos) return -2;
    size_t i = cl + 15;
    while (i < head.size() && head[i] == ' ') ++i;
    long length = 0;
    bool digits = false;
    for (; i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i) {
        length = length * 10 + (head[i] - '0');
        digits = true;
        if (length > kMaxContentLength) return -2;
    }
    if (!digits) return -2;
    const size_t bodyAt = headerEnd + 4;
    const size_t buffered = buf.size() - bodyAt;

    if (r->m_http.clientID.empty()) {
        // The answer to "open": the body less its last byte is the client id.
        if (buffered < static_cast<size_t>(length)) return -1;
        const size_t idLen = length > 0 ? static_cast<size_t>(length - 1) : 0;
        if (idLen > kMaxClientId) return -2;
// GCC 12 warns -Wrestrict inside libstdc++ for "literal" + std::string (a known false positive
// of its inlined memcpy); the concatenation is fine.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
        r->m_http.clientID = "/" + std::string(buf.substr(bodyAt, idLen));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
        r->m_sb.sb_size = 0;
        r->m_sb.sb_start = r->m_sb.sb_buf;
        r->m_http.unackd--;
        return 0;
    }
    if (length > 0 && buffered < 1) return -1;
    size_t consumed = bodyAt;
    if (length > 0) {
        r->m_http.polling = static_cast<uint8_t>(buf[bodyAt]);
        r->m_http.resplen = static_cast<int>(length - 1);
        consumed += 1;
    } else {
        r->m_http.resplen = 0;
    }
    r->m_sb.sb_start += consumed;
    r->m_sb.sb_size -= static_cast<int>(consumed);
    r->m_http.unackd--;
    return 0;
}

namespace rtmpint {

void finishTunnel(ROVA_RTMP* r) {
    if (r->m_protocolType != 0 || r->m_sb.sb_socket < 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (r->m_http.unackd > 0) {
        if (r->m_http.resplen > 0 && r->m_sb.sb_size > 0) {
            const int n = std::min(r->m_http.resplen, r->m_sb.sb_size);
            r->m_sb.sb_start += n;
            r->m_sb.sb_size -= n;
            r->m_http.resplen -= n;
            continue;
        }
        if (r->m_http.resplen == 0) {
            const int rc = ROVA_HTTP_read(r, 0);
            if (rc == 0) continue;
            if (rc == -2) return;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{r->m_sb.sb_socket, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return;
        if (RTMP_RTMPSockBuf_FillNoWait(r) < 0) return;
    }
}

int openTunnel(ROVA_RTMP* r) {
    r->m_http.msgCounter = 1;
    r->m_http.clientID.clear();
    if (ROVA_HTTP_Post(r, ROVA_RTMPT_OPEN, "", 1) < 0) return 0;
    for (;;) {
        const int rc = ROVA_HTTP_read(r, 0);
        if (rc == 0) break;
        if (rc == -2 || readPhaseExpired(r)) return 0;
        if (RTMP_RTMPSockBuf_Fill(r, r->m_link.timeout) < 1) return 0;
    }
    r->m_http.msgCounter = 0;
    return 1;
}

}  // namespace rtmpint
