// The command messages the library sends during a publish (and its protocol control
// answers), each built in a fixed buffer and sent through the chunk stream.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "rtmp/rtmp.h"
#include "rtmp/rtmp_internal.h"

namespace {

// Body capacities in bytes handed to Command; kConnectBody is also the largest, since the
// constructor clamps any larger room to it and buf_ is sized by it.
constexpr size_t kConnectBody = 4078;
constexpr size_t kPathBody = 1006;  // commands that carry the play path
// Room for the commands that carry neither the play path nor the connect object.
constexpr size_t kSmallBody = 238;

// An AMF0 command body under construction; a value that does not fit spoils the command.
class Command {
public:
    // end_ is fixed here: the body starts ROVA_RTMP_MAX_HEADER_SIZE bytes into buf_, so that much
    // space always lies ahead of it, and end_ sits min(room, kConnectBody) bytes later; e.g.
    // Command(kSmallBody) stops encoding 238 bytes into the body even though buf_ holds more.
    explicit Command(size_t room)
        : end_(buf_.data() + ROVA_RTMP_MAX_HEADER_SIZE + std::min(room, kConnectBody)), enc_(body()) {}

    char* body() { return buf_.data() + ROVA_RTMP_MAX_HEADER_SIZE; }
    char* end() { return end_; }
    // Hands out the cursor by reference so a caller can write raw AMF bytes between chained
    // appends; setting it to nullptr spoils the command exactly as a failed append does.
    char*& cursor() { return enc_; }

    // Each append is skipped once the cursor is null, so after the first encoder that returns null
    // every later call is a no-op and send drops the whole command.
    Command& string(const ROVA_Text& t) {
        if (enc_) enc_ = ROVA_AMF_EncodeString(enc_, end_, &t);
        return *this;
    }
    Command& number(double v) {
        if (enc_) enc_ = ROVA_AMF_EncodeNumber(enc_, end_, v);
        return *this;
    }
    // Writes the one-byte AMF null marker by hand, spoiling the command when not even one byte is
    // left.
    Command& null() {
        if (enc_ && enc_ < end_) {
            *enc_++ = ROVA_AMF_NULL;
        } else {
            enc_ = nullptr;
        }
        return *this;
    }

    // Returns 0 and sends nothing when the command was spoiled, leaving error untouched; otherwise
    // the body size is how far the cursor moved, e.g. a cursor 30 bytes past body() sends a
    // 30-byte invoke message on chunk stream csid.
    int send(ROVA_RTMP* r, int csid, uint8_t headerType, int32_t streamId, uint32_t timestamp, bool queue,
             ROVA_RTMPError* error = nullptr) {
        if (!enc_) {
            ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "%s, command does not fit its buffer, dropped", __func__);
            return 0;
        }
        ROVA_RTMPPacket p{};
        p.m_chunkStreamId = csid;
        p.m_headerType = headerType;
        p.m_messageType = ROVA_RTMP_PACKET_TYPE_INVOKE;
        p.m_timestamp = timestamp;
        p.m_messageStreamId = streamId;
        p.m_body = body();
        p.m_bodySize = static_cast<uint32_t>(enc_ - body());
        return ROVA_RTMP_SendPacket(r, &p, queue ? 1 : 0, error);
    }

private:
    // Sized for the largest body plus the header room; every Command holds this whole array
    // itself, whatever room it was given.
    std::array<char, ROVA_RTMP_MAX_HEADER_SIZE + kConnectBody> buf_{};
    char* end_;
    char* enc_;
};

// A protocol control message with a small binary body on chunk stream 2.
int sendControl(ROVA_RTMP* r, uint8_t type, uint8_t headerType, const char* data, uint32_t size, ROVA_RTMPError* error) {
    // The body is copied behind header room as in Command; size must stay within 16, the space
    // left after the header, and callers pass 4, 6 or 10.
    std::array<char, ROVA_RTMP_MAX_HEADER_SIZE + 16> buf{};
    std::copy(data, data + size, buf.data() + ROVA_RTMP_MAX_HEADER_SIZE);
    ROVA_RTMPPacket p{};
    p.m_chunkStreamId = 2;
    p.m_headerType = headerType;
    p.m_messageType = type;
    p.m_body = buf.data() + ROVA_RTMP_MAX_HEADER_SIZE;
    p.m_bodySize = size;
    return ROVA_RTMP_SendPacket(r, &p, 0, error);
}

