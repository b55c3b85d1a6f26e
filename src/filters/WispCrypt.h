#pragma once
// The cipher of the beauty filter's shader store: AES-128 in ECB mode without padding, the
// cipher text carried as standard Base64.
//
// No key is built into the library. A key is supplied by the caller, either to one object
// (WispCrypt(key)) or process-wide (setSharedKey) for the objects the shader assembly makes;
// without one every operation answers nullopt and the store's pieces are taken as plain
// text. A key is 16 bytes (the store's own form is 16 ASCII letters); anything else counts
// as no key. Keys are never logged.
//
// Only whole 16-byte blocks can be enciphered or deciphered (there is no padding): any other
// length gives an empty text, as does text that is not Base64 when deciphering. A deciphered
// text that is not valid UTF-8 gives nullopt.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class WispCrypt {
public:
    enum Operation : uint32_t { kEncrypt = 0, kDecrypt = 1 };
    static constexpr size_t kKeyLength = 16;

    // Uses the process-wide key at the time of each call.
    WispCrypt() = default;
    // Uses this key only.
    explicit WispCrypt(std::string key);
    ~WispCrypt();
    WispCrypt(const WispCrypt&) = delete;
    WispCrypt& operator=(const WispCrypt&) = delete;

    // Sets (or, with nullopt, removes) the process-wide key. The previous key's bytes are
    // wiped.
    static void setSharedKey(std::optional<std::string> key);
    static bool hasSharedKey();

    // The key this object works with; nullopt when there is none (or it is not 16 bytes).
    std::optional<std::string> find() const;

    std::optional<std::string> encryptText(std::string_view text) const;
    std::optional<std::string> decryptText(std::string_view base64) const;

    // One AES-128-ECB pass: operation 0 enciphers `text` (its bytes) and answers Base64,
    // operation 1 deciphers Base64 `text` and answers the plain text. nullopt for a key that
    // is not 16 bytes, an unknown operation, or a deciphered text that is not UTF-8.
    static std::optional<std::string> encrypt(std::string_view text, uint32_t operation, std::string_view key);

private:
    std::optional<std::string> key_;
};
