// The chunk stream: messages to chunks on the wire and back, exact-count reads and writes
// with acknowledgements and timeouts, and the TCP socket primitives.
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "rtmp/kelp_transport.h"
#include "rtmp/rtmp.h"
#include "rtmp/rtmp_internal.h"
#include "rtmp/rtmp_socket.h"

namespace {

constexpr uint32_t kExtendedTimestamp = 0xffffff;

int basicHeaderExtra(int csid) { return csid > 319 ? 2 : csid > 63 ? 1 : 0; }

// Writes the basic header for a chunk stream; returns the bytes written.
int writeBasicHeader(char* out, uint8_t headerType, int csid) {
    char c = static_cast<char>(headerType << 6);
    if (csid < 64) {
        out[0] = static_cast<char>(c | csid);
        return 1;
    }
    const int rest = csid - 64;
    if (csid < 320) {
        out[0] = c;
        out[1] = static_cast<char>(rest);
        return 2;
    }
    out[0] = static_cast<char>(c | 1);
    out[1] = static_cast<char>(rest & 0xff);
    out[2] = static_cast<char>(rest >> 8);
    return 3;
}

void dumpBytes(const char* data, size_t len) {
    ROVA_RTMP_LogHexString(ROVA_RTMP_LOGDEBUG2, reinterpret_cast<const uint8_t*>(data), len);
}

// A copy of a body with query values and the stream name masked, made only when chunks are
// dumped.
std::vector<uint8_t> redactedCopy(const ROVA_RTMP* r, const char* body, size_t len) {
    std::vector<uint8_t> copy(body, body + len);
    rtmplog::redactBytes(copy.data(), copy.size());
    const ROVA_Text& path = r->m_link.playpath;
    if (path.ptr && path.len > 0) {
        const std::string_view name(path.ptr, static_cast<size_t>(path.len));
        rtmplog::maskName(copy.data(), copy.size(), name.substr(0, name.find('?')));
    }
    return copy;
}

// Remembers a sent command that waits for its "_result".
void noteCommand(ROVA_RTMP* r, const ROVA_RTMPPacket* packet, bool queue) {
    const char* body = packet->m_body;
    const uint32_t size = packet->m_bodySize;
    if (!body || size < 3 || static_cast<uint8_t>(body[0]) != ROVA_AMF_STRING) return;
    ROVA_Text method;
    ROVA_AMF_DecodeString(body + 1, &method);
    if (3u + static_cast<uint32_t>(method.len) > size) return;
    std::string name(method.ptr ? method.ptr : "", static_cast<size_t>(method.len));
    ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "Invoking %s", name.c_str());
    if (!queue) return;
    int txn = 0;
    const uint32_t at = 3u + static_cast<uint32_t>(method.len);
    if (at + 9 <= size && body[at] == ROVA_AMF_NUMBER) rtmpint::toInt(ROVA_AMF_DecodeNumber(body + at + 1), &txn);
    r->m_methodCalls.push_back(ROVA_RTMPMethod{std::move(name), txn});
}

// A chunk stream's message being received, owned here while bytes are read into it. It goes
// back into the chunk stream's table only when the read succeeded; otherwise its body is freed.
struct InProgress {
    ROVA_RTMPPacket p;
    uint32_t capacity;

    explicit InProgress(ROVA_RTMPChannel& ch) : p(ch.in), capacity(ch.inCapacity) {
        ch.in.m_body = nullptr;
        ch.inCapacity = 0;
    }
    ~InProgress() { ROVA_RTMPPacket_Free(&p); }
    InProgress(const InProgress&) = delete;
    InProgress& operator=(const InProgress&) = delete;

