/*
 * Reads a stream description from the server's JSON or from its archived form, writes the archived
 * form back, and builds an RTMP push URL. Both read paths go through readKeys, which resets every
 * field and then takes each key by its position in one of two parallel key tables. pushURLWithHost
 * first checks that the host is a URL authority. It then needs "static" or "dynamic" publish
 * security and a non-empty hub, title and publish key. The static form appends the key, and the
 * dynamic form signs the path with a seconds-based nonce.
 */
#include <tidecast/core/RVStream.h>

#include <arpa/inet.h>

#include <cctype>
#include <cstdint>
#include <string_view>

#include "core/rova_url_sign.h"
#include "platform/runtime/Clock.h"

namespace {

// Position i names the same field in both tables, and readKeys and encodeWithCoder index them by
// that position, so reordering one table means reordering the other.
constexpr const char* kJSONKeys[8] = {"id",         "title",    "hub",      "publishKey",
                                      "publishSecurity", "disabled", "profiles", "hosts"};
constexpr const char* kArchiveKeys[8] = {"rova.stream.id",         "rova.stream.title",
                                         "rova.stream.hub",        "rova.stream.publishKey",
                                         "rova.stream.publishSecurity", "rova.stream.disabled",
                                         "rova.stream.profiles",   "rova.stream.hosts"};

// A key that is absent or holds a non-string gives nothing, so a numeric id is dropped rather than
// converted.
std::optional<std::string> stringAt(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The value is kept only when its JSON type matches exactly; an id sent as an object under
// "profiles", for instance, reads as absent.
std::optional<nlohmann::json> valueAt(const nlohmann::json& object, const char* key, nlohmann::json::value_t type) {
    auto it = object.find(key);
    if (it == object.end() || it->type() != type) return std::nullopt;
    return *it;
}

// Servers send the flag as true/false or as 1/0; a text or anything else reads as false.
bool flagAt(const nlohmann::json& object, const char* key, bool numbersAreBooleans) {
    auto it = object.find(key);
    if (it == object.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (!numbersAreBooleans) return false;
    // Integers of either signedness and floats count as true when non-zero, so both 1 and 0.5 give
    // true; only the server form gets here.
    if (it->is_number_integer() || it->is_number_unsigned()) return it->get<int64_t>() != 0;
    if (it->is_number_float()) return it->get<double>() != 0.0;
    return false;
}

bool isPlain(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

// Every byte except letters, digits, "-", "_" and "." becomes "%XX", so a name can neither
// add path segments nor start or change a query.
std::string percentEncoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (isPlain(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high nibble comes first and then the low one, so the byte 0x2F ("/") becomes
            // "%2F".
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool validPort(std::string_view port) {
    // Allowing at most five digits keeps value far from overflow; "0" and "65536" still pass this
    // test and are refused by the range check below.
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

// A URL authority made of a host and an optional port: a registered name (RFC 3986
// unreserved and sub-delimiter characters, percent-escapes) or a bracketed IPv6 address.
// No user information, path, query or fragment can hide in it.
bool validAuthority(std::string_view authority) {
    std::string_view host = authority;
    std::string_view port;
    bool hasPort = false;
    // For the bracketed form, the system IPv6 parser checks the text between the brackets, and
    // anything after "]" must be ":" followed by a port.
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        std::string literal(authority.substr(1, close - 1));
        in6_addr addr{};
        if (::inet_pton(AF_INET6, literal.c_str(), &addr) != 1) return false;
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            hasPort = true;
            port = rest.substr(1);
        }
        return !hasPort || validPort(port);
    }
    // The first ":" splits the host from the port. An unbracketed IPv6 literal is cut at its first
    // colon: "::1" leaves an empty host, and "fe80::1" leaves the port ":1", which is not all
    // digits.
    if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        hasPort = true;
    }
    if (host.empty()) return false;
    for (size_t i = 0; i < host.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(host[i]);
        if (isPlain(c)) continue;
        if (c == '~' || std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos) {
            continue;
        }
        // "%" is accepted only when two hex digits follow it, and the index skips those digits. A
        // trailing "%4" fails the length test and is refused.
        if (c == '%' && i + 2 < host.size() && isHex(host[i + 1]) && isHex(host[i + 2])) {
            i += 2;
            continue;
        }
        return false;
    }
    return !hasPort || validPort(port);
}

// An absent string and an empty one both count as missing.
bool present(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace

RVStream RVStream::streamWithJSON(const nlohmann::json& json) {
    RVStream stream;
    stream.initWithJSON(json);
    return stream;
}

void RVStream::readKeys(const nlohmann::json& object, const char* const keys[8], bool numbersAreBooleans) {
    *this = RVStream();
    if (!object.is_object()) return;
    streamID_ = stringAt(object, keys[0]);
    title_ = stringAt(object, keys[1]);
    hubName_ = stringAt(object, keys[2]);
    publishKey_ = stringAt(object, keys[3]);
    publishSecurity_ = stringAt(object, keys[4]);
    // Archives accept only true/false for the flag, while the server form also accepts numbers.
    disabled_ = flagAt(object, keys[5], numbersAreBooleans);
    profiles_ = valueAt(object, keys[6], nlohmann::json::value_t::array);
    hosts_ = valueAt(object, keys[7], nlohmann::json::value_t::object);
}

void RVStream::initWithJSON(const nlohmann::json& json) { readKeys(json, kJSONKeys, true); }

void RVStream::initWithCoder(const nlohmann::json& coder) { readKeys(coder, kArchiveKeys, false); }

void RVStream::encodeWithCoder(nlohmann::json& coder) const {
    // Any non-object coder is replaced by an empty object before keys are written, so earlier
    // non-object content is lost.
    if (!coder.is_object()) coder = nlohmann::json::object();
    auto put = [&coder](const char* key, const auto& value) {
        // Absent fields are left out of the archive, so reading it back through initWithCoder
        // gives them as absent again.
        if (value) coder[key] = *value;
    };
    put(kArchiveKeys[0], streamID_);
    put(kArchiveKeys[1], title_);
    put(kArchiveKeys[2], hubName_);
    put(kArchiveKeys[3], publishKey_);
    put(kArchiveKeys[4], publishSecurity_);
    // The flag is written even when false, unlike the optional fields.
    coder[kArchiveKeys[5]] = disabled_;
    put(kArchiveKeys[6], profiles_);
    put(kArchiveKeys[7], hosts_);
}

std::optional<std::string> RVStream::pushURLWithHost(const std::optional<std::string>& host) const {
    if (!host || !validAuthority(*host)) return std::nullopt;
    // An absent security setting compares unequal to both texts, so it yields no URL.
    const bool isStatic = publishSecurity_ == "static";
    const bool isDynamic = publishSecurity_ == "dynamic";
    if (!isStatic && !isDynamic) return std::nullopt;
    if (!present(hubName_) || !present(title_) || !present(publishKey_)) return std::nullopt;

    // Only the hub and title are percent-encoded in the URL; the host goes in as given because
    // validAuthority has already admitted it.
    const std::string base = "rtmp://" + *host + "/" + percentEncoded(*hubName_) + "/" + percentEncoded(*title_);
    if (isStatic) return base + "?key=" + percentEncoded(*publishKey_);

    // The server checks the token against the URL's decoded path, which is the hub and the
    // title as they stand.
    const int64_t wallMs = platform::Clock::wallMs();
    // Whole seconds of the wall clock, truncated: 12999 ms gives 12.
    const int64_t nonce = wallMs / 1000;
    const std::string signedText = "/" + *hubName_ + "/" + *title_ + "?nonce=" + std::to_string(nonce);
    const std::string token = hmacSha1WithSecret(signedText, *publishKey_);
    // An empty token means the signing gave nothing, and then no URL is returned.
    if (token.empty()) return std::nullopt;
    // The same nonce goes into the signed text and into the query, so the server can rebuild the
    // signed text from the URL.
    return base + "?nonce=" + std::to_string(nonce) + "&token=" + token;
}
