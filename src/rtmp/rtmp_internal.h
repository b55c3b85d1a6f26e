#pragma once
// Helpers shared by the RTMP library's files; not part of its interface.
#include <string>
#include <string_view>

#include "rtmp/rtmp.h"

struct iovec;

namespace rtmpint {

// 0..15 for a hexadecimal digit, -1 otherwise.
inline int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y)) return false;
    }
    return true;
}

// Four bytes, most significant first (chunk timestamps, the handshake's time field).
inline void putBE32(char* out, uint32_t v) {
    out[0] = static_cast<char>(v >> 24);
    out[1] = static_cast<char>(v >> 16);
    out[2] = static_cast<char>(v >> 8);
    out[3] = static_cast<char>(v);
}

inline bool publishing(const ROVA_RTMP* r) { return (r->m_link.protocol & ROVA_RTMP_FEATURE_WRITE) != 0; }

// The server's bytes the socket buffer holds: over a tunnel only those of the replies read so
// far (a reply's head is not the server's).
inline long serverBytesBuffered(const ROVA_RTMP* r) {
    const long size = r->m_sb.sb_size;
    if (!(r->m_link.protocol & ROVA_RTMP_FEATURE_HTTP)) return size;
    return size < r->m_http.resplen ? size : r->m_http.resplen;
}

// Copies a text into storage the record owns for its whole life and returns a view of it.
ROVA_Text storeText(ROVA_RTMP* r, std::string_view text);

// The current read phase (handshake and connect, the wait for the stream) must finish
// within the receive timeout, however slowly or chattily the server sends.
void startReadPhase(ROVA_RTMP* r);
void endReadPhase(ROVA_RTMP* r);
bool readPhaseExpired(const ROVA_RTMP* r);

// Seconds used for the socket timeouts and the connect bound: at least one second, so a
// zero or negative setting can never mean "wait forever".
int effectiveTimeout(int seconds);

// Sets code and message, replacing what the record held.
void setError(ROVA_RTMPError* error, int code, std::string_view message);
// Closes the connection with this error (the error callback receives it) and frees the
// message afterwards; the code stays in the record.
void closeWithError(ROVA_RTMP* r, ROVA_RTMPError* error, int code, std::string_view message);

// Sends the pieces in order as one run of bytes, in as few transport calls as it takes
// (IOV_MAX pieces per call); a partial send resumes where it stopped, inside a piece if need
// be, and an interrupted call is repeated unless the user asked to stop. The pieces are
// consumed. 1 when everything went out, 0 when the transport took nothing, -1 when it failed
// (errno says why).
int sendPieces(ROVA_RTMP* r, struct iovec* pieces, size_t count);

// Moves the unread bytes of the socket buffer to its front; returns the room left behind them.
size_t makeRoom(ROVA_RTMPSockBuf* sb);

// The byte count of the next chunk when the socket buffer holds its whole header (over a
// tunnel: within the server's bytes the replies so far carried), else 0; -1
// when the buffered bytes cannot be the next chunk from a server: a chunk stream's first
// chunk without a full header (or one chunk stream too many), a message type no server
// sends, or a message over ROVA_RTMP_MAX_MESSAGE_SIZE.
long nextChunkLength(const ROVA_RTMP* r);

// Frees every partly received body and forgets every stored header.
void releaseChannels(ROVA_RTMP* r);

// A double read from the wire as an int; nullopt-like false for NaN or out of range.
bool toInt(double value, int* out);

// Commands the library sends (all AMF0 command messages).
int sendReleaseStream(ROVA_RTMP* r);
int sendFCPublish(ROVA_RTMP* r);
int sendPublish(ROVA_RTMP* r);
int sendFCUnpublish(ROVA_RTMP* r);
int sendDeleteStream(ROVA_RTMP* r, double streamId);
int sendPong(ROVA_RTMP* r, double txn);
int sendCheckBW(ROVA_RTMP* r);
int sendCheckBWResult(ROVA_RTMP* r, double txn);
int sendSecureTokenResponse(ROVA_RTMP* r, const ROVA_Text* response);
int sendServerBW(ROVA_RTMP* r);
int sendBytesReceived(ROVA_RTMP* r);
// Sends the caller's ready connect packet, or builds the connect command and sends it.
int sendConnectPacket(ROVA_RTMP* r, ROVA_RTMPPacket* ready, ROVA_RTMPError* error);

// Opens an HTTP tunnel: "open", then the reply that carries the client id. 1 or 0.
int openTunnel(ROVA_RTMP* r);
// Takes the tunnel replies the socket buffer holds whole, cutting their heads out so that
// the buffer starts with the server's bytes of every reply so far, one run of m_http.resplen
// bytes (of which the buffer may hold fewer). Never waits. 0, or -1 when the bytes are not a
// reply this library can read.
int joinTunnelReplies(ROVA_RTMP* r);
// Before a tunnel's socket closes: reads the replies still owed (dropping what they carry)
// for at most a second. A socket closed with unread bytes is reset by the kernel, and the
// server would lose the requests it had not read yet ("close" among them).
void finishTunnel(ROVA_RTMP* r);

// After the closing commands went to the kernel (TCP): waits until the link shows it carries
// them, by everything being acknowledged or by an acknowledgement of anything new, and marks
// them left out (m_closing) when the link counts as dead first (ROVA_RTMPLinkSilence) or
// nothing came back by the close's deadline. A TCP close hands what the kernel holds to the
// link and returns, so without this a dead link would take the commands and lose them.
// Nothing is waited for over QUIC (its close waits for the stream's end) or where the
// kernel does not tell the link's progress.
void confirmClosingDelivery(ROVA_RTMP* r);

// The secure-token answer: hexadecimal text decrypted with XXTEA keyed by the token option.
std::string decodeSecureToken(const ROVA_Text& hex, const ROVA_Text& key);

}  // namespace rtmpint