    void dropBody() {
        ROVA_RTMPPacket_Free(&p);
        capacity = 0;
        p.m_bytesRead = 0;
    }
    // Bodies grow with the bytes that arrive, not with the size the peer announced.
    bool grow(uint32_t needed) {
        if (needed <= capacity) return true;
        uint32_t cap = std::max<uint32_t>(capacity * 2, 4096);
        cap = std::min(std::max(cap, needed), p.m_bodySize);
        char* old = p.m_body ? p.m_body - ROVA_RTMP_MAX_HEADER_SIZE : nullptr;
        auto* block = static_cast<char*>(std::realloc(old, static_cast<size_t>(cap) + ROVA_RTMP_MAX_HEADER_SIZE));
        if (!block) return false;
        if (!old) std::memset(block, 0, ROVA_RTMP_MAX_HEADER_SIZE);
        p.m_body = block + ROVA_RTMP_MAX_HEADER_SIZE;
        capacity = cap;
        return true;
    }
    void storeInto(ROVA_RTMPChannel& ch) {
        ch.hasIn = true;
        ch.in = p;
        ch.inCapacity = capacity;
        p.m_body = nullptr;
    }
};

// Why a send over QUIC failed: there is no socket error behind it, so say what the QUIC
// connection (or its stream) did, and where it went.
std::string quicSendFailure(const ROVA_RTMP* r) {
    std::string reason = KELP_DescribeFailure(r);
    return reason.empty() ? "QUIC stream write failed" : reason;
}

// After a send that failed: the error is logged and the connection closed with it (the error
// callback receives it). Nothing more is sent on this connection. The close's own commands
// are no error when they do not go (a dead link, or a server that already left).

void failSend(ROVA_RTMP* r, long bytes, ROVA_RTMPError* error) {
    const int err = errno;
    r->m_sendFailed = 1;
    if (r->m_closeSend) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s, closing commands left unsent (%ld bytes): %s", "ROVA_WriteN", bytes,
                      std::strerror(err));
        return;
    }
    // Over QUIC the system's error says nothing (there is no socket error): say what the QUIC
    // connection did, and where it went. A TCP send that waited out the socket's send timeout
    // ends with EAGAIN, whose text ("Resource temporarily unavailable") hides that the link
    // took nothing for that long: say so.
    std::string reason = std::string("socket error: ") + std::strerror(err);
    if (!r->m_kelpConn && (err == EAGAIN || err == EWOULDBLOCK)) {
        reason = "the send timed out after " + std::to_string(rtmpint::effectiveTimeout(r->m_link.sendTimeout)) + " s";
    }
    if (r->m_kelpConn) reason = quicSendFailure(r);
    // A send its owner ended (a stop on a dead link) is no fault.
    const bool aborted = ROVA_RTMP_ConnectCancelled(r);
    ROVA_RTMP_Log(aborted ? ROVA_RTMP_LOGINFO : ROVA_RTMP_LOGERROR, "%s, ROVA_RTMP send error %d, %s, (%ld bytes)",
                  "ROVA_WriteN", err, reason.c_str(), bytes);
    // Without a record of the caller's the failure still reaches the error callback.
    rtmpint::closeWithError(r, error, ROVA_RTMP_ERROR_SEND_FAIL, "ROVA_RTMP send error. " + reason);
}

long bytesIn(const iovec* pieces, size_t count) {
    long n = 0;
    for (size_t i = 0; i < count; ++i) n += static_cast<long>(pieces[i].iov_len);
    return n;
}

}  // namespace

int rtmpint::sendPieces(ROVA_RTMP* r, iovec* pieces, size_t count) {
    size_t at = 0;
    while (at < count) {
        if (pieces[at].iov_len == 0) {
            ++at;
            continue;
        }
        const int batch = static_cast<int>(std::min<size_t>(count - at, IOV_MAX));
        errno = 0;
        const int sent = RTMP_RTMPSockBuf_SendV(r, pieces + at, batch);
        if (sent < 0) {
            if (errno == EINTR && !ROVA_RTMP_ctrlC) continue;
            return -1;
        }
        if (sent == 0) return 0;
        // A partial send resumes exactly where it stopped, inside a piece if need be.
        size_t done = static_cast<size_t>(sent);
        while (done > 0 && at < count) {
            const size_t take = std::min(done, pieces[at].iov_len);
            pieces[at].iov_base = static_cast<char*>(pieces[at].iov_base) + take;
            pieces[at].iov_len -= take;
            done -= take;
            if (pieces[at].iov_len == 0) ++at;
        }
    }
    return 1;
}

