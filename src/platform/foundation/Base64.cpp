/*
 * Implements Base64 encoding and strict decoding over two 64-character alphabets. encode packs
 * each 3 bytes into four 6-bit indices and writes a short last group with optional '='. Both
 * decoders go through decodeImpl, which first validates characters, length and padding. Only then
 * does it shift 6 bits per character into an accumulator, emitting a byte whenever 8 are ready.
 */
#include "platform/foundation/Base64.h"

#include <array>

namespace platform::base64 {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

const char* chars(Alphabet a) { return a == Alphabet::Standard ? kStandard : kUrlSafe; }

// 0..63 for the alphabet's characters, -1 for everything else.
std::array<int8_t, 256> makeTable(const char* alphabet) {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
}

const std::array<int8_t, 256>& table(Alphabet a) {
    // C++ runs each of these initializations only once, even when the first callers arrive
    // concurrently.
    static const auto standard = makeTable(kStandard);
    static const auto urlSafe = makeTable(kUrlSafe);
    return a == Alphabet::Standard ? standard : urlSafe;
}

std::optional<std::vector<uint8_t>> fail(ErrorPtr* error, long code, const char* what, size_t position) {
    if (error)
        *error = Error::make(kBase64ErrorDomain, code,
                             std::string("invalid Base64: ") + what + " at offset " + std::to_string(position));
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> decodeImpl(std::string_view text, Alphabet alphabet, bool paddingOptional,
                                               ErrorPtr* error) {
    // Split off the padding: at most two '=' at the very end.
    size_t dataLen = text.size();
    size_t padCount = 0;
    // At most two '=' are split off; with "Q===" only two go, and the third stays in the data and
    // is reported as misplaced padding at offset 1.
    while (dataLen > 0 && text[dataLen - 1] == '=' && padCount < 2) {
        --dataLen;
        ++padCount;
    }
    const auto& t = table(alphabet);
    for (size_t i = 0; i < dataLen; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (t[c] < 0) {
            if (c == '=') return fail(error, kInvalidPadding, "'=' before the end", i);
            return fail(error, kInvalidCharacter, "character outside the alphabet", i);
        }
    }
    size_t rem = dataLen % 4;
    // One character carries only 6 bits, too few for a byte.
    if (rem == 1) return fail(error, kInvalidLength, "a lone character in the last group", dataLen - 1);
    if (padCount > 0) {
        // Padding must complete the last group exactly: "xx==" or "xxx=".
        if (rem == 0 || rem + padCount != 4) return fail(error, kInvalidPadding, "wrong amount of '='", dataLen);
    } else if (rem != 0 && !paddingOptional) {
        return fail(error, kInvalidPadding, "missing '='", dataLen);
    }

    std::vector<uint8_t> out;
    out.reserve(dataLen / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < dataLen; ++i) {
        // Only the bits still pending matter; older bits shift off the top of the 32-bit value
        // without effect.
        acc = (acc << 6) | static_cast<uint32_t>(t[static_cast<unsigned char>(text[i])]);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Trace of "TWE=": T, W and E are 19, 22 and 4. After two characters, 12 bits give
            // 0x4D; after the third, 10 bits give 0x61, with 2 zero bits left over, so the result
            // is "Ma".
            out.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
        }
    }
    // The 2 or 4 leftover bits must be zero, so two texts that differ only in those bits cannot
    // both decode to the same bytes.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return fail(error, kNonZeroTrailingBits, "unused bits set in the last character", dataLen - 1);
    return out;
}

}  // namespace

std::string encode(std::span<const uint8_t> data, Alphabet alphabet, bool pad) {
    const char* a = chars(alphabet);
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += a[v & 63];
    }
    // A tail of 1 byte yields 2 characters plus "==", and a tail of 2 bytes yields 3 characters
    // plus "="; for "Ma", v is 0x4D6100 and the output is "TWE=".
    size_t left = data.size() - i;
    if (left == 1) {
        uint32_t v = uint32_t{data[i]} << 16;
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (left == 2) {
        uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

std::string encode(std::string_view data, Alphabet alphabet, bool pad) {
    return encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), alphabet,
                  pad);
}

std::optional<std::vector<uint8_t>> decode(std::string_view text, Alphabet alphabet, ErrorPtr* error) {
    return decodeImpl(text, alphabet, false, error);
}

std::optional<std::vector<uint8_t>> decodeUrlSafeUnpadded(std::string_view text, ErrorPtr* error) {
    return decodeImpl(text, Alphabet::UrlSafe, true, error);
}

std::optional<std::string> decodeToString(std::string_view text, Alphabet alphabet, ErrorPtr* error) {
    auto bytes = decode(text, alphabet, error);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

}  // namespace platform::base64
