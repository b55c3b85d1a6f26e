#pragma once
// One QUIC connection to an ingest server, presented as an ordered byte pipe (the session's
// preset stream) with asynchronous read and write that complete through callbacks, at once or
// later. It owns one UDP socket on the given libuv loop and accepts datagrams only from the
// server's address and port. Bytes written while the handshake runs are held (at most
// kKelpMaxUnsent of them before a write waits) and sent once it is confirmed; a write waits
// while kKelpMaxUnsent or more bytes are still unsent; a closure completes every held call
// with KELP_ERR_CLOSED. When the server abandons the stream (a reset), reads deliver what had
// arrived and then fail, and writes fail, with KELP_ERR_STREAM_RESET. Nothing here is
// thread-safe: create, call and destroy it on the loop's thread; the callbacks run there too,
// sometimes from within the connection's own processing, so they must not close or destroy
// the connection.
#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/quic/QuicSocketAddress.h"
#include "quic/KelpResultCodes.h"

constexpr size_t kKelpMaxUnsent = 524'288;  // 512 KiB

class IKelpClientConn {
public:
    class Callback {
    public:
        virtual ~Callback() = default;
        virtual void OnConnected(IKelpClientConn* conn) = 0;
        virtual void OnDisconnected(IKelpClientConn* conn, int error, bool fromRemote) = 0;
        virtual void OnWriteBuffered(IKelpClientConn* conn, size_t unsent) = 0;
    };
    using ReadCallback = void (*)(void* userData, int result, size_t bytesRead);
    using WriteCallback = void (*)(void* userData, int result);

    virtual ~IKelpClientConn() = default;
    virtual int Handle() const = 0;
    virtual void* UserData() const = 0;
    // Opens the UDP socket and starts the handshake: 0, KELP_ERR_WRONG_STATE (not idle) or
    // KELP_ERR_SOCKET. `callback` is not owned and is kept until Close.
    virtual int Connect(Callback* callback) = 0;
    virtual void Read(uint8_t* buffer, size_t length, ReadCallback callback, void* userData) = 0;
    virtual void Write(const uint8_t* data, size_t length, bool fin, WriteCallback callback, void* userData) = 0;
    // Forgets a held read without completing it: its buffer is not touched any more and its
    // callback never runs. A read given up on (a time limit) leaves the connection as it was.
    virtual void CancelRead() = 0;
    // The last closure's QUIC error code, with its origin and text.
    virtual int Error(bool* fromRemote, std::string* details) const = 0;
    // Ends the connection (OnDisconnected first if it was open) and returns it to idle.
    virtual void Close() = 0;
    // The unsent bytes at which a write waits (kKelpMaxUnsent until set; 0 restores it). A
    // live stream sizes it from its bitrate so that a congested path backs up into the
    // sender's own queue, where whole groups of pictures can be dropped.
    virtual void SetMaxUnsent(size_t bytes) = 0;
};

// A new idle connection. `serverName` is what the server's certificate must be valid for.
std::unique_ptr<IKelpClientConn> CreateKelpClientConn(int handle, uv_loop_t* loop, const std::string& serverName,
                                                      const platform::quic::QuicSocketAddress& localAddress,
                                                      const platform::quic::QuicSocketAddress& serverAddress,
                                                      void* userData);
