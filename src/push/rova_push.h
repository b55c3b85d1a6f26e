#pragma once
// The push layer: one stream context per publisher between its owner (the RTMP session) and
// the RTMP library. Through it the owner sets up an RTMP handle, opens a publish connection
// over TCP or QUIC, sends FLV tags one RTMP message each, and closes the connection. States,
// errors and connect timings come back through plain callbacks carrying the owner's user data.
//
// Order of calls: create, init, (set connect_cb); per connection setup, set_opt for each
// option, open; writes; close; release at the end. Functions return 0 or a negative code.
//
// States: 0 idle, 1 connecting, 2 connected, 3 disconnecting, 4 disconnected, 5 error. Only
// the first error after an open is reported (state 5); a later one finds the state at 5 and
// is dropped. The error record handed to the callback lives only during the call.
//
// No locks: the owner serialises every call on one context. Callbacks run synchronously on
// the calling thread, inside the open, write or close (or the library call that closed the
// connection) that caused them, so a callback must not call back into the same context.
#include <cstdint>

#include "push/flv_tag.h"
#include "push/rova_error.h"

struct ROVA_RTMP;
struct ROVA_RTMPPacket;
struct ROVA_RTMPError;
struct ROVA_RTMPConnectTiming;

extern "C" {

enum {
    ROVA_STREAM_STATE_IDLE = 0,
    ROVA_STREAM_STATE_CONNECTING = 1,
    ROVA_STREAM_STATE_CONNECTED = 2,
    ROVA_STREAM_STATE_DISCONNECTING = 3,
    ROVA_STREAM_STATE_DISCONNECTED = 4,
    ROVA_STREAM_STATE_ERROR = 5,
};

typedef void (*rova_stream_state_callback)(void* user_data, uint8_t state, rova_error_p error);
typedef void (*rova_stream_connect_callback)(void* user_data, uint32_t connect_ms, uint32_t handshake_ms);

typedef struct rova_stream_context {
    char* url;                     // copy of the current connection's push URL; null when none
    ROVA_RTMP* rtmp;               // the RTMP handle; null before setup, after close or a failed open
    void* user_data;               // handed back to both callbacks
    rova_stream_state_callback state_cb;
    int32_t state;                 // the last state reported
    int32_t recv_timeout;          // seconds, handed to the handle at setup (default 15)
    int32_t send_timeout;          // seconds, handed to the handle at setup (default 3)
    rova_stream_connect_callback connect_cb;
    // Whether the exported key-frame writer has sent an AVC sequence header on this context
    // since the last open or close (per context, so two publishers never share it).
    int is_config_sent;
    // How the last rova_stream_push_close ended the connection it closed (ROVA_RTMPClosing:
    // whether the server got the closing commands); ROVA_RTMP_CLOSING_NONE when it found none
    // open.
    int32_t last_close;
} rova_stream_context;

// A new, zero-filled context (null when memory runs out).
rova_stream_context* rova_create_stream_context(void);
// url null, the user data and state callback given, state 0, timeouts 15 and 3, no connect
// callback; returns 0.
int rova_init_stream_context(rova_stream_context* ctx, void* user_data, rova_stream_state_callback state_cb);
// Frees the context; a URL or handle still held is closed and freed first, quietly. Returns 0.
int rova_release_stream_context(rova_stream_context* ctx);

// A new RTMP handle for the next connection (a handle left by a failed connection is closed
// and freed first, quietly): library defaults, no TCP_NODELAY, the context's timeouts, the
// error and connect-timing adapters. 0, or -1 when no handle could be allocated.
int rova_stream_setup(rova_stream_context* context);
// One connect option for ROVA_RTMP_SetOpt; its answer (1 accepted), or 0 when the key, the
// value or the handle is missing.
int rova_stream_set_opt(rova_stream_context* context, const char* key, const char* value);
// Opens the publish connection (QUIC when `quic` is non-zero, to `quic_port`): reports 1,
// then 2 on success (returns 0) or 5 on failure (returns -1; the handle and URL are gone).
// Without a handle: -1 at once, nothing reported.
int rova_stream_push_open(rova_stream_context* context, const char* url, int quic, uint16_t quic_port);
// Reports 3 (unless at 3 or 4), closes and frees the connection (how the close went in
// last_close), reports 4 (unless at 4); returns 0.
int rova_stream_push_close(rova_stream_context* context);
int _rova_stream_push_close(rova_stream_context* context);

// Sends the tag as one RTMP message on chunk stream 4: 0; -1 when the tag cannot be turned
// into a message (no body, unknown type, too large, no memory), nothing reported; -2 when not
// connected (nothing reported), or when the server ended the stream or sending failed (state 5
// reported). Before each tag, once published, what the server has sent so far is read and
// handled without waiting (ROVA_RTMP_ReadServerMessages). The tag stays with the caller.
int rova_write_flv_tag(rova_stream_context* context, const flv_tag* tag);
// Fills `packet` (its body already allocated for tag->size bytes) from the tag: 0 or -1.
int rova_flv_tag_mux(const flv_tag* tag, ROVA_RTMP* rtmp, ROVA_RTMPPacket* packet);

// Adapters installed in the handle; `context` is the stream context.
void rtmp_error_callback(ROVA_RTMPError* error, void* context);
void rtmp_connect_callback(const ROVA_RTMPConnectTiming* timing, void* context);

// "0.3.1"
const char* rova_version(void);

}  // extern "C"
