// URL parsing and the set-up from a URL with its trailing options ("conn" values included).
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "rtmp/rtmp_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzrtmp::logsOff();
    if (size > 4096) return 0;
    const std::string url(reinterpret_cast<const char*>(data), size);  // cut at a NUL like a C string
    int protocol = 0;
    ROVA_Text host = AV_empty, app = AV_empty, domain = AV_empty;
    unsigned port = 0;
    std::string playpath;
    ROVA_RTMP_ParseURL2(url.c_str(), &protocol, &host, &port, &playpath, &app, &domain);
    const ROVA_Text raw{url.data(), static_cast<int>(url.size())};
    ROVA_RTMP_ParsePlaypath(&raw, &playpath);

    ROVA_RTMP* r = ROVA_RTMP_Alloc();
    ROVA_RTMP_Init(r);
    ROVA_RTMPError err;
    if (ROVA_RTMP_SetupURL(r, url.c_str(), &err)) {
        ROVA_RTMP_EnableWrite(r);
        // The connect command is built from what the set-up stored; sending it fails at once.
        rtmpint::sendConnectPacket(r, nullptr, &err);
    }
    ROVA_RTMP_Free(r);
    return 0;
}
