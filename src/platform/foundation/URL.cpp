/*
 * Parses URL text into parts that are stored percent-encoded, with the scheme lowercased, and
 * rebuilds text from them. Getters decode the stored text, plain setters encode with the character
 * set of their part, and setPercentEncoded* setters validate text and store it as given.
 * Query-item helpers split the stored query on '&' and re-join the pieces. resolve() combines a
 * base and a reference using removeDotSegments(). redactURL() strips user information, fragment
 * and query values for logging, and falls back to cutting the raw string when the text does not
 * parse.
 */
#include <tidecast/platform/foundation/URL.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace platform {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Callers test isHex() first, so the only remaining case is 'A'..'F'.
int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
    switch (c) {
        case '!': case '$': case '&': case '\'': case '(': case ')':
        case '*': case '+': case ',': case ';': case '=':
            return true;
        default:
            return false;
    }
}
bool isPchar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }

// Characters allowed unescaped in each part.
bool allowed(URLPart part, char c) {
    // QueryName also escapes '&', '=', '+' and ';' so that a name cannot end an item early or be
    // read as a space. QueryValue keeps '=' because only the first '=' of an item splits name from
    // value.
    switch (part) {
        case URLPart::User: return isUnreserved(c) || isSubDelim(c);
        case URLPart::Password: return isUnreserved(c) || isSubDelim(c) || c == ':';
        case URLPart::Host: return isUnreserved(c) || isSubDelim(c);
        case URLPart::Path: return isPchar(c) || c == '/';
        case URLPart::PathSegment: return isPchar(c);
        case URLPart::Query:
        case URLPart::Fragment: return isPchar(c) || c == '/' || c == '?';
        case URLPart::QueryName:
            return (isPchar(c) || c == '/' || c == '?') && c != '&' && c != '=' && c != '+' && c != ';';
        case URLPart::QueryValue:
            return (isPchar(c) || c == '/' || c == '?') && c != '&' && c != '+' && c != ';';
    }
    return false;
}

// Writes every byte for which `keep` is false as %XX.
template <class Keep>
std::string escapeUnless(std::string_view text, Keep keep) {
    // Escapes use uppercase digits. For example, a space (0x20) gives b >> 4 = 2 and b & 15 = 0,
    // which writes "%20".
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (keep(c)) {
            out += c;
        } else {
            auto b = static_cast<unsigned char>(c);
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}

// True when every character of `s` is allowed in `part` or belongs to a %XX escape.
bool validEncoded(std::string_view s, URLPart part) {
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // A '%' needs two hex digits after it. "%2F" passes, while "%2" at the end or "%G0"
            // fails the whole string.
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
            i += 2;
        } else if (!allowed(part, c)) {
            return false;
        }
    }
    return true;
}

// Falls back to the raw text when an escape is malformed, so a getter always returns something.
std::string decodeValid(std::string_view s) {
    auto d = percentDecode(s);
    return d ? std::move(*d) : std::string(s);
}

std::optional<std::string> decodeOptional(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return decodeValid(*s);
}

std::optional<std::string> encodeOptional(std::optional<std::string_view> s, URLPart part) {
    if (!s) return std::nullopt;
    return percentEncode(*s, part);
}

// Stores an already encoded optional component after checking it; false leaves `field` alone.
bool setValidated(std::optional<std::string>& field, std::optional<std::string_view> s, URLPart part) {
    if (s && !validEncoded(*s, part)) return false;
    // A nullopt `s` clears the field, and that case never fails.
    field = s ? std::optional<std::string>(std::string(*s)) : std::nullopt;
    return true;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool validScheme(std::string_view s) {
    if (s.empty() || !isAlpha(s[0])) return false;
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; });
}

bool validIPv6(std::string_view addr) {
    // 45 is the longest textual IPv6 form, which has an embedded IPv4 part. inet_pton needs a
    // NUL-terminated copy.
    if (addr.empty() || addr.size() > 45) return false;
    std::string a(addr);
    in6_addr out{};
    return ::inet_pton(AF_INET6, a.c_str(), &out) == 1;
}

