#pragma once
// Random bytes for connection ids, tokens and path challenges (GnuTLS's generator).
#include <cstddef>
#include <cstdint>

namespace platform::quic {

class QuicRandom {
public:
    static QuicRandom* GetInstance();
    virtual ~QuicRandom() = default;
    virtual void RandBytes(void* data, size_t len);
    virtual uint64_t RandUint64();
};

}  // namespace platform::quic