// Pre-increments the record's shared counter, so each command gets the next number: a count of 4
// yields transaction 5 and leaves the count at 5. Replies such as pong and _result reuse the
// server's number instead.
double nextTxn(ROVA_RTMP* r) { return ++r->m_invokeCount; }

}  // namespace

// createStream carries only its transaction number and a null, and is sent on chunk stream 3 with
// the queue flag set.
int ROVA_RTMP_SendCreateStream(ROVA_RTMP* r) {
    Command c(kSmallBody);
    c.string(ROVA_TEXT("createStream")).number(nextTxn(r)).null();
    return c.send(r, 3, ROVA_RTMP_PACKET_SIZE_MEDIUM, 0, 0, true);
}

// The body is the 16-bit event type and the 32-bit object, plus the 32-bit time only for type 3:
// type 3 sends 10 bytes, any other type 6, so the 10-byte array fits the longest case.
int ROVA_RTMP_SendCtrl(ROVA_RTMP* r, short type, unsigned int object, unsigned int time, ROVA_RTMPError* error) {
    ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "sending ctrl. type: 0x%04x", static_cast<unsigned short>(type));
    char body[10];
    char* end = body + sizeof body;
    char* p = ROVA_AMF_EncodeInt16(body, end, type);
    p = ROVA_AMF_EncodeInt32(p, end, static_cast<int>(object));
    if (type == 3) p = ROVA_AMF_EncodeInt32(p, end, static_cast<int>(time));
    return sendControl(r, ROVA_RTMP_PACKET_TYPE_CONTROL, ROVA_RTMP_PACKET_SIZE_MEDIUM, body,
                       static_cast<uint32_t>(p - body), error);
}

