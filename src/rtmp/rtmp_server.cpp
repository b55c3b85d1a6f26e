// What the server sends while the library waits for its stream, and later while it publishes:
// protocol control messages, pings, command results that drive the publish forward, and
// status messages that make the stream ready or close the connection with a numbered error.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "rtmp/rtmp.h"
#include "rtmp/rtmp_internal.h"
#include "rtmp/rtmp_socket.h"

namespace {

// Compares an AMF text with a C string through ROVA_TextEquals; it is used for command names,
// status codes and the status level alike.
bool isMethod(const ROVA_Text& method, const char* name) { return ROVA_TextEquals(method, ROVA_TextOf(name)); }

// A null pointer gives an empty string and a negative length counts as zero, so log lines never
// read through a missing text.
std::string textOf(const ROVA_Text& t) { return std::string(t.ptr ? t.ptr : "", static_cast<size_t>(t.len > 0 ? t.len : 0)); }

// Removes the first pending call with this name; true when there was one.
bool erasePending(ROVA_RTMP* r, const char* name) {
    // Scans in index order and removes only the first call with this name, so a duplicate pending
    // call of the same name stays queued.
    for (size_t i = 0; i < r->m_methodCalls.size(); ++i) {
        if (r->m_methodCalls[i].name == name) {
            AV_erase(&r->m_methodCalls, static_cast<int>(i));
            return true;
        }
    }
    return false;
}

// Looks the name up at any position (index -1) and keeps only a string-typed property, so callers
// need to test just for nullptr.
const ROVA_AMFProp* findString(const ROVA_AMFPropList* list, const char* name) {
    const ROVA_Text key = ROVA_TextOf(name);
    const ROVA_AMFProp* p = ROVA_AMF_GetProp(list, &key, -1);
    return p->type == ROVA_AMF_STRING ? p : nullptr;
}

// Searches depth first: each property is tested before the objects nested in it, and a match
// inside an earlier object wins over a later sibling. It returns 1 with the property copied into
// out, or 0.
int findProperty(const ROVA_AMFPropList* list, const ROVA_Text* name, ROVA_AMFProp* out, bool prefix, int depth) {
    // A null list finds nothing, and the depth cap stops runaway recursion into deeply nested
    // objects.
    if (!list || depth > ROVA_AMF_MAX_DEPTH + 1) return 0;
    for (int i = 0; i < list->count; ++i) {
        const ROVA_AMFProp& p = list->props[i];
        // In prefix mode the name must be strictly longer than the prefix. So "video" matches
        // "videocodecid" but not a property named just "video", and an empty prefix matches the
        // first property with any non-empty name.
        const bool match =
            prefix ? p.name.len > name->len &&
                         (name->len <= 0 || std::memcmp(p.name.ptr, name->ptr, static_cast<size_t>(name->len)) == 0)
                   : ROVA_TextEquals(p.name, *name);
        if (match) {
            *out = p;
            return 1;
        }
        // Descends into an object only after its own name failed to match, one level deeper each
        // time.
        if (p.type == ROVA_AMF_OBJECT && findProperty(&p.value.object, name, out, prefix, depth + 1)) return 1;
    }
    return 0;
}

// Closes a connection the server failed, without the closing commands (the stream is gone):
// the error callback receives the code, unless it already heard of this connection's end.
void closeFailed(ROVA_RTMP* r, ROVA_RTMPError* error, int code, std::string_view message) {
    // The stream id is dropped on both branches, before the connection state is even checked.
    r->m_streamId = -1;
    // A connection still open is closed and reported by rtmpint::closeWithError with this code and
    // message.
    if (ROVA_RTMP_IsConnected(r)) {
        rtmpint::closeWithError(r, error, code, message);
        return;
    }
    // Closed quietly already (by the chunk reader): report the end now.
    if (r->m_errorReported || !r->m_errorCallback) return;
    // Without a caller's error object a local one carries the code to the callback.
    ROVA_RTMPError local;
    ROVA_RTMPError* e = error ? error : &local;
    rtmpint::setError(e, code, message);
    // Set before the callback runs, so a later closeFailed for the same connection finds it and
    // stays silent.
    r->m_errorReported = 1;
    r->m_errorCallback(e, r->m_userData);
    // The error, whether the caller's or the local one, goes to ROVA_RTMPError_Free as soon as the
    // callback returns.
    ROVA_RTMPError_Free(e);
}

// Closes for one of the failure statuses: the error callback receives the code.
void failStatus(ROVA_RTMP* r, const ROVA_Text& status, int code, const std::string& message) {
    // Passes no error object, so only the error callback sees the code. The status text is logged
    // after the close.
    closeFailed(r, nullptr, code, message);
    ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "Closing connection: %s", textOf(status).c_str());
}