// The inside of "[...]" as it appears in a URL text: an IPv6 address with an optional
// "%25"-escaped zone (RFC 6874), or an IPvFuture literal.
bool validIPLiteral(std::string_view lit) {
    // An IPvFuture literal is 'v', at least one hex digit, '.', and at least one more character.
    // "v1.x" passes; "v.x" fails because the dot sits at index 1.
    if (!lit.empty() && (lit[0] == 'v' || lit[0] == 'V')) {
        size_t dot = lit.find('.');
        if (dot == std::string_view::npos || dot < 2 || dot + 1 >= lit.size()) return false;
        for (size_t i = 1; i < dot; ++i)
            if (!isHex(lit[i])) return false;
        for (size_t i = dot + 1; i < lit.size(); ++i)
            if (!(isUnreserved(lit[i]) || isSubDelim(lit[i]) || lit[i] == ':')) return false;
        return true;
    }
    size_t zone = lit.find('%');
    if (zone == std::string_view::npos) return validIPv6(lit);
    // The zone must start with "%25" and not be empty. For example, "fe80::1%25eth0" checks the
    // zone "eth0" here, and the address "fe80::1" at the end.
    if (lit.substr(zone, 3) != "%25" || zone + 3 >= lit.size()) return false;
    std::string_view z = lit.substr(zone + 3);
    for (size_t i = 0; i < z.size(); ++i) {
        if (z[i] == '%') {
            if (i + 2 >= z.size() || !isHex(z[i + 1]) || !isHex(z[i + 2])) return false;
            i += 2;
        } else if (!isUnreserved(z[i])) {
            return false;
        }
    }
    return validIPv6(lit.substr(0, zone));
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
    // For example, "/a/b/../c/./d" gives "/a/c/d": "/a" and "/b" are copied, "/../" drops "/b",
    // "/./" is skipped, and "/c" and "/d" follow.
    std::string input(in);
    std::string output;
    while (!input.empty()) {
        if (input.rfind("../", 0) == 0) {
            input.erase(0, 3);
        } else if (input.rfind("./", 0) == 0) {
            input.erase(0, 2);
        } else if (input.rfind("/./", 0) == 0) {
            input.erase(0, 2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.rfind("/../", 0) == 0 || input == "/..") {
            // "/.." becomes "/" so that a trailing slash survives. The output loses its last
            // segment together with that segment's slash.
            input = input.size() == 3 ? std::string("/") : input.substr(3);
            auto slash = output.rfind('/');
            output.erase(slash == std::string::npos ? 0 : slash);
        } else if (input == "." || input == "..") {
            input.clear();
        } else {
            size_t start = input[0] == '/' ? 1 : 0;
            size_t next = input.find('/', start);
            if (next == std::string::npos) next = input.size();
            output.append(input, 0, next);
            input.erase(0, next);
        }
    }
    return output;
}

std::vector<std::string_view> splitQuery(std::string_view q) {
    std::vector<std::string_view> out;
    size_t start = 0;
    // Using <= visits the text after the last '&'. Empty pieces are skipped, so "a=1&&b&" gives
    // "a=1" and "b".
    while (start <= q.size()) {
        size_t amp = q.find('&', start);
        if (amp == std::string_view::npos) amp = q.size();
        if (amp > start) out.push_back(q.substr(start, amp - start));
        start = amp + 1;
    }
    return out;
}

// Returns the name as stored, still encoded, up to the first '='.
std::string_view rawName(std::string_view piece) {
    size_t eq = piece.find('=');
    return eq == std::string_view::npos ? piece : piece.substr(0, eq);
}

std::string encodeItem(std::string_view name, std::optional<std::string_view> value) {
    std::string s = percentEncode(name, URLPart::QueryName);
    if (value) {
        s += '=';
        s += percentEncode(*value, URLPart::QueryValue);
    }
    return s;
}

std::string joinPieces(const std::vector<std::string>& pieces) {
    std::string s;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i) s += '&';
        s += pieces[i];
    }
    return s;
}

}  // namespace

std::string percentEncode(std::string_view text, URLPart part) {
    // '%' is always escaped, so "100%" becomes "100%25" and decodes back to the same text.
    return escapeUnless(text, [part](char c) { return c != '%' && allowed(part, c); });
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // One malformed escape fails the whole text. A decoded result may hold any byte, including
        // NUL.
        if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
        out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
        i += 2;
    }
    return out;
}

