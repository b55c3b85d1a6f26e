// Connect: request id, name resolution, transport connect, the plain RTMP handshake and the
// connect command, with the connect-timing callback.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>
#include <random>
#include <string>

#include "platform/runtime/Clock.h"
#include "rtmp/kelp_transport.h"
#include "rtmp/rtmp.h"
#include "rtmp/rtmp_internal.h"
#include "rtmp/rtmp_socket.h"

namespace {

// Size of each of the handshake blocks C1, S1 and S2 that follow the one-byte version.
constexpr int kSigSize = 1536;

// The facts of the most recent connect of any record, for the process-wide accessors.
std::mutex g_lastMutex;
// Written by every connect of any record and read by ROVA_RTMP_GetReqId and ROVA_RTMP_GetRemoteIp,
// always under g_lastMutex.
std::string g_lastReqId;
std::string g_lastRemoteIp;

void setLastReqId(const std::string& v) {
    std::lock_guard<std::mutex> lock(g_lastMutex);
    g_lastReqId = v;
}

void setLastRemoteIp(const std::string& v) {
    std::lock_guard<std::mutex> lock(g_lastMutex);
    g_lastRemoteIp = v;
}

// Returns an empty string for families other than IPv4 and IPv6, since text starts zeroed.
std::string addressText(const sockaddr* sa) {
    char text[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
    } else if (sa->sa_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
    }
    return text;
}

uint8_t randomByte() {
    // The handshake's random bytes only have to vary; they protect nothing.
    thread_local std::minstd_rand engine{std::random_device{}()};
    // The engine is seeded once per thread.
    return static_cast<uint8_t>(engine() & 0xff);
}

// Sends C0 and C1 in one write, reads S0 and S1, echoes S1 back as C2, then reads S2; returns 0
// only when a read or write falls short, while a different server version byte or an S2 unlike C1
// is only logged.
int handshake(ROVA_RTMP* r) {
    char c0c1[kSigSize + 1];
    char* c1 = c0c1 + 1;
    c0c1[0] = 0x03;
    // C1 begins with the current ROVA_RTMP_GetTime value and four zero bytes, then 1528 random
    // bytes.
    rtmpint::putBE32(c1, ROVA_RTMP_GetTime());
    std::memset(c1 + 4, 0, 4);
    for (int i = 8; i < kSigSize; ++i) c1[i] = static_cast<char>(randomByte());

    if (!ROVA_WriteN(r, c0c1, kSigSize + 1, nullptr)) return 0;

    char type = 0;
    if (ROVA_ReadN(r, &type, 1) != 1) return 0;
    if (type != c0c1[0]) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGWARNING, "%s: Type mismatch: client sent %d, server answered %d", __func__,
                      c0c1[0], type);
    }
    char s1[kSigSize];
    if (ROVA_ReadN(r, s1, kSigSize) != kSigSize) return 0;
    // The first four bytes of S1 are logged as server uptime and the next four as version numbers.
    ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s: Server Uptime : %u", __func__, ROVA_AMF_DecodeInt32(s1));
    ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s: FMS Version   : %d.%d.%d.%d", __func__, static_cast<uint8_t>(s1[4]),
                  static_cast<uint8_t>(s1[5]), static_cast<uint8_t>(s1[6]), static_cast<uint8_t>(s1[7]));

    // S1 goes back byte for byte as C2.
    if (!ROVA_WriteN(r, s1, kSigSize, nullptr)) return 0;

    char s2[kSigSize];
    if (ROVA_ReadN(r, s2, kSigSize) != kSigSize) return 0;
    if (std::memcmp(s2, c1, kSigSize) != 0) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGWARNING, "%s, client signature does not match!", __func__);
    }
    return 1;
}

}  // namespace

// Milliseconds cut to 32 bits, so the value wraps; elapsed times by unsigned subtraction, as in
// ROVA_RTMP_Connect, stay right across a wrap, e.g. t0 of 4294967290 and a later reading of 10
// give 16.
uint32_t ROVA_RTMP_GetTime() { return static_cast<uint32_t>(platform::Clock::monotonicMs()); }

int ROVA_RTMP_Version() { return ROVA_RTMP_VERSION; }
int ROVA_RTMP_LibVersion() { return ROVA_RTMP_LIB_VERSION; }

std::string ROVA_RTMP_GetReqId() {
    std::lock_guard<std::mutex> lock(g_lastMutex);
    return g_lastReqId;
}

std::string ROVA_RTMP_GetRemoteIp() {
    std::lock_guard<std::mutex> lock(g_lastMutex);
    return g_lastRemoteIp;
}

