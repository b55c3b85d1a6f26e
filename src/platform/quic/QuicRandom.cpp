#include "platform/quic/QuicRandom.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstdlib>

namespace platform::quic {

QuicRandom* QuicRandom::GetInstance() {
    static QuicRandom instance;
    return &instance;
}

void QuicRandom::RandBytes(void* data, size_t len) {
    if (len == 0) return;
    // GNUTLS_RND_RANDOM fails only when the system has no entropy source at all; carrying on
    // with predictable connection ids would be worse than stopping.
    if (gnutls_rnd(GNUTLS_RND_RANDOM, data, len) != 0) std::abort();
}

uint64_t QuicRandom::RandUint64() {
    uint64_t v = 0;
    RandBytes(&v, sizeof v);
    return v;
}

}  // namespace platform::quic
