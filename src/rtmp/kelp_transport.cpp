// The socket layer's QUIC side: one RTMP record's byte stream over one QUIC connection of the
// QUIC client. Until the stream is published every send is a direct blocking write; once the
// push layer sets m_sendMode to 2, sends collect in a 64 KiB buffered connection that the
// flush after each RTMP packet empties.
#include "rtmp/kelp_transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <string>

#include "platform/quic/QuicErrorCodes.h"
#include "quic/KelpClient.h"
#include "quic/kelpclient.h"
#include "rtmp/rtmp.h"
#include "rtmp/rtmp_internal.h"

namespace {

constexpr uint8_t kMade = 0;
constexpr uint8_t kConnecting = 1;
constexpr uint8_t kConnected = 2;
constexpr uint8_t kDisconnected = 3;

constexpr size_t kReadCapacity = 4096;
constexpr size_t kWriteCapacity = 65536;
constexpr int kPublished = 2;

void onConnected(void* userData, int handle);
void OnDisconnected(void* userData, int handle, int error, bool fromRemote);
void OnWriteBuffered(void* userData, int handle, size_t unsent);

// A -1 from a QUIC send has no system error behind it. The write loop above reads errno to
// tell an interrupted call (which it repeats) from a failure, so give it a failure's errno.
int sendFailed() {
    errno = EPIPE;
    return -1;
}

}  // namespace

// The QUIC connection record of one RTMP record. The state is written by the callbacks on the
// QUIC client's loop thread and by a failed write or flush on the sending thread.
struct KelpConnection {
    int32_t handle = 0;
    KELPCLIENT_ConnCallbaks callbacks{&onConnected, &OnDisconnected, &OnWriteBuffered};
    std::atomic<uint8_t> state{kMade};
    KELPCLIENT_Buffconn* buffconn = nullptr;
    uint64_t lingerMs = 0;  // how long a release waits for the server to finish the stream
    // For the words of a failure: where it went, whether the handshake ever completed, and
    // the QUIC error the connection closed with (once the loop thread has reported it).
    std::string server;
    std::atomic<bool> handshaken{false};
    std::atomic<bool> closed{false};
    std::atomic<int> closeError{0};
    std::atomic<bool> closedByServer{false};
    std::atomic<bool> releasing{false};  // this side is closing it
    // The server abandoned the stream (a reset); the connection may live on.
    std::atomic<bool> streamReset{false};
};

namespace {

KelpConnection* recordOf(void* userData) {
    return userData ? static_cast<ROVA_RTMP*>(userData)->m_kelpConn : nullptr;
}

void onConnected(void* userData, int handle) {
    if (!userData) return;
    ROVA_RTMP_Log(ROVA_RTMP_LOGINFO, "%s Kelp is connected, handle is : %d, rova_rtmp_ptr:%p", __func__, handle,
                  userData);
    if (KelpConnection* kc = recordOf(userData)) {
        kc->handshaken = true;
        kc->state = kConnected;
    }
}

void OnDisconnected(void* userData, int handle, int error, bool fromRemote) {
    if (!userData) return;
    KelpConnection* kc = recordOf(userData);
    // The end of a connection this side closed is no warning.
    ROVA_RTMP_Log(kc && kc->releasing ? ROVA_RTMP_LOGINFO : ROVA_RTMP_LOGWARNING,
                  "%s Kelp connection disconnected! handle : %d, connErr : %d, from Remote : %d, current rova_rtmp_ptr:%p",
                  __func__, handle, error, fromRemote ? 1 : 0, userData);
    if (kc) {
        kc->closeError = error;
        kc->closedByServer = fromRemote;
        kc->closed = true;
        kc->state = kDisconnected;
    }
}

void OnWriteBuffered(void*, int, size_t) {}

// Keeps, for the words of the failure, that a call failed because the server abandoned the
// stream.
void noteFailure(KelpConnection* kc, int result) {
    if (result == KELP_ERR_STREAM_RESET) kc->streamReset = true;
}

const char* textOr(const ROVA_Text& t, std::string* storage) {
    storage->assign(t.ptr && t.len > 0 ? std::string(t.ptr, static_cast<size_t>(t.len)) : std::string());
    return storage->c_str();
}

// Ends the stream with a FIN and waits, at most the linger time, until the server ends its
// side (or the connection closes). A QUIC close discards whatever the server has not yet
// received, so closing at once would lose the tail of the stream (the last media and the
// closing commands) that a TCP close still delivers.
KelpStreamEnd finishStream(KelpConnection* kc) {
    if (KELPCLIENT_ConnWrite(kc->handle, nullptr, 0, true) != 0) return KelpStreamEnd::kFailed;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kc->lingerMs);
    uint8_t scratch[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return KelpStreamEnd::kTimedOut;
        size_t got = 0;
        const int rc =
            KELPCLIENT_BuffconnReadTimeout(kc->buffconn, scratch, sizeof scratch, &got, static_cast<uint64_t>(left));
        if (rc == KELP_END_OF_STREAM) return KelpStreamEnd::kAnswered;  // the server's end of the stream
        if (rc == KELP_ERR_TIMED_OUT) return KelpStreamEnd::kTimedOut;
        if (rc != 0) return KelpStreamEnd::kFailed;
    }
}

