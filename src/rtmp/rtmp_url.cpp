/*
 * Splits an RTMP URL into protocol, host, port, application and play path, and optionally the
 * value of a "domain=" query parameter. ROVA_RTMP_ParseURL2 does the split and passes the
 * play-path text to ROVA_RTMP_ParsePlaypath, which normalises it. Host, application and domain are
 * views into the caller's URL, so they stay valid only while that text lives. The play path is
 * copied into the caller's string.
 */
#include "rtmp/rtmp_url.h"

#include <cctype>
#include <cstring>
#include <string_view>

#include <tidecast/platform/foundation/URL.h>
#include "rtmp/rtmp_internal.h"
#include "rtmp/rtmp_log.h"

// The index is the protocol number (RTMPS 4, RTMFP 8). Slots 6 and 7 hold no scheme, and the
// lookup skips them.
const char ROVA_RTMPProtocolStrings[9][7] = {"RTMP", "RTMPT", "RTMPE", "RTMPTE", "RTMPS", "RTMPTS", "", "", "RTMFP"};
const char ROVA_RTMPProtocolStringsLower[9][7] = {"rtmp", "rtmpt", "rtmpe", "rtmpte", "rtmps", "rtmpts", "", "", "rtmfp"};

namespace {

using rtmpint::equalsNoCase;
using rtmpint::hexValue;

// Matches the text before "://" against the lower-case table without regard to case, and the
// matching index is the protocol. An unknown scheme sets *known false and falls back to plain
// RTMP, so parsing carries on.
int schemeProtocol(std::string_view scheme, bool* known) {
    *known = true;
    for (int i = 0; i < 9; ++i) {
        if (ROVA_RTMPProtocolStringsLower[i][0] && equalsNoCase(scheme, ROVA_RTMPProtocolStringsLower[i])) return i;
    }
    *known = false;
    return ROVA_RTMP_PROTOCOL_RTMP;
}

}  // namespace

int ROVA_RTMP_ParseURL2(const char* url, int* protocol, ROVA_Text* host, unsigned int* port,
                        std::string* playpath, ROVA_Text* app, ROVA_Text* domain) {
    if (!url || !protocol || !host || !port || !playpath || !app) return 0;
    ROVA_RTMP_Log(ROVA_RTMP_LOGINFO, "%s, url: %s, protocol: %d, port: %u", __func__,
                  platform::redactURL(std::string(url)).c_str(), *protocol, *port);
    ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "Parsing...");
    *protocol = ROVA_RTMP_PROTOCOL_RTMP;
    *port = 0;
    playpath->clear();
    *app = AV_empty;

    // The outputs are already reset at this point. A URL without "://" therefore returns 0 with
    // protocol RTMP, port 0 and an empty application and play path.
    const char* sep = std::strstr(url, "://");
    if (!sep) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "RTMP URL: No :// in url!");
        return 0;
    }
    bool known = false;
    *protocol = schemeProtocol(std::string_view(url, static_cast<size_t>(sep - url)), &known);
    if (!known) ROVA_RTMP_Log(ROVA_RTMP_LOGWARNING, "Unknown protocol!\n");

    const char* p = sep + 3;
    if (*p == '\0') {
        ROVA_RTMP_Log(ROVA_RTMP_LOGWARNING, "No hostname in URL!");
        return 0;
    }
    const char* end = p + std::strlen(p);
    const char* colon = std::strchr(p, ':');
    const char* slash = std::strchr(p, '/');
    const char* hostEnd = end;
    if (colon && (!slash || colon < slash)) {
        hostEnd = colon;
    } else if (slash) {
        hostEnd = slash;
    }
    const auto hostLen = static_cast<size_t>(hostEnd - p);
    if (hostLen < 256) {
        *host = ROVA_Text{p, static_cast<int>(hostLen)};
    } else {
        ROVA_RTMP_Log(ROVA_RTMP_LOGWARNING, "Hostname exceeds 255 characters!");
    }
    if (*hostEnd == ':') {
        unsigned value = 0;
        // Reads digits up to the first non-digit and stops once the value reaches 65536, which is
        // then rejected and leaves *port at 0.
        for (const char* d = hostEnd + 1; std::isdigit(static_cast<unsigned char>(*d)); ++d) {
            value = value * 10 + static_cast<unsigned>(*d - '0');
            if (value >= 65536) break;
        }
        if (value < 65536) {
            *port = value;
        } else {
            ROVA_RTMP_Log(ROVA_RTMP_LOGWARNING, "Invalid port number!");
        }
    }
    if (!slash) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGWARNING, "No application or playpath in URL!");
        return 1;
    }
    p = slash + 1;

    // With a domain destination, "domain=" after the '?' ends what application and play
    // path can take; the parameters after it are dropped with it.
    const char* query = std::strchr(sep + 3, '?');
    if (domain && query) {
        if (const char* d = std::strstr(query, "domain=")) {
            const char* value = d + 7;
            const char* valueEnd = std::strchr(value, '&');
            if (!valueEnd) valueEnd = value + std::strlen(value);
            const auto len = static_cast<size_t>(valueEnd - value);
            if (len < 256) *domain = ROVA_Text{value, static_cast<int>(len)};
            // Moves end to the character just before "domain=", so that '&' or '?' and everything
            // after it leave the application and play path. The clamp on the next line handles a
            // "domain=" that sits before the first '/'.
            end = d - 1;
        }
    }
    if (end < p) end = p;

    const std::string_view rest(p, static_cast<size_t>(end - p));
    const size_t q = rest.find('?');
    const char* playStart = nullptr;
    size_t appLen;
    // With a '?' and "slist=", the whole rest becomes the application and the play path starts at
    // the '?', so ParsePlaypath takes the name from the slist value.
    if (q != std::string_view::npos && rest.find("slist=") != std::string_view::npos) {
        appLen = rest.size();
        playStart = p + q;
    } else if (rest.substr(0, 9) == "ondemand/") {
        appLen = 8;
    } else {
        // Otherwise the application keeps up to two path parts. "live/stream" gives "live" and
        // "stream", "live/inst/stream" gives "live/inst" and "stream", and "live" alone gives no
        // play path.
        const size_t s1 = rest.find('/');
        if (s1 == std::string_view::npos) {
            appLen = rest.size();
        } else {
            const size_t s2 = rest.find('/', s1 + 1);
            appLen = s2 == std::string_view::npos ? s1 : s2;
        }
    }
    *app = ROVA_Text{appLen > 0 ? p : nullptr, static_cast<int>(appLen)};
    if (!playStart) {
        playStart = p + appLen;
        if (playStart < end && *playStart == '/') ++playStart;
    }
    ROVA_Text in{playStart, static_cast<int>(end - playStart)};
    if (in.len > 0) ROVA_RTMP_ParsePlaypath(&in, playpath);
    return 1;
}

