// Set-up of a connection record: options (copied into the record), the push URL and the
// tcUrl rules, write mode.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "rtmp/rtmp.h"
#include "rtmp/rtmp_internal.h"

namespace {

// The order of these types indexes kTypeNames, which logOptions uses to print each option's type.
enum OptType { kString, kInteger, kBoolean, kConn };

enum Target {
    kSocks, kApp, kTcUrl, kPageUrl, kSwfUrl, kFlashVer, kExtras, kPlaypath, kPlaylist, kLive,
    kSubscribe, kToken, kSwfVfy, kSwfAge, kStart, kStop, kBuffer, kTimeout
};

// One recognised option: its name, how its value is read, which record field it sets, and its help
// text for the unknown-option listing.
struct Option {
    ROVA_Text name;
    OptType type;
    Target target;
    // The lFlags bit that a true boolean value sets; 0 for every non-boolean option.
    int flag;
    const char* help;
};

// Searched in order by ROVA_RTMP_SetOpt and printed in this order when a name is unknown; names
// are compared without regard to case.
const Option kOptions[] = {
    {ROVA_TEXT("socks"), kString, kSocks, 0, "Use the specified SOCKS proxy"},
    {ROVA_TEXT("app"), kString, kApp, 0, "Name of target app on server"},
    {ROVA_TEXT("tcUrl"), kString, kTcUrl, 0, "URL to played stream"},
    {ROVA_TEXT("pageUrl"), kString, kPageUrl, 0, "URL of played media's web page"},
    {ROVA_TEXT("swfUrl"), kString, kSwfUrl, 0, "URL to player SWF file"},
    {ROVA_TEXT("flashver"), kString, kFlashVer, 0, "Flash version string (default MAC 10,0,32,18)"},
    {ROVA_TEXT("conn"), kConn, kExtras, 0, "Append arbitrary AMF data to Connect message"},
    {ROVA_TEXT("playpath"), kString, kPlaypath, 0, "Path to target media on server"},
    {ROVA_TEXT("playlist"), kBoolean, kPlaylist, ROVA_RTMP_LF_PLST, "Set playlist before play command"},
    {ROVA_TEXT("live"), kBoolean, kLive, ROVA_RTMP_LF_LIVE, "Stream is live, no seeking possible"},
    {ROVA_TEXT("subscribe"), kString, kSubscribe, 0, "Stream to subscribe to"},
    {ROVA_TEXT("token"), kString, kToken, 0, "Key for SecureToken response"},
    {ROVA_TEXT("swfVfy"), kBoolean, kSwfVfy, ROVA_RTMP_LF_SWFV, "Perform SWF Verification"},
    {ROVA_TEXT("swfAge"), kInteger, kSwfAge, 0, "Number of days to use cached SWF hash"},
    {ROVA_TEXT("start"), kInteger, kStart, 0, "Stream start position in milliseconds"},
    {ROVA_TEXT("stop"), kInteger, kStop, 0, "Stream stop position in milliseconds"},
    {ROVA_TEXT("buffer"), kInteger, kBuffer, 0, "Buffer time in milliseconds"},
    {ROVA_TEXT("timeout"), kInteger, kTimeout, 0, "Session timeout in seconds"},
};

// Must stay in the same order as OptType, since an option's type is used directly as the index.
const char* const kTypeNames[] = {"string", "integer", "boolean", "AMF"};

using rtmpint::hexValue;

// A negative length never matches, and a null pointer counts as empty text.
bool equalsNoCase(const ROVA_Text& a, std::string_view b) {
    return a.len >= 0 && rtmpint::equalsNoCase(std::string_view(a.ptr ? a.ptr : "", static_cast<size_t>(a.len)), b);
}

// A C integer literal (decimal, 0x hexadecimal, leading-0 octal), clamped to int.
int parseInteger(std::string_view text) {
    // strtoll needs a NUL-terminated string, which a string_view need not be, so the text is
    // copied first.
    const std::string s(text);
    // Base 0 picks the radix from the prefix: "0x10" gives 16 and "010" gives 8. Trailing junk is
    // ignored, and text with no digits gives 0.
    const long long v = std::strtoll(s.c_str(), nullptr, 0);
    // Out-of-range values are clamped: "99999999999" gives INT_MAX.
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// Only these four words count as true, in any case, so "Yes" is true and "2" is false.
bool isTrue(const ROVA_Text& v) {
    return equalsNoCase(v, "1") || equalsNoCase(v, "on") || equalsNoCase(v, "yes") || equalsNoCase(v, "true");
}

// The innermost "conn" object still open, or the extras list itself.
ROVA_AMFPropList* innermost(ROVA_RTMP* r) {
    // Walks down at most edepth levels, each time following the last property while it is an
    // object. With edepth 2 it returns the list of the object nested inside the last object of
    // extras.
    ROVA_AMFPropList* list = &r->m_link.extras;
    for (int i = 0; i < r->m_link.edepth && list->count > 0; ++i) {
        ROVA_AMFProp& last = list->props[list->count - 1];
        if (last.type != ROVA_AMF_OBJECT) break;
        list = &last.value.object;
    }
    return list;
}

// One "conn" value: "T:value" or, inside an object, "NT:name:value".
bool parseConn(ROVA_RTMP* r, std::string_view text) {
    if (text.size() < 2) return false;
    ROVA_AMFProp prop{};
    prop.name = AV_empty;
    char type;
    std::string_view value;
    if (text[1] == ':') {
        type = text[0];
        value = text.substr(2);
    } else if (text.size() >= 3 && text[0] == 'N' && text[2] == ':') {
        type = text[1];
        // The named form takes only B, N, S or O, so a named null ("NZ:...") is rejected.
        if (type != 'B' && type != 'N' && type != 'S' && type != 'O') return false;
        if (r->m_link.edepth <= 0) return false;  // a named value belongs inside an object
        const std::string_view rest = text.substr(3);
        const size_t colon = rest.find(':');
        if (colon == std::string_view::npos) return false;
        // The name is stored in the record, so it outlives the caller's text.
        prop.name = rtmpint::storeText(r, rest.substr(0, colon));
        value = rest.substr(colon + 1);
    } else {
        return false;
    }
    switch (type) {
        case 'B':
            prop.type = ROVA_AMF_BOOLEAN;
            // The value is read as an integer, so "B:0x1" is true and "B:0" is false.
            prop.value.number = parseInteger(value) != 0 ? 1.0 : 0.0;
            break;
        case 'N':
            prop.type = ROVA_AMF_NUMBER;
            prop.value.number = std::strtod(std::string(value).c_str(), nullptr);
            break;
        case 'S':
            prop.type = ROVA_AMF_STRING;
            prop.value.text = rtmpint::storeText(r, value);
            break;
        case 'Z':
            prop.type = ROVA_AMF_NULL;
            break;
        case 'O':
            // "O:0" closes the innermost open object without adding a property; it fails when no
            // object is open.
            if (parseInteger(value) == 0) {
                if (r->m_link.edepth <= 0) return false;
                r->m_link.edepth--;
                return true;
            }
            // Opening another object past ROVA_AMF_MAX_DEPTH levels is refused.
            if (r->m_link.edepth >= ROVA_AMF_MAX_DEPTH) return false;
            prop.type = ROVA_AMF_OBJECT;
            prop.value.object = ROVA_AMFPropList{0, nullptr};
            break;
        default:
            return false;
    }
    // The property is added to the current innermost list before edepth grows. A new object
    // therefore lands in its enclosing list and only afterwards becomes the innermost one.
    if (!ROVA_AMF_AddProp(innermost(r), &prop)) return false;
    if (type == 'O') r->m_link.edepth++;
    return true;
}

void logOptions(const ROVA_Text* name) {
    ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "Unknown option %.*s", name->len, name->ptr ? name->ptr : "");
    ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "Valid ROVA_RTMP options are:\n");
    for (const Option& o : kOptions) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "%10s %-7s  %s\n", o.name.ptr, kTypeNames[o.type], o.help);
    }
}

}  // namespace

