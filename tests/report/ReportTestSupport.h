#pragma once
// Helpers the report tests share: inflating gzip bodies and splitting report lines.
#include <cstdint>
#include <string>
#include <vector>

namespace reporttest {

using Bytes = std::vector<uint8_t>;

// Inflates one complete gzip member; fails the test on anything else (trailing bytes included).
Bytes gunzip(const Bytes& gz);
std::string gunzipText(const std::string& gz);

// The lines of a text, each with its LF; a last piece without LF fails the test.
std::vector<std::string> wholeLines(const std::string& text);

}  // namespace reporttest