std::optional<URL> URL::parse(std::string_view text, ErrorPtr* error) {
    auto fail = [&](long code, const char* what) -> std::optional<URL> {
        if (error) *error = Error::make(kURLErrorDomain, code, std::string("invalid URL: ") + what);
        return std::nullopt;
    };
    if (text.empty()) return fail(kURLErrorEmpty, "empty text");

    URL u;
    std::string_view rest = text;
    // A ':' marks a scheme only if it comes before any '/', '?' or '#', so "a/b:c" is read as a
    // path.
    size_t firstDelim = rest.find_first_of(":/?#");
    if (firstDelim != std::string_view::npos && rest[firstDelim] == ':') {
        std::string_view scheme = rest.substr(0, firstDelim);
        if (!validScheme(scheme)) return fail(kURLErrorScheme, "bad scheme");
        u.scheme_ = lower(scheme);
        rest.remove_prefix(firstDelim + 1);
    }
    // The fragment is cut first, so a '?' after the '#' stays in the fragment.
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
        std::string_view frag = rest.substr(hash + 1);
        if (!validEncoded(frag, URLPart::Fragment)) return fail(kURLErrorFragment, "bad fragment");
        u.fragment_ = std::string(frag);
        rest = rest.substr(0, hash);
    }
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
        std::string_view query = rest.substr(q + 1);
        if (!validEncoded(query, URLPart::Query)) return fail(kURLErrorQuery, "bad query");
        u.query_ = std::string(query);
        rest = rest.substr(0, q);
    }
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        size_t slash = rest.find('/');
        std::string_view auth = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        u.hasAuthority_ = true;

        std::string_view hostPort = auth;
        // User information ends at the last '@', and the password starts after its first ':'.
        if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
            std::string_view info = auth.substr(0, at);
            hostPort = auth.substr(at + 1);
            size_t colon = info.find(':');
            std::string_view user = info.substr(0, colon);
            if (!validEncoded(user, URLPart::User)) return fail(kURLErrorUserInfo, "bad user information");
            u.user_ = std::string(user);
            if (colon != std::string_view::npos) {
                std::string_view pw = info.substr(colon + 1);
                if (!validEncoded(pw, URLPart::Password)) return fail(kURLErrorUserInfo, "bad user information");
                u.password_ = std::string(pw);
            }
        }
        std::string_view portText;
        bool hasPortColon = false;
        if (!hostPort.empty() && hostPort[0] == '[') {
            // The literal ends at the first ']'. Anything after it must be ":" followed by the
            // port.
            size_t close = hostPort.find(']');
            if (close == std::string_view::npos) return fail(kURLErrorHost, "unterminated IP literal");
            std::string_view lit = hostPort.substr(1, close - 1);
            if (!validIPLiteral(lit)) return fail(kURLErrorHost, "bad IP literal");
            u.host_ = std::string(lit);
            u.ipLiteral_ = true;
            std::string_view after = hostPort.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') return fail(kURLErrorHost, "text after IP literal");
                hasPortColon = true;
                portText = after.substr(1);
            }
        } else {
            size_t colon = hostPort.find(':');
            std::string_view host = hostPort.substr(0, colon);
            if (!validEncoded(host, URLPart::Host)) return fail(kURLErrorHost, "bad host");
            u.host_ = std::string(host);
            if (colon != std::string_view::npos) {
                hasPortColon = true;
                portText = hostPort.substr(colon + 1);
            }
        }
        // "host:" with nothing after the colon leaves the port unset. At most five digits reach
        // stoul, and a value such as "70000" is then rejected by the range check.
        if (hasPortColon && !portText.empty()) {
            if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), isDigit))
                return fail(kURLErrorPort, "bad port");
            unsigned long port = std::stoul(std::string(portText));
            if (port > 65535) return fail(kURLErrorPort, "port out of range");
            u.port_ = static_cast<uint16_t>(port);
        }
    }
    // With an authority, the remaining path is empty or starts with '/'.
    if (!validEncoded(rest, URLPart::Path)) return fail(kURLErrorPath, "bad path");
    u.path_ = std::string(rest);
    return u;
}