// "name:value;" for every string property of the status object, secrets masked.
std::string publishFailedMessage(const ROVA_AMFPropList* info) {
    // Building the text can throw std::bad_alloc. In that case a fixed message replaces it, so the
    // failure is still reported.
    try {
        std::string text;
        for (int i = 0; i < info->count; ++i) {
            const ROVA_AMFProp& p = info->props[i];
            // Numbers, booleans and nested objects are skipped. For
            // {code:"NetStream.Publish.Failed", level:"error"} the text becomes
            // "code:NetStream.Publish.Failed;level:error;" before redaction.
            if (p.type != ROVA_AMF_STRING) continue;
            text += textOf(p.name) + ":" + textOf(p.value.text) + ";";
        }
        return rtmplog::redactText(text);
    } catch (const std::bad_alloc&) {
        return "NetStream publish failed, URL expired.";
    }
}

// An error-level status while the publish waits for its answer.
bool refusesPendingPublish(const ROVA_RTMP* r, const ROVA_AMFPropList* info) {
    // The level must be a string equal to "error"; a warning or status level never refuses the
    // publish.
    const ROVA_AMFProp* level = findString(info, "level");
    if (!level || !isMethod(level->value.text, "error")) return false;
    // Any pending "publish" call counts, not only the first in the list.
    for (const ROVA_RTMPMethod& call : r->m_methodCalls) {
        if (call.name == "publish") return true;
    }
    return false;
}

void handleStatus(ROVA_RTMP* r, const ROVA_AMFPropList* command, int* result) {
    // The info object is the fourth command value (index 3). When that value is missing or is not
    // an object, info stays an empty list and no code string can be found in it.
    ROVA_AMFPropList info{0, nullptr};
    const ROVA_AMFProp* infoProp = ROVA_AMF_GetProp(command, nullptr, 3);
    if (infoProp->type == ROVA_AMF_OBJECT) ROVA_AMFProp_GetObject(infoProp, &info);
    const ROVA_AMFProp* codeProp = findString(&info, "code");
    // Without a code string the code is empty and matches none of the exact names below.
    const ROVA_Text code = codeProp ? codeProp->value.text : AV_empty;
    ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s, onStatus: %s", __func__, textOf(code).c_str());

    // Codes are compared exactly and the first matching branch wins. Each failure code closes the
    // connection with its own error number, and only the publish failure carries the server's own
    // text.
    if (isMethod(code, "NetStream.Failed")) {
        failStatus(r, code, ROVA_RTMP_ERROR_NETSTREAM_FAIL, "NetStream failed.");
    } else if (isMethod(code, "NetStream.Play.Failed")) {
        failStatus(r, code, ROVA_RTMP_ERROR_NETSTREAM_PLAY_FAIL, "NetStream play failed.");
    } else if (isMethod(code, "NetStream.Play.StreamNotFound")) {
        failStatus(r, code, ROVA_RTMP_ERROR_NETSTREAM_PLAY_STREAMNOTFOUND, "NetStream play stream not found.");
    } else if (isMethod(code, "NetConnection.Connect.InvalidApp")) {
        failStatus(r, code, ROVA_RTMP_ERROR_NETCONNECTION_CONNECT_INVALID_APP, "NetConnection connect invalip app.");
    } else if (isMethod(code, "NetStream.Publish.Failed")) {
        failStatus(r, code, ROVA_RTMP_ERROR_NETSTREAM_PUBLISH_FAIL, publishFailedMessage(&info));
    } else if (isMethod(code, "NetStream.Play.Start")) {
        // Setting m_streamReady ends the wait loop in ROVA_RTMP_ConnectStream. Erasing the pending
        // call keeps a later error status from being read as a refused publish.
        r->m_streamReady = 1;
        erasePending(r, "play");
    } else if (isMethod(code, "NetStream.Publish.Start")) {
        r->m_streamReady = 1;
        erasePending(r, "publish");
    } else if (isMethod(code, "NetStream.Play.Stop") || isMethod(code, "NetStream.Play.Complete") ||
               isMethod(code, "NetStream.Play.UnpublishNotify")) {
        // Closes without an error code and sets *result to 1, which ROVA_HandleInvoke returns and
        // ROVA_RTMP_ClientPacket turns into 2. readAndHandleChunk then reports the close as
        // server-requested.
        ROVA_RTMP_Close(r, nullptr);
        *result = 1;
    } else if (refusesPendingPublish(r, &info)) {
        // Any other error the server answers the publish with (a name already in use, a
        // rejected key, ...) refuses it as "NetStream.Publish.Failed" does: waiting on would
        // only end in the receive timeout, and the next attempt would come that much later.
        erasePending(r, "publish");
        // The pending publish is erased first, so the pending list no longer holds it once the
        // connection is closed.
        failStatus(r, code, ROVA_RTMP_ERROR_NETSTREAM_PUBLISH_FAIL, publishFailedMessage(&info));
    }
    // Seek and pause notifications belong to playing, which this library does not do.
}