// ---- sending -------------------------------------------------------------------------------

int ROVA_RTMP_SendPacket(ROVA_RTMP* r, ROVA_RTMPPacket* packet, int queue, ROVA_RTMPError* error) {
    if (!r || !packet) return 0;
    const int csid = packet->m_chunkStreamId;
    uint32_t last = 0;
    auto found = r->m_channels.find(csid);
    const ROVA_RTMPPacket* prev = found != r->m_channels.end() && found->second.hasOut ? &found->second.out : nullptr;
    if (prev && packet->m_headerType != ROVA_RTMP_PACKET_SIZE_LARGE) {
        if (prev->m_bodySize == packet->m_bodySize && prev->m_messageType == packet->m_messageType &&
            packet->m_headerType == ROVA_RTMP_PACKET_SIZE_MEDIUM) {
            packet->m_headerType = ROVA_RTMP_PACKET_SIZE_SMALL;
        }
        if (prev->m_timestamp == packet->m_timestamp && packet->m_headerType == ROVA_RTMP_PACKET_SIZE_SMALL) {
            packet->m_headerType = ROVA_RTMP_PACKET_SIZE_MINIMUM;
        }
        last = prev->m_timestamp;
    }
    if (packet->m_headerType > 3 || csid < 2 || csid > ROVA_RTMP_MAX_CHUNK_STREAM_ID ||
        (!packet->m_body && packet->m_bodySize > 0)) {
        rtmpint::setError(error, ROVA_RTMP_ERROR_SANITY_FAIL, "Sanity failed.");
        ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "sanity failed!! trying to send header of type: 0x%02x.",
                      static_cast<unsigned>(packet->m_headerType));
        return 0;
    }

    const uint32_t delta = packet->m_timestamp - last;
    const bool extended = delta >= kExtendedTimestamp;
    int hSize = packetSize[packet->m_headerType] + basicHeaderExtra(csid);
    if (extended && packet->m_headerType < ROVA_RTMP_PACKET_SIZE_MINIMUM) hSize += 4;

    char localHeader[ROVA_RTMP_MAX_HEADER_SIZE];
    char* header = packet->m_body ? packet->m_body - hSize : localHeader + (ROVA_RTMP_MAX_HEADER_SIZE - hSize);
    char* hp = header + writeBasicHeader(header, packet->m_headerType, csid);
    const int nSize = packetSize[packet->m_headerType];
    if (nSize > 1) {
        ROVA_AMF_EncodeInt24(hp, hp + 3, static_cast<int>(extended ? kExtendedTimestamp : delta));
        hp += 3;
    }
    if (nSize > 4) {
        ROVA_AMF_EncodeInt24(hp, hp + 3, static_cast<int>(packet->m_bodySize));
        hp += 3;
        *hp++ = static_cast<char>(packet->m_messageType);
    }
    if (nSize > 8) {
        const auto sid = static_cast<uint32_t>(packet->m_messageStreamId);
        for (int i = 0; i < 4; ++i) *hp++ = static_cast<char>((sid >> (8 * i)) & 0xff);
    }
    if (extended && packet->m_headerType < ROVA_RTMP_PACKET_SIZE_MINIMUM) {
        rtmpint::putBE32(hp, delta);
        hp += 4;
    }

    // Continuation chunks: a type-3 basic header, and the extended timestamp again.
    char cont[7];
    int contSize = writeBasicHeader(cont, ROVA_RTMP_PACKET_SIZE_MINIMUM, csid);
    if (extended) {
        rtmpint::putBE32(cont + contSize, delta);
        contSize += 4;
    }

    const bool dump = rtmplog::enabled(ROVA_RTMP_LOGDEBUG2);
    std::vector<uint8_t> shown;
    if (dump && packet->m_body) shown = redactedCopy(r, packet->m_body, packet->m_bodySize);

    const int chunkSize = r->m_outChunkSize > 0 ? r->m_outChunkSize : ROVA_RTMP_DEFAULT_CHUNKSIZE;
    uint32_t left = packet->m_bodySize;
    const bool tunnel = (r->m_link.protocol & ROVA_RTMP_FEATURE_HTTP) != 0;

    if (tunnel) {
        // One tunnel request carries the whole message, however short: nothing may reach the
        // HTTP connection outside a request.
        std::vector<char> all(header, header + hSize);
        const char* p = packet->m_body;
        while (left > 0) {
            const uint32_t n = std::min<uint32_t>(left, static_cast<uint32_t>(chunkSize));
            all.insert(all.end(), p, p + n);
            p += n;
            left -= n;
            if (left > 0) all.insert(all.end(), cont, cont + contSize);
        }
        if (dump) dumpBytes(all.data(), all.size());
        if (!ROVA_WriteN(r, all.data(), static_cast<int>(all.size()), error)) return 0;
    } else {
        // All chunks of the message leave together, in as few system calls as the socket
        // takes: the first header with the first body bytes (they are adjacent), then each
        // continuation header and its slice of the body. Same bytes as chunk by chunk.
        std::vector<iovec> pieces;
        pieces.reserve(2 * (left / static_cast<uint32_t>(chunkSize)) + 2);
        char* p = packet->m_body;
        uint32_t offset = 0;
        bool first = true;
        do {
            const uint32_t n = std::min<uint32_t>(left, static_cast<uint32_t>(chunkSize));
            if (dump) {
                dumpBytes(first ? header : cont, static_cast<size_t>(first ? hSize : contSize));
                if (n > 0) dumpBytes(reinterpret_cast<const char*>(shown.data()) + offset, n);
            }
            if (first) {
                pieces.push_back({header, static_cast<size_t>(hSize) + n});
            } else {
                pieces.push_back({cont, static_cast<size_t>(contSize)});
                pieces.push_back({p, n});
            }
            first = false;
            left -= n;
            offset += n;
            p += n;
        } while (left > 0);
        const long total = bytesIn(pieces.data(), pieces.size());
        const int rc = rtmpint::sendPieces(r, pieces.data(), pieces.size());
        if (rc < 0) failSend(r, total, error);
        if (rc <= 0) return 0;
    }

    if (packet->m_messageType == ROVA_RTMP_PACKET_TYPE_INVOKE) noteCommand(r, packet, queue != 0);

    ROVA_RTMPChannel& ch = r->m_channels[csid];
    ch.out = *packet;
    ch.out.m_body = nullptr;
    ch.out.m_chunk = nullptr;
    ch.hasOut = true;

    // With QUIC the packet's last bytes leave with this flush (with TCP it does nothing): a
    // flush that failed lost them, so the packet failed and is not reported as sent.
    const bool quic = r->m_kelpConn != nullptr;
    if (KELP_FlushSendBuffer(r) != 0 && quic) {
        r->m_sendFailed = 1;
        rtmpint::closeWithError(r, error, ROVA_RTMP_ERROR_SEND_FAIL, "ROVA_RTMP send error. " + quicSendFailure(r));
        return 0;
    }
    return 1;
}