std::string URL::authority() const {
    std::string s;
    // A password without a user is written as ":pw@".
    if (user_ || password_) {
        s += user_.value_or("");
        if (password_) s += ":" + *password_;
        s += '@';
    }
    return s + hostAndPort();
}

std::string URL::hostAndPort() const {
    std::string s = ipLiteral_ ? "[" + host_ + "]" : host_;
    if (port_) s += ":" + std::to_string(*port_);
    return s;
}

std::string URL::toString() const {
    // Stored parts are already encoded and are joined without escaping them again.
    std::string s;
    if (!scheme_.empty()) s += scheme_ + ":";
    if (hasAuthority_) {
        s += "//" + authority();
    } else if (path_.rfind("//", 0) == 0) {
        s += "/.";  // keeps "//x" from reading as an authority
    } else if (scheme_.empty()) {
        size_t slash = path_.find('/');
        if (path_.substr(0, slash).find(':') != std::string::npos) s += "./";  // not a scheme
    }
    s += path_;
    if (query_) s += "?" + *query_;
    if (fragment_) s += "#" + *fragment_;
    return s;
}

bool URL::setScheme(std::string_view scheme) {
    if (scheme.empty()) {
        scheme_.clear();
        return true;
    }
    if (!validScheme(scheme)) return false;
    scheme_ = lower(scheme);
    return true;
}

std::optional<std::string> URL::user() const { return decodeOptional(user_); }
std::optional<std::string> URL::password() const { return decodeOptional(password_); }

void URL::setUser(std::optional<std::string_view> user) {
    user_ = encodeOptional(user, URLPart::User);
    // Setting a user creates an authority, but clearing the user never removes one.
    if (user_) hasAuthority_ = true;
}

void URL::setPassword(std::optional<std::string_view> password) {
    password_ = encodeOptional(password, URLPart::Password);
    if (password_) hasAuthority_ = true;
}

std::string URL::host() const { return decodeValid(host_); }

bool URL::setHost(std::string_view host) {
    std::string_view inner = host;
    bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) inner = host.substr(1, host.size() - 2);
    // Brackets or any ':' mark an IP literal. For example, "fe80::1%eth0" is stored as
    // "fe80::1%25eth0", with zone bytes outside the unreserved set escaped.
    if (bracketed || inner.find(':') != std::string_view::npos) {
        // An IP literal, given in its plain form: a zone is written "%zone".
        std::string encoded;
        if (!inner.empty() && (inner[0] == 'v' || inner[0] == 'V')) {
            encoded = std::string(inner);
        } else {
            size_t pct = inner.find('%');
            encoded = std::string(inner.substr(0, pct));
            if (pct != std::string_view::npos) {
                // Zones allow unreserved characters only.
                std::string zone = escapeUnless(inner.substr(pct + 1), isUnreserved);
                encoded += "%25" + zone;
            }
        }
        if (!validIPLiteral(encoded)) return false;
        host_ = std::move(encoded);
        ipLiteral_ = true;
    } else {
        host_ = percentEncode(host, URLPart::Host);
        ipLiteral_ = false;
    }
    hasAuthority_ = true;
    // Once there is an authority, the path must be empty or start with '/'. Otherwise toString()
    // would run the host and the path together.
    if (!path_.empty() && path_[0] != '/') path_.insert(0, "/");
    return true;
}

std::optional<URL> URL::withHost(std::string_view host) const {
    URL copy = *this;
    if (!copy.setHost(host)) return std::nullopt;
    return copy;
}

void URL::setPort(std::optional<uint16_t> port) {
    port_ = port;
    if (port) hasAuthority_ = true;
}

std::string URL::path() const { return decodeValid(path_); }

void URL::setPath(std::string_view path) {
    // The Path set keeps '/', so separators survive, while '?' and '#' are escaped.
    path_ = percentEncode(path, URLPart::Path);
    if (hasAuthority_ && !path_.empty() && path_[0] != '/') path_.insert(0, "/");
}

bool URL::setPercentEncodedPath(std::string_view path) {
    if (!validEncoded(path, URLPart::Path)) return false;
    // A relative path under an authority is rejected, not given a leading '/'.
    if (hasAuthority_ && !path.empty() && path[0] != '/') return false;
    path_ = std::string(path);
    return true;
}

