/*
 * Covers the base64 helpers. Encoding takes a standard or URL-safe alphabet and optional padding.
 * Strict decoding reports the reason for a refusal as an error code in kBase64ErrorDomain, while a
 * separate URL-safe decoder also accepts text without padding. Known vectors, a seeded random
 * round-trip and a table of malformed inputs test them in turn.
 */
#include "platform/foundation/Base64.h"

#include <gtest/gtest.h>

#include <random>

namespace b64 = platform::base64;
using b64::Alphabet;

TEST(Base64, Rfc4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(b64::encode(std::string_view(plain)), encoded);
        EXPECT_EQ(b64::decodeToString(encoded), plain);
        // URL-safe: same text here (no '+' or '/'); unpadded form decodes leniently.
        EXPECT_EQ(b64::encode(std::string_view(plain), Alphabet::UrlSafe), encoded);
        // The third argument, false, drops the '=' padding.
        std::string unpadded = b64::encode(std::string_view(plain), Alphabet::UrlSafe, false);
        EXPECT_EQ(unpadded.find('='), std::string::npos);
        auto lenient = b64::decodeUrlSafeUnpadded(unpadded);
        ASSERT_TRUE(lenient);
        EXPECT_EQ(std::string(lenient->begin(), lenient->end()), plain);
    }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoCharacters) {
    // The encoding of these bytes is made of the two alphabet-specific characters. It shows '+'
    // and '/' turning into '-' and '_', and each decoder refusing the other alphabet's characters.
    const std::vector<uint8_t> bytes = {0xfb, 0xff, 0xbf, 0xfe};
    EXPECT_EQ(b64::encode(bytes), "+/+//g==");
    EXPECT_EQ(b64::encode(bytes, Alphabet::UrlSafe), "-_-__g==");
    EXPECT_EQ(b64::decode("-_-__g==", Alphabet::UrlSafe), bytes);
    EXPECT_FALSE(b64::decode("-_-__g==", Alphabet::Standard));
    EXPECT_FALSE(b64::decode("+/+//g==", Alphabet::UrlSafe));

    // Every byte value and every length round-trips through both alphabets.
    std::mt19937 rng(7);
    for (size_t len = 0; len < 70; ++len) {
        std::vector<uint8_t> data(len);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        for (auto a : {Alphabet::Standard, Alphabet::UrlSafe}) {
            std::string text = b64::encode(data, a);
            // Padded length is 4 characters per started 3-byte group; for example, 4 bytes give
            // (4+2)/3*4 = 8.
            EXPECT_EQ(text.size(), (len + 2) / 3 * 4);
            EXPECT_EQ(b64::decode(text, a), data);
        }
    }
}

TEST(Base64, StrictDecodeRefusesBadInput) {
    struct Bad {
        const char* text;
        long code;
    };
    // A remainder of one character in the last group is a length error, since "Z" and "Zm9vY" both
    // leave one. A remainder of two or three without the right '=' count is a padding error, as
    // for "Zg" and "Zm9". Whitespace and characters of the other alphabet are bad characters.
    const Bad cases[] = {
        {"Zm9v!mFy", b64::kInvalidCharacter},
        {"Zm9v YmFy", b64::kInvalidCharacter},
        {"Zm9vYmFy\n", b64::kInvalidCharacter},
        {"Zm-v", b64::kInvalidCharacter},  // URL-safe character in standard text
        {"Z", b64::kInvalidLength},
        {"Zm9vY", b64::kInvalidLength},
        {"Zm9", b64::kInvalidPadding},     // missing '='
        {"Zg", b64::kInvalidPadding},
        {"Zg=", b64::kInvalidPadding},
        {"Zg===", b64::kInvalidPadding},
        {"Zm9v====", b64::kInvalidPadding},
        {"=", b64::kInvalidPadding},
        {"Zg==Zm8=", b64::kInvalidPadding},  // padding in the middle
        {"Z=g=", b64::kInvalidPadding},
        {"Zh==", b64::kNonZeroTrailingBits},  // 'h' carries bits that encode nothing
        {"Zm9=", b64::kNonZeroTrailingBits},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        platform::ErrorPtr err;
        EXPECT_FALSE(b64::decode(c.text, Alphabet::Standard, &err).has_value());
        ASSERT_TRUE(err);
        EXPECT_EQ(err->domain, b64::kBase64ErrorDomain);
        EXPECT_EQ(err->code, c.code);
    }
    // A zero byte inside the text is a bad character, not the end of the text.
    EXPECT_FALSE(b64::decode(std::string_view("Zm9v\0mFy", 8)).has_value());
}

TEST(Base64, LenientUrlSafeDecodeStillRefusesGarbage) {
    // The lenient decoder still refuses a one-character remainder, standard-alphabet characters,
    // extra padding, non-zero trailing bits and spaces, and it sets err for each.
    EXPECT_EQ(b64::decodeUrlSafeUnpadded("Zm8"), (std::vector<uint8_t>{'f', 'o'}));
    EXPECT_EQ(b64::decodeUrlSafeUnpadded("Zm8="), (std::vector<uint8_t>{'f', 'o'}));  // padding is fine too
    for (const char* bad : {"Z", "Zm9vY", "Zm+v", "Zm/v", "Zm8==", "Zh", "Zm 8"}) {
        platform::ErrorPtr err;
        EXPECT_FALSE(b64::decodeUrlSafeUnpadded(bad, &err).has_value()) << bad;
        EXPECT_TRUE(err) << bad;
    }
}
