/*
 * Finds the SSID of a connected wireless interface through generic netlink. currentSsid() opens a
 * generic socket, resolves the nl80211 family id by name through the controller, then dumps every
 * wireless interface and parses each reply with parseInterfaceDump(). The last interface that
 * reports a non-empty SSID wins. SSID bytes are arbitrary, so they are turned into valid UTF-8
 * before being returned.
 */
#include "platform/net/WifiInfo.h"

#include <linux/genetlink.h>
#include <linux/nl80211.h>
#include <unistd.h>

#include <cstring>

#include "platform/net/Netlink.h"

namespace platform {

namespace {

// Walks the netlink attributes in a byte range, passing each attribute's type without its flag
// bits, together with its payload. The walk stops at a length shorter than a header or one that
// runs past the range.
template <class F>
void forEachAttribute(const uint8_t* data, size_t len, F&& f) {
    while (len >= NLA_HDRLEN) {
        nlattr a;
        std::memcpy(&a, data, sizeof a);
        if (a.nla_len < NLA_HDRLEN || a.nla_len > len) return;
        f(a.nla_type & NLA_TYPE_MASK, data + NLA_HDRLEN, static_cast<size_t>(a.nla_len - NLA_HDRLEN));
        size_t step = NLA_ALIGN(a.nla_len);
        // The last attribute may lack its padding, so a step that reaches the end stops the walk
        // instead of underflowing len.
        if (step >= len) return;
        data += step;
        len -= step;
    }
}

// Returns the family id, or -1 when the controller answers with an error or sends no id.
int resolveFamily(int fd, const char* name) {
    genlmsghdr g{};
    g.cmd = CTRL_CMD_GETFAMILY;
    g.version = 1;
    auto msg = netlink::Builder(GENL_ID_CTRL, NLM_F_REQUEST, &g, sizeof g)
                   .attribute(CTRL_ATTR_FAMILY_NAME, name, std::strlen(name) + 1)
                   .take();
    int id = -1;
    auto r = netlink::exchange(fd, std::move(msg), [&](const nlmsghdr* h) {
        if (h->nlmsg_len < NLMSG_LENGTH(GENL_HDRLEN)) return;
        auto* p = static_cast<const uint8_t*>(NLMSG_DATA(h)) + GENL_HDRLEN;
        forEachAttribute(p, h->nlmsg_len - NLMSG_LENGTH(GENL_HDRLEN), [&](uint16_t type, const uint8_t* d, size_t n) {
            if (type == CTRL_ATTR_FAMILY_ID && n >= sizeof(uint16_t)) {
                uint16_t v;
                std::memcpy(&v, d, sizeof v);
                id = v;
            }
        });
    });
    return r == netlink::Result::Ok ? id : -1;
}

}  // namespace

std::vector<WifiInfo::Interface> WifiInfo::parseInterfaceDump(const uint8_t* data, size_t len, uint16_t family) {
    std::vector<Interface> out;
    size_t left = len;
    for (auto* h = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        // Messages of other families, and ones too short for the generic header, are skipped.
        if (h->nlmsg_type != family || h->nlmsg_len < NLMSG_LENGTH(GENL_HDRLEN)) continue;
        auto* g = static_cast<const genlmsghdr*>(NLMSG_DATA(h));
        if (g->cmd != NL80211_CMD_NEW_INTERFACE) continue;
        Interface iface;
        auto* p = reinterpret_cast<const uint8_t*>(g) + GENL_HDRLEN;
        forEachAttribute(p, h->nlmsg_len - NLMSG_LENGTH(GENL_HDRLEN), [&](uint16_t type, const uint8_t* d, size_t n) {
            if (type == NL80211_ATTR_IFNAME) {
                iface.name.assign(reinterpret_cast<const char*>(d), strnlen(reinterpret_cast<const char*>(d), n));
            } else if (type == NL80211_ATTR_SSID && n <= 32) {
                iface.ssid = std::string(reinterpret_cast<const char*>(d), n);
            }
        });
        out.push_back(std::move(iface));
    }
    return out;
}

std::optional<std::string> WifiInfo::currentSsid() {
    int fd = netlink::open(NETLINK_GENERIC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> answer;
    int family = resolveFamily(fd, NL80211_GENL_NAME);  // absent without wireless support
    // resolveFamily returns -1 on failure; only a positive id is used.
    if (family > 0) {
        genlmsghdr g{};
        g.cmd = NL80211_CMD_GET_INTERFACE;
        g.version = 0;
        auto msg = netlink::Builder(static_cast<uint16_t>(family), NLM_F_REQUEST | NLM_F_DUMP, &g, sizeof g).take();
        // The exchange result is ignored, so an SSID that arrived before a failure is still
        // returned.
        netlink::exchange(fd, std::move(msg), [&](const nlmsghdr* h) {
            for (auto& iface : parseInterfaceDump(reinterpret_cast<const uint8_t*>(h), h->nlmsg_len,
                                                  static_cast<uint16_t>(family))) {
                // A later interface with an SSID overwrites an earlier one.
                if (iface.ssid && !iface.ssid->empty()) answer = toValidUtf8(*iface.ssid);
            }
        });
    }
    ::close(fd);
    return answer;
}

std::string WifiInfo::toValidUtf8(const std::string& bytes) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size(), i = 0;
    while (i < n) {
        unsigned char c = s[i];
        // Sequence length from the lead byte: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3, 11110xxx
        // 4; continuation bytes and 0xF8 and above give 0.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
        if (ok && len > 1) {
            // The mask keeps the lead byte's payload bits: length 2 gives 0x1F, length 3 gives
            // 0x0F, length 4 gives 0x07.
            uint32_t cp = c & (0xFF >> (len + 1));
            for (size_t k = 1; k < len; ++k) cp = cp << 6 | (s[i + k] & 0x3F);
            static const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
            // Rejects overlong forms, values past U+10FFFF and surrogates; for example, C0 80
            // decodes to 0, which is below 0x80, so it is replaced.
            ok = cp >= minimum[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (ok) {
            out.append(bytes, i, len);
            i += len;
        } else {
            out += kReplacement;
            // Only the bad lead byte is replaced and decoding resumes at the next byte, so C0 80
            // becomes two replacement characters.
            ++i;
        }
    }
    return out;
}

}  // namespace platform
