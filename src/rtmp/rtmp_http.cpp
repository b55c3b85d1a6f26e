// HTTP tunnelling of RTMP (the "rtmpt" schemes): every write is one POST, reads poll with
// "idle" requests, and each reply starts with a polling byte.
#include <poll.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "rtmp/rtmp.h"
#include "rtmp/rtmp_internal.h"
#include "rtmp/rtmp_socket.h"

namespace {

constexpr size_t kMaxClientId = 128;        // keeps every request header within 512 bytes
constexpr long kMaxContentLength = 1 << 24;

const char* const kCommands[] = {"open", "send", "idle", "close"};

// Where a reply's body starts and how long it is.
struct ReplyHead {
    size_t bodyAt = 0;
    long length = 0;
};

// The Content-Length value: digits between optional blanks; -1 when it is anything else.
long contentLengthValue(std::string_view value) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    if (value.empty()) return -1;
    long length = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') return -1;
        length = length * 10 + (c - '0');
        if (length > kMaxContentLength) return -1;
    }
    return length;
}

// Reads the head of the reply that starts at `buf`, whatever its size once it is complete:
// a "200" status line, header lines whose names count without regard to case, and one
// Content-Length. 0: read; -1: more bytes are needed; -2: not a reply this library can read.
int parseReplyHead(std::string_view buf, ReplyHead* out) {
    // "HTTP/1.1 200" (or 1.0), then the reason phrase or the end of the line.
    static constexpr std::string_view kVersion = "HTTP/1.";
    static constexpr std::string_view kStatus = " 200";
    const size_t statusEnd = kVersion.size() + 1 + kStatus.size();
    for (size_t i = 0; i < std::min(buf.size(), statusEnd + 1); ++i) {
        const char c = buf[i];
        const bool fits = i < kVersion.size()       ? c == kVersion[i]
                          : i == kVersion.size()    ? c == '0' || c == '1'
                          : i < statusEnd           ? c == kStatus[i - kVersion.size() - 1]
                                                    : c == ' ' || c == '\r';
        if (!fits) return -2;
    }
    const size_t headerEnd = buf.find("\r\n\r\n");
    if (headerEnd == std::string_view::npos) return buf.size() >= ROVA_RTMP_BUFFER_CACHE_SIZE ? -2 : -1;
    long length = -1;
    size_t at = buf.find("\r\n");  // past the status line
    while (at < headerEnd) {
        at += 2;
        const size_t lineEnd = buf.find("\r\n", at);
        const std::string_view line = buf.substr(at, lineEnd - at);
        at = lineEnd;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || !rtmpint::equalsNoCase(line.substr(0, colon), "content-length"))
            continue;
        const long value = contentLengthValue(line.substr(colon + 1));
        // Two lengths that disagree leave the reply's end unknown.
        if (value < 0 || (length >= 0 && value != length)) return -2;
        length = value;
    }
    if (length < 0) return -2;
    out->bodyAt = headerEnd + 4;
    out->length = length;
    return 0;
}

std::string_view buffered(const ROVA_RTMP* r) {
    return std::string_view(r->m_sb.sb_start, static_cast<size_t>(r->m_sb.sb_size));
}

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
    const std::string_view buf = buffered(r);
    ReplyHead head;
    const int rc = parseReplyHead(buf, &head);
    if (rc != 0) return rc;
    const size_t buffered = buf.size() - head.bodyAt;

    if (r->m_http.clientID.empty()) {
        // The answer to "open": the body less its last byte is the client id.
        if (buffered < static_cast<size_t>(head.length)) return -1;
        const size_t idLen = head.length > 0 ? static_cast<size_t>(head.length - 1) : 0;
        if (idLen > kMaxClientId) return -2;
// GCC 12 warns -Wrestrict inside libstdc++ for "literal" + std::string (a known false positive
// of its inlined memcpy); the concatenation is fine.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
        r->m_http.clientID = "/" + std::string(buf.substr(head.bodyAt, idLen));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
        r->m_sb.sb_size = 0;
        r->m_sb.sb_start = r->m_sb.sb_buf;
        r->m_http.unackd--;
        return 0;
    }
    if (head.length > 0 && buffered < 1) return -1;
    size_t consumed = head.bodyAt;
    if (head.length > 0) {
        r->m_http.polling = static_cast<uint8_t>(buf[head.bodyAt]);
        r->m_http.resplen = static_cast<int>(head.length - 1);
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

int joinTunnelReplies(ROVA_RTMP* r) {
    for (;;) {
        const size_t pending = static_cast<size_t>(std::max(r->m_http.resplen, 0));
        const std::string_view buf = buffered(r);
        if (buf.size() <= pending) return 0;
        if (pending == 0) {
            const int rc = ROVA_HTTP_read(r, 0);
            if (rc == 0) continue;
            return rc == -1 ? 0 : -1;
        }
        // The next reply's head sits right behind the current body: cut it out, so that the
        // bodies run on as one stream of the server's bytes.
        ReplyHead head;
        const int rc = parseReplyHead(buf.substr(pending), &head);
        if (rc == -2) return -1;
        if (rc == -1) return 0;
        const size_t cut = head.bodyAt + (head.length > 0 ? 1 : 0);
        if (buf.size() - pending < cut) return 0;  // its polling byte is still to come
        if (head.length > 0) r->m_http.polling = static_cast<uint8_t>(buf[pending + head.bodyAt]);
        char* at = r->m_sb.sb_start + pending;
        std::memmove(at, at + cut, buf.size() - pending - cut);
        r->m_sb.sb_size -= static_cast<int>(cut);
        r->m_http.resplen += static_cast<int>(head.length > 0 ? head.length - 1 : 0);
        r->m_http.unackd--;
    }
}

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