bool failConnect(ROVA_RTMP* r) {
    ReleaseKelpConnection(&r->m_kelpConn);
    r->m_sb.sb_socket = -1;
    return false;
}

}  // namespace

bool KELP_Connect0(ROVA_RTMP* r, const struct addrinfo* address, uint16_t port) {
    ROVA_RTMP_Log(ROVA_RTMP_LOGINFO, "%s, rtmp: %p, kelp connection: %p", __func__, static_cast<void*>(r),
                  r ? static_cast<void*>(r->m_kelpConn) : nullptr);
    if (!r || !address) return false;
    // The port is held as a signed 16-bit value: 1..32767 are valid.
    const int16_t quicPort = static_cast<int16_t>(port);
    if (quicPort <= 0) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "Kelp port is invalid : %d", quicPort);
        return false;
    }
    if (r->m_kelpConn) ReleaseKelpConnection(&r->m_kelpConn);

    auto* kc = new (std::nothrow) KelpConnection;
    if (!kc) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "Kelp calloc kelp connection failed!");
        return false;
    }
    r->m_kelpConn = kc;
    kc->lingerMs = static_cast<uint64_t>(rtmpint::effectiveTimeout(r->m_link.sendTimeout)) * 1000;
    kc->server = "port " + std::to_string(quicPort);

    if (const int rv = KELPCLIENT_Initialize(&kc->callbacks); rv < 0) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "Init kelp callback failed, rtmperror_ptr code :%d", rv);
        return failConnect(r);
    }
    if (!address->ai_addr) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "Get kelp server ip failed, sockaddr is null!");
        return failConnect(r);
    }
    const bool v6 = address->ai_addr->sa_family == AF_INET6;
    char ip[INET6_ADDRSTRLEN] = {};
    const void* raw = v6 ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address->ai_addr)->sin6_addr)
                         : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address->ai_addr)->sin_addr);
    if ((!v6 && address->ai_addr->sa_family != AF_INET) || !inet_ntop(v6 ? AF_INET6 : AF_INET, raw, ip, sizeof ip) ||
        !ip[0]) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "Get kelp server ip failed, server ip is null!");
        return failConnect(r);
    }
    kc->server = std::string(ip) + " UDP port " + std::to_string(quicPort);
    std::string hostname, domain;
    ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "Kelp server ip is : %s, port:%d, hostname:%s, domain:%s", ip, quicPort,
                  textOr(r->m_link.hostname, &hostname), textOr(r->m_link.domain, &domain));

    // The certificate must be valid for the push URL's "domain" when it names one, else for
    // the server's address.
    const char* serverName = domain.c_str();
    if (domain.empty()) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "Domain url is NULL, will use the server ip address:%s", ip);
        serverName = ip;
    }

    if (const int rv = KELPCLIENT_CreateConn(serverName, v6 ? "::" : "0.0.0.0", 0, ip, quicPort, r, &kc->handle);
        rv < 0) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "Kelp CreateConn failed, return :%d", rv);
        return failConnect(r);
    }
    r->m_sb.sb_socket = kc->handle;
    // The same bound on unsent bytes as a TCP connection gets (see ROVA_RTMP_SetUnsentLimit).
    if (r->m_unsentLimit > 0) KELPCLIENT_ConnSetMaxUnsent(kc->handle, static_cast<size_t>(r->m_unsentLimit));
    kc->buffconn = KELPCLIENT_AllocBuffconn(kc->handle, kReadCapacity, kWriteCapacity);
    if (!kc->buffconn) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "Kelp AllocBufferConn failed.");
        return failConnect(r);
    }
    if (const int rv = KELPCLIENT_ConnConnect(kc->handle); rv < 0) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "Kelp ConnConnect failed, return :%d", rv);
        return failConnect(r);
    }
    // The handshake goes on in the background; the connection holds the first writes and the
    // first read until it is confirmed.
    kc->state = kConnecting;
    return true;
}

