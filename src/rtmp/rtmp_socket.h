#pragma once
// The socket layer: the RTMP library's only way to the network. Each operation goes to TCP
// or to the QUIC transport by the record's m_protocolType (0 TCP, 1 QUIC), which the push
// layer sets, with m_quicPort, before every open.
#include "rtmp/rtmp.h"

struct addrinfo;

// Type 1 selects QUIC; any other value TCP (with a warning unless it is 0).
void ROVA_SetProtocolType(ROVA_RTMP* r, int type);
int ROVA_GetProtocolType(const ROVA_RTMP* r);

// Opens the transport to an already resolved address: 1 when open, 0 otherwise (a TCP
// failure fills the error record; a QUIC failure leaves it as it was).
int ROVA_Connect0(ROVA_RTMP* r, const struct addrinfo* address, int port, ROVA_RTMPError* error);
// The TCP connect. It never waits longer than the receive timeout (non-blocking connect),
// then sets the socket's receive and send timeouts and, when asked, TCP_NODELAY.
int ROVA_RTMP_Connect0(ROVA_RTMP* r, const struct addrinfo* address, int port, ROVA_RTMPError* error);

// Bytes taken (or -1); bytes added to the socket buffer (0 or -1 when none, with
// sb_timedout set when a TCP wait timed out); close resets m_sendMode to 0.
int RTMP_RTMPSockBuf_Send(ROVA_RTMP* r, const char* data, int len);
int RTMP_RTMPSockBuf_Fill(ROVA_RTMP* r, int timeout);
// Adds to the socket buffer only what has already arrived, never waiting: bytes added, 0 when
// nothing waits, -1 when the server ended the stream or the transport failed.
int RTMP_RTMPSockBuf_FillNoWait(ROVA_RTMP* r);
int RTMP_RTMPSockBuf_Close(ROVA_RTMP* r);
