// The chunk reader fed from a byte buffer: messages are read until the bytes run out.
#include <cstdint>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzrtmp::logsOff();
    if (size < 1 || size > (2u << 20)) return 0;
    // The first byte picks the chunk size the "server" announced earlier.
    static const int kChunkSizes[] = {128, 1, 2, 7, 64, 4096, 65536, 1 << 20};
    fuzzrtmp::FedRecord fed(data + 1, size - 1);
    if (!fed.r) return 0;
    fed.r->m_inChunkSize = kChunkSizes[data[0] % 8];
    fed.r->m_sendAcks = data[0] & 0x80;
    fed.r->m_clientBW = 64;
    ROVA_RTMPPacket p{};
    ROVA_RTMPChunk chunk{};
    p.m_chunk = (data[0] & 0x40) ? &chunk : nullptr;
    for (int reads = 0; reads < 100000 && ROVA_RTMP_ReadPacket(fed.r, &p); ++reads) {
        if (ROVA_RTMPPacket_IsReady(&p)) {
            if (p.m_bodySize > ROVA_RTMP_MAX_MESSAGE_SIZE || (p.m_bodySize > 0 && !p.m_body)) __builtin_trap();
            ROVA_RTMPPacket_Free(&p);
        } else if (p.m_body) {
            __builtin_trap();  // an incomplete message never hands its body out
        }
        p.m_chunk = (data[0] & 0x40) ? &chunk : nullptr;
    }
    ROVA_RTMPPacket_Free(&p);
    return 0;
}
