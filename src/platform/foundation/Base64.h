#pragma once
// Base64 (RFC 4648): the standard alphabet ("+/") and the URL-safe one ("-_").
//  - encode() pads with '=' unless asked not to;
//  - decode() is strict: the text must use the alphabet's characters only, be a whole
//    number of 4-character groups, carry '=' only as the last one or two characters of
//    the last group, and leave the unused low bits of the last character at zero. Anything
//    else is refused with an Error (domain kBase64ErrorDomain) instead of being guessed at.
//  - decodeUrlSafeUnpadded() is for URL-safe tokens, which usually leave the padding out:
//    it takes the URL-safe alphabet with or without the padding (a group of 2 or 3
//    characters at the end), and is otherwise as strict as decode().
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tidecast/platform/runtime/Error.h>

namespace platform::base64 {

inline constexpr const char* kBase64ErrorDomain = "platform.base64";
enum ErrorCode : long {
    kInvalidCharacter = 1,  // a byte outside the alphabet (whitespace included)
    kInvalidLength = 2,     // not a whole number of groups (or one lone character)
    kInvalidPadding = 3,    // '=' in the wrong place, too many, or missing
    kNonZeroTrailingBits = 4,  // the last character carries bits that encode nothing
};

enum class Alphabet { Standard, UrlSafe };

std::string encode(std::span<const uint8_t> data, Alphabet alphabet = Alphabet::Standard, bool pad = true);
std::string encode(std::string_view data, Alphabet alphabet = Alphabet::Standard, bool pad = true);

std::optional<std::vector<uint8_t>> decode(std::string_view text, Alphabet alphabet = Alphabet::Standard,
                                           ErrorPtr* error = nullptr);
std::optional<std::vector<uint8_t>> decodeUrlSafeUnpadded(std::string_view text, ErrorPtr* error = nullptr);
// The decoded bytes as a string (for text payloads).
std::optional<std::string> decodeToString(std::string_view text, Alphabet alphabet = Alphabet::Standard,
                                          ErrorPtr* error = nullptr);

}  // namespace platform::base64