// Matches the result to a pending call by transaction number and removes that call. The method
// name it had then picks the next step of the connect, createStream and publish sequence.
void handleResult(ROVA_RTMP* r, const ROVA_AMFPropList* command, double txnNumber) {
    int txn = 0;
    std::string method;
    // A transaction number that does not convert to int leaves txn at 0 and skips the lookup, so
    // the result is logged as unmatched.
    if (rtmpint::toInt(txnNumber, &txn)) {
        for (size_t i = 0; i < r->m_methodCalls.size(); ++i) {
            if (r->m_methodCalls[i].txn == txn) {
                method = r->m_methodCalls[i].name;
                AV_erase(&r->m_methodCalls, static_cast<int>(i));
                break;
            }
        }
    }
    // An empty method means no pending call had this number, and nothing is sent.
    if (method.empty()) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s, received result id %d without matching request", __func__, txn);
        return;
    }
    ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s, received result for method call <%s>", __func__, method.c_str());
    // Read once, so the connect and createStream branches both follow the same publish or play
    // path.
    const bool publish = rtmpint::publishing(r);
    if (method == "connect") {
        // The secure token is answered only when the link has a token and the result holds a
        // string "secureToken" at any depth. The answer is sent before the stream commands that
        // follow.
        if (r->m_link.token.len > 0) {
            ROVA_AMFProp tokenProp;
            const ROVA_Text name = ROVA_TEXT("secureToken");
            if (ROVA_RTMP_FindFirstMatchingProperty(command, &name, &tokenProp) && tokenProp.type == ROVA_AMF_STRING) {
                const std::string answer = rtmpint::decodeSecureToken(tokenProp.value.text, r->m_link.token);
                const ROVA_Text text{answer.data(), static_cast<int>(answer.size())};
                rtmpint::sendSecureTokenResponse(r, &text);
            }
        }
        // Publishing sends releaseStream and FCPublish before createStream. Otherwise the server
        // bandwidth and a type 3 control message (values 0 and 300) go first. Both paths end in
        // createStream.
        if (publish) {
            rtmpint::sendReleaseStream(r);
            rtmpint::sendFCPublish(r);
        } else {
            rtmpint::sendServerBW(r);
            ROVA_RTMP_SendCtrl(r, 3, 0, 300, nullptr);
        }
        ROVA_RTMP_SendCreateStream(r);
    } else if (method == "createStream") {
        // The stream id is the fourth result value. A non-number or unconvertible value leaves it
        // at 0.
        int id = 0;
        const ROVA_AMFProp* idProp = ROVA_AMF_GetProp(command, nullptr, 3);
        if (idProp->type == ROVA_AMF_NUMBER) rtmpint::toInt(idProp->value.number, &id);
        r->m_streamId = id;
        // Only a publishing connection sends publish here. Its answer arrives later as an onStatus
        // or a _result for "publish".
        if (publish) rtmpint::sendPublish(r);
    } else if (method == "play" || method == "publish") {
        // A direct result for play or publish marks the stream ready, just as the Start statuses
        // do.
        r->m_streamReady = 1;
    }
}

