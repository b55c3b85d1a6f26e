// Server-message handling of a publishing connection: either one message handed straight to
// the handler, or a whole byte stream read by the wait for the stream. This target keeps the
// library's logging on at its most verbose, so the hex dumps and the redaction of every line
// are fuzzed too, and fails if the stream key of the connection's URL reaches a log line.
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz_common.h"

namespace {
constexpr char kStreamKey[] = "Kq7vZ2streamKEY";

void publishingState(ROVA_RTMP* r) {
    static const std::string url = std::string("rtmp://127.0.0.1/hub/title?key=") + kStreamKey;
    static const char* kUrl = url.c_str();
    ROVA_RTMP_SetupURL(r, kUrl, nullptr);
    ROVA_RTMP_EnableWrite(r);
    r->m_sendAcks = 1;
    r->m_invokeCount = 5;
    r->m_methodCalls = {{"connect", 1}, {"createStream", 4}, {"publish", 5}, {"_checkbw", 6}, {"set_playlist", 7}};
    static const char kToken[] = "0123456789abcdef";
    r->m_link.token = ROVA_TEXT(kToken);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 20)) return 0;
    fuzzrtmp::SecretWatch::logsOn(kStreamKey, data, size);
    const bool wholeStream = data[0] & 0x80;
    fuzzrtmp::FedRecord fed(wholeStream ? data + 1 : nullptr, wholeStream ? size - 1 : 0);
    if (!fed.r) return 0;
    publishingState(fed.r);
    if (wholeStream) {
        ROVA_RTMPError err;
        ROVA_RTMP_ConnectStream(fed.r, 0, &err);
        return 0;
    }
    ROVA_RTMPPacket p{};
    const uint32_t bodySize = static_cast<uint32_t>(size - 2);
    if (!ROVA_RTMPPacket_Alloc(&p, bodySize)) return 0;
    std::copy(data + 2, data + size, p.m_body);
    p.m_bodySize = bodySize;
    p.m_bytesRead = bodySize;
    p.m_messageType = data[1] % 24;
    p.m_chunkStreamId = 3;
    ROVA_RTMP_ClientPacket(fed.r, &p);
    ROVA_RTMPPacket_Free(&p);
    return 0;
}
