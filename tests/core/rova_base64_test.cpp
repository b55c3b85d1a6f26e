/*
 * Tests the standard and URL-safe base64 encoders and decoders. Each is a C-style call that takes
 * an input span, an output buffer and an in/out length, and returns 0 or an error code. The
 * helpers encodeWith and decodeWith size the output exactly from the input length and wrap it in a
 * Guarded buffer, so every call also proves the codec writes nothing past its capacity. The tests
 * cover known vectors, the alphabet difference, rejection of malformed text with nothing written,
 * capacity and null-pointer errors, and round trips over every byte value.
 */
#include "core/rova_base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Codec = int (*)(const unsigned char*, size_t, char*, size_t*);
using Decoder = int (*)(const char*, size_t, unsigned char*, size_t*);

// Filler byte for unwritten space; any other value found past the capacity means the codec overran
// it.
constexpr unsigned char kGuard = 0xA5;

// Runs a codec into a buffer of `capacity` bytes followed by guard bytes; the guard must
// survive whatever the codec answers.
struct Guarded {
    // Holds `capacity` usable bytes plus 16 trailing guard bytes, all preset to kGuard.
    std::vector<unsigned char> bytes;
    size_t capacity;
    explicit Guarded(size_t cap) : bytes(cap + 16, kGuard), capacity(cap) {}
    // Checks only the 16 tail bytes; bytes inside the capacity may change freely.
    bool guardIntact() const {
        for (size_t i = capacity; i < bytes.size(); ++i) {
            if (bytes[i] != kGuard) return false;
        }
        return true;
    }
    char* text() { return reinterpret_cast<char*>(bytes.data()); }
};

std::string encodeWith(Codec codec, const std::string& in, int* rc, size_t extra = 0) {
    // Exact encoded size rounded up to whole groups of four, e.g. 4 input bytes give (4+2)/3*4 =
    // 8; `extra` adds the room the URL-safe encoder needs for its terminating zero.
    const size_t need = (in.size() + 2) / 3 * 4 + extra;
    Guarded out(need);
    size_t len = need;
    *rc = codec(reinterpret_cast<const unsigned char*>(in.data()), in.size(), out.text(), &len);
    EXPECT_TRUE(out.guardIntact());
    // On failure the text is discarded, so callers check rc on its own.
    if (*rc != 0) return {};
    return std::string(out.text(), len);
}

std::string decodeWith(Decoder codec, const std::string& in, int* rc, size_t* lenOut = nullptr) {
    // Three bytes per four characters before padding is removed, e.g. "Zg==" gets 3 bytes of room
    // though only 1 is produced; the decoders reject anything smaller.
    const size_t cap = in.size() / 4 * 3;
    Guarded out(cap);
    size_t len = cap;
    *rc = codec(in.data(), in.size(), out.bytes.data(), &len);
    EXPECT_TRUE(out.guardIntact()) << in;
    // The length is copied out even on failure, so callers can see whether it was left alone.
    if (lenOut) *lenOut = len;
    if (*rc != 0) return {};
    return std::string(out.text(), len);
}

struct Vector {
    const char* plain;
    const char* encoded;
};
// RFC 4648 section 10.
const Vector kRfc4648[] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                           {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};

}  // namespace

TEST(Base64, Rfc4648VectorsBothWaysInBothAlphabets) {
    for (const auto& v : kRfc4648) {
        int rc = -1;
        EXPECT_EQ(encodeWith(b64_encode, v.plain, &rc), v.encoded) << v.plain;
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(encodeWith(urlsafe_b64_encode, v.plain, &rc, 1), v.encoded) << v.plain;
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(decodeWith(b64_decode, v.encoded, &rc), v.plain) << v.encoded;
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(decodeWith(urlsafe_b64_decode, v.encoded, &rc), v.plain) << v.encoded;
        EXPECT_EQ(rc, 0);
    }
}

TEST(Base64, UrlSafeAlphabetDiffersOnlyInItsTwoCharacters) {
    const std::string bytes("\xfb\xff\xbf\x00\x10\x83\xfb", 7);
    int rc = -1;
    const std::string standard = encodeWith(b64_encode, bytes, &rc);
    // The input is chosen so the standard form contains both characters where the alphabets
    // disagree.
    ASSERT_EQ(standard, "+/+/ABCD+w==");
    const size_t need = standard.size();
    Guarded out(need + 1);
    // One byte beyond the text for the zero that the URL-safe encoder appends.
    size_t len = need + 1;
    ASSERT_EQ(urlsafe_b64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.text(), &len),
              0);
    EXPECT_EQ(len, need);
    // std::string reads up to that zero, which proves it was written, while len counts only the 12
    // text characters.
    EXPECT_EQ(std::string(out.text()), "-_-_ABCD-w==");  // zero-terminated, not counted
    EXPECT_TRUE(out.guardIntact());

    EXPECT_EQ(decodeWith(urlsafe_b64_decode, "-_-_ABCD-w==", &rc), bytes);
    EXPECT_EQ(decodeWith(urlsafe_b64_decode, "+/+/ABCD+w==", &rc), bytes);  // the standard form is read too
    decodeWith(b64_decode, "-_-_ABCD-w==", &rc);
    EXPECT_EQ(rc, 22) << "the standard decoder does not know the URL-safe characters";
}

