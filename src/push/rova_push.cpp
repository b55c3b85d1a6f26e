/*
 * Runs one publish connection per stream context over the RTMP library: setup makes a handle, open
 * connects and publishes, each write sends one FLV tag as one RTMP message, and close frees the
 * handle. Every state change goes through report, which stores the state before calling the owner,
 * and library errors arrive through rtmp_error_callback, which reports state 5 only while the
 * state is 0 to 2. The handle, the URL copy and is_config_sent belong to one connection.
 */
#include "push/rova_push.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rtmp/rtmp.h"

namespace {

// An FLV tag's body size is a 24-bit field, and so is an RTMP message's length.
constexpr uint32_t kMaxMessageBody = 0xFFFFFF;

void report(rova_stream_context* ctx, int32_t state, rova_error_p error) {
    ctx->state = state;
    ctx->state_cb(ctx->user_data, static_cast<uint8_t>(state), error);
}

// Closes and frees the handle without telling anyone (the library's error callback only
// runs when Close is given an error record); how the close ended the connection.
ROVA_RTMPClosing dropHandle(rova_stream_context* ctx) {
    // With no handle left, a close records ROVA_RTMP_CLOSING_NONE, as a second close in a row
    // does.
    if (!ctx->rtmp) return ROVA_RTMP_CLOSING_NONE;
    ROVA_RTMP_Close(ctx->rtmp, nullptr);
    const ROVA_RTMPClosing closing = ROVA_RTMP_GetClosing(ctx->rtmp);
    ROVA_RTMP_Free(ctx->rtmp);
    ctx->rtmp = nullptr;
    return closing;
}

void dropUrl(rova_stream_context* ctx) {
    std::free(ctx->url);
    ctx->url = nullptr;
}

}  // namespace