// Finds the option by name, with the same length and any case, and stores the value in the
// record's link. It returns 1 on success and 0 on bad arguments, an unknown name, or a conn value
// that does not parse. Only an unknown name fills error and logs the list of valid options.
int ROVA_RTMP_SetOpt(ROVA_RTMP* r, const ROVA_Text* name, const ROVA_Text* value, ROVA_RTMPError* error) {
    if (!r || !name || !value || name->len < 0 || value->len < 0) return 0;
    const std::string_view val(value->ptr ? value->ptr : "", static_cast<size_t>(value->len));
    for (const Option& o : kOptions) {
        if (o.name.len != name->len || !equalsNoCase(*name, std::string_view(o.name.ptr, static_cast<size_t>(o.name.len)))) {
            continue;
        }
        ROVA_RTMPLink& link = r->m_link;
        switch (o.type) {
            case kString: {
                // Every string option is copied into the record, so the caller's value need not
                // outlive the call.
                const ROVA_Text copy = rtmpint::storeText(r, val);
                switch (o.target) {
                    case kSocks: link.sockshost = copy; break;
                    case kApp: link.app = copy; break;
                    case kTcUrl:
                        link.tcUrl = copy;
                        // A tcUrl given as an option is not derived, so the derived flag is
                        // cleared. ROVA_RTMP_SetupURL then leaves tcUrl alone.
                        link.lFlags &= ~ROVA_RTMP_LF_FTCU;
                        r->m_tcUrlFromOption = true;
                        break;
                    case kPageUrl: link.pageUrl = copy; break;
                    case kSwfUrl: link.swfUrl = copy; break;
                    case kFlashVer: link.flashVer = copy; break;
                    case kPlaypath: link.playpath = copy; break;
                    case kSubscribe: link.subscribepath = copy; break;
                    case kToken: link.token = copy; break;
                    default: break;
                }
                return 1;
            }
            case kInteger: {
                const int v = parseInteger(val);
                switch (o.target) {
                    case kSwfAge: link.swfAge = v; break;
                    case kStart: link.seekTime = v; break;
                    case kStop: link.stopTime = v; break;
                    case kBuffer: r->m_bufferMs = v; break;
                    case kTimeout: link.timeout = v; break;
                    default: break;
                }
                return 1;
            }
            case kBoolean:
                // A value other than the four true words leaves the flag as it was.
                if (isTrue(*value)) link.lFlags |= o.flag;
                return 1;
            case kConn:
                // A conn failure returns 0 without filling error.
                return parseConn(r, val) ? 1 : 0;
        }
    }
    if (error) {
        rtmpint::setError(error, ROVA_RTMP_ERROR_UNKNOWN_OPTION,
                          "Unknown option " + std::string(name->ptr ? name->ptr : "", static_cast<size_t>(name->len)));
    }
    logOptions(name);
    return 0;
}

