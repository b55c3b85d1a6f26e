#pragma once
// The process-wide connection manager: the client connections under integer handles, and
// their events passed on to the C callbacks. Its blocking operations run their work on the
// QUIC client's loop thread (KelpClient::Call) and may be called from any other thread; the
// rest runs on the loop thread. Handles start at 1, grow with every create and are never
// reused within the process, not even across a stop and a new start of the client.
#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/quic/QuicSocketAddress.h"
#include "quic/IKelpClientConn.h"
#include "quic/KelpClient.h"
#include "quic/kelpclient.h"

class KelpClientConnMgr : public IKelpClientConn::Callback {
public:
    static KelpClientConnMgr& Instance();

    // Blocking calls. Their codes: those of KelpClient::Call, KELP_ERR_NO_CONNECTION for a
    // handle the manager does not hold, and the connection's own.
    int Create(const std::string& serverName, const platform::quic::QuicSocketAddress& localAddress,
               const platform::quic::QuicSocketAddress& serverAddress, void* userData, int* handleOut);
    int Connect(int handle);
    // Waits for data, the end of the stream or the closure; with `timeoutMs` above 0, at most
    // that long (KELP_ERR_TIMED_OUT, the held read withdrawn). With `noWait`, takes only what
    // has already arrived: KELP_OK and 0 bytes when nothing has.
    int Read(int handle, uint8_t* buffer, size_t length, size_t* bytesRead, uint64_t timeoutMs = 0,
             bool noWait = false);
    int Write(int handle, const uint8_t* data, size_t length, bool fin);
    int Close(int handle);
    int SetMaxUnsent(int handle, size_t bytes);

    // Set by the client's start, while its loop thread does not run.
    void SetCallbacks(const KELPCLIENT_ConnCallbaks& callbacks);
    // Loop thread, at the client's stop: closes every connection in handle order (open ones
    // report their disconnection), then destroys them all.
    void Stop();

    // IKelpClientConn::Callback (loop thread)
    void OnConnected(IKelpClientConn* conn) override;
    void OnDisconnected(IKelpClientConn* conn, int error, bool fromRemote) override;
    void OnWriteBuffered(IKelpClientConn* conn, size_t unsent) override;

private:
    KelpClientConnMgr() = default;
    ~KelpClientConnMgr() override = default;  // never called: it lives until the process ends

    struct AsyncCallCreate;
    struct AsyncCallConnect;
    struct AsyncCallRead;
    struct AsyncCallWrite;
    struct AsyncCallClose;
    struct AsyncCallSetMaxUnsent;
    static void DoCreate(uv_loop_t* loop, KelpClient::AsyncCall* call);
    static void DoConnect(uv_loop_t* loop, KelpClient::AsyncCall* call);
    static void DoRead(uv_loop_t* loop, KelpClient::AsyncCall* call);
    static void DoWrite(uv_loop_t* loop, KelpClient::AsyncCall* call);
    static void DoClose(uv_loop_t* loop, KelpClient::AsyncCall* call);
    static void DoSetMaxUnsent(uv_loop_t* loop, KelpClient::AsyncCall* call);
    static void OnReadDone(void* userData, int result, size_t bytesRead);
    static void OnReadTimeout(uv_timer_t* timer);
    static void OnWriteDone(void* userData, int result);
    IKelpClientConn* Find(int handle) const;

    KELPCLIENT_ConnCallbaks callbacks_{};
    int32_t nextHandle_ = 1;
    std::map<int, std::unique_ptr<IKelpClientConn>> conns_;
};
