/*
 * Wraps nlohmann::json so that bad text, missing keys and wrong types come back as nullopt or
 * nullptr, with an optional Error, instead of exceptions. parse() is the single entry for text,
 * and parseObject() and loadFile() build on it and pass its error through. find() is the base for
 * findPath(), the get* lookups and getArray()/getObject(). Each get* is find() followed by the
 * matching as* conversion, and each *Or adds a fallback on top. dump() writes text for saveFile().
 */
#include "platform/foundation/Json.h"

#include <limits>

#include "platform/foundation/Files.h"

namespace platform::json {

std::optional<Json> parse(std::string_view text, ErrorPtr* error) {
    // Nesting is bounded: writing or walking a value recurses once per level.
    bool tooDeep = false;
    // The library calls this on every parse event with the current depth. Returning false on a
    // start event deeper than kMaxDepth makes the library drop that value rather than stop
    // parsing, so the flag is the only signal that the text was too deep.
    Json::parser_callback_t limit = [&tooDeep](int depth, Json::parse_event_t event, Json&) {
        if (depth > kMaxDepth &&
            (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start)) {
            tooDeep = true;
            return false;
        }
        return true;
    };
    // With allow_exceptions false, a syntax error gives a discarded value instead of throwing.
    Json j = Json::parse(text.begin(), text.end(), limit, /*allow_exceptions=*/false);
    // This is checked before is_discarded() because only the deep value was dropped, and the rest
    // of the result can still look valid.
    if (tooDeep) {
        if (error) *error = Error::make(kJsonErrorDomain, kTooDeep, "JSON nested too deeply");
        return std::nullopt;
    }
    if (j.is_discarded()) {
        // A second pass only to say where the text went wrong.
        if (error) {
            std::string what = "invalid JSON";
            try {
                // This parse throws, so the library's parse_error message, which includes the
                // position, can be captured. The second pass runs only when the caller asked for
                // an error.
                Json unused = Json::parse(text.begin(), text.end());
                (void)unused;
            } catch (const std::exception& e) {
                what = e.what();
            }
            *error = Error::make(kJsonErrorDomain, kParseError, what);
        }
        return std::nullopt;
    }
    return j;
}

// Errors from parse() pass through unchanged. kNotAnObject is set only when the text is valid JSON
// whose top level is an array or a scalar.
std::optional<Json> parseObject(std::string_view text, ErrorPtr* error) {
    auto j = parse(text, error);
    if (!j) return std::nullopt;
    if (!j->is_object()) {
        if (error) *error = Error::make(kJsonErrorDomain, kNotAnObject, "JSON text is not an object");
        return std::nullopt;
    }
    return j;
}

// An array, null or scalar holder gives nullptr rather than throwing. The pointer refers into
// `object` and stays usable only while `object` is not changed.
const Json* find(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// An empty key list returns `object` itself. A missing key or a non-object at any step ends the
// walk with nullptr.
const Json* findPath(const Json& object, std::initializer_list<std::string_view> keys) {
    const Json* cur = &object;
    for (auto k : keys) {
        cur = find(*cur, k);
        if (!cur) return nullptr;
    }
    return cur;
}

std::optional<std::string> asString(const Json& v) {
    if (!v.is_string()) return std::nullopt;
    return v.get_ref<const std::string&>();
}

std::optional<bool> asBool(const Json& v) {
    if (!v.is_boolean()) return std::nullopt;
    return v.get<bool>();
}

// The library stores non-negative whole numbers as unsigned, so that case is tested first. For
// example, 9223372036854775808 is one above INT64_MAX and gives nullopt instead of wrapping. A
// float such as 3.0 fails both checks.
std::optional<int64_t> asInt(const Json& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return std::nullopt;
}

// For example, -1 gives nullopt rather than 18446744073709551615.
std::optional<uint64_t> asUnsigned(const Json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer()) {
        auto i = v.get<int64_t>();
        if (i < 0) return std::nullopt;
        return static_cast<uint64_t>(i);
    }
    return std::nullopt;
}

// Integers convert as well, and any above 2^53 may lose precision as a double.
std::optional<double> asDouble(const Json& v) {
    if (!v.is_number()) return std::nullopt;
    return v.get<double>();
}

namespace {
// The return type is taken from `f`, so std::nullopt converts to whichever optional that converter
// returns.
template <class F>
auto lookup(const Json& object, std::string_view key, F f) -> decltype(f(object)) {
    const Json* v = find(object, key);
    if (!v) return std::nullopt;
    return f(*v);
}
}  // namespace

std::optional<std::string> getString(const Json& o, std::string_view k) { return lookup(o, k, asString); }
std::optional<bool> getBool(const Json& o, std::string_view k) { return lookup(o, k, asBool); }
std::optional<int64_t> getInt(const Json& o, std::string_view k) { return lookup(o, k, asInt); }
std::optional<uint64_t> getUnsigned(const Json& o, std::string_view k) { return lookup(o, k, asUnsigned); }
std::optional<double> getDouble(const Json& o, std::string_view k) { return lookup(o, k, asDouble); }

const Json* getArray(const Json& o, std::string_view k) {
    const Json* v = find(o, k);
    return v && v->is_array() ? v : nullptr;
}

const Json* getObject(const Json& o, std::string_view k) {
    const Json* v = find(o, k);
    return v && v->is_object() ? v : nullptr;
}

std::string stringOr(const Json& o, std::string_view k, std::string fallback) {
    auto v = getString(o, k);
    // Both branches move, so neither the found string nor the fallback is copied again.
    return v ? std::move(*v) : std::move(fallback);
}
bool boolOr(const Json& o, std::string_view k, bool fallback) { return getBool(o, k).value_or(fallback); }
int64_t intOr(const Json& o, std::string_view k, int64_t fallback) { return getInt(o, k).value_or(fallback); }
uint64_t unsignedOr(const Json& o, std::string_view k, uint64_t fallback) {
    return getUnsigned(o, k).value_or(fallback);
}
double doubleOr(const Json& o, std::string_view k, double fallback) { return getDouble(o, k).value_or(fallback); }

std::string dump(const Json& value, int indent) {
    // The replace handler puts U+FFFD in place of invalid UTF-8 instead of throwing. With
    // ensure_ascii false, valid non-ASCII is written as is.
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::optional<Json> loadFile(const std::string& path, ErrorPtr* error) {
    auto text = files::readFile(path, error);
    if (!text) return std::nullopt;
    // Read failures and parse failures are reported through the same `error`.
    return parse(*text, error);
}

bool saveFile(const std::string& path, const Json& value, ErrorPtr* error) {
    // The default indent of -1 makes the file compact text.
    return files::writeFileAtomic(path, dump(value), error);
}

}  // namespace platform::json