int ROVA_RTMP_ParseURL(const char* url, int* protocol, ROVA_Text* host, unsigned int* port, std::string* playpath,
                       ROVA_Text* app) {
    return ROVA_RTMP_ParseURL2(url, protocol, host, port, playpath, app, nullptr);
}

// Turns play-path text into the name to send. "dir/clip.mp4" becomes "mp4:dir/clip", "clip.flv"
// becomes "clip", and "%20" becomes a space.
void ROVA_RTMP_ParsePlaypath(const ROVA_Text* in, std::string* out) {
    if (!out) return;
    out->clear();
    if (!in || !in->ptr || in->len <= 0) return;
    const std::string_view text(in->ptr, static_cast<size_t>(in->len));
    std::string_view path = text;
    bool fromList = false;
    if (text[0] == '?') {
        const size_t s = text.find("slist=");
        if (s != std::string_view::npos) {
            path = text.substr(s + 6);
            path = path.substr(0, path.find('&'));
            fromList = true;
        }
    }

    const char* prefix = nullptr;
    size_t extAt = std::string_view::npos;  // where the dropped extension starts
    if (path.size() >= 4) {
        const size_t q = path.find('?');
        // The extension is looked for just before any '?', so "clip.mp4?t=1" becomes
        // "mp4:clip?t=1".
        const size_t extEnd = q == std::string_view::npos ? path.size() : q;
        if (extEnd >= 4) {
            const std::string_view ext = path.substr(extEnd - 4, 4);
            if (ext == ".f4v" || ext == ".mp4") {
                prefix = "mp4:";
                extAt = extEnd - 4;
            } else if (ext == ".flv" && !fromList) {
                extAt = extEnd - 4;
            } else if (ext == ".mp3") {
                prefix = "mp3:";
                extAt = extEnd - 4;
            }
        }
    }
    // A name that already carries its prefix, such as "mp4:clip.mp4", is copied unchanged,
    // extension included.
    if (prefix && path.substr(0, 4) == prefix) {
        prefix = nullptr;
        extAt = std::string_view::npos;
    }

    out->reserve(path.size() + 4);
    if (prefix) out->append(prefix);
    for (size_t i = 0; i < path.size(); ++i) {
        // Skips the four extension bytes: three here plus the loop's own step.
        if (i == extAt) {
            i += 3;
            continue;
        }
        // Decodes "%XY" only when both digits are hex and lie inside the text. Otherwise the '%'
        // is copied as is. The extension test above ran on the undecoded text.
        if (path[i] == '%' && i + 2 < path.size()) {
            const int hi = hexValue(path[i + 1]);
            const int lo = hexValue(path[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out->push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out->push_back(path[i]);
    }
}
