// The connection record, the error record, packets and the close of a connection.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "rtmp/rtmp.h"
#include "rtmp/rtmp_internal.h"
#include "rtmp/rtmp_socket.h"

std::atomic<int> ROVA_RTMP_ctrlC{0};

const int packetSize[4] = {12, 8, 4, 1};

namespace {

// Sets the blank state without freeing anything, so it runs only on a fresh record or after
// releaseOwned, as in the constructor and ROVA_RTMP_Init.
void zeroFields(ROVA_RTMP* r) {
    r->m_inChunkSize = 0;
    r->m_outChunkSize = 0;
    r->m_bwCheckCounter = 0;
    r->m_bytesIn = 0;
    r->m_bytesInAcked = 0;
    r->m_bufferMs = 0;
    r->m_streamId = 0;
    r->m_mediaChannel = 0;
    r->m_mediaStamp = 0;
    r->m_pauseStamp = 0;
    r->m_pausing = 0;
    r->m_serverBW = 0;
    r->m_clientBW = 0;
    r->m_clientBWLimitType = 0;
    r->m_streamReady = 0;
    r->m_sendEncoding = 0;
    r->m_sendAcks = 0;
    r->m_invokeCount = 0;
    r->m_inChannelCount = 0;
    r->m_audioCodecs = 0;
    r->m_videoCodecs = 0;
    r->m_encoding = 0;
    r->m_duration = 0;
    r->m_metaDataFlags = 0;
    // Reset by value, which empties clientID too.
    r->m_http = ROVA_RTMPHttp{};
    std::memset(&r->m_sb, 0, sizeof r->m_sb);
    // -1 means no socket; ROVA_RTMP_IsConnected and the close paths test for it.
    r->m_sb.sb_socket = -1;
    // sb_start is the read position inside sb_buf; an empty buffer reads from its front.
    r->m_sb.sb_start = r->m_sb.sb_buf;
    // Byte-wise wipe; in ROVA_RTMP_Init, releaseOwned has already reset m_link.extras.
    std::memset(&r->m_link, 0, sizeof r->m_link);
    r->m_errorCallback = nullptr;
    r->m_connectCallback = nullptr;
    r->m_userData = nullptr;
    r->m_closed = 0;
    r->m_errorReported = 0;
    r->m_sendFailed = 0;
    r->m_closeSend = 0;
    r->m_closing = ROVA_RTMP_CLOSING_NONE;
    r->m_tcpNoDelay = 0;
    r->m_unsentLimit = ROVA_RTMP_DEFAULT_UNSENT_LIMIT;
    r->m_protocolType = 0;
    r->m_kelpConn = nullptr;
    r->m_quicPort = 0;
    r->m_sendMode = 0;
    r->m_tcUrlFromOption = false;
    // The default time point marks that no read phase runs (see readPhaseExpired).
    r->m_readDeadline = {};
    r->m_connectAbort.reset();
}

// Everything the record owns: an open transport is closed quietly (no commands, no
// callback), received bodies and option values are released.
void releaseOwned(ROVA_RTMP* r) {
    // Closes the transport directly rather than through ROVA_RTMP_Close, so no closing commands
    // are sent and no error callback runs.
    if (r->m_sb.sb_socket != -1 || r->m_kelpConn) RTMP_RTMPSockBuf_Close(r);
    r->m_sb.sb_socket = -1;
    rtmpint::releaseChannels(r);
    r->m_methodCalls.clear();
    ROVA_AMF_Reset(&r->m_link.extras);
    // Invalidates every view storeText handed out.
    r->m_texts.clear();
    r->m_reqId.clear();
    r->m_remoteIp.clear();
    r->m_quicFailure.clear();
}

}  // namespace

ROVA_RTMP::ROVA_RTMP() { zeroFields(this); }

ROVA_RTMP::~ROVA_RTMP() {
    // Cleared before anything is released, so nothing done while destroying the record reports to
    // the application.
    m_errorCallback = nullptr;
    releaseOwned(this);
}

