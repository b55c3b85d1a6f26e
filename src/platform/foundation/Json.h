#pragma once
// JSON over nlohmann-json without exceptions reaching the caller.
//  - parse() gives nullopt (and an Error in kJsonErrorDomain) for bad text;
//  - the typed lookups return nullopt / nullptr when the key is absent, when the holder is
//    not an object, or when the value has another type: a wrong type counts as absent.
//    Integers are whole JSON numbers only (3.0 is a double, not an integer); getInt takes
//    values that fit int64_t, getUnsigned non-negative ones only (never a negative number
//    turned unsigned); getDouble takes any number;
//  - dump() never throws: invalid UTF-8 in strings is replaced by U+FFFD;
//  - loadFile() / saveFile() read and atomically write a JSON file.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <tidecast/platform/runtime/Error.h>

namespace platform::json {

using Json = nlohmann::json;

inline constexpr const char* kJsonErrorDomain = "platform.json";
enum ErrorCode : long { kParseError = 1, kNotAnObject = 2, kTooDeep = 3 };
// Deepest nesting of arrays and objects parse() accepts.
inline constexpr int kMaxDepth = 128;

// Any JSON value; nesting deeper than kMaxDepth is refused.
std::optional<Json> parse(std::string_view text, ErrorPtr* error = nullptr);
// As parse(), but the top-level value must be an object.
std::optional<Json> parseObject(std::string_view text, ErrorPtr* error = nullptr);

// The value of `key` in `object`, or nullptr.
const Json* find(const Json& object, std::string_view key);
// Follows keys through nested objects ({"hosts", "publish", "rtmp"}), or nullptr.
const Json* findPath(const Json& object, std::initializer_list<std::string_view> keys);

// Typed views of one value.
std::optional<std::string> asString(const Json& value);
std::optional<bool> asBool(const Json& value);
std::optional<int64_t> asInt(const Json& value);
std::optional<uint64_t> asUnsigned(const Json& value);
std::optional<double> asDouble(const Json& value);

// Typed lookups of a key.
std::optional<std::string> getString(const Json& object, std::string_view key);
std::optional<bool> getBool(const Json& object, std::string_view key);
std::optional<int64_t> getInt(const Json& object, std::string_view key);
std::optional<uint64_t> getUnsigned(const Json& object, std::string_view key);
std::optional<double> getDouble(const Json& object, std::string_view key);
const Json* getArray(const Json& object, std::string_view key);
const Json* getObject(const Json& object, std::string_view key);

// Lookups with a fallback for the absent / wrong-type case.
std::string stringOr(const Json& object, std::string_view key, std::string fallback);
bool boolOr(const Json& object, std::string_view key, bool fallback);
int64_t intOr(const Json& object, std::string_view key, int64_t fallback);
uint64_t unsignedOr(const Json& object, std::string_view key, uint64_t fallback);
double doubleOr(const Json& object, std::string_view key, double fallback);

// Compact text (indent < 0) or indented text; never throws.
std::string dump(const Json& value, int indent = -1);

// Sets `key` in `object` (made an object first when it is null) only when `value` is set.
template <class T>
void setIfPresent(Json& object, std::string_view key, const std::optional<T>& value) {
    if (value) object[std::string(key)] = *value;
}

// Reads and parses a JSON file (nullopt when missing or invalid).
std::optional<Json> loadFile(const std::string& path, ErrorPtr* error = nullptr);
// Writes the compact text of `value` atomically (temporary file, fsync, rename).
bool saveFile(const std::string& path, const Json& value, ErrorPtr* error = nullptr);

}  // namespace platform::json
