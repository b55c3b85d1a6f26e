#pragma once
// URLs as RFC 3986 describes them: parse a URI reference into its components, change
// components, and build the text back. Components are stored percent-encoded exactly as
// they were given; the plain accessors decode, the percentEncoded* ones do not.
//  - parse() never throws: bad input gives std::nullopt and, when asked, an Error
//    (domain kURLErrorDomain) saying what is wrong;
//  - IP literals are kept without their brackets (host() of "rtmp://[::1]:1935/" is "::1")
//    and bracketed again when the text is built; setHost() brackets an IPv6 address;
//  - the query is an ordered list of items; the item operations keep order and duplicates
//    and leave the untouched items byte for byte as they were;
//  - "+" in a query is a plain plus sign (no form decoding); the item encoders escape it.
//
// redactURL() is the one way a URL reaches a log line or a record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tidecast/Export.h>
#include <tidecast/platform/runtime/Error.h>

namespace platform {

inline constexpr const char* kURLErrorDomain = "platform.url";
// Error codes of kURLErrorDomain: which component made parse() fail.
enum URLErrorCode : long {
    kURLErrorEmpty = 1,
    kURLErrorScheme = 2,
    kURLErrorUserInfo = 3,
    kURLErrorHost = 4,
    kURLErrorPort = 5,
    kURLErrorPath = 6,
    kURLErrorQuery = 7,
    kURLErrorFragment = 8,
};

// Which part of a URL a text is meant for; each allows a different set of characters
// unescaped (RFC 3986 section 3).
enum class URLPart {
    User,         // userinfo before ':'
    Password,     // userinfo after ':'
    Host,         // a registered name
    Path,         // a whole path: '/' stays
    PathSegment,  // one segment: '/' is escaped
    Query,        // a whole query: '&' and '=' stay
    QueryName,    // a query item's name: '&', '=', '+' and '#' are escaped
    QueryValue,   // a query item's value: '&', '+' and '#' are escaped, '=' stays
    Fragment,
};

// Escapes every byte not allowed unescaped in `part` as %XX (upper-case hex); '%' itself
// is always escaped, so the result decodes back to `text`.
TIDECAST_API std::string percentEncode(std::string_view text, URLPart part);
// Decodes %XX sequences. A '%' not followed by two hex digits is an error (nullopt).
TIDECAST_API std::optional<std::string> percentDecode(std::string_view text);

struct TIDECAST_API URLQueryItem {
    std::string name;
    std::optional<std::string> value;  // nullopt: the item has no '=' ("?flag")

    bool operator==(const URLQueryItem&) const = default;
};

class TIDECAST_API URL {
public:
    URL() = default;

    // A URI reference: absolute ("rtmp://host/app") or relative ("../x?y"). The scheme is
    // lower-cased; everything else is kept as given. Ports above 65535 are refused.
    static std::optional<URL> parse(std::string_view text, ErrorPtr* error = nullptr);

    // Full text of the URL (RFC 3986 section 5.3).
    std::string toString() const;
    bool operator==(const URL& o) const { return toString() == o.toString(); }

    // --- components -------------------------------------------------------------------
    const std::string& scheme() const { return scheme_; }  // "" when relative
    bool isAbsolute() const { return !scheme_.empty(); }
    bool setScheme(std::string_view scheme);  // false (unchanged) when not a valid scheme

    bool hasAuthority() const { return hasAuthority_; }
    // userinfo@host:port as it appears in the text (host bracketed when an IP literal).
    std::string authority() const;

    std::optional<std::string> user() const;
    std::optional<std::string> password() const;
    void setUser(std::optional<std::string_view> user);
    void setPassword(std::optional<std::string_view> password);

    // Decoded host; IP literals without brackets ("::1", "fe80::1%eth0").
    std::string host() const;
    const std::string& percentEncodedHost() const { return host_; }
    bool hostIsIPLiteral() const { return ipLiteral_; }
    // host bracketed when needed, plus ":port" when there is a port: "[::1]:1935".
    std::string hostAndPort() const;
    // Replaces the host. An IPv6 address (optionally with a "%zone") is bracketed in the
    // text; "[...]" is taken as an IP literal; anything else is a registered name and is
    // percent-encoded. Returns false, leaving the URL unchanged, for an invalid literal.
    bool setHost(std::string_view host);
    // A copy with another host, or nullopt when setHost() refuses it.
    std::optional<URL> withHost(std::string_view host) const;