// ---- helpers shared inside the library ----------------------------------------------------

namespace rtmpint {

ROVA_Text storeText(ROVA_RTMP* r, std::string_view text) {
    // A deque never moves its elements, so earlier views stay valid.
    const std::string& s = r->m_texts.emplace_back(text);
    // An empty text gives a null pointer with length 0.
    return ROVA_Text{s.empty() ? nullptr : s.data(), static_cast<int>(s.size())};
}

int effectiveTimeout(int seconds) { return seconds > 0 ? seconds : 1; }

void startReadPhase(ROVA_RTMP* r) {
    // A timeout of 10 gives a deadline 10 s from now; 0 or a negative value gives 1 s.
    r->m_readDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(effectiveTimeout(r->m_link.timeout));
}

void endReadPhase(ROVA_RTMP* r) { r->m_readDeadline = {}; }

bool readPhaseExpired(const ROVA_RTMP* r) {
    // False whenever no phase is running, so reads outside a phase are never cut short.
    return r->m_readDeadline != std::chrono::steady_clock::time_point{} &&
           std::chrono::steady_clock::now() >= r->m_readDeadline;
}

void setError(ROVA_RTMPError* error, int code, std::string_view message) {
    // A null record is ignored, so callers may pass none.
    if (!error) return;
    error->code = code;
    error->message.assign(message);
}

void closeWithError(ROVA_RTMP* r, ROVA_RTMPError* error, int code, std::string_view message) {
    ROVA_RTMPError local;
    // Without a caller's record a local one is used, so Close still hands the callback a code and
    // message.
    ROVA_RTMPError* e = error ? error : &local;
    setError(e, code, message);
    ROVA_RTMP_Close(r, e);
    ROVA_RTMPError_Free(e);
}

void releaseChannels(ROVA_RTMP* r) {
    // Frees each channel's partly received body before dropping the map, and resets
    // m_inChannelCount with it.
    for (auto& [id, ch] : r->m_channels) ROVA_RTMPPacket_Free(&ch.in);
    r->m_channels.clear();
    r->m_inChannelCount = 0;
}

bool toInt(double value, int* out) {
    // Rejects NaN, infinities and values beyond int's range; fractions truncate toward zero, so
    // 3.9 gives 3 and -3.9 gives -3.
    if (!std::isfinite(value) || value < static_cast<double>(std::numeric_limits<int>::min()) ||
        value > static_cast<double>(std::numeric_limits<int>::max())) {
        return false;
    }
    *out = static_cast<int>(value);
    return true;
}

}  // namespace rtmpint

// ---- record --------------------------------------------------------------------------------

ROVA_RTMP* ROVA_RTMP_Alloc() { return new (std::nothrow) ROVA_RTMP(); }

// Releases what the record owns, blanks it, then sets the defaults: chunk sizes, a 30000 ms
// buffer, no stream, 10 s receive and send timeouts, and m_tcpNoDelay on.
void ROVA_RTMP_Init(ROVA_RTMP* r) {
    if (!r) return;
    releaseOwned(r);
    zeroFields(r);
    r->m_inChunkSize = ROVA_RTMP_DEFAULT_CHUNKSIZE;
    r->m_outChunkSize = ROVA_RTMP_DEFAULT_CHUNKSIZE;
    r->m_bufferMs = 30000;
    // -1 means no stream; ROVA_RTMP_Close sends the closing commands only for an id above 0.
    r->m_streamId = -1;
    r->m_serverBW = 2500000;
    r->m_clientBW = 2500000;
    r->m_clientBWLimitType = 2;
    r->m_audioCodecs = 3191.0;
    r->m_videoCodecs = 252.0;
    r->m_link.timeout = 10;
    r->m_link.sendTimeout = 10;
    r->m_link.swfAge = 30;
    r->m_tcpNoDelay = 1;
}

