// The HTTP tunnel's replies as a server sends them: heads of any shape, the server's bytes cut
// anywhere across replies. The first byte picks the reader: bit 7 the wait for the stream
// (reads that wait, posting "idle" requests), otherwise the publishing path (reads that never
// wait), called until the connection ends. The rest is what the server sent.
#include <cstdint>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 20)) return 0;
    fuzzrtmp::logsOff();
    const bool waitForStream = data[0] & 0x80;
    fuzzrtmp::FedRecord fed(data + 1, size - 1);
    if (!fed.r) return 0;
    ROVA_RTMP* r = fed.r;
    ROVA_RTMP_SetupURL(r, "rtmpt://127.0.0.1/hub/title", nullptr);
    ROVA_RTMP_EnableWrite(r);
    r->m_http.clientID = "/1";
    r->m_http.unackd = 1 << 16;  // every reply the input holds answers a request
    r->m_invokeCount = 5;
    r->m_methodCalls = {{"createStream", 4}, {"publish", 5}};
    if (waitForStream) {
        ROVA_RTMPError err;
        ROVA_RTMP_ConnectStream(r, 0, &err);
    } else {
        r->m_streamReady = 1;
        for (int i = 0; i < 4096 && ROVA_RTMP_ReadServerMessages(r, nullptr); ++i) {
        }
    }
    r->m_http.clientID.clear();  // no goodbye: it would wait for replies that never come
    ROVA_RTMP_Close(r, nullptr);
    return 0;
}
