/*
 * Enciphers and deciphers text with AES-128 in ECB mode through OpenSSL, and carries the cipher
 * text as Base64. The key comes from the object's own key_ or, when none was given, from the
 * process-wide gSharedKey, which is guarded by gKeyMutex. find picks one of these and returns a
 * copy. encryptText and decryptText pass that copy to the static encrypt and then wipe it. encrypt
 * does the Base64 and UTF-8 steps around aes128Ecb, which uses a fresh OpenSSL cipher context on
 * each call.
 */
#include "filters/WispCrypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <mutex>
#include <vector>

#include "platform/foundation/Base64.h"
#include "platform/foundation/Utf8.h"

namespace {

// Held by setSharedKey, hasSharedKey and the shared-key branch of find.
std::mutex gKeyMutex;
std::optional<std::string> gSharedKey;  // guarded by gKeyMutex

// OPENSSL_cleanse overwrites the key's bytes in place before reset releases the string. An absent
// or empty key is only reset.
void wipe(std::optional<std::string>& key) {
    if (key && !key->empty()) OPENSSL_cleanse(key->data(), key->size());
    key.reset();
}

// AES-128-ECB without padding over whole blocks; the bytes written (none when the input is
// not a whole number of blocks or OpenSSL refuses).
std::vector<uint8_t> aes128Ecb(bool encrypt, const uint8_t* input, size_t n, std::string_view key) {
    // With padding off, only whole blocks are accepted: 32 bytes go through, while 0 or 20 bytes
    // give an empty vector.
    if (n == 0 || n % 16 != 0) return {};
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) return {};
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, k, nullptr, encrypt ? 1 : 0) != 1) return {};
    // With padding off, Final adds no block of its own, so for whole-block input the output length
    // equals n.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // The output buffer is (n + 8) rounded down to a multiple of 8, which always holds n.
    std::vector<uint8_t> out((n + 8) & ~size_t{7}, 0);
    int written = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &written, input, static_cast<int>(n)) != 1) return {};
    int tail = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + written, &tail) != 1) return {};
    // Trims to the bytes actually written: for n = 32 the buffer is 40 bytes and the result is 32.
    out.resize(static_cast<size_t>(written + tail));
    return out;
}

}  // namespace

WispCrypt::WispCrypt(std::string key) : key_(std::move(key)) {}

// Clears only this object's own key; the shared key is cleared only through setSharedKey.
WispCrypt::~WispCrypt() { wipe(key_); }

void WispCrypt::setSharedKey(std::optional<std::string> key) {
    std::lock_guard<std::mutex> lock(gKeyMutex);
    // The old key is wiped while the lock is held, so find cannot copy it while its bytes are
    // being cleared.
    wipe(gSharedKey);
    gSharedKey = std::move(key);
}

bool WispCrypt::hasSharedKey() {
    std::lock_guard<std::mutex> lock(gKeyMutex);
    // A shared key of the wrong length reports false, matching find, which would not use it.
    return gSharedKey && gSharedKey->size() == kKeyLength;
}

std::optional<std::string> WispCrypt::find() const {
    // An own key shadows the shared one even when it has the wrong length: a 15-byte own key gives
    // nullopt without looking at gSharedKey.
    if (key_) return key_->size() == kKeyLength ? key_ : std::nullopt;
    std::lock_guard<std::mutex> lock(gKeyMutex);
    if (gSharedKey && gSharedKey->size() == kKeyLength) return gSharedKey;
    return std::nullopt;
}

std::optional<std::string> WispCrypt::encryptText(std::string_view text) const {
    auto key = find();
    if (!key) return std::nullopt;
    auto result = encrypt(text, kEncrypt, *key);
    wipe(key);
    return result;
}

std::optional<std::string> WispCrypt::decryptText(std::string_view base64) const {
    auto key = find();
    if (!key) return std::nullopt;
    auto result = encrypt(base64, kDecrypt, *key);
    wipe(key);
    return result;
}

std::optional<std::string> WispCrypt::encrypt(std::string_view text, uint32_t operation, std::string_view key) {
    // Operations other than 0 and 1 are rejected, as is any key whose size is not 16.
    if (key.size() != kKeyLength || (operation != kEncrypt && operation != kDecrypt)) return std::nullopt;
    if (operation == kEncrypt) {
        const auto out = aes128Ecb(true, reinterpret_cast<const uint8_t*>(text.data()), text.size(), key);
        // A text whose length is not a multiple of 16 enciphers to an empty vector, so the answer
        // is the Base64 of no bytes rather than nullopt.
        return platform::base64::encode(std::span<const uint8_t>(out));
    }
    // Text that is not Base64 deciphers as nothing.
    const auto bytes = platform::base64::decode(text);
    const auto out = bytes ? aes128Ecb(false, bytes->data(), bytes->size(), key) : std::vector<uint8_t>{};
    std::string plain(out.begin(), out.end());
    // Bytes that are not UTF-8 give nullopt, which tShader in the generator takes as a cue to use
    // the piece unchanged.
    if (!platform::isValidUtf8(plain)) return std::nullopt;
    return plain;
}