// Callbacks and user data are cleared before delete, so the destructor's release cannot reach the
// application.
void ROVA_RTMP_Free(ROVA_RTMP* r) {
    if (!r) return;
    r->m_errorCallback = nullptr;
    r->m_connectCallback = nullptr;
    r->m_userData = nullptr;
    delete r;
}

// Tests the socket alone; m_kelpConn is not consulted.
int ROVA_RTMP_IsConnected(const ROVA_RTMP* r) { return r && r->m_sb.sb_socket != -1; }

ROVA_RTMPClosing ROVA_RTMP_GetClosing(const ROVA_RTMP* r) {
    return r ? static_cast<ROVA_RTMPClosing>(r->m_closing) : ROVA_RTMP_CLOSING_NONE;
}

void ROVA_RTMP_Close(ROVA_RTMP* r, ROVA_RTMPError* error) {
    // m_closed makes a second call return at once and stays set until ROVA_RTMP_Init, so the
    // callback is reported at most once per connection.
    if (!r || r->m_closed) return;
    r->m_closed = 1;

    if (ROVA_RTMP_IsConnected(r)) {
        // The closing commands tell the server the stream ended (its recording closes, the
        // name is free again). After a failed send the link is dead and none is tried; on a
        // slow link they wait for room behind what the socket holds, but a link that answers
        // nothing leaves them out at once (TCP), and they count as sent only once the link
        // shows it carries them (m_closing).
        r->m_closeSend = 1;
        // Left out from the start after a failed send; the sends below may still leave them
        // out (a dead link, the deadline, a failure) and say which.
        r->m_closing = r->m_sendFailed ? ROVA_RTMP_CLOSING_FAILED : ROVA_RTMP_CLOSING_SENT;
        // The closing sends get the send timeout, capped by ROVA_RTMP_kCloseLimit; a send timeout
        // of 0 counts as 1 s before the cap.
        const std::chrono::seconds sendTimeout(rtmpint::effectiveTimeout(r->m_link.sendTimeout));
        r->m_closeDeadline = std::chrono::steady_clock::now() +
                             std::min<std::chrono::steady_clock::duration>(ROVA_RTMP_kCloseLimit, sendTimeout);
        // Only a stream the server assigned is ended; its id is kept in a local because the field
        // is zeroed before the sends.
        if (r->m_streamId > 0) {
            const int id = r->m_streamId;
            r->m_streamId = 0;
            // m_sendFailed is checked again before each step, so one failure skips every later
            // send.
            if (!r->m_sendFailed && rtmpint::publishing(r)) rtmpint::sendFCUnpublish(r);
            if (!r->m_sendFailed) rtmpint::sendDeleteStream(r, id);
            // Waiting for delivery applies only without a tunnel; a tunnel drains its owed replies
            // in finishTunnel instead.
            if (!r->m_sendFailed && r->m_http.clientID.empty()) rtmpint::confirmClosingDelivery(r);
        }
        // The tunnel ends with one "close" POST, then finishTunnel reads replies for at most a
        // second. The client id is cleared whether or not the POST went out.
        if (!r->m_http.clientID.empty()) {
            if (!r->m_sendFailed && ROVA_HTTP_Post(r, ROVA_RTMPT_CLOSE, "", 1) >= 0) rtmpint::finishTunnel(r);
            r->m_http.clientID.clear();
        }
        r->m_closeSend = 0;
        // A failure during the closing sends turns SENT into FAILED; any other state set by
        // confirmClosingDelivery is kept.
        if (r->m_sendFailed && r->m_closing == ROVA_RTMP_CLOSING_SENT) r->m_closing = ROVA_RTMP_CLOSING_FAILED;
        RTMP_RTMPSockBuf_Close(r);
        // The callback runs after the socket closed, only for a record that was connected and only
        // when an error was passed.
        if (error && r->m_errorCallback) {
            r->m_errorReported = 1;
            r->m_errorCallback(error, r->m_userData);
        }
    }

    // Per-connection state is reset even when nothing was open; settings such as m_link's host and
    // timeouts are left for the next connect.
    r->m_streamId = -1;
    r->m_sb.sb_socket = -1;
    r->m_bwCheckCounter = 0;
    r->m_bytesIn = 0;
    r->m_bytesInAcked = 0;
    r->m_mediaChannel = 0;
    r->m_mediaStamp = 0;
    r->m_pauseStamp = 0;
    r->m_pausing = 0;
    rtmpint::releaseChannels(r);
    r->m_methodCalls.clear();
    r->m_streamReady = 0;
    r->m_sb.sb_size = 0;
    r->m_sb.sb_start = r->m_sb.sb_buf;
    r->m_http.msgCounter = 0;
    r->m_http.polling = 0;
    r->m_http.resplen = 0;
    r->m_http.unackd = 0;
    r->m_invokeCount = 0;
    r->m_link.playpath0 = AV_empty;
    // A tcUrl marked ROVA_RTMP_LF_FTCU is forgotten along with its flag; one without the flag
    // survives.
    if (r->m_link.lFlags & ROVA_RTMP_LF_FTCU) {
        r->m_link.tcUrl = AV_empty;
        r->m_link.lFlags &= ~ROVA_RTMP_LF_FTCU;
    }
    // From here readPhaseExpired is false until a new phase starts.
    rtmpint::endReadPhase(r);
}