int KELP_RTMPSockBuf_Send(ROVA_RTMP* r, const char* data, int len) {
    if (!r || !data || len < 1) return sendFailed();
    KelpConnection* kc = r->m_kelpConn;
    if (!kc) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "%s ROVA_RTMP kelp ptr:%p, kelp connection state:%d", __func__, nullptr, -1);
        return sendFailed();
    }
    if (kc->state == kDisconnected) return sendFailed();
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    int rv;
    if (r->m_sendMode == kPublished) {
        rv = KELPCLIENT_BuffconnWrite(kc->buffconn, bytes, static_cast<size_t>(len));
        if (rv != 0) ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "%s  BufferedConnWrite failed, ret : %d", __func__, rv);
    } else {
        rv = KELPCLIENT_ConnWrite(r->m_sb.sb_socket, bytes, static_cast<size_t>(len), false);
        if (rv != 0) ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "%s  ConnWrite failed, ret : %d", __func__, rv);
    }
    if (rv != 0) {
        // A write that failed is reported as failed: the write loop turns it into its send
        // error and closes the connection; later sends fail at once.
        noteFailure(kc, rv);
        kc->state = kDisconnected;
        return sendFailed();
    }
    return len;
}

int KELP_RTMPSockBuf_Fill(ROVA_RTMP* r, int timeout) {
    ROVA_RTMP_Log(ROVA_RTMP_LOGINFO, "%s, rtmp: %p, timeout: %d", __func__, static_cast<void*>(r), timeout);
    if (!r) return -1;
    ROVA_RTMPSockBuf* sb = &r->m_sb;
    const long space = static_cast<long>(rtmpint::makeRoom(sb));
    if (space <= 0) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGINFO, "%s get nBytes size : %ld <= 0", __func__, space);
        return -1;
    }
    KelpConnection* kc = r->m_kelpConn;
    if (!kc || !kc->buffconn) return -1;

    // The receive timeout bounds the wait, as it does for TCP: a silent server cannot hold
    // the connect, the wait for the stream or a close for longer.
    const uint64_t limitMs = static_cast<uint64_t>(rtmpint::effectiveTimeout(r->m_link.timeout)) * 1000;
    size_t got = 0;
    const int rv = KELPCLIENT_BuffconnReadTimeout(kc->buffconn, reinterpret_cast<uint8_t*>(sb->sb_start + sb->sb_size),
                                                  static_cast<size_t>(space), &got, limitMs);
    if (rv == 0 && got > 0) {
        sb->sb_size += static_cast<int>(got);
        ROVA_RTMP_Log(ROVA_RTMP_LOGINFO, "%s, read %zu bytes", __func__, got);
        return static_cast<int>(got);
    }
    if (rv == KELP_ERR_TIMED_OUT) sb->sb_timedout = 1;
    noteFailure(kc, rv);
    ROVA_RTMP_Log(ROVA_RTMP_LOGINFO, "%s, read ended: %d%s", __func__, rv,
                  rv == KELP_ERR_TIMED_OUT ? " (time out)" : "");
    return 0;
}

