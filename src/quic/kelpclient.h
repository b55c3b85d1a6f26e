#pragma once
// The QUIC client's flat function interface: blocking, socket-like access to QUIC connections
// for plain C callers (the RTMP library's socket layer).
//
// Every QUIC connection, timer and callback lives on the client's one event-loop thread.
// The functions that touch a connection hand their work to that thread and block the caller
// until it is done; they return 0 or a negative code of quic/KelpResultCodes.h (-1 on a read
// means the end of the stream). A write also waits while 512 KiB or more of the connection's
// stream is still unsent. While the client is stopped, starting or stopping, every call fails
// at once with KELP_ERR_NOT_RUNNING; allocating and freeing a buffered connection never
// blocks and needs no client.
//
// Order of calls for one connection: Initialize, CreateConn, (AllocBuffconn), ConnConnect,
// writes and reads (they may start while the handshake runs: the connection holds them),
// FreeBuffconn after a last flush, ConnClose, and Terminate once no connection is needed.
//
// The callbacks run on the loop thread. They must not call any blocking function here, and
// Terminate must never be called on the loop thread.
#include <cstddef>
#include <cstdint>

#include "quic/KelpResultCodes.h"

extern "C" {

typedef struct KELPCLIENT_ConnCallbaks {
    // The handshake of connection `handle` is confirmed.
    void (*onConnected)(void* userData, int handle);
    // A connecting or connected connection closed, for any reason (ConnClose and Terminate
    // included): once per connect, with the QUIC error code and whether the peer closed it.
    void (*onDisconnected)(void* userData, int handle, int error, bool fromRemote);
    // A write left bytes unsent, and each drain step of a waiting write; may be null.
    void (*onWriteBuffered)(void* userData, int handle, size_t unsent);
} KELPCLIENT_ConnCallbaks;

// A buffered connection: one heap block, this header followed by the read buffer and the
// write buffer. It belongs to one calling thread at a time and has no lock.
typedef struct KELPCLIENT_Buffconn {
    int32_t handle;
    uint8_t* readBuffer;
    size_t readCapacity;
    size_t readPosition;   // offset of the next unread byte
    size_t readAvailable;  // unread bytes
    uint8_t* writeBuffer;
    size_t writeCapacity;
    size_t writePending;   // bytes collected and not yet written
} KELPCLIENT_Buffconn;

// Starts the client (its loop thread): 0, or KELP_ERR_INIT_FAILED. When it already runs,
// returns 0 and the callbacks given first stay in force.
int KELPCLIENT_Initialize(const KELPCLIENT_ConnCallbaks* callbacks);
// Stops the client: every connection is closed (each reports its disconnection) and
// destroyed, every held read or waiting write completes with KELP_ERR_CLOSED and every call
// still queued with KELP_ERR_STOPPED. Returns once the loop thread has ended.
void KELPCLIENT_Terminate(void);

// Creates an idle connection to remoteIp:remotePort from localIp:localPort (both IPv4 or both
// IPv6 literals, else KELP_ERR_ADDRESS_FAMILY); `serverName` is what the server's
// certificate must be valid for. The handle goes to `handleOut`; handles grow and are never
// reused within the process.
int KELPCLIENT_CreateConn(const char* serverName, const char* localIp, int localPort, const char* remoteIp,
                          int remotePort, void* userData, int* handleOut);
// Opens the UDP socket and starts the handshake; does not wait for it.
int KELPCLIENT_ConnConnect(int handle);
// Writes on the connection's stream (held while the handshake runs).
int KELPCLIENT_ConnWrite(int handle, const uint8_t* data, size_t length, bool fin);
// The unsent bytes at which a write on the connection waits (512 KiB until set; 0 restores
// that): 0, or the code of a call that could not reach the connection.
int KELPCLIENT_ConnSetMaxUnsent(int handle, size_t bytes);
// Closes the connection (its disconnection is reported first) and destroys it.
int KELPCLIENT_ConnClose(int handle);

// One allocation of header, read buffer and write buffer; null when memory runs out. The
// handle is not checked.
KELPCLIENT_Buffconn* KELPCLIENT_AllocBuffconn(int handle, size_t readCapacity, size_t writeCapacity);
// Reads at least one byte (blocking when the read buffer is empty): 0 with the count in
// `bytesRead`, -1 at the end of the stream, or a failure. A read of at least the read
// capacity goes straight into `dst` when nothing is buffered.
int KELPCLIENT_BuffconnRead(KELPCLIENT_Buffconn* bc, uint8_t* dst, size_t length, size_t* bytesRead);
// The same read, given up after `timeoutMs` milliseconds without data (0: no limit):
// KELP_ERR_TIMED_OUT then, with the connection left as it was.
int KELPCLIENT_BuffconnReadTimeout(KELPCLIENT_Buffconn* bc, uint8_t* dst, size_t length, size_t* bytesRead,
                                   uint64_t timeoutMs);
// Takes only what has already arrived, never waiting: 0 with the count in `bytesRead` (0 when
// nothing is waiting, also while the handshake runs), -1 at the end of the stream, or a failure.
int KELPCLIENT_BuffconnTryRead(KELPCLIENT_Buffconn* bc, uint8_t* dst, size_t length, size_t* bytesRead);
// Collects small writes; a full buffer goes out as one write of the capacity, and a run at
// least as large as the capacity with nothing pending goes straight through. A failed write
// drops what was pending.
int KELPCLIENT_BuffconnWrite(KELPCLIENT_Buffconn* bc, const uint8_t* data, size_t length);
// Writes the pending bytes (none: 0 at once); pending is empty afterwards whatever the result.
int KELPCLIENT_BuffconnFlush(KELPCLIENT_Buffconn* bc);
// Frees the block; pending bytes are dropped, not flushed.
void KELPCLIENT_FreeBuffconn(KELPCLIENT_Buffconn* bc);

}  // extern "C"