TEST(Base64, DecoderInputIsNotModified) {
    // A writable array, so an in-place rewrite of '-' and '_' would be caught.
    char text[] = "-_-_";
    unsigned char out[3];
    size_t len = sizeof out;
    ASSERT_EQ(urlsafe_b64_decode(text, 4, out, &len), 0);
    EXPECT_STREQ(text, "-_-_");
}

TEST(Base64, InvalidInputIsReportedAndWritesNothing) {
    // Bad characters, misplaced or excess padding, lengths that are not a multiple of four, and
    // whitespace.
    const char* cases[] = {"Zm9v!A==", "Zg=a", "=Zg=", "Z===", "Zg==Zm8=", "Zm9", "Zm9vY", "Zm9v\n", "Zm 9"};
    for (Decoder decoder : {b64_decode, urlsafe_b64_decode}) {
        for (const char* text : cases) {
            const std::string in(text);
            unsigned char out[16];
            std::memset(out, kGuard, sizeof out);
            // For "Zm9" this gives a capacity of 0, yet the result must still be 22 rather than
            // the short-capacity code, so malformed input is reported ahead of missing space.
            size_t len = in.size() / 4 * 3;
            const size_t before = len;
            EXPECT_EQ(decoder(in.data(), in.size(), out, &len), 22) << in;
            // Neither the length nor the buffer changes on rejection.
            EXPECT_EQ(len, before) << in;
            for (unsigned char b : out) EXPECT_EQ(b, kGuard) << in;
        }
    }
}

TEST(Base64, PaddingDropsTheGroupsLastBytes) {
    int rc = -1;
    size_t len = 0;
    EXPECT_EQ(decodeWith(b64_decode, "Zg==", &rc, &len), "f");
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(decodeWith(b64_decode, "Zm8=", &rc, &len), "fo");
    EXPECT_EQ(len, 2u);
}

TEST(Base64, NullPointersAndShortCapacities) {
    const unsigned char data[1] = {'f'};
    char text[8];
    unsigned char bytes[8];
    size_t len = sizeof text;
    for (Codec enc : {b64_encode, urlsafe_b64_encode}) {
        len = sizeof text;
        EXPECT_EQ(enc(nullptr, 1, text, &len), 22);
        EXPECT_EQ(enc(data, 1, nullptr, &len), 22);
        EXPECT_EQ(enc(data, 1, text, nullptr), 22);
        len = 3;
        // One input byte encodes to 4 characters, so a capacity of 3 is too short and returns 84.
        EXPECT_EQ(enc(data, 1, text, &len), 84);
        EXPECT_EQ(len, 3u) << "out_len is left alone on failure";
    }
    len = 4;
    EXPECT_EQ(urlsafe_b64_encode(data, 1, text, &len), 84) << "no room for the terminating zero";
    for (Decoder dec : {b64_decode, urlsafe_b64_decode}) {
        len = sizeof bytes;
        EXPECT_EQ(dec(nullptr, 4, bytes, &len), 22);
        EXPECT_EQ(dec("Zg==", 4, nullptr, &len), 22);
        EXPECT_EQ(dec("Zg==", 4, bytes, nullptr), 22);
        len = 2;
        // Although "Zg==" decodes to a single byte, the decoder still requires a whole group's 3
        // bytes of room.
        EXPECT_EQ(dec("Zg==", 4, bytes, &len), 84);
        EXPECT_EQ(len, 2u);
    }
}

TEST(Base64, RoundTripOfEveryByteValue) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // Lengths 0 to 3 and 254 to 256 cover every remainder modulo 3, so each padding form is
    // round-tripped.
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{254}, size_t{255}, size_t{256}}) {
        const std::string in = all.substr(0, n);
        int rc = -1;
        EXPECT_EQ(decodeWith(b64_decode, encodeWith(b64_encode, in, &rc), &rc), in);
        EXPECT_EQ(decodeWith(urlsafe_b64_decode, encodeWith(urlsafe_b64_encode, in, &rc, 1), &rc), in);
    }
}