int KELP_RTMPSockBuf_FillNoWait(ROVA_RTMP* r) {
    KelpConnection* kc = r ? r->m_kelpConn : nullptr;
    if (!kc || !kc->buffconn) return -1;
    ROVA_RTMPSockBuf* sb = &r->m_sb;
    const size_t space = rtmpint::makeRoom(sb);
    if (space == 0) return 0;
    size_t got = 0;
    const int rv = KELPCLIENT_BuffconnTryRead(kc->buffconn, reinterpret_cast<uint8_t*>(sb->sb_start + sb->sb_size),
                                              space, &got);
    if (rv != KELP_OK) {
        noteFailure(kc, rv);
        ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s, read ended: %d", __func__, rv);
        return -1;
    }
    sb->sb_size += static_cast<int>(got);
    return static_cast<int>(got);
}

std::string KELP_DescribeFailure(const ROVA_RTMP* r) {
    const KelpConnection* kc = r ? r->m_kelpConn : nullptr;
    if (!kc) return "";
    if (kc->handshaken && !kc->closed) {
        return kc->streamReset ? "QUIC stream to " + kc->server + " reset by the server" : std::string();
    }
    std::string text = kc->handshaken ? "QUIC connection to " + kc->server + " ended"
                                      : "QUIC handshake with " + kc->server + " failed";
    if (kc->closed) {
        text += ": " + platform::quic::QuicErrorCodeToString(kc->closeError);
        if (kc->closedByServer) text += " from the server";
    } else if (!kc->handshaken) {
        text += ": no answer";
    }
    return text;
}

int KELP_FlushSendBuffer(ROVA_RTMP* r) {
    if (!r || !r->m_kelpConn) return -1;
    KelpConnection* kc = r->m_kelpConn;
    if (!kc->buffconn) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "%s kelp buffer is NULL!", __func__);
        return -1;
    }
    const int rv = KELPCLIENT_BuffconnFlush(kc->buffconn);
    if (rv != 0) {
        noteFailure(kc, rv);
        kc->state = kDisconnected;
        ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "%s kelp buffer flush failed, errno:%d !", __func__, rv);
    }
    return rv;
}

void ReleaseKelpConnection(KelpConnection** connection, KelpStreamEnd* end) {
    KelpConnection* kc = connection ? *connection : nullptr;
    ROVA_RTMP_Log(ROVA_RTMP_LOGINFO, "%s, kelp connection: %p", __func__, static_cast<void*>(kc));
    if (end) *end = KelpStreamEnd::kNotEnded;
    if (!kc) return;
    kc->releasing = true;
    if (kc->buffconn) {
        const bool flushed = KELPCLIENT_BuffconnFlush(kc->buffconn) == 0;
        if (kc->state == kConnected) {
            const KelpStreamEnd ended = finishStream(kc);
            if (end) *end = flushed ? ended : KelpStreamEnd::kFailed;
        }
        KELPCLIENT_FreeBuffconn(kc->buffconn);
        kc->buffconn = nullptr;
    }
    // The disconnection is reported before the close returns; no callback runs afterwards.
    // A close refused because another record's close is stopping the client at this moment
    // (or queued just before that stop) has not run: the loop thread may still be about to
    // report this connection's disconnection, which reads the record through the RTMP record.
    // Both must outlive that report, so wait until the stop is over.
    if (kc->handle > 0) {
        const int rv = KELPCLIENT_ConnClose(kc->handle);
        if (rv == KELP_ERR_NOT_RUNNING || rv == KELP_ERR_STOPPED) KelpClient::Instance().WaitUntilSettled();
    }
    delete kc;
    *connection = nullptr;
}

int KELP_RTMPSockBuf_Close(ROVA_RTMP* r) {
    ROVA_RTMP_Log(ROVA_RTMP_LOGINFO, "%s, rtmp: %p", __func__, static_cast<void*>(r));
    if (!r) return -1;
    ReleaseKelpConnection(&r->m_kelpConn);
    r->m_kelpConn = nullptr;
    KELPCLIENT_Terminate();
    return 0;
}
