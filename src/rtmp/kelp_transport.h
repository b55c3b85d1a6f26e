#pragma once
// What the socket layer calls on its QUIC side (protocol type 1), and the QUIC client's stop.
// Until the QUIC transport is linked in, kelp_stub.cpp answers as QUIC does without a
// transport: the connect fails, send and fill give -1, close gives 0, the flush gives -1.
#include <cstdint>

struct ROVA_RTMP;
struct addrinfo;
struct KelpConnection;

bool KELP_Connect0(ROVA_RTMP* r, const struct addrinfo* address, uint16_t port);
int KELP_RTMPSockBuf_Send(ROVA_RTMP* r, const char* data, int len);
int KELP_RTMPSockBuf_Fill(ROVA_RTMP* r, int timeout);
// Called after every packet whatever the transport: -1 at once without a QUIC connection.
int KELP_FlushSendBuffer(ROVA_RTMP* r);
void ReleaseKelpConnection(KelpConnection** connection);
int KELP_RTMPSockBuf_Close(ROVA_RTMP* r);
// Stops the QUIC client with every connection it holds.
int KELPCLIENT_Terminate();
