#pragma once
// An independent token for checking signed URLs: OpenSSL's HMAC and Base64 directly,
// made URL-safe the way the library promises.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

namespace signtest {

inline std::string expectedToken(const std::string& key, const std::string& text) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
         text.size(), mac, &macLen);
    unsigned char b64[64];
    const int n = EVP_EncodeBlock(b64, mac, static_cast<int>(macLen));
    std::string token(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
    for (char& c : token) {
        if (c == '/') c = '_';
        else if (c == '+') c = '-';
    }
    return token;
}

}  // namespace signtest