// Parses the URL into the link, applies the name=value options written after the first blank,
// derives tcUrl unless an option gave it, and fills in a default port. Any parse or option failure
// returns 0, but fields already set stay set.
int ROVA_RTMP_SetupURL(ROVA_RTMP* r, const char* url, ROVA_RTMPError* error) {
    if (!r || !url) return 0;
    // The record keeps its own copy: host, app and domain point into it for its whole life.
    const ROVA_Text stored = rtmpint::storeText(r, url);
    if (!stored.ptr) return 0;
    // Writing into the record's own copy is what lets the NUL below split the URL from its
    // options.
    char* buf = const_cast<char*>(stored.ptr);
    char* options = std::strchr(buf, ' ');
    // From here buf holds only the URL, which is what ROVA_RTMP_ParseURL2 and the tcUrl rules
    // read.
    if (options) *options++ = '\0';
    const size_t urlLen = std::strlen(buf);

    ROVA_RTMPLink& link = r->m_link;
    int protocol = 0;
    unsigned port = 0;
    std::string playpath;
    ROVA_Text app = AV_empty;
    if (!ROVA_RTMP_ParseURL2(buf, &protocol, &link.hostname, &port, &playpath, &app, &link.domain)) return 0;
    link.protocol = protocol;
    // The parsed port is kept only in its low 16 bits.
    link.port = static_cast<uint16_t>(port);
    link.app = app;
    link.playpath0 = playpath.empty() ? AV_empty : rtmpint::storeText(r, playpath);
    link.playpath = link.playpath0;

    // Options after the URL: blank-separated name=value items, "\xx" escapes in values.
    for (char* p = options; p && *p;) {
        while (*p == ' ') ++p;
        if (!*p) break;
        char* eq = std::strchr(p, '=');
        // An item without '=' ends the option list, and whatever follows it is ignored.
        if (!eq) break;
        // The name points into the record's buffer; the value is assembled locally, and
        // ROVA_RTMP_SetOpt stores copies of what it keeps.
        const ROVA_Text name{p, static_cast<int>(eq - p)};
        char* v = eq + 1;
        char* end = std::strchr(v, ' ');
        if (!end) end = v + std::strlen(v);
        std::string value;
        for (char* q = v; q < end; ++q) {
            if (*q == '\\') {
                // A backslash needs two hex digits after it within the item; otherwise the whole
                // setup fails. For example, "\41" yields the byte 4*16+1 = 65.
                if (end - q < 3) return 0;
                const int hi = hexValue(q[1]);
                const int lo = hexValue(q[2]);
                if (hi < 0 || lo < 0) return 0;
                value.push_back(static_cast<char>(hi * 16 + lo));
                q += 2;
            } else {
                value.push_back(*q);
            }
        }
        const ROVA_Text val{value.data(), static_cast<int>(value.size())};
        // The first option that fails makes the whole setup fail.
        if (!ROVA_RTMP_SetOpt(r, &name, &val, error)) return 0;
        p = end;
    }

    if (!r->m_tcUrlFromOption) {
        const auto at = reinterpret_cast<uintptr_t>(link.app.ptr);
        const auto begin = reinterpret_cast<uintptr_t>(buf);
        // Checks whether app points into the URL text itself rather than into text stored
        // elsewhere, such as an app option.
        const bool appInUrl = link.app.len > 0 && at >= begin && at < begin + urlLen;
        if (link.app.len <= 0) {
            // With no app, tcUrl is the whole URL.
            link.tcUrl = ROVA_Text{buf, static_cast<int>(urlLen)};
        } else if (link.domain.len <= 0 && appInUrl) {
            link.tcUrl = ROVA_Text{buf, static_cast<int>(link.app.ptr + link.app.len - buf)};
        } else {
            // Only this branch puts the port into the text, so it needs 1935 before formatting.
            if (!link.port) link.port = 1935;
            const ROVA_Text& host = link.domain.len > 0 ? link.domain : link.hostname;
            char tc[1024];
            const int n = std::snprintf(tc, sizeof tc, "%s://%.*s:%d/%.*s",
                                        ROVA_RTMPProtocolStringsLower[link.protocol & 0x0f], host.len,
                                        host.ptr ? host.ptr : "", link.port, link.app.len, link.app.ptr ? link.app.ptr : "");
            if (n > 0) {
                // snprintf returns the length it wanted, so the length is capped at 1023 when the
                // text did not fit in tc.
                link.tcUrl = rtmpint::storeText(r, std::string_view(tc, std::min<size_t>(static_cast<size_t>(n), sizeof tc - 1)));
                // Marks tcUrl as derived; a later tcUrl option clears this mark.
                link.lFlags |= ROVA_RTMP_LF_FTCU;
            }
        }
    }
    if (!link.port) {
        // SSL is tested first, so a protocol with both SSL and HTTP bits gets 443.
        if (link.protocol & ROVA_RTMP_FEATURE_SSL) {
            link.port = 443;
        } else if (link.protocol & ROVA_RTMP_FEATURE_HTTP) {
            link.port = 80;
        } else {
            link.port = 1935;
        }
    }
    return 1;
}

void ROVA_RTMP_EnableWrite(ROVA_RTMP* r) {
    // A null record is ignored; otherwise the write feature bit is added to the protocol.
    if (r) r->m_link.protocol |= ROVA_RTMP_FEATURE_WRITE;
}
