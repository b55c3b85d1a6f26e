// AMF0 and AMF3 decoders on arbitrary bytes; what decodes is encoded and decoded again.
#include <cstdint>
#include <vector>

#include "fuzz_common.h"
#include "rtmp/amf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzrtmp::logsOff();
    if (size < 1 || size > (1u << 20)) return 0;
    // The first byte picks the decoder: 0 and 1 AMF0, 2 AMF3, 3 an array whose count is the next
    // byte, and 4 a single AMF3 property added to the list.
    const int mode = data[0] % 5;
    const char* in = reinterpret_cast<const char*>(data + 1);
    const int len = static_cast<int>(size - 1);
    ROVA_AMFPropList list{0, nullptr};
    ROVA_AMFProp prop;
    int n = -1;
    switch (mode) {
        case 0: n = ROVA_AMF_Decode(&list, in, len, 0); break;
        case 1: n = ROVA_AMF_Decode(&list, in, len, 1); break;
        case 2: n = ROVA_AMF3_Decode(&list, in, len, 1); break;
        case 3: n = ROVA_AMF_DecodeArray(&list, in, len, len > 0 ? data[1] : 0, 0); break;
        case 4:
            n = ROVA_AMF3Prop_Decode(&prop, in, len, len > 0 && (data[1] & 1));
            if (n >= 0) {
                ROVA_AMF_AddProp(&list, &prop);
            }
            break;
    }
    // A decoder that claims to have used more bytes than it was given counts as a failure.
    if (n > len) __builtin_trap();
    ROVA_AMF_Dump(&list);
    if (n >= 0) {
        // The output gets twice the input size plus 64 bytes; a null result from encoding skips
        // the second decode.
        std::vector<char> out(static_cast<size_t>(len) * 2 + 64);
        char* end = ROVA_AMF_Encode(&list, out.data(), out.data() + out.size());
        if (end) {
            ROVA_AMFPropList again{0, nullptr};
            // The encoded bytes are decoded again from one byte in, and that list is freed right
            // away.
            ROVA_AMF_Decode(&again, out.data() + 1, static_cast<int>(end - out.data() - 1), 1);
            ROVA_AMF_Reset(&again);
        }
        ROVA_AMFProp found;
        const ROVA_Text name = ROVA_TEXT("code");
        ROVA_RTMP_FindFirstMatchingProperty(&list, &name, &found);
        ROVA_RTMP_FindPrefixProperty(&list, &name, &found);
        ROVA_DumpMetaData(&list);
    }
    // The list is reset on every path, including after a failed decode.
    ROVA_AMF_Reset(&list);
    return 0;
}