    std::optional<uint16_t> port() const { return port_; }
    void setPort(std::optional<uint16_t> port);

    std::string path() const;  // decoded
    const std::string& percentEncodedPath() const { return path_; }
    // Encodes `path` ('/' stays). With an authority, a non-empty path gains a leading '/'.
    void setPath(std::string_view path);
    bool setPercentEncodedPath(std::string_view path);  // false when not valid
    // Decoded segments of the path ("/a/b%2Fc/" gives "a", "b/c", "").
    std::vector<std::string> pathSegments() const;
    std::string lastPathComponent() const;
    // Appends one segment (encoded, so '/' inside it is escaped), adding '/' between.
    void appendPathComponent(std::string_view segment);

    std::optional<std::string> query() const;  // decoded; nullopt when there is no '?'
    const std::optional<std::string>& percentEncodedQuery() const { return query_; }
    void setQuery(std::optional<std::string_view> query);  // encodes like URLPart::Query
    bool setPercentEncodedQuery(std::optional<std::string_view> query);

    std::optional<std::string> fragment() const;
    const std::optional<std::string>& percentEncodedFragment() const { return fragment_; }
    void setFragment(std::optional<std::string_view> fragment);
    bool setPercentEncodedFragment(std::optional<std::string_view> fragment);

    // --- query items (split on '&', then on the first '='; empty pieces are skipped) ----
    std::vector<URLQueryItem> queryItems() const;
    // Replaces the whole query; an empty list removes the query.
    void setQueryItems(const std::vector<URLQueryItem>& items);
    bool hasQueryItem(std::string_view name) const;
    // Value of the first item with that name: nullopt when absent, "" for "?name".
    std::optional<std::string> queryValue(std::string_view name) const;
    std::vector<std::string> queryValues(std::string_view name) const;
    // Appends an item at the end, even when the name is already present.
    void addQueryItem(std::string_view name, std::optional<std::string_view> value);
    // Gives the first item with that name the value and removes the later ones; appends
    // the item when the name is absent.
    void setQueryItem(std::string_view name, std::optional<std::string_view> value);
    // Removes every item with that name; returns how many went.
    size_t removeQueryItems(std::string_view name);

    // --- references ---------------------------------------------------------------------
    // Resolves a reference against this URL (RFC 3986 section 5.2). This URL must be
    // absolute; otherwise, or when `reference` does not parse, the result is nullopt.
    std::optional<URL> resolve(std::string_view reference) const;
    URL resolve(const URL& reference) const;

private:
    std::string scheme_;
    bool hasAuthority_ = false;
    std::optional<std::string> user_;      // percent-encoded
    std::optional<std::string> password_;  // percent-encoded
    std::string host_;                     // percent-encoded, no brackets
    bool ipLiteral_ = false;
    std::optional<uint16_t> port_;
    std::string path_;                     // percent-encoded
    std::optional<std::string> query_;     // percent-encoded, without '?'
    std::optional<std::string> fragment_;  // percent-encoded, without '#'
};

// Makes a URL text safe to log or store: keeps scheme, host, port and path and the name of
// every query item, but empties every item's value (items split on '&' and ';'; an item
// without '=' goes entirely), so "rtmp://h/hub/title?key=abc&x=1" keeps "?key=&x=". The user
// information (user:password@) and the fragment are dropped. In an RTMP URL (the rtmp*
// schemes and rtmfp) every path segment after the application is shortened as shortenedPath
// does: "rtmp://h/live/streamkey/sub?sign=1" becomes "rtmp://h/live/st…/…?sign=".
// Text that does not parse as a URL keeps only what comes before the first '?' or '#',
// without user information, shortened the same way and with control characters escaped,
// followed by "?[redacted]" when it had a query part.
TIDECAST_API std::string redactURL(std::string_view text);
TIDECAST_API std::string redactURL(const URL& url);
// An RTMP path with every segment after the first (the application) cut to its first two
// characters and an ellipsis, or to the ellipsis alone when it has at most three:
// "/live/streamkey" gives "/live/st…". Stream names are often the secret stream key.
TIDECAST_API std::string shortenedPath(std::string_view path);

}  // namespace platform
