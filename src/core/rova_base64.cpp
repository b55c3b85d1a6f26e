/*
 * Implements the four C codecs on two shared routines, encode and decode, with a bool selecting
 * the URL-safe form. Encoding always uses the standard alphabet, and the URL-safe form swaps "+"
 * and "/" afterwards. Decoding checks the whole input with validText before writing any byte, then
 * unpacks each group of four. Both routines check the capacity in out_len before touching out, and
 * they update out_len only on success.
 */
#include "core/rova_base64.h"

#include <cstdint>
#include <limits>

namespace {

constexpr int kOk = 0;
constexpr int kInvalid = 22;   // EINVAL
constexpr int kTooLarge = 84;  // EOVERFLOW

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of one alphabet character, or -1. Both the standard and the URL-safe forms of
// 62 and 63 are read only when `urlsafe` is set; the standard decoder knows "+" and "/".
int valueOf(char c, bool urlsafe) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (urlsafe && c == '-') return 62;
    if (urlsafe && c == '_') return 63;
    return -1;
}

int encode(const unsigned char* in, size_t in_len, char* out, size_t* out_len, bool urlsafe) {
    if (!in || !out || !out_len) return kInvalid;
    // Caps in_len so that (in_len + 2) / 3 * 4, plus the URL-safe terminator, cannot overflow
    // size_t.
    if (in_len > (std::numeric_limits<size_t>::max() / 4 - 1) * 3) return kTooLarge;
    // For example, 5 bytes need (5 + 2) / 3 * 4 = 8 characters: one full group, then one group
    // ending in a single "=".
    const size_t need = (in_len + 2) / 3 * 4;
    // The URL-safe form writes a zero byte after the text, so it needs one more byte of capacity.
    const size_t capacity_needed = urlsafe ? need + 1 : need;
    if (*out_len < capacity_needed) return kTooLarge;

    const char* alphabet = kStandard;
    size_t o = 0;
    size_t i = 0;
    for (; i + 3 <= in_len; i += 3) {
        // Packs three bytes into 24 bits and takes four 6-bit indices from the top down.
        const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        out[o++] = alphabet[(v >> 18) & 63];
        out[o++] = alphabet[(v >> 12) & 63];
        out[o++] = alphabet[(v >> 6) & 63];
        out[o++] = alphabet[v & 63];
    }
    const size_t rest = in_len - i;
    if (rest > 0) {
        // Missing bytes count as zero bits. One leftover byte gives two characters and "==", and
        // two leftover bytes give three characters and "=".
        uint32_t v = uint32_t{in[i]} << 16;
        if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
        out[o++] = alphabet[(v >> 18) & 63];
        out[o++] = alphabet[(v >> 12) & 63];
        out[o++] = rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
    if (urlsafe) {
        for (size_t k = 0; k < o; ++k) {
            if (out[k] == '+') out[k] = '-';
            else if (out[k] == '/') out[k] = '_';
        }
        // This zero byte is the extra byte counted in capacity_needed; o excludes it.
        out[o] = '\0';
    }
    *out_len = o;
    return kOk;
}

// Checks the whole text first, so a failure writes nothing.
bool validText(const char* in, size_t in_len, bool urlsafe) {
    // Empty input passes with zero groups. Unpadded input such as "QQ" fails the length check.
    if (in_len % 4 != 0) return false;
    for (size_t g = 0; g < in_len; g += 4) {
        const bool last = g + 4 == in_len;
        const char* p = in + g;
        if (valueOf(p[0], urlsafe) < 0 || valueOf(p[1], urlsafe) < 0) return false;
        // "=" may appear only in the last group, and "=" in the third place requires "=" in the
        // fourth, so "QQ=Q" is rejected.
        if (p[2] == '=') {
            if (!last || p[3] != '=') return false;
        } else if (valueOf(p[2], urlsafe) < 0) {
            return false;
        }
        if (p[3] == '=') {
            if (!last) return false;
        } else if (valueOf(p[3], urlsafe) < 0) {
            return false;
        }
    }
    return true;
}

int decode(const char* in, size_t in_len, unsigned char* out, size_t* out_len, bool urlsafe) {
    if (!in || !out || !out_len) return kInvalid;
    // Capacity is checked for whole groups before validation, so padding still costs capacity. For
    // example, "QQ==" needs 3 bytes but yields 1.
    if (*out_len < in_len / 4 * 3) return kTooLarge;
    if (!validText(in, in_len, urlsafe)) return kInvalid;

    size_t o = 0;
    for (size_t g = 0; g < in_len; g += 4) {
        const char* p = in + g;
        const int a = valueOf(p[0], urlsafe);
        const int b = valueOf(p[1], urlsafe);
        // A padded place adds zero bits and skips its byte: "==" leaves one byte and a single "="
        // leaves two.
        const int c = p[2] == '=' ? 0 : valueOf(p[2], urlsafe);
        const int d = p[3] == '=' ? 0 : valueOf(p[3], urlsafe);
        const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
        out[o++] = static_cast<unsigned char>(v >> 16);
        if (p[2] != '=') out[o++] = static_cast<unsigned char>(v >> 8);
        if (p[3] != '=') out[o++] = static_cast<unsigned char>(v);
    }
    *out_len = o;
    return kOk;
}

}  // namespace

extern "C" int b64_encode(const unsigned char* in, size_t in_len, char* out, size_t* out_len) {
    return encode(in, in_len, out, out_len, false);
}

extern "C" int b64_decode(const char* in, size_t in_len, unsigned char* out, size_t* out_len) {
    return decode(in, in_len, out, out_len, false);
}

extern "C" int urlsafe_b64_encode(const unsigned char* in, size_t in_len, char* out, size_t* out_len) {
    return encode(in, in_len, out, out_len, true);
}

extern "C" int urlsafe_b64_decode(const char* in, size_t in_len, unsigned char* out, size_t* out_len) {
    return decode(in, in_len, out, out_len, true);
}