// ---- receiving -----------------------------------------------------------------------------

int ROVA_RTMP_ReadPacket(ROVA_RTMP* r, ROVA_RTMPPacket* packet) {
    if (!r || !packet) return 0;
    // A read that a stop ended (during the connect) is no error of the connection.
    const auto readFailed = [r] { return ROVA_RTMP_ConnectCancelled(r) ? ROVA_RTMP_LOGINFO : ROVA_RTMP_LOGERROR; };
    uint8_t hbuf[ROVA_RTMP_MAX_HEADER_SIZE] = {};
    char* header = reinterpret_cast<char*>(hbuf);

    if (ROVA_ReadN(r, header, 1) != 1) {
        ROVA_RTMP_Log(readFailed(), "%s, failed to read ROVA_RTMP packet header", __func__);
        return 0;
    }
    const uint8_t headerType = (hbuf[0] & 0xc0) >> 6;
    int csid = hbuf[0] & 0x3f;
    int basicSize = 1;
    if (csid == 0) {
        if (ROVA_ReadN(r, header + 1, 1) != 1) {
            ROVA_RTMP_Log(readFailed(), "%s, failed to read ROVA_RTMP packet header 2nd byte", __func__);
            return 0;
        }
        csid = hbuf[1] + 64;
        basicSize = 2;
    } else if (csid == 1) {
        if (ROVA_ReadN(r, header + 1, 2) != 2) {
            ROVA_RTMP_Log(readFailed(), "%s, failed to read ROVA_RTMP packet header 3nd byte", __func__);
            return 0;
        }
        csid = hbuf[1] + 256 * hbuf[2] + 64;
        basicSize = 3;
    }

    auto it = r->m_channels.find(csid);
    if (it == r->m_channels.end() || !it->second.hasIn) {
        if (r->m_inChannelCount >= ROVA_RTMP_MAX_IN_CHUNK_STREAMS) {
            ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "%s, more than %d chunk streams from the server, closing", __func__,
                          ROVA_RTMP_MAX_IN_CHUNK_STREAMS);
            ROVA_RTMP_Close(r, nullptr);
            return 0;
        }
        it = r->m_channels.try_emplace(csid).first;
        it->second.hasIn = true;
        it->second.in = ROVA_RTMPPacket{};
        it->second.in.m_chunkStreamId = csid;
        r->m_inChannelCount++;
    }
    // The chunk stream's state is taken out while reading: a read can close the connection
    // (timeout, or a failed acknowledgement), and the close releases every stored header.
    InProgress cur(it->second);
    ROVA_RTMPChunk* chunkRecord = packet->m_chunk;

    cur.p.m_headerType = headerType;
    cur.p.m_chunkStreamId = csid;
    const int nSize = packetSize[headerType] - 1;
    if (headerType == ROVA_RTMP_PACKET_SIZE_LARGE) cur.p.m_hasAbsTimestamp = 1;

    char* mh = header + basicSize;
    if (nSize > 0 && ROVA_ReadN(r, mh, nSize) != nSize) {
        ROVA_RTMP_Log(readFailed(), "%s, failed to read ROVA_RTMP packet header. type: %x", __func__,
                      static_cast<unsigned>(hbuf[0]));
        return 0;
    }
    int hSize = basicSize + nSize;
    if (nSize >= 3) {
        cur.p.m_timestamp = ROVA_AMF_DecodeInt24(mh);
        if (nSize >= 6) {
            // A new message starts; an unfinished one on this chunk stream is dropped.
            cur.dropBody();
            cur.p.m_bodySize = ROVA_AMF_DecodeInt24(mh + 3);
            cur.p.m_messageType = static_cast<uint8_t>(mh[6]);
            if (nSize == 11) {
                cur.p.m_messageStreamId = static_cast<int32_t>(
                    static_cast<uint32_t>(hbuf[basicSize + 7]) | (static_cast<uint32_t>(hbuf[basicSize + 8]) << 8) |
                    (static_cast<uint32_t>(hbuf[basicSize + 9]) << 16) |
                    (static_cast<uint32_t>(hbuf[basicSize + 10]) << 24));
            }
        }
    }
    const bool readExtended = nSize >= 3 ? cur.p.m_timestamp == kExtendedTimestamp
                                         : cur.p.m_timestamp >= kExtendedTimestamp;
    if (readExtended) {
        if (ROVA_ReadN(r, header + hSize, 4) != 4) {
            ROVA_RTMP_Log(readFailed(), "%s, failed to read extended timestamp", __func__);
            return 0;
        }
        cur.p.m_timestamp = ROVA_AMF_DecodeInt32(header + hSize);
        hSize += 4;
        if (nSize >= 3) cur.p.m_extendedTimestamp = 1;
    } else if (nSize >= 3) {
        cur.p.m_extendedTimestamp = 0;
    }
    dumpBytes(header, static_cast<size_t>(hSize));

    if (cur.p.m_bodySize > ROVA_RTMP_MAX_MESSAGE_SIZE) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "%s, message of %u bytes is larger than %u, closing", __func__,
                      cur.p.m_bodySize, ROVA_RTMP_MAX_MESSAGE_SIZE);
        ROVA_RTMP_Close(r, nullptr);
        return 0;
    }

    const uint32_t missing = cur.p.m_bodySize - cur.p.m_bytesRead;
    const uint32_t inChunk = r->m_inChunkSize > 0 ? static_cast<uint32_t>(r->m_inChunkSize) : 1u;
    const uint32_t n = std::min(missing, inChunk);
    if (cur.p.m_bodySize > 0 && !cur.grow(cur.p.m_bytesRead + n)) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s, failed to allocate packet", __func__);
        ROVA_RTMP_Close(r, nullptr);
        return 0;
    }
    if (chunkRecord) {
        chunkRecord->headerSize = hSize;
        std::memcpy(chunkRecord->header, header, static_cast<size_t>(hSize));
        chunkRecord->chunk = cur.p.m_body ? cur.p.m_body + cur.p.m_bytesRead : nullptr;
        chunkRecord->chunkSize = static_cast<int>(n);
    }
    if (n > 0) {
        if (ROVA_ReadN(r, cur.p.m_body + cur.p.m_bytesRead, static_cast<int>(n)) != static_cast<int>(n)) {
            ROVA_RTMP_Log(readFailed(), "%s, failed to read ROVA_RTMP packet body. len: %lu", __func__,
                          static_cast<unsigned long>(cur.p.m_bodySize));
            return 0;
        }
        if (rtmplog::enabled(ROVA_RTMP_LOGDEBUG2)) {
            // Redact over the whole body so far: a secret split across chunks is still caught.
            std::vector<uint8_t> shown = redactedCopy(r, cur.p.m_body, cur.p.m_bytesRead + n);
            dumpBytes(reinterpret_cast<const char*>(shown.data()) + cur.p.m_bytesRead, n);
        }
        cur.p.m_bytesRead += n;
    }
    if (r->m_closed) return 0;  // closed while reading: nothing is handed out

    ROVA_RTMPChannel& ch = r->m_channels[csid];
    *packet = cur.p;
    packet->m_chunk = chunkRecord;
    if (!ROVA_RTMPPacket_IsReady(&cur.p)) {
        packet->m_body = nullptr;  // the stored header keeps the partial body
        cur.storeInto(ch);
        return 1;
    }
    if (!cur.p.m_hasAbsTimestamp) packet->m_timestamp += ch.inTimestamp;
    ch.inTimestamp = packet->m_timestamp;
    cur.p.m_body = nullptr;  // the caller owns it now
    cur.capacity = 0;
    cur.p.m_bytesRead = 0;
    cur.p.m_hasAbsTimestamp = 0;
    cur.storeInto(ch);
    return 1;
}

