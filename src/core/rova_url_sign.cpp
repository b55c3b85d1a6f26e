/*
 * Signs push URLs. get_nonce yields a counter seeded from wall-clock seconds, and hmac_sha1
 * computes an OpenSSL HMAC-SHA1 into a caller buffer. hmacSha1WithSecret turns that MAC into a
 * URL-safe Base64 token, and generate_push_url appends the counter and the token to the URL. The
 * counter is one process-wide atomic, so all signed URLs draw from one sequence.
 */
#include "core/rova_url_sign.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <climits>
#include <cstring>

#include "core/rova_base64.h"
#include "platform/runtime/Clock.h"

namespace {

constexpr size_t kMacSize = 20;
constexpr size_t kBlockSize = 64;

// Zero means the counter is not yet seeded.
std::atomic<uint64_t> g_nonce{0};

uint64_t unixSeconds() {
    const int64_t ms = platform::Clock::wallMs();
    // A wall-clock time of zero or less maps to 0.
    return ms > 0 ? static_cast<uint64_t>(ms / 1000) : 0;
}

// The 28-character URL-safe token of a 20-byte MAC.
std::string tokenOf(const unsigned char* mac, size_t mac_len) {
    // A 20-byte MAC encodes to 28 characters plus a zero byte, well within 64. An encoder failure
    // gives an empty token.
    char text[64];
    size_t len = sizeof text;
    if (urlsafe_b64_encode(mac, mac_len, text, &len) != 0) return {};
    return std::string(text, len);
}

}  // namespace

extern "C" uint64_t get_nonce(void) {
    // A failed compare_exchange_weak reloads current and the step is recomputed, so concurrent
    // callers each get a distinct value. For example, with the clock at 5000 s the first call
    // returns 5000 and the next returns 5001.
    uint64_t current = g_nonce.load();
    for (;;) {
        uint64_t next = current == 0 ? unixSeconds() : current + 1;
        if (next == 0) next = 1;  // a clock before 1970 must not leave the counter at its start
        if (g_nonce.compare_exchange_weak(current, next)) return next;
    }
}

extern "C" unsigned char* hmac_sha1(const unsigned char* key, size_t key_len, const unsigned char* data,
                                    size_t data_len, unsigned char* out, size_t* out_len) {
    if (!out || !out_len) return nullptr;
    // Null pointers are accepted only with zero length, and are then replaced by a one-byte dummy
    // so the digest calls get non-null inputs.
    if ((!key && key_len > 0) || (!data && data_len > 0)) return nullptr;
    static const unsigned char kEmpty[1] = {0};
    if (!key) key = kEmpty;
    if (!data) data = kEmpty;
    // A key longer than the 64-byte block is replaced by its digest (RFC 2104); doing it
    // here keeps any key length within what the MAC call takes.
    unsigned char key_digest[EVP_MAX_MD_SIZE];
    if (key_len > kBlockSize) {
        unsigned int digest_len = 0;
        if (!EVP_Digest(key, key_len, key_digest, &digest_len, EVP_sha1(), nullptr)) return nullptr;
        key = key_digest;
        key_len = digest_len;
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    if (!HMAC(EVP_sha1(), key, static_cast<int>(key_len), data, data_len, mac, &mac_len) || mac_len != kMacSize) {
        return nullptr;
    }
    // Copies at most 20 bytes. A smaller capacity truncates the MAC, and out_len reports the count
    // actually copied.
    const size_t n = *out_len < kMacSize ? *out_len : kMacSize;
    std::memcpy(out, mac, n);
    *out_len = n;
    return out;
}

extern "C" int generate_push_url(const char* key, const char* url, char* out, const size_t* out_size) {
    // Failures return -22 or -84. Success returns the URL's length without its zero byte.
    if (!key || !url || !out || !out_size) return -22;
    const size_t capacity = *out_size;
    // Clears out first, so a failing call leaves an empty string whenever there is room for one.
    if (capacity > 0) out[0] = '\0';

    std::string signed_text = url;
    signed_text += "?count=";
    // The nonce is consumed even if the result later doesn't fit.
    signed_text += std::to_string(get_nonce());

    const std::string token = hmacSha1WithSecret(signed_text, key);
    if (token.empty()) return -22;
    const std::string result = signed_text + "&token=" + token;
    // >= leaves room for the terminator, and the INT_MAX check keeps the returned length
    // representable as int.
    if (result.size() >= capacity || result.size() > static_cast<size_t>(INT_MAX)) return -84;
    std::memcpy(out, result.c_str(), result.size() + 1);
    return static_cast<int>(result.size());
}

// An empty result means the MAC or the encoding failed. Secrets longer than 64 bytes are hashed
// first inside hmac_sha1.
std::string hmacSha1WithSecret(std::string_view text, std::string_view secret) {
    unsigned char mac[kMacSize];
    size_t mac_len = sizeof mac;
    if (!hmac_sha1(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                   reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &mac_len)) {
        return {};
    }
    return tokenOf(mac, mac_len);
}