// Logs each user control event, answers pings, and logs that SWF verification requests are
// ignored.
void handleCtrl(ROVA_RTMP* r, const ROVA_RTMPPacket* packet) {
    const char* body = packet->m_body;
    const uint32_t size = packet->m_bodySize;
    // Bodies shorter than 2 bytes get type -1, which matches no case and is not 0x1A.
    const int type = size >= 2 ? ROVA_AMF_DecodeInt16(body) : -1;
    ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s, received ctrl. type: %d, len: %u", __func__, type, size);
    // Events carry a 4-byte value after the 2-byte type, so anything shorter than 6 bytes is only
    // logged by type.
    if (size >= 6) {
        const unsigned value = ROVA_AMF_DecodeInt32(body + 2);
        switch (type) {
            case 0: ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s, Stream Begin %u", __func__, value); break;
            case 1: ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s, Stream EOF %u", __func__, value); break;
            case 2: ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s, Stream Dry %u", __func__, value); break;
            case 4: ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s, Stream IsRecorded %u", __func__, value); break;
            case 6:
                ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s, Ping %u", __func__, value);
                // A ping (type 6) is answered with type 7, echoing the same value.
                ROVA_RTMP_SendCtrl(r, 0x07, value, 0, nullptr);
                break;
            case 31: ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s, Stream BufferEmpty %u", __func__, value); break;
            case 32: ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s, Stream BufferReady %u", __func__, value); break;
            default: ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s, Stream xx %u", __func__, value); break;
        }
    }
    // Tested whatever the body size, apart from the switch above; the request is only logged and
    // never answered.
    if (type == 0x1A) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s, SWFVerification ping received: ", __func__);
        ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "%s: Ignoring SWFVerification request, no CRYPTO support!", __func__);
    }
}

}  // namespace

// A null vector or an out-of-range index is ignored. Otherwise the call is removed and the later
// calls keep their order.
void AV_erase(std::vector<ROVA_RTMPMethod>* calls, int index) {
    if (!calls || index < 0 || static_cast<size_t>(index) >= calls->size()) return;
    calls->erase(calls->begin() + index);
}

// Exact-name search at any depth. A null name or output pointer returns 0 before any search.
int ROVA_RTMP_FindFirstMatchingProperty(const ROVA_AMFPropList* list, const ROVA_Text* name, ROVA_AMFProp* out) {
    if (!name || !out) return 0;
    return findProperty(list, name, out, false, 0);
}

// Prefix search at any depth. A positive length with a null pointer is rejected, while a
// zero-length prefix is allowed.
int ROVA_RTMP_FindPrefixProperty(const ROVA_AMFPropList* list, const ROVA_Text* prefix, ROVA_AMFProp* out) {
    if (!prefix || !out || (prefix->len > 0 && !prefix->ptr)) return 0;
    return findProperty(list, prefix, out, true, 0);
}

namespace {
// Logs one line per property with the name padded to 22 columns. Nested objects print their name
// on a line of their own, then their members one level down.
void dumpMetaData(const ROVA_AMFPropList* list, int depth) {
    if (depth > ROVA_AMF_MAX_DEPTH + 1) return;
    for (int i = 0; i < list->count; ++i) {
        const ROVA_AMFProp& p = list->props[i];
        const int nameLen = p.name.len > 0 ? p.name.len : 0;
        const char* name = p.name.ptr ? p.name.ptr : "";
        // snprintf truncates any value longer than 255 characters instead of overrunning the
        // buffer.
        char value[256];
        switch (p.type) {
            case ROVA_AMF_NUMBER: std::snprintf(value, sizeof value, "%.2f", p.value.number); break;
            // Booleans are held in the number field; any non-zero value prints as TRUE.
            case ROVA_AMF_BOOLEAN: std::snprintf(value, sizeof value, "%s", p.value.number != 0.0 ? "TRUE" : "FALSE"); break;
            case ROVA_AMF_STRING:
                std::snprintf(value, sizeof value, "%.*s", p.value.text.len, p.value.text.ptr ? p.value.text.ptr : "");
                break;
            case ROVA_AMF_DATE: std::snprintf(value, sizeof value, "timestamp:%.2f", p.value.number); break;
            case ROVA_AMF_OBJECT:
                if (nameLen > 0) ROVA_RTMP_Log(ROVA_RTMP_LOGINFO, "%.*s:", nameLen, name);
                dumpMetaData(&p.value.object, depth + 1);
                // continue skips the value line below, because an object has no single value to
                // print.
                continue;
            default: std::snprintf(value, sizeof value, "INVALID TYPE 0x%02x", static_cast<unsigned char>(p.type)); break;
        }
        ROVA_RTMP_Log(ROVA_RTMP_LOGINFO, "  %-22.*s%s", nameLen, name, value);
    }
}
}  // namespace

