/*
 * One object plays every host role the session needs, so CreateKelpSession can take it as helper,
 * alarm factory and packet writer while it also receives the session's and the preset stream's
 * events. A caller runs Connect from the idle state and then reads and writes, with at most one
 * read held and one write waiting at a time. Each read or write finishes through its own callback,
 * which may run before the call has returned.
 */
#pragma once
// The client connection: the libuv host of one Kelp session. It is the session's packet
// writer (immediate send, else a queued copy), alarm factory (libuv timers), helper (clock
// and random source) and the delegate of the session and of its preset stream.
#include <uv.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "platform/quic/QuicAlarm.h"
#include "platform/quic/QuicConnectionHelperInterface.h"
#include "platform/quic/QuicPacketWriter.h"
#include "quic/IKelpClientConn.h"
#include "quic/KelpSessionInterface.h"
#include "quic/KelpUVClock.h"

class KelpClientConn : public IKelpClientConn,
                       public platform::quic::QuicAlarmFactory,
                       public platform::quic::QuicConnectionHelperInterface,
                       public platform::quic::QuicPacketWriter,
                       public KelpSessionInterface::Delegate,
                       public KelpStreamInterface::Delegate {
public:
    // GetMaxPacketSize returns this value as the largest packet the writer takes. The receive
    // buffer below is larger.
    static constexpr size_t kMaxPacketSize = 1452;
    static constexpr size_t kReceiveBufferSize = 1500;
    // Connect is accepted only in kIdle, and reads or writes are refused while idle. Both cases
    // fail with KELP_ERR_WRONG_STATE.
    enum State { kIdle = 0, kConnecting = 1, kConnected = 2, kClosed = 3 };

    KelpClientConn(int handle, uv_loop_t* loop, std::string serverName,
                   const platform::quic::QuicSocketAddress& localAddress,
                   const platform::quic::QuicSocketAddress& serverAddress, void* userData);
    ~KelpClientConn() override;

    // IKelpClientConn
    int Handle() const override { return handle_; }
    void* UserData() const override { return userData_; }
    // The manager passes itself here, so this connection's connected, disconnected and
    // write-buffered events reach KelpClientConnMgr and, through it, the C callbacks.
    int Connect(Callback* callback) override;
    // Only one read can be held; another read while it is held fails with KELP_ERR_READ_PENDING.
    // The callback may run before Read returns, which the manager's hand-over flag allows for.
    void Read(uint8_t* buffer, size_t length, ReadCallback callback, void* userData) override;
    // The callback may run before Write returns. Data after a FIN fails with
    // KELP_ERR_WRITE_AFTER_FIN, and a second write while one waits fails with
    // KELP_ERR_WRITE_PENDING.
    void Write(const uint8_t* data, size_t length, bool fin, WriteCallback callback, void* userData) override;
    // The manager calls this after a noWait read found nothing and when a read's time limit
    // expires, so the caller's buffer is not used after the blocking call has returned.
    void CancelRead() override;
    int Error(bool* fromRemote, std::string* details) const override;
    // The manager calls Close before it destroys the connection, both on a close call and at the
    // client's stop.
    void Close() override;
    // Zero restores the default. SetMaxUnsent(0) sets maxUnsent_ to kKelpMaxUnsent, while 65536 is
    // kept as given.
    void SetMaxUnsent(size_t bytes) override { maxUnsent_ = bytes > 0 ? bytes : kKelpMaxUnsent; }

    State state() const { return state_; }
    // The current session (null while idle), for diagnostics and tests.
    KelpSessionInterface* session() const { return session_.get(); }

    // QuicAlarmFactory
    std::unique_ptr<platform::quic::QuicAlarm> CreateAlarm(
        std::unique_ptr<platform::quic::QuicAlarm::Delegate> delegate) override;
    // QuicConnectionHelperInterface
    const platform::quic::QuicClock* GetClock() const override { return &clock_; }
    platform::quic::QuicRandom* GetRandomGenerator() override;
    // QuicPacketWriter
    platform::quic::WriteResult WritePacket(const uint8_t* data, size_t length,
                                            const platform::quic::QuicSocketAddress& self,
                                            const platform::quic::QuicSocketAddress& peer) override;
    // True because this writer keeps a queued copy of any packet it cannot send at once.
    bool IsWriteBlockedDataBuffered() const override { return true; }
    bool IsWriteBlocked() const override { return writeBlocked_; }
    void SetWritable() override {}
    size_t GetMaxPacketSize() const override { return kMaxPacketSize; }
    // KelpSessionInterface::Delegate
    void OnHandshaked(KelpSessionInterface* session, const platform::quic::QuicSocketAddress& server) override;
    void OnIncomingStream(KelpSessionInterface* session, KelpStreamInterface* stream) override;
    void OnClosed(KelpSessionInterface* session, int error, bool fromRemote, const std::string& details) override;
    // KelpStreamInterface::Delegate
    void OnCanRead(KelpStreamInterface* stream) override;
    void OnCanWrite(KelpStreamInterface* stream) override;
    void OnClosed(KelpStreamInterface* stream, int streamError, bool fromRemote) override;

private:
    struct HeldRead {
        uint8_t* buffer = nullptr;
        size_t length = 0;
        ReadCallback callback = nullptr;
        void* userData = nullptr;
    };
    struct WaitingWrite {
        WriteCallback callback = nullptr;
        void* userData = nullptr;
    };

    bool OpenUdp();
    void CloseUdp();
    int NormalWrite(const uint8_t* data, size_t length, bool fin);
    void FlushEarlyData();
    void ClearEarlyData();
    void HoldRead(uint8_t* buffer, size_t length, ReadCallback callback, void* userData);
    void HoldWrite(uint64_t unsent, size_t length, WriteCallback callback, void* userData);
    void FailHeldCalls();
    uv_timer_t* StartZeroTimer(uv_timer_cb cb);
    static void CloseTimer(uv_timer_t*& timer);
    // These libuv callbacks are static because libuv takes plain C function pointers.
    static void OnAlloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
    static void OnReceive(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf, const struct sockaddr* addr,
                          unsigned flags);
    static void OnSendDone(uv_udp_send_t* req, int status);
    static void OnReadTimer(uv_timer_t* timer);
    static void OnEarlyTimer(uv_timer_t* timer);

    State state_ = kIdle;
    int handle_;
    uv_loop_t* loop_;
    std::string serverName_;
    platform::quic::QuicSocketAddress localAddress_;
    platform::quic::QuicSocketAddress serverAddress_;
    void* userData_;
    KelpUVClock clock_;
    uv_udp_t* udp_ = nullptr;
    std::array<uint8_t, kReceiveBufferSize> receiveBuffer_{};
    // Starts true, so IsWriteBlocked reports the writer as blocked until this flag is cleared.
    bool writeBlocked_ = true;
    std::vector<uint8_t> earlyData_;
    bool earlyFin_ = false;
    uv_timer_t* earlyTimer_ = nullptr;
    bool finWritten_ = false;  // a FIN has been handed to the stream
    bool reading_ = false;
    HeldRead heldRead_;
    uv_timer_t* readTimer_ = nullptr;
    bool writeWaiting_ = false;
    size_t maxUnsent_ = kKelpMaxUnsent;
    uint64_t waitTarget_ = 0;
    WaitingWrite waitingWrite_;
    Callback* callback_ = nullptr;
    std::unique_ptr<KelpSessionInterface> session_;
    int lastError_ = 0;
    bool lastFromRemote_ = false;
    std::string lastDetails_;
};