// On success *result holds a list the caller must free with freeaddrinfo; on any failure it is
// nullptr and error carries ROVA_RTMP_ERROR_DNS_NOT_REACHABLE.
int ROVA_add_addr_info(ROVA_RTMP* r, struct addrinfo** result, const ROVA_Text* host, int port,
                       ROVA_RTMPError* error) {
    if (!r || !result || !host) return 0;
    *result = nullptr;
    std::string name(host->ptr ? host->ptr : "", static_cast<size_t>(host->len > 0 ? host->len : 0));
    int usePort = port;
    // With a SOCKS port set, the SOCKS host and port are resolved in place of the target.
    if (r->m_link.socksport) {
        name.assign(r->m_link.sockshost.ptr ? r->m_link.sockshost.ptr : "",
                    static_cast<size_t>(r->m_link.sockshost.len > 0 ? r->m_link.sockshost.len : 0));
        usePort = r->m_link.socksport;
    }
    const std::string service = std::to_string(usePort);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // A name with an embedded NUL byte counts as unknown without a lookup, since c_str would cut
    // it short.
    const int rc = name.find('\0') == std::string::npos ? ::getaddrinfo(name.c_str(), service.c_str(), &hints, result)
                                                         : EAI_NONAME;
    if (rc != 0 || !*result) {
        if (*result) ::freeaddrinfo(*result);
        *result = nullptr;
        // A name that does not exist is no trouble with the DNS: say which it was.
        const bool unknown = rc == EAI_NONAME || rc == EAI_NODATA || (rc == 0 && !*result);
        // EAI_NONAME, EAI_NODATA or a success with no result mean an unknown name; any other code
        // is reported as DNS trouble.
        const std::string what = unknown ? "The host name could not be resolved." : "Problem accessing the DNS.";
        rtmpint::setError(error, ROVA_RTMP_ERROR_DNS_NOT_REACHABLE,
                          what + " addr: " + name + (rc != 0 ? std::string(" (") + ::gai_strerror(rc) + ")" : ""));
        ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "%s %d (addr: %s) (port: %s)", what.c_str(), rc, name.c_str(), service.c_str());
        return 0;
    }
    // Only the first address is ever tried.
    r->m_remoteIp = addressText((*result)->ai_addr);
    setLastRemoteIp(r->m_remoteIp);
    return 1;
}

int ROVA_RTMP_Connect(ROVA_RTMP* r, ROVA_RTMPPacket* connectPacket, ROVA_RTMPError* error) {
    if (!r) return 0;
    const ROVA_RTMPLink& link = r->m_link;
    // The request id is up to the first four characters of the app plus wall-clock seconds, e.g.
    // app "ab" at 1234 seconds gives "ab1234"; it is made before the host check, so it changes
    // even when connect returns early.
    if (link.app.len > 0 && link.app.ptr) {
        const size_t n = static_cast<size_t>(link.app.len < 4 ? link.app.len : 4);
        const auto seconds = platform::Clock::wallMs() / 1000;
        r->m_reqId = std::string(link.app.ptr, n) + std::to_string(seconds);
        setLastReqId(r->m_reqId);
    }
    // An empty host name returns 0 without setting error.
    if (link.hostname.len <= 0) return 0;

    addrinfo* address = nullptr;
    if (!ROVA_add_addr_info(r, &address, &link.hostname, link.port, error)) return 0;

    const uint32_t t0 = ROVA_RTMP_GetTime();
    const int connected = ROVA_Connect0(r, address, link.port, error);
    ::freeaddrinfo(address);
    // connectMs is measured even when the transport connect fails, but the callback below runs
    // only after a success.
    const uint32_t connectMs = ROVA_RTMP_GetTime() - t0;
    if (!connected) return 0;

    r->m_sendAcks = 1;
    const uint32_t t1 = ROVA_RTMP_GetTime();
    const int ok = ROVA_RTMP_Connect1(r, connectPacket, error);
    // handshakeMs spans all of ROVA_RTMP_Connect1, the connect command included, and the callback
    // gets it whether that step succeeded or not.
    const uint32_t handshakeMs = ROVA_RTMP_GetTime() - t1;
    if (r->m_connectCallback) {
        const ROVA_RTMPConnectTiming timing{connectMs, handshakeMs};
        r->m_connectCallback(&timing, r->m_userData);
    }
    return ok;
}

int ROVA_RTMP_Connect1(ROVA_RTMP* r, ROVA_RTMPPacket* connectPacket, ROVA_RTMPError* error) {
    if (!r) return 0;
    // SSL is refused outright, and the record is closed before returning.
    if (r->m_link.protocol & ROVA_RTMP_FEATURE_SSL) {
        rtmpint::setError(error, ROVA_RTMP_ERROR_NO_SSL_TLS_SUPP, "No SSL/TLS support.");
        ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "%s, no SSL/TLS support", __func__);
        ROVA_RTMP_Close(r, nullptr);
        return 0;
    }
    // The read phase brackets the tunnel open and the handshake, and ends on both the failure and
    // success paths before the connect command goes out.
    rtmpint::startReadPhase(r);
    int ok = 1;
    if (r->m_link.protocol & ROVA_RTMP_FEATURE_HTTP) ok = rtmpint::openTunnel(r);
    if (ok) ok = handshake(r);
    if (!ok) {
        rtmpint::endReadPhase(r);
        // Over QUIC, say what the QUIC connection did and where it went.
        const std::string quic = r->m_kelpConn ? KELP_DescribeFailure(r) : r->m_quicFailure;
        rtmpint::setError(error, ROVA_RTMP_ERROR_HANDSHAKE_FAIL,
                          quic.empty() ? std::string("Handshake failed.") : "Handshake failed. (" + quic + ")");
        // A handshake its owner cancelled (a stop) is no error.
        const bool cancelled = ROVA_RTMP_ConnectCancelled(r);
        ROVA_RTMP_Log(cancelled ? ROVA_RTMP_LOGINFO : ROVA_RTMP_LOGERROR, "%s, handshake %s.", __func__,
                      cancelled ? "cancelled" : "failed");
        ROVA_RTMP_Close(r, nullptr);
        return 0;
    }
    rtmpint::endReadPhase(r);
    // The connect command's own error is not passed up; the caller sees the generic connect
    // failure instead, and the record is closed.
    if (!rtmpint::sendConnectPacket(r, connectPacket, nullptr)) {
        rtmpint::setError(error, ROVA_RTMP_ERROR_RTMP_CONNECT_FAIL, "ROVA_RTMP connect failed.");
        ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "%s, ROVA_RTMP connect failed.", __func__);
        ROVA_RTMP_Close(r, nullptr);
        return 0;
    }
    return 1;
}