long rtmpint::nextChunkLength(const ROVA_RTMP* r) {
    const auto* b = reinterpret_cast<const uint8_t*>(r->m_sb.sb_start);
    const long have = rtmpint::serverBytesBuffered(r);
    if (have < 1) return 0;
    const uint8_t headerType = b[0] >> 6;
    int csid = b[0] & 0x3f;
    long basic = 1;
    if (csid == 0) {
        if (have < 2) return 0;
        csid = b[1] + 64;
        basic = 2;
    } else if (csid == 1) {
        if (have < 3) return 0;
        csid = b[1] + 256 * b[2] + 64;
        basic = 3;
    }
    const long nSize = packetSize[headerType] - 1;
    if (have < basic + nSize) return 0;
    const auto it = r->m_channels.find(csid);
    const ROVA_RTMPPacket* prev = it != r->m_channels.end() && it->second.hasIn ? &it->second.in : nullptr;
    // A chunk stream starts with a full header: the other forms continue what it said.
    if (!prev && (headerType != ROVA_RTMP_PACKET_SIZE_LARGE || r->m_inChannelCount >= ROVA_RTMP_MAX_IN_CHUNK_STREAMS))
        return -1;

    const uint8_t* mh = b + basic;
    bool extended = false;
    uint32_t bodySize = 0, bytesRead = 0;
    if (nSize >= 3) {
        extended = ROVA_AMF_DecodeInt24(reinterpret_cast<const char*>(mh)) == kExtendedTimestamp;
    } else {
        extended = prev->m_timestamp >= kExtendedTimestamp;
    }
    if (nSize >= 6) {
        bodySize = ROVA_AMF_DecodeInt24(reinterpret_cast<const char*>(mh + 3));
        switch (mh[6]) {
            case 1: case 2: case 3: case 4: case 5: case 6: case 8: case 9:
            case 15: case 16: case 17: case 18: case 19: case 20: case 22:
                break;
            default:
                return -1;
        }
    } else {
        bodySize = prev->m_bodySize;
        bytesRead = prev->m_bytesRead;
    }
    if (bodySize > ROVA_RTMP_MAX_MESSAGE_SIZE) return -1;
    const uint32_t inChunk = r->m_inChunkSize > 0 ? static_cast<uint32_t>(r->m_inChunkSize) : 1u;
    const uint32_t data = std::min(bodySize - std::min(bytesRead, bodySize), inChunk);
    return basic + nSize + (extended ? 4 : 0) + static_cast<long>(data);
}