void ROVA_DumpMetaData(const ROVA_AMFPropList* list) {
    // Formatting is skipped entirely unless info-level logging is wanted.
    if (list && rtmplog::wanted(ROVA_RTMP_LOGINFO)) dumpMetaData(list, 0);
}

namespace {
// Decodes a command or data body (values without names); false, with a log line, when not.
bool decodeBody(const char* body, unsigned int size, ROVA_AMFPropList* out, const char* what, const char* where) {
    *out = ROVA_AMFPropList{0, nullptr};
    // An oversized body is rejected before decoding. On failure the partly decoded list is reset
    // here; on success the caller owns it and must call ROVA_AMF_Reset.
    if (size > ROVA_RTMP_MAX_MESSAGE_SIZE || ROVA_AMF_Decode(out, body, static_cast<int>(size), 0) < 0) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "%s, error decoding %s", where, what);
        ROVA_AMF_Reset(out);
        return false;
    }
    ROVA_AMF_Dump(out);
    return true;
}
}  // namespace

// Returns 1 only for an "onMetaData" body. It records the duration found at any depth and ORs bit
// 1 or bit 4 into m_metaDataFlags when a property name starts with "video" or "audio" (for example
// "videocodecid"). Flags are never cleared here.
int ROVA_HandleMetadata(ROVA_RTMP* r, const char* body, unsigned int size) {
    if (!r || !body || size == 0) return 0;
    ROVA_AMFPropList obj;
    if (!decodeBody(body, size, &obj, "meta data packet", __func__)) return 0;
    int ret = 0;
    const ROVA_AMFProp* first = ROVA_AMF_GetProp(&obj, nullptr, 0);
    if (first->type == ROVA_AMF_STRING && isMethod(first->value.text, "onMetaData")) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGINFO, "Metadata:");
        ROVA_DumpMetaData(&obj);
        ROVA_AMFProp prop;
        const ROVA_Text duration = ROVA_TEXT("duration");
        if (ROVA_RTMP_FindFirstMatchingProperty(&obj, &duration, &prop) && prop.type == ROVA_AMF_NUMBER) {
            r->m_duration = prop.value.number;
        }
        const ROVA_Text video = ROVA_TEXT("video");
        const ROVA_Text audio = ROVA_TEXT("audio");
        if (ROVA_RTMP_FindPrefixProperty(&obj, &video, &prop)) r->m_metaDataFlags |= 1;
        if (ROVA_RTMP_FindPrefixProperty(&obj, &audio, &prop)) r->m_metaDataFlags |= 4;
        ret = 1;
    }
    // Reset on both outcomes once decoding has succeeded.
    ROVA_AMF_Reset(&obj);
    return ret;
}

// Checks that the first byte is the AMF string marker, then decodes and dispatches on the command
// name. A missing transaction number counts as 0. It returns 1 only when the command ended the
// stream.
int ROVA_HandleInvoke(ROVA_RTMP* r, const char* body, unsigned int size) {
    if (!r || !body || size == 0 || static_cast<uint8_t>(body[0]) != ROVA_AMF_STRING) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGWARNING, "%s, Sanity failed. no string method in invoke packet", __func__);
        return 0;
    }
    ROVA_AMFPropList obj;
    if (!decodeBody(body, size, &obj, "invoke packet", __func__)) return 0;
    const ROVA_AMFProp* methodProp = ROVA_AMF_GetProp(&obj, nullptr, 0);
    const ROVA_Text method = methodProp->type == ROVA_AMF_STRING ? methodProp->value.text : AV_empty;
    const ROVA_AMFProp* txnProp = ROVA_AMF_GetProp(&obj, nullptr, 1);
    const double txn = txnProp->type == ROVA_AMF_NUMBER ? txnProp->value.number : 0.0;
    ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s, server invoking <%s>", __func__, textOf(method).c_str());

    int ret = 0;
    if (isMethod(method, "_result")) {
        handleResult(r, &obj, txn);
    } else if (isMethod(method, "onBWDone")) {
        // A bandwidth check is sent only while m_bwCheckCounter is zero.
        if (!r->m_bwCheckCounter) rtmpint::sendCheckBW(r);
    } else if (isMethod(method, "onFCUnsubscribe")) {
        ROVA_RTMP_Close(r, nullptr);
        ret = 1;
    } else if (isMethod(method, "ping")) {
        // The pong reuses the ping's transaction number so the server can pair the two.
        rtmpint::sendPong(r, txn);
    } else if (isMethod(method, "_onbwcheck")) {
        rtmpint::sendCheckBWResult(r, txn);
    } else if (isMethod(method, "_onbwdone")) {
        // _onbwdone completes the bandwidth check, so its pending _checkbw call is dropped.
        erasePending(r, "_checkbw");
    } else if (isMethod(method, "_error")) {
        // Only logged: the connection stays open and no pending call is removed.
        ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "ROVA_RTMP server sent error");
    } else if (isMethod(method, "close")) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "ROVA_RTMP server requested close");
        // Closes and reports with its own code, but ret stays 0. The reader then finds the
        // connection closed and already reported.
        rtmpint::closeWithError(r, nullptr, ROVA_RTMP_ERROR_SERVER_REQUESTED_CLOSE, "ROVA_RTMP server requested close.");
    } else if (isMethod(method, "onStatus")) {
        handleStatus(r, &obj, &ret);
    } else if (isMethod(method, "playlist_ready")) {
        erasePending(r, "set_playlist");
    }
    ROVA_AMF_Reset(&obj);
    return ret;
}