// For example, "/a/b/" gives "a", "b" and "", and "/" gives one empty segment.
std::vector<std::string> URL::pathSegments() const {
    std::vector<std::string> out;
    if (path_.empty()) return out;
    std::string_view p = path_;
    if (p[0] == '/') p.remove_prefix(1);
    size_t start = 0;
    for (;;) {
        size_t slash = p.find('/', start);
        out.push_back(decodeValid(p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start)));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

std::string URL::lastPathComponent() const {
    auto segs = pathSegments();
    // A trailing slash is ignored, so "/a/b/" gives "b", while "/" gives an empty string.
    if (segs.size() > 1 && segs.back().empty()) segs.pop_back();
    return segs.empty() ? std::string() : segs.back();
}

void URL::appendPathComponent(std::string_view segment) {
    // A '/' inside `segment` becomes %2F, so the segment stays one segment.
    std::string enc = percentEncode(segment, URLPart::PathSegment);
    if (path_.empty()) {
        path_ = (hasAuthority_ ? "/" : "") + enc;
    } else if (path_.back() == '/') {
        path_ += enc;
    } else {
        path_ += "/" + enc;
    }
}

std::optional<std::string> URL::query() const { return decodeOptional(query_); }
void URL::setQuery(std::optional<std::string_view> query) { query_ = encodeOptional(query, URLPart::Query); }
bool URL::setPercentEncodedQuery(std::optional<std::string_view> query) {
    return setValidated(query_, query, URLPart::Query);
}

std::optional<std::string> URL::fragment() const { return decodeOptional(fragment_); }
void URL::setFragment(std::optional<std::string_view> fragment) {
    fragment_ = encodeOptional(fragment, URLPart::Fragment);
}
bool URL::setPercentEncodedFragment(std::optional<std::string_view> fragment) {
    return setValidated(fragment_, fragment, URLPart::Fragment);
}

// For example, "a=1&b" gives {a, "1"} and {b, no value}; empty pieces are skipped.
std::vector<URLQueryItem> URL::queryItems() const {
    std::vector<URLQueryItem> out;
    if (!query_) return out;
    for (auto piece : splitQuery(*query_)) {
        size_t eq = piece.find('=');
        URLQueryItem item;
        item.name = decodeValid(piece.substr(0, eq));
        if (eq != std::string_view::npos) item.value = decodeValid(piece.substr(eq + 1));
        out.push_back(std::move(item));
    }
    return out;
}

void URL::setQueryItems(const std::vector<URLQueryItem>& items) {
    // An empty list removes the query entirely, so no bare '?' is written.
    if (items.empty()) {
        query_.reset();
        return;
    }
    std::vector<std::string> pieces;
    for (auto& i : items)
        pieces.push_back(encodeItem(i.name, i.value ? std::optional<std::string_view>(*i.value) : std::nullopt));
    query_ = joinPieces(pieces);
}

bool URL::hasQueryItem(std::string_view name) const { return queryValue(name).has_value(); }

// The first match wins. An item without '=' gives an empty string, so hasQueryItem() is true for
// it.
std::optional<std::string> URL::queryValue(std::string_view name) const {
    if (!query_) return std::nullopt;
    for (auto piece : splitQuery(*query_)) {
        if (decodeValid(rawName(piece)) != name) continue;
        size_t eq = piece.find('=');
        return eq == std::string_view::npos ? std::string() : decodeValid(piece.substr(eq + 1));
    }
    return std::nullopt;
}

std::vector<std::string> URL::queryValues(std::string_view name) const {
    std::vector<std::string> out;
    if (!query_) return out;
    for (auto piece : splitQuery(*query_)) {
        if (decodeValid(rawName(piece)) != name) continue;
        size_t eq = piece.find('=');
        out.push_back(eq == std::string_view::npos ? std::string() : decodeValid(piece.substr(eq + 1)));
    }
    return out;
}

void URL::addQueryItem(std::string_view name, std::optional<std::string_view> value) {
    std::string enc = encodeItem(name, value);
    // Appends without doubling '&' when the query already ends in one.
    if (!query_ || query_->empty()) {
        query_ = enc;
    } else if (query_->back() == '&') {
        *query_ += enc;
    } else {
        *query_ += "&" + enc;
    }
}

// Replaces the first matching item in place and drops any later duplicates. Other pieces are kept
// as stored, and the item goes at the end when no piece matches.
void URL::setQueryItem(std::string_view name, std::optional<std::string_view> value) {
    std::vector<std::string> pieces;
    bool done = false;
    if (query_) {
        for (auto piece : splitQuery(*query_)) {
            if (decodeValid(rawName(piece)) != name) {
                pieces.emplace_back(piece);
            } else if (!done) {
                pieces.push_back(encodeItem(name, value));
                done = true;
            }
        }
    }
    if (!done) pieces.push_back(encodeItem(name, value));
    query_ = joinPieces(pieces);
}

size_t URL::removeQueryItems(std::string_view name) {
    if (!query_) return 0;
    std::vector<std::string> pieces;
    size_t removed = 0;
    for (auto piece : splitQuery(*query_)) {
        if (decodeValid(rawName(piece)) == name) {
            ++removed;
        } else {
            pieces.emplace_back(piece);
        }
    }
    // When nothing matches, the query is left byte for byte. Otherwise it is re-joined, which also
    // drops empty pieces.
    if (removed == 0) return 0;
    if (pieces.empty()) {
        query_.reset();
    } else {
        query_ = joinPieces(pieces);
    }
    return removed;
}

std::optional<URL> URL::resolve(std::string_view reference) const {
    // Returns nullopt when this base fails isAbsolute() or the reference does not parse.
    if (!isAbsolute()) return std::nullopt;
    std::optional<URL> ref;
    if (reference.empty()) {
        ref = URL();  // the empty reference names this document
    } else {
        ref = parse(reference);
    }
    if (!ref) return std::nullopt;
    return resolve(*ref);
}

URL URL::resolve(const URL& r) const {
    URL t;
    auto copyAuthority = [](URL& to, const URL& from) {
        to.hasAuthority_ = from.hasAuthority_;
        to.user_ = from.user_;
        to.password_ = from.password_;
        to.host_ = from.host_;
        to.ipLiteral_ = from.ipLiteral_;
        to.port_ = from.port_;
    };
    if (!r.scheme_.empty()) {
        t.scheme_ = r.scheme_;
        copyAuthority(t, r);
        t.path_ = removeDotSegments(r.path_);
        t.query_ = r.query_;
    } else {
        if (r.hasAuthority_) {
            copyAuthority(t, r);
            t.path_ = removeDotSegments(r.path_);
            t.query_ = r.query_;
        } else {
            if (r.path_.empty()) {
                t.path_ = path_;
                t.query_ = r.query_ ? r.query_ : query_;
            } else {
                if (r.path_[0] == '/') {
                    t.path_ = removeDotSegments(r.path_);
                } else {
                    std::string merged;
                    // A base that has an authority but an empty path merges as "/" + reference.
                    if (hasAuthority_ && path_.empty()) {
                        merged = "/" + r.path_;
                    } else {
                        size_t slash = path_.rfind('/');
                        merged = (slash == std::string::npos ? std::string() : path_.substr(0, slash + 1)) + r.path_;
                    }
                    t.path_ = removeDotSegments(merged);
                }
                t.query_ = r.query_;
            }
            copyAuthority(t, *this);
        }
        t.scheme_ = scheme_;
    }
    t.fragment_ = r.fragment_;
    return t;
}

namespace {

// Empties the value of every query item: names stay, so a log still says which parameters a
// URL carried; an item without '=' could be a bare secret and goes entirely. Items are split
// on '&' and ';' (separators kept).
std::string redactQuery(std::string_view q) {
    std::string out;
    size_t start = 0;
    // As in splitQuery(), <= reaches the last piece, but here each separator is copied. For
    // example, "token=abc&debug;x=1" gives "token=&;x=".
    while (start <= q.size()) {
        size_t end = q.find_first_of("&;", start);
        if (end == std::string_view::npos) end = q.size();
        const std::string_view piece = q.substr(start, end - start);
        const size_t eq = piece.find('=');
        if (eq != std::string_view::npos) out.append(piece.substr(0, eq + 1));
        if (end < q.size()) out += q[end];
        start = end + 1;
    }
    return out;
}

// RTMP URLs name the application first and the stream (often the secret stream key) after it.
bool isRtmpScheme(std::string_view scheme) {
    static constexpr std::string_view kSchemes[] = {"rtmp", "rtmpt", "rtmpe", "rtmpte", "rtmps", "rtmpts", "rtmfp"};
    // The scheme is lowercased here because redactURL's fallback passes raw text.
    const std::string s = lower(scheme);
    for (std::string_view k : kSchemes)
        if (s == k) return true;
    return false;
}

// A segment cut to its first two characters (a %XX escape or a UTF-8 sequence counts as one)
// and an ellipsis; one of up to three characters is the ellipsis alone.
std::string shortenedSegment(std::string_view segment) {
    std::vector<size_t> starts;
    for (size_t i = 0; i < segment.size();) {
        starts.push_back(i);
        const auto b = static_cast<unsigned char>(segment[i]);
        // The lead byte gives the unit length, and min() clips a sequence cut off at the end of
        // the segment. For example, "abcd" has four starts and gives "ab…", while "abc" gives "…"
        // alone.
        const size_t n = b == '%' ? 3 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        i += std::min(n, segment.size() - i);
    }
    if (starts.empty()) return "";
    std::string out;
    if (starts.size() > 3) out.assign(segment.substr(0, starts[2]));
    return out + "\u2026";
}

// The URL's text without user information and fragment, its query values emptied and, for
// an RTMP URL, its path shortened.
std::string redactedText(const URL& url) {
    URL u = url;
    u.setUser(std::nullopt);
    u.setPassword(std::nullopt);
    u.setFragment(std::nullopt);
    if (auto q = u.percentEncodedQuery()) u.setPercentEncodedQuery(redactQuery(*q));
    if (!isRtmpScheme(u.scheme())) return u.toString();
    const std::string path = u.percentEncodedPath();
    // The path is emptied so that toString() yields the scheme, authority and query alone. The
    // shortened path is then spliced back in just before '?'.
    u.setPercentEncodedPath("");
    const std::string text = u.toString();
    const size_t cut = u.percentEncodedQuery() ? text.find('?') : text.size();
    return text.substr(0, cut) + shortenedPath(path) + text.substr(cut);
}

}  // namespace

// The first non-empty segment is the application and is kept. Each later segment is shortened, so
// "/live/abcdef" gives "/live/ab…".
std::string shortenedPath(std::string_view path) {
    std::string out;
    bool application = true;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view segment = path.substr(start, slash - start);
        if (application) {
            out.append(segment);
            application = segment.empty();  // leading '/' (or "//"): the application is still ahead
        } else {
            out += shortenedSegment(segment);
        }
        if (slash < path.size()) out += '/';
        start = slash + 1;
    }
    return out;
}

