#pragma once
// The socket layer's QUIC side (protocol type 1): one RTMP record's byte stream over one
// QUIC connection of the QUIC client (quic/kelpclient.h).
//
// Connect starts the QUIC client when it does not run and opens the connection without
// waiting for the handshake (the connection holds the first writes and reads until it is
// confirmed). The QUIC port is held as a signed 16-bit value, so only 1..32767 are accepted.
// The server certificate must be valid for the push URL's "domain" when it names one, else
// for the server's address. Send, fill and close keep the TCP contract: a failed write is a
// failure (-1, errno EPIPE), never a success; the fill waits at most the record's receive
// timeout (then sb_timedout is set and it returns 0). Closing a QUIC record stops the whole
// QUIC client, and with it every QUIC connection of the process.
#include <cstdint>
#include <string>

#include "quic/kelpclient.h"

struct ROVA_RTMP;
struct addrinfo;
struct KelpConnection;

bool KELP_Connect0(ROVA_RTMP* r, const struct addrinfo* address, uint16_t port);
int KELP_RTMPSockBuf_Send(ROVA_RTMP* r, const char* data, int len);
int KELP_RTMPSockBuf_Fill(ROVA_RTMP* r, int timeout);
// Only what has already arrived: bytes added, 0 when nothing waits, -1 at the end of the
// stream or on a failure.
int KELP_RTMPSockBuf_FillNoWait(ROVA_RTMP* r);
// What went wrong with the record's QUIC connection, in words that say it was QUIC and where
// it went: "QUIC handshake with 127.0.0.1 UDP port 4433 failed: QUIC_HANDSHAKE_FAILED from the
// server", "... failed: no answer", "QUIC connection to ... ended: ...", "QUIC stream to ...
// reset by the server" (the connection lives on); "" without a QUIC connection or while it is up.
std::string KELP_DescribeFailure(const ROVA_RTMP* r);
// Called after every packet whatever the transport: -1 at once without a QUIC connection.
int KELP_FlushSendBuffer(ROVA_RTMP* r);
// How a release ended the connection's stream.
enum class KelpStreamEnd {
    kNotEnded,  // no stream was open (never connected, or already gone)
    kAnswered,  // the server ended its side after ours: what was written reached it
    kTimedOut,  // the linger time (the send timeout) ran out first: the close discarded the rest
    kFailed,    // the end could not be sent, or the connection failed meanwhile
};
// Flushes and frees the buffered connection, closes the QUIC connection (its disconnection
// is reported before this returns) and frees the record; the pointer becomes null. How the
// stream ended goes to `end` when given.
void ReleaseKelpConnection(KelpConnection** connection, KelpStreamEnd* end = nullptr);
int KELP_RTMPSockBuf_Close(ROVA_RTMP* r);