int ROVA_ReadN(ROVA_RTMP* r, char* buffer, int n) {
    if (!r || !buffer || n < 0) return 0;
    const int wanted = n;
    r->m_sb.sb_timedout = 0;
    const bool tunnel = (r->m_link.protocol & ROVA_RTMP_FEATURE_HTTP) != 0;
    while (n > 0) {
        int avail = 0;
        if (tunnel) {
            while (r->m_http.resplen == 0 && !rtmpint::readPhaseExpired(r)) {
                const int got = ROVA_HTTP_read(r, 0);
                if (got == 0) continue;
                if (got == -2) break;  // not a reply this library can read
                // More reply bytes are needed: ask for them when nothing is outstanding.
                if (!r->m_http.unackd) ROVA_HTTP_Post(r, ROVA_RTMPT_IDLE, "", 1);
                if (RTMP_RTMPSockBuf_Fill(r, r->m_link.timeout) < 1) break;
            }
            if (r->m_http.resplen && !r->m_sb.sb_size) RTMP_RTMPSockBuf_Fill(r, r->m_link.timeout);
            avail = std::min(r->m_sb.sb_size, r->m_http.resplen);
            if (avail <= 0) {
                rtmpint::closeWithError(r, nullptr, ROVA_RTMP_ERROR_SOCKET_CLOSED_BY_PEER,
                                        "ROVA_RTMP socket closed by peer. ");
                return 0;
            }
        } else {
            avail = r->m_sb.sb_size;
            if (avail == 0) {
                if (rtmpint::readPhaseExpired(r)) {
                    r->m_sb.sb_timedout = 1;
                } else if (RTMP_RTMPSockBuf_Fill(r, r->m_link.timeout) >= 1) {
                    avail = r->m_sb.sb_size;
                }
                if (avail <= 0) {
                    if (r->m_sb.sb_timedout) {
                        const std::string quic = KELP_DescribeFailure(r);
                        rtmpint::closeWithError(r, nullptr, ROVA_RTMP_ERROR_SOCKET_TIMEOUT,
                                                quic.empty() ? std::string("ROVA_RTMP socket timeout")
                                                             : "ROVA_RTMP socket timeout (" + quic + ")");
                    } else {
                        ROVA_RTMP_Close(r, nullptr);
                    }
                    return 0;
                }
            }
        }
        const int take = std::min(n, avail);
        std::memcpy(buffer, r->m_sb.sb_start, static_cast<size_t>(take));
        r->m_sb.sb_start += take;
        r->m_sb.sb_size -= take;
        if (tunnel) r->m_http.resplen -= take;
        r->m_bytesIn += static_cast<uint64_t>(take);
        buffer += take;
        n -= take;
        if (r->m_sendAcks && r->m_bytesIn > r->m_bytesInAcked + r->m_clientBW / 2) {
            rtmpint::sendBytesReceived(r);
        }
    }
    return wanted - n;
}