// ---- error record --------------------------------------------------------------------------

void ROVA_RTMPError_Alloc(ROVA_RTMPError* error, size_t messageLength) {
    // Reserves room for the message plus one byte; the message stays empty until set.
    if (!error) return;
    error->code = 0;
    error->message.clear();
    error->message.reserve(messageLength + 1);
}

void ROVA_RTMPError_Free(ROVA_RTMPError* error) {
    if (!error) return;
    // Swapping with an empty string releases the capacity, which clear() would keep.
    std::string().swap(error->message);
}

void ROVA_RTMPError_Message(ROVA_RTMPError* error, int code, const char* text) {
    // A null text leaves the record as it was rather than clearing it.
    if (!error || !text) return;
    rtmpint::setError(error, code, text);
}

// ---- packets -------------------------------------------------------------------------------

void ROVA_RTMPPacket_Reset(ROVA_RTMPPacket* packet) {
    if (!packet) return;
    // Clears header fields and counters but leaves m_body, so a reset packet keeps its body
    // buffer.
    packet->m_headerType = 0;
    packet->m_messageType = 0;
    packet->m_hasAbsTimestamp = 0;
    packet->m_chunkStreamId = 0;
    packet->m_timestamp = 0;
    packet->m_messageStreamId = 0;
    packet->m_bodySize = 0;
    packet->m_bytesRead = 0;
}

int ROVA_RTMPPacket_Alloc(ROVA_RTMPPacket* packet, uint32_t bodySize) {
    if (!packet) return 0;
    // One zeroed block puts ROVA_RTMP_MAX_HEADER_SIZE bytes in front of the body, so a header can
    // be written just before m_body; a body size of 0 still allocates that room.
    auto* block = static_cast<char*>(std::calloc(static_cast<size_t>(bodySize) + ROVA_RTMP_MAX_HEADER_SIZE, 1));
    if (!block) return 0;
    packet->m_body = block + ROVA_RTMP_MAX_HEADER_SIZE;
    packet->m_bytesRead = 0;
    return 1;
}

void ROVA_RTMPPacket_Free(ROVA_RTMPPacket* packet) {
    if (!packet || !packet->m_body) return;
    // Frees from the block's real start, header room included; the nulled m_body makes a second
    // Free return at once.
    std::free(packet->m_body - ROVA_RTMP_MAX_HEADER_SIZE);
    packet->m_body = nullptr;
}