extern "C" {

rova_stream_context* rova_create_stream_context(void) {
    return static_cast<rova_stream_context*>(std::calloc(1, sizeof(rova_stream_context)));
}

int rova_init_stream_context(rova_stream_context* ctx, void* user_data, rova_stream_state_callback state_cb) {
    assert(NULL != ctx);
    // rtmp is not touched, so the context must come zero-filled from rova_create_stream_context.
    ctx->url = nullptr;
    ctx->user_data = user_data;
    ctx->state_cb = state_cb;
    ctx->state = ROVA_STREAM_STATE_IDLE;
    ctx->recv_timeout = 15;
    ctx->send_timeout = 3;
    ctx->connect_cb = nullptr;
    ctx->is_config_sent = 0;
    ctx->last_close = ROVA_RTMP_CLOSING_NONE;
    return 0;
}

int rova_release_stream_context(rova_stream_context* ctx) {
    assert(NULL != ctx);
    dropHandle(ctx);
    dropUrl(ctx);
    std::free(ctx);
    return 0;
}

int rova_stream_setup(rova_stream_context* context) {
    assert(NULL != context);
    dropHandle(context);
    ROVA_RTMP* r = ROVA_RTMP_Alloc();
    if (!r) return -1;
    ROVA_RTMP_Init(r);
    r->m_tcpNoDelay = 0;
    r->m_errorCallback = rtmp_error_callback;
    r->m_userData = context;
    // The timeouts are copied here, so changing them in the context only takes effect at the next
    // setup.
    r->m_link.timeout = context->recv_timeout;
    r->m_link.sendTimeout = context->send_timeout;
    r->m_connectCallback = rtmp_connect_callback;
    context->rtmp = r;
    return 0;
}

int rova_stream_set_opt(rova_stream_context* context, const char* key, const char* value) {
    if (!context || !key || !value || !context->rtmp) return 0;
    const ROVA_Text name = ROVA_TextOf(key);
    const ROVA_Text text = ROVA_TextOf(value);
    return ROVA_RTMP_SetOpt(context->rtmp, &name, &text, nullptr);
}

int rova_stream_push_open(rova_stream_context* context, const char* url, int quic, uint16_t quic_port) {
    assert(NULL != context);
    if (!context->rtmp) return -1;
    // Reporting 1 also moves the state out of 5, so this attempt's errors are reported again:
    // after a failed open the state is 5, and without this a second failed open would be silent.
    if (context->state_cb) report(context, ROVA_STREAM_STATE_CONNECTING, nullptr);
    // The sequence header has to go out again on the new connection.
    context->is_config_sent = 0;

    // The library parses its input in place, so it gets a copy of its own.
    char* copy = strdup(url ? url : "");
    // The copy is made before the old URL is freed, so passing the context's own url stays valid.
    dropUrl(context);
    context->url = copy;

    ROVA_RTMPError error;
    ROVA_RTMP* r = context->rtmp;
    if (quic) {
        r->m_protocolType = 1;
        r->m_quicPort = static_cast<int16_t>(quic_port);
    } else {
        r->m_protocolType = 0;
    }

    bool ok = copy != nullptr && ROVA_RTMP_SetupURL(r, copy, &error);
    if (ok) {
        ROVA_RTMP_EnableWrite(r);
        ok = ROVA_RTMP_Connect(r, nullptr, &error) && ROVA_RTMP_ConnectStream(r, 0, &error);
    }
    if (ok) {
        // Send mode 2 is what makes rova_write_flv_tag read server messages before each tag.
        r->m_sendMode = 2;
        if (context->state_cb) report(context, ROVA_STREAM_STATE_CONNECTED, nullptr);
        return 0;
    }

    // The error filled by whichever call failed is reported as state 5.
    rtmp_error_callback(&error, context);
    // No connection of this handle may outlive it; Close does nothing when the library has
    // already closed it.
    dropHandle(context);
    dropUrl(context);
    return -1;
}

int rova_stream_push_close(rova_stream_context* context) {
    assert(NULL != context);
    // Closing after an error reports 3 and then 4; a second close finds 4 and reports nothing.
    if (context->state_cb && context->state != ROVA_STREAM_STATE_DISCONNECTING &&
        context->state != ROVA_STREAM_STATE_DISCONNECTED) {
        report(context, ROVA_STREAM_STATE_DISCONNECTING, nullptr);
    }
    dropUrl(context);
    context->last_close = dropHandle(context);
    context->is_config_sent = 0;
    if (context->state_cb && context->state != ROVA_STREAM_STATE_DISCONNECTED) {
        report(context, ROVA_STREAM_STATE_DISCONNECTED, nullptr);
    }
    return 0;
}

int _rova_stream_push_close(rova_stream_context* context) { return rova_stream_push_close(context); }

int rova_flv_tag_mux(const flv_tag* tag, ROVA_RTMP* rtmp, ROVA_RTMPPacket* packet) {
    // The packet body must already hold tag->size bytes; only its presence is checked.
    if (!tag || !packet || !tag->data || !rtmp || !packet->m_body) return -1;
    ROVA_RTMPPacket_Reset(packet);
    switch (tag->type) {
        case kFlvTagTypeAudio:
        case kFlvTagTypeVideo:
        case kFlvTagTypeScriptData:
            break;
        default:
            std::printf("Unknow flv tag with type: %d\n", tag->type);
            return -1;
    }
    // The body size goes into a 24-bit message length, so larger tags are refused rather than cut.
    if (tag->size > kMaxMessageBody) return -1;
    packet->m_messageType = tag->type;
    packet->m_chunkStreamId = 4;
    packet->m_headerType = ROVA_RTMP_PACKET_SIZE_LARGE;
    packet->m_timestamp = tag->timestamp;
    packet->m_hasAbsTimestamp = 0;
    packet->m_messageStreamId = rtmp->m_streamId;
    packet->m_bodySize = tag->size;
    if (tag->size > 0) std::memcpy(packet->m_body, tag->data, tag->size);
    return 0;
}

int rova_write_flv_tag(rova_stream_context* context, const flv_tag* tag) {
    assert(NULL != context);
    ROVA_RTMP* r = context->rtmp;
    // The connection is checked before the tag, so a closed stream gives -2 even for a bad tag.
    if (!r || !ROVA_RTMP_IsConnected(r)) return -2;
    if (!tag || !tag->data || tag->size > kMaxMessageBody) return -1;

    // What the server sent since the last tag comes first, without waiting for more: pings
    // are answered, and a failure it reported ends the stream here (state 5 with its error).
    if (r->m_sendMode == 2) {
        ROVA_RTMPError serverError;
        // The header contract has this failure already reported as state 5 through the handle's
        // error callback.
        if (!ROVA_RTMP_ReadServerMessages(r, &serverError)) return -2;
    }

    ROVA_RTMPPacket packet{};
    ROVA_RTMPPacket_Reset(&packet);
    if (!ROVA_RTMPPacket_Alloc(&packet, tag->size)) return -1;
    if (rova_flv_tag_mux(tag, r, &packet) != 0) {
        ROVA_RTMPPacket_Free(&packet);
        return -1;
    }

    int result = 0;
    ROVA_RTMPError error;
    if (!ROVA_RTMP_SendPacket(r, &packet, 0, &error)) {
        // A send that failed without a code still yields a record with a send-failure code and
        // message.
        if (error.code == 0) ROVA_RTMPError_Message(&error, ROVA_RTMP_ERROR_SEND_FAIL, "RTMP failed to send packet");
        rtmp_error_callback(&error, context);
        result = -2;
    }
    // The packet is freed on both paths; the tag stays with the caller.
    ROVA_RTMPPacket_Free(&packet);
    return result;
}

void rtmp_error_callback(ROVA_RTMPError* error, void* user) {
    auto* context = static_cast<rova_stream_context*>(user);
    if (!error || !context) return;
    rova_error_p record = rova_create_error();
    // The record holds its own copy of the message, so the library error can be freed right after.
    if (record) rova_init_error(record, error->code, error->message.empty() ? nullptr : error->message.c_str());
    ROVA_RTMPError_Free(error);
    // Without memory for the record the error is still reported, without its details.
    if (context->state_cb && context->state >= ROVA_STREAM_STATE_IDLE &&
        context->state <= ROVA_STREAM_STATE_CONNECTED) {
        report(context, ROVA_STREAM_STATE_ERROR, record);
    }
    // The owner only borrows the record during the call, so it is freed here, null included.
    rova_release_error(record);
}

void rtmp_connect_callback(const ROVA_RTMPConnectTiming* timing, void* user) {
    auto* context = static_cast<rova_stream_context*>(user);
    // Timings are dropped unless the owner has set connect_cb.
    if (!timing || !context || !context->connect_cb) return;
    context->connect_cb(context->user_data, timing->connectMs, timing->handshakeMs);
}

const char* rova_version(void) { return "0.3.1"; }

}  // extern "C"