int ROVA_WriteN(ROVA_RTMP* r, const char* buffer, int n, ROVA_RTMPError* error) {
    if (!r || !buffer) return 0;
    if (n <= 0) return 1;
    int rc = 0;
    if (r->m_link.protocol & ROVA_RTMP_FEATURE_HTTP) {
        // Every write over a tunnel is one "send" request.
        errno = 0;
        rc = ROVA_HTTP_Post(r, ROVA_RTMPT_SEND, buffer, n) == n ? 1 : -1;
    } else {
        iovec piece{const_cast<char*>(buffer), static_cast<size_t>(n)};
        rc = rtmpint::sendPieces(r, &piece, 1);
    }
    if (rc < 0) failSend(r, n, error);
    return rc > 0 ? 1 : 0;
}

// ---- TCP primitives ------------------------------------------------------------------------

size_t rtmpint::makeRoom(ROVA_RTMPSockBuf* sb) {
    if (!sb->sb_size) sb->sb_start = sb->sb_buf;
    if (sb->sb_start != sb->sb_buf) {
        std::memmove(sb->sb_buf, sb->sb_start, static_cast<size_t>(sb->sb_size));
        sb->sb_start = sb->sb_buf;
    }
    return sizeof sb->sb_buf - static_cast<size_t>(sb->sb_size);
}

