// The store's cipher: AES-128-ECB without padding, Base64 outside, a key only from the caller.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "filters/WispCrypt.h"
#include "filters/WispFilterGenerator.h"
#include "platform/foundation/Base64.h"

namespace {

// Sixteen characters, so it passes the exact-length check that the key test exercises; its text
// does not matter.
const std::string kKey = "QwErTyUiOpAsDfGh";

// OpenSSL's own AES-128-ECB of whole blocks, as the reference.
std::vector<uint8_t> opensslEcb(const std::string& key, const std::string& plain) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                       nullptr);
    // Padding is off so the output holds exactly the input's whole blocks, as WispCrypt's does;
    // with padding on, a 48-byte input would come out as 64 bytes.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // One spare block of room for whatever EncryptFinal may write; the vector is then cut to the n
    // + tail bytes actually produced, which is 48 + 0 for a 48-byte input.
    std::vector<uint8_t> out(plain.size() + 16);
    int n = 0;
    int tail = 0;
    EVP_EncryptUpdate(ctx.get(), out.data(), &n, reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail);
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

// Reads each pair of hex digits as one byte, e.g. "0a1b" gives bytes 10 and 27; because the loop
// needs i + 1 < size, a trailing odd digit is dropped.
std::string hexToBytes(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

class WispCryptTest : public ::testing::Test {
protected:
    // The shared key is process-wide, so it is cleared after every test; otherwise a keyless
    // WispCrypt in a later test would pick it up.
    void TearDown() override { WispCrypt::setSharedKey(std::nullopt); }
};

TEST_F(WispCryptTest, RoundTripMatchesOpenSSL) {
    std::string plain = "void main() { gl_FragColor = vec4(1.0); }";
    // Spaces pad the text to 48 bytes, three whole blocks, so every byte is enciphered and the
    // round trip gives back all 48 bytes.
    plain.resize(48, ' ');
    WispCrypt crypt(kKey);
    const auto cipher = crypt.encryptText(plain);
    ASSERT_TRUE(cipher.has_value());
    // Comparing against OpenSSL's no-padding ECB, then Base64, pins down both the cipher mode and
    // the outer encoding.
    EXPECT_EQ(*cipher, platform::base64::encode(std::span<const uint8_t>(opensslEcb(kKey, plain))));
    EXPECT_EQ(crypt.decryptText(*cipher), plain);
}

TEST_F(WispCryptTest, KnownAnswer) {
    // AES-128 ECB example vector (NIST SP 800-38A, F.1.1, first block).
    const auto key = hexToBytes("2b7e151628aed2a6abf7158809cf4f3c");
    const auto plain = hexToBytes("6bc1bee22e409f96e93d7e117393172a");
    const auto cipher = WispCrypt::encrypt(plain, WispCrypt::kEncrypt, key);
    ASSERT_TRUE(cipher.has_value());
    // encrypt returns Base64, so the result is decoded before it is compared with the expected raw
    // block.
    EXPECT_EQ(platform::base64::decodeToString(*cipher), hexToBytes("3ad77bb40d7a3660a89ecaf32466ef97"));
}

TEST_F(WispCryptTest, OnlyWholeBlocksAreEnciphered) {
    WispCrypt crypt(kKey);
    // Twenty bytes are one block plus 4, and give an engaged but empty result rather than no
    // value; an optional compared with "" only matches when it holds a value.
    EXPECT_EQ(crypt.encryptText(std::string(20, 'a')), "");
    // Thirty-two bytes stay 32 bytes once enciphered, and their Base64 is 4 × ceil(32 / 3) = 44
    // characters.
    EXPECT_EQ(crypt.encryptText(std::string(32, 'a'))->size(), 44u);
    EXPECT_EQ(crypt.encryptText(""), "");
    // Deciphering: not Base64, or not whole blocks, gives empty text.
    EXPECT_EQ(crypt.decryptText("not base64!"), "");
    EXPECT_EQ(crypt.decryptText(platform::base64::encode(std::string_view("short"))), "");
}

TEST_F(WispCryptTest, NothingWorksWithoutAKeyOfSixteenBytes) {
    const std::string block(16, 'x');
    EXPECT_FALSE(WispCrypt().find().has_value());
    EXPECT_FALSE(WispCrypt().encryptText(block).has_value());
    EXPECT_FALSE(WispCrypt("tooShort").encryptText(block).has_value());
    // A 17-character key is refused just as an 8-character one is, so the length must be exactly
    // 16.
    EXPECT_FALSE(WispCrypt::encrypt(block, WispCrypt::kEncrypt, "seventeen letters").has_value());
    EXPECT_FALSE(WispCrypt::encrypt(block, 2, kKey).has_value());

    WispCrypt::setSharedKey(kKey);
    EXPECT_TRUE(WispCrypt::hasSharedKey());
    EXPECT_EQ(WispCrypt().find(), kKey);
    EXPECT_TRUE(WispCrypt().encryptText(block).has_value());
    WispCrypt::setSharedKey(std::nullopt);
    EXPECT_FALSE(WispCrypt().encryptText(block).has_value());
}

TEST_F(WispCryptTest, DecipheredBytesThatAreNotUtf8GiveNothing) {
    // The bytes 0xff and 0xfe never occur in UTF-8, and with 14 letters the text is exactly one
    // block, so enciphering succeeds while deciphering yields no value.
    const std::string bytes = "\xff\xfe" + std::string(14, 'a');
    const auto cipher = WispCrypt::encrypt(bytes, WispCrypt::kEncrypt, kKey);
    ASSERT_TRUE(cipher.has_value());
    EXPECT_FALSE(WispCrypt::encrypt(*cipher, WispCrypt::kDecrypt, kKey).has_value());
}

TEST_F(WispCryptTest, StoredPiecesAreDecipheredWithTheCallersKey) {
    // A stored piece padded with zero bytes to whole blocks, as a store would keep it.
    std::string piece = "#version 100\nvoid main() {}\n";
    // Rounds the length up to a multiple of 16: the 28-byte piece becomes 32 bytes, with four zero
    // bytes added.
    piece.resize((piece.size() + 15) / 16 * 16, '\0');
    const auto stored = WispCrypt::encrypt(piece, WispCrypt::kEncrypt, kKey);
    ASSERT_TRUE(stored.has_value());

    // Without a key the piece stays as stored; plain pieces are never deciphered.
    EXPECT_EQ(WispFilterGenerator::tShader(*stored), *stored);
    // A leading space or brace marks a piece as plain text, and it passes through whether or not a
    // key is set.
    EXPECT_EQ(WispFilterGenerator::tShader(" plain"), " plain");
    EXPECT_EQ(WispFilterGenerator::tShader("{plain"), "{plain");

    WispCrypt::setSharedKey(kKey);
    // With the shared key the piece deciphers to the padded text, trailing zero bytes included.
    EXPECT_EQ(WispFilterGenerator::tShader(*stored), piece);
    EXPECT_EQ(WispFilterGenerator::tShader(" plain"), " plain");
    // A piece that is not Base64 deciphers as empty text.
    EXPECT_EQ(WispFilterGenerator::tShader("#version 100"), "");
}

}  // namespace