// Returns 0 for control traffic, 1 for media or handled metadata, and 2 when a command ended the
// stream. A null body counts as size 0, so every size check below fails.
int ROVA_RTMP_ClientPacket(ROVA_RTMP* r, ROVA_RTMPPacket* packet) {
    if (!r || !packet) return 0;
    const char* body = packet->m_body;
    const uint32_t size = body ? packet->m_bodySize : 0;
    int result = 0;
    switch (packet->m_messageType) {
        case ROVA_RTMP_PACKET_TYPE_CHUNK_SIZE:
            if (size >= 4) {
                const uint32_t v = ROVA_AMF_DecodeInt32(body);
                // A chunk size must be positive and fit in 31 bits; anything else is ignored.
                if (v >= 1 && v <= 0x7fffffff) {
                    r->m_inChunkSize = static_cast<int>(v);
                    ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s, received: chunk size change to %d", __func__, r->m_inChunkSize);
                } else {
                    ROVA_RTMP_Log(ROVA_RTMP_LOGWARNING, "%s, ignoring invalid chunk size %u", __func__, v);
                }
            }
            break;
        case ROVA_RTMP_PACKET_TYPE_BYTES_READ_REPORT:
            ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s, received: bytes read report", __func__);
            break;
        case ROVA_RTMP_PACKET_TYPE_CONTROL:
            if (body) handleCtrl(r, packet);
            break;
        case ROVA_RTMP_PACKET_TYPE_SERVER_BW:
            if (size >= 4) {
                r->m_serverBW = ROVA_AMF_DecodeInt32(body);
                ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s: server BW = %u", __func__, r->m_serverBW);
            }
            break;
        case ROVA_RTMP_PACKET_TYPE_CLIENT_BW:
            if (size >= 4) {
                r->m_clientBW = ROVA_AMF_DecodeInt32(body);
                // The limit-type byte is optional; 0xff records that it was absent.
                r->m_clientBWLimitType = size > 4 ? static_cast<uint8_t>(body[4]) : 0xff;
                ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s: client BW = %u %d", __func__, r->m_clientBW,
                              r->m_clientBWLimitType);
            }
            break;
        case ROVA_RTMP_PACKET_TYPE_AUDIO:
        case ROVA_RTMP_PACKET_TYPE_VIDEO:
            // The first media packet's chunk stream becomes the media channel. The timestamp is
            // frozen while m_pausing is set.
            if (!r->m_mediaChannel) r->m_mediaChannel = packet->m_chunkStreamId;
            if (!r->m_pausing) r->m_mediaStamp = packet->m_timestamp;
            result = 1;
            break;
        case ROVA_RTMP_PACKET_TYPE_FLEX_STREAM_SEND:
            ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s, flex stream send, size %lu bytes, not supported, ignoring", __func__,
                          static_cast<unsigned long>(size));
            break;
        case ROVA_RTMP_PACKET_TYPE_FLEX_SHARED_OBJECT:
            ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s, flex shared object, size %lu bytes, not supported, ignoring",
                          __func__, static_cast<unsigned long>(size));
            break;
        case ROVA_RTMP_PACKET_TYPE_FLEX_MESSAGE:
            // A Flex message has one extra leading byte before the AMF command. The size check
            // keeps size - 1 from wrapping.
            if (size >= 1 && ROVA_HandleInvoke(r, body + 1, size - 1) == 1) result = 2;
            break;
        case ROVA_RTMP_PACKET_TYPE_INFO:
            if (ROVA_HandleMetadata(r, body, size)) result = 1;
            break;
        case ROVA_RTMP_PACKET_TYPE_SHARED_OBJECT:
            ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s, shared object, not supported, ignoring", __func__);
            break;
        case ROVA_RTMP_PACKET_TYPE_INVOKE:
            if (ROVA_HandleInvoke(r, body, size) == 1) result = 2;
            break;
        case ROVA_RTMP_PACKET_TYPE_FLASH_VIDEO: {
            // Aggregate: FLV tags (11-byte header, body, 4-byte previous size) one after another.
            uint32_t pos = 0;
            // Only info tags are handled; audio and video tags inside the aggregate are stepped
            // over.
            while (pos + 11 <= size) {
                const uint8_t type = static_cast<uint8_t>(body[pos]);
                const uint32_t dataSize = ROVA_AMF_DecodeInt24(body + pos + 1);
                // Cannot wrap, because the loop has already ensured pos + 11 <= size. A tag
                // claiming more data than remains stops the walk.
                if (dataSize > size - pos - 11) {
                    ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "Stream corrupt?!");
                    break;
                }
                if (type == ROVA_RTMP_PACKET_TYPE_INFO && ROVA_HandleMetadata(r, body + pos + 11, dataSize)) result = 1;
                // Skips the header, the data and the 4-byte previous-size field. A 20-byte tag at
                // pos 0 moves pos to 35.
                pos += 11 + dataSize + 4;
            }
            break;
        }
        default:
            ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s, unknown packet type received: 0x%02x", __func__, packet->m_messageType);
            break;
    }
    return result;
}