int ROVA_RTMPSockBuf_Fill(ROVA_RTMPSockBuf* sb) {
    if (!sb) return -1;
    for (;;) {
        const size_t space = rtmpint::makeRoom(sb);
        if (space == 0) return -1;
        const ssize_t got = ::recv(sb->sb_socket, sb->sb_start + sb->sb_size, space, 0);
        if (got >= 0) {
            sb->sb_size += static_cast<int>(got);
            return static_cast<int>(got);
        }
        const int err = errno;
        ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s, recv returned %d. GetSockError(): %d (%s)", __func__,
                      static_cast<int>(got), err, std::strerror(err));
        if (err == EINTR && !ROVA_RTMP_ctrlC) continue;
        if (err == EWOULDBLOCK || err == EAGAIN) {
            sb->sb_timedout = 1;
            return 0;
        }
        return -1;
    }
}

int ROVA_RTMPSockBuf_FillNoWait(ROVA_RTMPSockBuf* sb) {
    if (!sb) return -1;
    for (;;) {
        const size_t space = rtmpint::makeRoom(sb);
        if (space == 0) return 0;
        const ssize_t got = ::recv(sb->sb_socket, sb->sb_start + sb->sb_size, space, MSG_DONTWAIT);
        if (got > 0) {
            sb->sb_size += static_cast<int>(got);
            return static_cast<int>(got);
        }
        if (got == 0) return -1;  // the server ended the connection
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EWOULDBLOCK || err == EAGAIN) return 0;
        ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s, recv failed: %d (%s)", __func__, err, std::strerror(err));
        return -1;
    }
}

int ROVA_RTMPSockBuf_Send(ROVA_RTMPSockBuf* sb, const char* buf, int len) {
    if (!sb) return -1;
    // MSG_NOSIGNAL: a peer that went away gives EPIPE, never a SIGPIPE.
    return static_cast<int>(::send(sb->sb_socket, buf, static_cast<size_t>(len), MSG_NOSIGNAL));
}

int ROVA_RTMPSockBuf_Close(ROVA_RTMPSockBuf* sb) {
    if (!sb || sb->sb_socket < 0) return -1;
    const int rc = ::close(sb->sb_socket);
    sb->sb_socket = -1;
    return rc;
}
