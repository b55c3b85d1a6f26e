// Stand-in for the QUIC transport while none is linked: QUIC connects fail, reads and writes
// give -1 and closing does nothing. The QUIC transport replaces this file as a whole.
#include "rtmp/kelp_transport.h"

#include "rtmp/rtmp.h"

bool KELP_Connect0(ROVA_RTMP* r, const struct addrinfo* address, uint16_t port) {
    ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "%s, no QUIC transport in this build (port %u)", __func__,
                  static_cast<unsigned>(port));
    return false;
}

int KELP_RTMPSockBuf_Send(ROVA_RTMP*, const char*, int) { return -1; }

int KELP_RTMPSockBuf_Fill(ROVA_RTMP*, int) { return -1; }

int KELP_FlushSendBuffer(ROVA_RTMP*) { return -1; }

void ReleaseKelpConnection(KelpConnection** connection) {
    if (connection) *connection = nullptr;
}

int KELP_RTMPSockBuf_Close(ROVA_RTMP* r) { return r ? 0 : -1; }

int KELPCLIENT_Terminate() { return 0; }