std::string redactURL(const URL& url) { return redactedText(url); }

std::string redactURL(std::string_view text) {
    if (auto u = URL::parse(text)) return redactURL(*u);
    // Not a URL: keep what comes before the query or fragment, without user information.
    size_t cut = text.find_first_of("?#");
    std::string prefix(text.substr(0, cut));
    size_t authStart = prefix.find("://");
    const std::string scheme = authStart == std::string::npos ? std::string() : prefix.substr(0, authStart);
    authStart = authStart == std::string::npos ? 0 : authStart + 3;
    size_t authEnd = prefix.find('/', authStart);
    if (authEnd == std::string::npos) authEnd = prefix.size();
    size_t at = prefix.rfind('@', authEnd == 0 ? 0 : authEnd - 1);
    if (at != std::string::npos && at >= authStart && at < authEnd) {
        prefix.erase(authStart, at + 1 - authStart);
        authEnd -= at + 1 - authStart;
    }
    if (isRtmpScheme(scheme) && authEnd < prefix.size())
        prefix = prefix.substr(0, authEnd) + shortenedPath(prefix.substr(authEnd));
    // Control bytes and DEL are escaped so that one logged URL stays on one line. All other bytes
    // are kept.
    std::string out = escapeUnless(prefix, [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b != 0x7f;
    });
    // A fragment is dropped without a marker, while a query is replaced by "?[redacted]".
    if (cut != std::string_view::npos && text[cut] == '?') out += "?[redacted]";
    return out;
}

}  // namespace platform