namespace rtmpint {

int sendReleaseStream(ROVA_RTMP* r) {
    Command c(kPathBody);
    // The play path follows the null argument; a path too long for kPathBody spoils the command
    // and nothing is sent.
    c.string(ROVA_TEXT("releaseStream")).number(nextTxn(r)).null().string(r->m_link.playpath);
    return c.send(r, 3, ROVA_RTMP_PACKET_SIZE_MEDIUM, 0, 0, false);
}

int sendFCPublish(ROVA_RTMP* r) {
    Command c(kPathBody);
    c.string(ROVA_TEXT("FCPublish")).number(nextTxn(r)).null().string(r->m_link.playpath);
    return c.send(r, 3, ROVA_RTMP_PACKET_SIZE_MEDIUM, 0, 0, false);
}

// Unlike the other publish-phase commands, publish goes on chunk stream 4 with a large header,
// addresses the created stream m_streamId rather than stream 0, and is queued; its last argument
// is the type "live".
int sendPublish(ROVA_RTMP* r) {
    Command c(kPathBody);
    c.string(ROVA_TEXT("publish")).number(nextTxn(r)).null().string(r->m_link.playpath).string(ROVA_TEXT("live"));
    return c.send(r, 4, ROVA_RTMP_PACKET_SIZE_LARGE, r->m_streamId, 0, true);
}

int sendFCUnpublish(ROVA_RTMP* r) {
    Command c(kPathBody);
    c.string(ROVA_TEXT("FCUnpublish")).number(nextTxn(r)).null().string(r->m_link.playpath);
    return c.send(r, 3, ROVA_RTMP_PACKET_SIZE_MEDIUM, 0, 0, false);
}

int sendDeleteStream(ROVA_RTMP* r, double streamId) {
    Command c(kSmallBody);
    // The stream id goes out as an AMF number after the null.
    c.string(ROVA_TEXT("deleteStream")).number(nextTxn(r)).null().number(streamId);
    return c.send(r, 3, ROVA_RTMP_PACKET_SIZE_MEDIUM, 0, 0, false);
}

// Echoes the server's transaction number instead of drawing a new one; the timestamp is 22 times
// m_bwCheckCounter, which is left unchanged here.
int sendPong(ROVA_RTMP* r, double txn) {
    Command c(kSmallBody);
    c.string(ROVA_TEXT("pong")).number(txn).null();
    return c.send(r, 3, ROVA_RTMP_PACKET_SIZE_MEDIUM, 0, static_cast<uint32_t>(22 * r->m_bwCheckCounter), false);
}

int sendCheckBW(ROVA_RTMP* r) {
    Command c(kSmallBody);
    c.string(ROVA_TEXT("_checkbw")).number(nextTxn(r)).null();
    return c.send(r, 3, ROVA_RTMP_PACKET_SIZE_LARGE, 0, 0, false);
}

int sendCheckBWResult(ROVA_RTMP* r, double txn) {
    Command c(kSmallBody);
    // The timestamp is taken before the post-increment below, and the body carries that same
    // count: with a counter of 2 the reply has timestamp 44 and value 2, and the counter becomes
    // 3.
    const auto timestamp = static_cast<uint32_t>(22 * r->m_bwCheckCounter);
    c.string(ROVA_TEXT("_result")).number(txn).null().number(r->m_bwCheckCounter++);
    return c.send(r, 3, ROVA_RTMP_PACKET_SIZE_MEDIUM, 0, timestamp, false);
}

int sendSecureTokenResponse(ROVA_RTMP* r, const ROVA_Text* response) {
    Command c(kSmallBody);
    // Sent with transaction number 0 rather than a drawn one.
    c.string(ROVA_TEXT("secureTokenResponse")).number(0.0).null().string(*response);
    return c.send(r, 3, ROVA_RTMP_PACKET_SIZE_MEDIUM, 0, 0, false);
}

int sendServerBW(ROVA_RTMP* r) {
    char body[4];
    ROVA_AMF_EncodeInt32(body, body + 4, static_cast<int>(r->m_serverBW));
    return sendControl(r, ROVA_RTMP_PACKET_TYPE_SERVER_BW, ROVA_RTMP_PACKET_SIZE_LARGE, body, 4, nullptr);
}

// Only the low 32 bits of m_bytesIn fit the report; m_bytesInAcked is updated before the send, so
// it moves even when sending fails.
int sendBytesReceived(ROVA_RTMP* r) {
    char body[4];
    ROVA_AMF_EncodeInt32(body, body + 4, static_cast<int>(static_cast<uint32_t>(r->m_bytesIn)));
    r->m_bytesInAcked = r->m_bytesIn;
    return sendControl(r, ROVA_RTMP_PACKET_TYPE_BYTES_READ_REPORT, ROVA_RTMP_PACKET_SIZE_MEDIUM, body, 4, nullptr);
}

int sendConnectPacket(ROVA_RTMP* r, ROVA_RTMPPacket* ready, ROVA_RTMPError* error) {
    // A packet the caller already built is sent as it stands with the queue flag set, and none of
    // the link fields below are read.
    if (ready) return ROVA_RTMP_SendPacket(r, ready, 1, error);
    const ROVA_RTMPLink& link = r->m_link;
    const bool publish = publishing(r);
    Command c(kConnectBody);
    c.string(ROVA_TEXT("connect")).number(nextTxn(r));
    // The object bytes are written through the Command's own cursor, so a spoiled cursor here also
    // silences the later c.string and c.send.
    char*& enc = c.cursor();
    char* end = c.end();
    if (enc && enc < end) {
        *enc++ = ROVA_AMF_OBJECT;
    } else {
        enc = nullptr;
    }
    auto named = [&](const ROVA_Text& name, const ROVA_Text& value) {
        if (enc) enc = ROVA_AMF_EncodeNamedString(enc, end, &name, &value);
    };
    auto namedNumber = [&](const ROVA_Text& name, double value) {
        if (enc) enc = ROVA_AMF_EncodeNamedNumber(enc, end, &name, value);
    };
    named(ROVA_TEXT("app"), link.app);
    if (!r->m_reqId.empty()) named(ROVA_TEXT("xreqid"), ROVA_TextOf(r->m_reqId.c_str()));
    // A publishing connect names itself nonprivate and leaves out the player fields below: fpad,
    // capabilities, the codecs and videoFunction.
    if (publish) named(ROVA_TEXT("type"), ROVA_TEXT("nonprivate"));
    if (link.flashVer.len > 0) named(ROVA_TEXT("flashVer"), link.flashVer);
    if (link.swfUrl.len > 0) named(ROVA_TEXT("swfUrl"), link.swfUrl);
    if (link.tcUrl.len > 0) named(ROVA_TEXT("tcUrl"), link.tcUrl);
    if (link.pageUrl.len > 0) named(ROVA_TEXT("pageUrl"), link.pageUrl);
    if (!publish) {
        const ROVA_Text fpad = ROVA_TEXT("fpad");
        if (enc) enc = ROVA_AMF_EncodeNamedBoolean(enc, end, &fpad, 0);
        namedNumber(ROVA_TEXT("capabilities"), 15.0);
        namedNumber(ROVA_TEXT("audioCodecs"), r->m_audioCodecs);
        namedNumber(ROVA_TEXT("videoCodecs"), r->m_videoCodecs);
        namedNumber(ROVA_TEXT("videoFunction"), 1.0);
    }
    // objectEncoding goes out when it is non-zero or m_sendEncoding forces it, so an explicit 0
    // can still be sent.
    if (r->m_encoding != 0.0 || r->m_sendEncoding) namedNumber(ROVA_TEXT("objectEncoding"), r->m_encoding);
    // The object end marker takes three bytes, so fewer than three left spoils the command.
    if (enc) enc = end - enc >= 3 ? ROVA_AMF_EncodeInt24(enc, end, ROVA_AMF_OBJECT_END) : nullptr;
    // With the auth flag the object is followed by a true boolean and the auth string as extra
    // arguments.
    if (link.lFlags & ROVA_RTMP_LF_AUTH) {
        if (enc) enc = ROVA_AMF_EncodeBoolean(enc, end, 1);
        c.string(link.auth);
    }
    // Extra link properties come last, and the loop stops at the first one that does not fit.
    for (int i = 0; enc && i < link.extras.count; ++i) {
        enc = ROVA_AMFProp_Encode(&link.extras.props[i], enc, end);
    }
    return c.send(r, 3, ROVA_RTMP_PACKET_SIZE_LARGE, 0, 0, true, error);
}

// XXTEA (corrected block TEA) decryption of the server's secure token.
std::string decodeSecureToken(const ROVA_Text& hex, const ROVA_Text& key) {
    // A character for which hexValue is negative counts as 0 instead of failing the decode.
    auto nibble = [](char c) -> uint32_t { return hexValue(c) < 0 ? 0u : static_cast<uint32_t>(hexValue(c)); };
    // Two hex characters make one byte and an odd last one is ignored, e.g. 11 characters give 5
    // bytes; fewer than two characters return an empty string.
    const size_t bytes = static_cast<size_t>(std::max(hex.len, 0)) / 2;
    if (bytes == 0) return {};
    // Bytes are zero-padded to whole 32-bit words, e.g. 5 bytes become 8 and n is 2.
    std::vector<uint8_t> data((bytes + 3) / 4 * 4, 0);
    for (size_t i = 0; i < bytes; ++i) {
        data[i] = static_cast<uint8_t>((nibble(hex.ptr[2 * i]) << 4) | nibble(hex.ptr[2 * i + 1]));
    }
    const size_t n = data.size() / 4;
    std::vector<uint32_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        // Words are assembled little-endian, byte 4i being the low byte.
        v[i] = data[4 * i] | (data[4 * i + 1] << 8) | (data[4 * i + 2] << 16) | (static_cast<uint32_t>(data[4 * i + 3]) << 24);
    }
    // Only the first 16 key bytes are used, a shorter key being zero-filled, read as four
    // little-endian words.
    uint8_t keyBytes[16] = {};
    for (int i = 0; i < 16 && i < key.len; ++i) keyBytes[i] = static_cast<uint8_t>(key.ptr[i]);
    uint32_t k[4];
    for (int i = 0; i < 4; ++i) {
        k[i] = keyBytes[4 * i] | (keyBytes[4 * i + 1] << 8) | (keyBytes[4 * i + 2] << 16) |
               (static_cast<uint32_t>(keyBytes[4 * i + 3]) << 24);
    }
    constexpr uint32_t delta = 0x9e3779b9;
    // Fewer words mean more rounds: n of 2 gives 6 + 26 = 32 rounds and n of 1 gives 58; sum
    // starts at rounds times delta and drops by delta each round, reaching 0 modulo 2^32 after the
    // last.
    const uint32_t rounds = 6 + 52 / static_cast<uint32_t>(n);
    uint32_t sum = rounds * delta;
    uint32_t y = v[0];
    uint32_t z = 0;
    auto mx = [&](uint32_t p, uint32_t e) {
        return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
    };
    for (uint32_t round = 0; round < rounds; ++round) {
        const uint32_t e = (sum >> 2) & 3;
        // Each round walks the words from last to first with z as the left neighbour; word 0 takes
        // the last word as z, closing the ring, and with n of 1 the inner loop is skipped.
        for (size_t p = n - 1; p > 0; --p) {
            z = v[p - 1];
            y = v[p] -= mx(static_cast<uint32_t>(p), e);
        }
        z = v[n - 1];
        y = v[0] -= mx(0, e);
        sum -= delta;
    }
    // The output is cut to the decoded byte count, dropping the padding, and may hold zero bytes.
    std::string out(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>((v[i / 4] >> (8 * (i % 4))) & 0xff);
    return out;
}

}  // namespace rtmpint