// Reads until the stream is ready, the connection drops or a read fails, returning 1 only when
// ready. A seek time is stored only when positive.
int ROVA_RTMP_ConnectStream(ROVA_RTMP* r, int seekTime, ROVA_RTMPError* error) {
    if (!r) return 0;
    if (seekTime > 0) r->m_link.seekTime = seekTime;
    r->m_mediaChannel = 0;
    rtmpint::startReadPhase(r);
    ROVA_RTMPPacket packet{};
    while (!r->m_streamReady && ROVA_RTMP_IsConnected(r) && ROVA_RTMP_ReadPacket(r, &packet)) {
        // continue skips the free below, so an unfinished packet is handed back to the next
        // ReadPacket.
        if (!ROVA_RTMPPacket_IsReady(&packet) || packet.m_bodySize == 0) continue;
        const uint8_t type = packet.m_messageType;
        if (type == ROVA_RTMP_PACKET_TYPE_AUDIO || type == ROVA_RTMP_PACKET_TYPE_VIDEO ||
            type == ROVA_RTMP_PACKET_TYPE_INFO) {
            // Media and metadata arriving before the stream is ready are dropped, not passed to
            // ROVA_RTMP_ClientPacket.
            ROVA_RTMP_Log(ROVA_RTMP_LOGWARNING, "Received FLV packet before play()! Ignoring.");
        } else {
            ROVA_RTMP_ClientPacket(r, &packet);
        }
        ROVA_RTMPPacket_Free(&packet);
    }
    // Frees a packet the loop left unfinished when it ended.
    ROVA_RTMPPacket_Free(&packet);
    // Closes the read phase opened by startReadPhase, on success and on failure alike.
    rtmpint::endReadPhase(r);
    if (r->m_streamReady) return 1;
    rtmpint::setError(error, ROVA_RTMP_ERROR_RTMP_CONNECT_STREAM_FAIL, "ROVA_RTMP connect stream failed.");
    return 0;
}

namespace {

// Reads one chunk and handles the message it completes; false once the connection is closed.
bool readAndHandleChunk(ROVA_RTMP* r, ROVA_RTMPError* error) {
    ROVA_RTMPPacket packet{};
    // A failed read still frees the packet below and then checks the connection.
    const bool read = ROVA_RTMP_ReadPacket(r, &packet) != 0;
    if (read && ROVA_RTMPPacket_IsReady(&packet) && packet.m_bodySize > 0) {
        const uint8_t type = packet.m_messageType;
        if (type == ROVA_RTMP_PACKET_TYPE_AUDIO || type == ROVA_RTMP_PACKET_TYPE_VIDEO ||
            type == ROVA_RTMP_PACKET_TYPE_INFO) {
            ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s, ignoring media type %d from the server", __func__, type);
        } else {
            ROVA_RTMP_ClientPacket(r, &packet);
        }
    }
    ROVA_RTMPPacket_Free(&packet);
    if (ROVA_RTMP_IsConnected(r)) return true;
    // A failure status, a "close" or a timeout has reported itself; a read that found the
    // connection gone, or a command that ended the stream, has not.
    if (read) {
        closeFailed(r, error, ROVA_RTMP_ERROR_SERVER_REQUESTED_CLOSE, "ROVA_RTMP server requested close.");
    } else {
        closeFailed(r, error, ROVA_RTMP_ERROR_SOCKET_CLOSED_BY_PEER, "ROVA_RTMP socket closed by peer.");
    }
    return false;
}

// Handles every chunk the server's buffered bytes hold whole; false once the connection is
// closed. Over a tunnel the replies that came are joined first, so that a message split
// across replies waits for its next part without holding the sender.
bool handleBufferedChunks(ROVA_RTMP* r, ROVA_RTMPError* error) {
    // HTTP tunnelling is decided by the link's protocol bits.
    const bool tunnel = (r->m_link.protocol & ROVA_RTMP_FEATURE_HTTP) != 0;
    for (;;) {
        if (tunnel && rtmpint::joinTunnelReplies(r) < 0) {
            ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "%s, the server sent a reply that is not a tunnel reply", __func__);
            closeFailed(r, error, ROVA_RTMP_ERROR_SANITY_FAIL, "ROVA_RTMP server sent data that is not RTMP.");
            return false;
        }
        // A negative length means the buffered bytes are not RTMP; 0 means no full chunk header is
        // known yet.
        const long need = rtmpint::nextChunkLength(r);
        if (need < 0) {
            ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "%s, the server sent bytes that are not RTMP, closing", __func__);
            closeFailed(r, error, ROVA_RTMP_ERROR_SANITY_FAIL, "ROVA_RTMP server sent data that is not RTMP.");
            return false;
        }
        // A chunk larger than the buffer's room for it (all of it but the head of a tunnel
        // reply still coming) can only be read as it arrives (the receive timeout bounds
        // that); any other waits until all of it is here.
        const long have = rtmpint::serverBytesBuffered(r);
        const bool whole = need > 0 && need <= have;
        // The room is the buffer size minus the buffered bytes that are not server data. If sb_buf
        // were 16384 bytes with 200 of them tunnel head, a 20000-byte chunk counts as larger and
        // is read now. A 900-byte chunk with only 800 bytes buffered waits.
        const bool larger = need > static_cast<long>(sizeof r->m_sb.sb_buf) - (r->m_sb.sb_size - have);
        // Nothing more can be handled without blocking, so control returns and the connection
        // stays open.
        if (!whole && !larger) return true;
        if (!readAndHandleChunk(r, error)) return false;
    }
}

}  // namespace

int ROVA_RTMP_ReadServerMessages(ROVA_RTMP* r, ROVA_RTMPError* error) {
    if (!r || !ROVA_RTMP_IsConnected(r)) return 0;
    // A few buffers at most per call, so a chatty server cannot hold the sender.
    bool ended = false;
    // At most four fills per call. A fill that returns 0 means nothing new arrived, and the loop
    // stops after handling what is buffered.
    for (int round = 0; round < 4 && !ended; ++round) {
        const int got = RTMP_RTMPSockBuf_FillNoWait(r);
        ended = got < 0;
        // Bytes already buffered are handled even on the round whose fill reported the end, before
        // the close is reported below.
        if (!handleBufferedChunks(r, error)) return 0;
        if (got == 0) break;
    }
    if (ended) {
        // The peer's end is reported only after every message already received has been handled.
        ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "%s, the server ended the connection", __func__);
        closeFailed(r, error, ROVA_RTMP_ERROR_SOCKET_CLOSED_BY_PEER, "ROVA_RTMP socket closed by peer.");
        return 0;
    }
    return 1;
}
