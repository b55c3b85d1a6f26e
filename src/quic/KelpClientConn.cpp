/*
 * Implements one client QUIC connection over a libuv UDP socket. The connection serves the session
 * as alarm factory, random source and packet writer, and acts as delegate of both the session and
 * its preset stream. Datagrams from the server land in one receive buffer and go straight to the
 * session; outgoing packets try a direct send and otherwise fall back to a queued copy. The state
 * moves from idle (Connect) to connecting, then to connected (OnHandshaked) and closed (OnClosed);
 * Close returns it to idle. At most one read and one write are held at a time, and session or
 * stream events resume them through zero-delay timers or complete them directly.
 */
#include "quic/KelpClientConn.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/quic/QuicRandom.h"
#include "platform/quic/QuicSettings.h"
#include "platform/runtime/Log.h"
#include "platform/runtime/LogTags.h"
#include "quic/KelpUVAlarm.h"

using namespace platform::quic;

namespace {

// One queued datagram: the libuv request followed by a copy of the bytes.
struct SendBlock {
    // The request must be the first member: OnSendDone casts the request pointer back to the whole
    // block to free it.
    uv_udp_send_t request;
    size_t length;
    // The copied bytes lie directly after the struct, in the same malloc block.
    char* bytes() { return reinterpret_cast<char*>(this + 1); }
};
}  // namespace

std::unique_ptr<IKelpClientConn> CreateKelpClientConn(int handle, uv_loop_t* loop, const std::string& serverName,
                                                      const QuicSocketAddress& localAddress,
                                                      const QuicSocketAddress& serverAddress, void* userData) {
    return std::make_unique<KelpClientConn>(handle, loop, serverName, localAddress, serverAddress, userData);
}

KelpClientConn::KelpClientConn(int handle, uv_loop_t* loop, std::string serverName,
                               const QuicSocketAddress& localAddress, const QuicSocketAddress& serverAddress,
                               void* userData)
    : handle_(handle),
      loop_(loop),
      serverName_(std::move(serverName)),
      localAddress_(localAddress),
      serverAddress_(serverAddress),
      userData_(userData),
      clock_(loop) {}

// Close completes the held calls first; the handles are then closed with their data cleared, so
// libuv callbacks that arrive late find null and return.
KelpClientConn::~KelpClientConn() {
    Close();
    CloseUdp();
    CloseTimer(earlyTimer_);
    CloseTimer(readTimer_);
}

// ---------------------------------------------------------------------------------------------
// Roles for the session

std::unique_ptr<QuicAlarm> KelpClientConn::CreateAlarm(std::unique_ptr<QuicAlarm::Delegate> delegate) {
    // Alarms run on the same loop and read this connection's clock.
    return std::make_unique<KelpUVAlarm>(loop_, &clock_, std::move(delegate));
}

QuicRandom* KelpClientConn::GetRandomGenerator() { return QuicRandom::GetInstance(); }

WriteResult KelpClientConn::WritePacket(const uint8_t* data, size_t length, const QuicSocketAddress&,
                                        const QuicSocketAddress&) {
    if (!udp_) return {WriteStatus::ERROR, 0, UV_EBADF};
    uv_buf_t buf = uv_buf_init(const_cast<char*>(reinterpret_cast<const char*>(data)), static_cast<unsigned>(length));
    // uv_udp_try_send returns the number of bytes sent; UV_EAGAIN (the socket would block) and
    // UV_ENOSYS (not supported) fall through to a queued send.
    int rv = uv_udp_try_send(udp_, &buf, 1, serverAddress_.sockaddr());
    if (rv >= 0) return {WriteStatus::OK, rv, 0};
    if (rv != UV_EAGAIN && rv != UV_ENOSYS) return {WriteStatus::ERROR, 0, rv};

    // The caller's buffer is not kept after this call returns, so the request and a copy of the
    // bytes share one allocation.
    auto* block = static_cast<SendBlock*>(std::malloc(sizeof(SendBlock) + length));
    if (!block) return {WriteStatus::ERROR, 0, UV_ENOBUFS};
    block->length = length;
    std::memcpy(block->bytes(), data, length);
    uv_buf_t queued = uv_buf_init(block->bytes(), static_cast<unsigned>(length));
    writeBlocked_ = true;
    rv = uv_udp_send(&block->request, udp_, &queued, 1, serverAddress_.sockaddr(), &KelpClientConn::OnSendDone);
    if (rv != 0) {
        std::free(block);
        writeBlocked_ = false;
        return {WriteStatus::ERROR, 0, rv};
    }
    // The packet is already queued when BLOCKED is returned; OnSendDone later clears writeBlocked_
    // and calls OnTransportCanWrite.
    return {WriteStatus::BLOCKED, 0, EAGAIN};
}

// The send status is ignored, and the block is freed before any early return.
void KelpClientConn::OnSendDone(uv_udp_send_t* req, int) {
    uv_udp_t* udp = req->handle;
    std::free(reinterpret_cast<SendBlock*>(req));  // the request is the block's first member
    // Sends still queued when the socket closes also finish here, after the handle's data was
    // cleared.
    if (uv_is_closing(reinterpret_cast<uv_handle_t*>(udp))) return;
    auto* self = static_cast<KelpClientConn*>(udp->data);
    if (!self) return;
    self->clock_.Refresh();
    self->writeBlocked_ = false;
    if (self->session_) self->session_->OnTransportCanWrite();
}

// ---------------------------------------------------------------------------------------------
// UDP socket

bool KelpClientConn::OpenUdp() {
    // The handle is on the heap so that its close callback can delete it even after the connection
    // is gone.
    auto* udp = new uv_udp_t;
    if (uv_udp_init(loop_, udp) != 0) {
        delete udp;
        return false;
    }
    udp->data = this;
    if (uv_udp_bind(udp, localAddress_.sockaddr(), 0) != 0 ||
        uv_udp_recv_start(udp, &KelpClientConn::OnAlloc, &KelpClientConn::OnReceive) != 0) {
        // Clearing data makes OnAlloc and OnReceive ignore the handle while it closes.
        udp->data = nullptr;
        uv_close(reinterpret_cast<uv_handle_t*>(udp), [](uv_handle_t* h) { delete reinterpret_cast<uv_udp_t*>(h); });
        return false;
    }
    udp_ = udp;
    return true;
}

void KelpClientConn::CloseUdp() {
    if (!udp_) return;
    udp_->data = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(udp_), [](uv_handle_t* h) { delete reinterpret_cast<uv_udp_t*>(h); });
    udp_ = nullptr;
}

// Every datagram uses the one receiveBuffer_; an empty buffer makes libuv report UV_ENOBUFS, which
// OnReceive drops because nread is negative.
void KelpClientConn::OnAlloc(uv_handle_t* handle, size_t, uv_buf_t* buf) {
    auto* self = static_cast<KelpClientConn*>(handle->data);
    if (!self || uv_is_closing(handle)) {
        *buf = uv_buf_init(nullptr, 0);
        return;
    }
    *buf = uv_buf_init(reinterpret_cast<char*>(self->receiveBuffer_.data()), kReceiveBufferSize);
}

void KelpClientConn::OnReceive(uv_udp_t* handle, ssize_t nread, const uv_buf_t*, const struct sockaddr* addr,
                               unsigned flags) {
    auto* self = static_cast<KelpClientConn*>(handle->data);
    if (!self || uv_is_closing(reinterpret_cast<uv_handle_t*>(handle))) return;
    // nread of 0 means nothing more to read, and UV_UDP_PARTIAL marks a datagram that was
    // truncated to kReceiveBufferSize; both are dropped.
    if (nread <= 0 || !addr || (flags & UV_UDP_PARTIAL)) return;
    if (!self->serverAddress_.matches(addr)) return;  // only the server's address and port
    if (!self->session_) return;
    self->clock_.Refresh();
    // The session reads receiveBuffer_ during this call, before the next datagram can overwrite
    // it.
    self->session_->OnTransportReceived(self->receiveBuffer_.data(), static_cast<size_t>(nread));
}

// ---------------------------------------------------------------------------------------------
// Timers

uv_timer_t* KelpClientConn::StartZeroTimer(uv_timer_cb cb) {
    // The callback runs on the next loop iteration, outside the session or stream event that asked
    // for it.
    auto* timer = new uv_timer_t;
    uv_timer_init(loop_, timer);
    timer->data = this;
    uv_timer_start(timer, cb, 0, 0);
    return timer;
}

// The timer is taken by reference so the member is cleared; nulling data makes a timer that is
// already due return early.
void KelpClientConn::CloseTimer(uv_timer_t*& timer) {
    if (!timer) return;
    timer->data = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(timer), [](uv_handle_t* h) { delete reinterpret_cast<uv_timer_t*>(h); });
    timer = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Connect and close

int KelpClientConn::Connect(Callback* callback) {
    // Only idle connects; after Close the state is idle again, so the same object can reconnect.
    if (state_ != kIdle) return KELP_ERR_WRONG_STATE;
    clock_.Refresh();
    // The socket exists before the session, so handshake packets can be written at once.
    if (!OpenUdp()) return KELP_ERR_SOCKET;
    // A previous Close left writeBlocked_ true.
    writeBlocked_ = false;
    callback_ = callback;

    const QuicSettings settings = quicSettings();
    KelpSessionConfig config;
    config.handshakeTimeout = settings.handshakeTimeoutSec;
    config.idleTimeout = settings.idleTimeoutSec;
    config.streamWindow = settings.streamWindow;
    config.sessionWindow = settings.sessionWindow;
    session_.reset();
    // The connection itself is passed for the three roles it implements above.
    session_ = CreateKelpSession(config, serverName_, localAddress_, serverAddress_, this, this, this);
    session_->SetDelegate(this);
    session_->PresetStream()->SetDelegate(this);
    // The state is set before the handshake starts, so any event the handshake raises sees
    // kConnecting.
    state_ = kConnecting;
    session_->StartCryptoHandshake();
    return KELP_OK;
}

void KelpClientConn::Close() {
    if (!session_) return;
    clock_.Refresh();
    if (state_ != kClosed) session_->Close();  // reports OnClosed (16, "disconnecting") first
    session_.reset();
    state_ = kIdle;
    CloseUdp();
    // writeBlocked_ stays true while no socket exists.
    writeBlocked_ = true;
    ClearEarlyData();
    finWritten_ = false;
    // The held calls fail with KELP_ERR_CLOSED; if the session's OnClosed already failed them,
    // nothing is left to fail.
    FailHeldCalls();
    callback_ = nullptr;
    // Close clears the closure details, so Error returns 0 afterwards; read them before closing.
    lastError_ = 0;
    lastFromRemote_ = false;
    lastDetails_.clear();
}

int KelpClientConn::Error(bool* fromRemote, std::string* details) const {
    if (fromRemote) *fromRemote = lastFromRemote_;
    if (details) *details = lastDetails_;
    return lastError_;
}

void KelpClientConn::FailHeldCalls() {
    // reading_ is cleared before the callback runs, so the callback can start a new read.
    if (reading_) {
        reading_ = false;
        HeldRead r = heldRead_;
        heldRead_ = {};
        r.callback(r.userData, KELP_ERR_CLOSED, 0);
    }
    // The retry timer is closed so that a failed read is not issued again.
    CloseTimer(readTimer_);
    if (writeWaiting_) {
        writeWaiting_ = false;
        WaitingWrite w = waitingWrite_;
        waitingWrite_ = {};
        w.callback(w.userData, KELP_ERR_CLOSED);
    }
}

// ---------------------------------------------------------------------------------------------
// Reading

void KelpClientConn::HoldRead(uint8_t* buffer, size_t length, ReadCallback callback, void* userData) {
    reading_ = true;
    heldRead_ = {buffer, length, callback, userData};
}

void KelpClientConn::Read(uint8_t* buffer, size_t length, ReadCallback callback, void* userData) {
    // A second read fails at once and leaves the held one untouched.
    if (reading_) {
        callback(userData, KELP_ERR_READ_PENDING, 0);
        return;
    }
    clock_.Refresh();
    switch (state_) {
    case kClosed:
        callback(userData, KELP_ERR_CLOSED, 0);
        return;
    case kIdle:
        callback(userData, KELP_ERR_WRONG_STATE, 0);
        return;
    case kConnecting:
    case kConnected:
        // A read of nothing has nothing to wait for.
        if (length == 0) {
            callback(userData, KELP_OK, 0);
            return;
        }
        // While connecting, the read is held until OnHandshaked retries it.
        if (state_ == kConnecting) {
            HoldRead(buffer, length, callback, userData);
            return;
        }
        break;
    }
    KelpStreamInterface* stream = session_->PresetStream();
    int n = stream->Read(buffer, length);
    if (n > 0) {
        callback(userData, KELP_OK, static_cast<size_t>(n));
    } else if (stream->IsEOF()) {
        callback(userData, KELP_END_OF_STREAM, 0);
    } else if (stream->ResetByPeer()) {
        callback(userData, KELP_ERR_STREAM_RESET, 0);
    } else {
        // The read is held until OnCanRead, a stream reset or a closure resumes or fails it.
        HoldRead(buffer, length, callback, userData);
    }
}

void KelpClientConn::CancelRead() {
    if (!reading_) return;
    reading_ = false;
    heldRead_ = {};
    // The timer is closed too, so OnReadTimer cannot run the cancelled read again.
    CloseTimer(readTimer_);
}

void KelpClientConn::OnCanRead(KelpStreamInterface*) {
    // An existing readTimer_ means a retry is already pending.
    if (reading_ && !readTimer_) readTimer_ = StartZeroTimer(&KelpClientConn::OnReadTimer);
}

void KelpClientConn::OnReadTimer(uv_timer_t* timer) {
    auto* self = static_cast<KelpClientConn*>(timer->data);
    if (!self || uv_is_closing(reinterpret_cast<uv_handle_t*>(timer))) return;
    self->clock_.Refresh();
    // reading_ must be cleared first, or Read would answer its own retry with
    // KELP_ERR_READ_PENDING.
    self->reading_ = false;
    CloseTimer(self->readTimer_);
    HeldRead r = self->heldRead_;
    self->heldRead_ = {};
    // If nothing is readable yet, Read holds the read again.
    self->Read(r.buffer, r.length, r.callback, r.userData);
}

// ---------------------------------------------------------------------------------------------
// Writing

int KelpClientConn::NormalWrite(const uint8_t* data, size_t length, bool fin) {
    KelpStreamInterface* stream = session_->PresetStream();
    // After a FIN nothing more may follow: not once it is sent, nor while it waits in the stream
    // (the stream would drop the bytes, and the caller would think they went out).
    if (finWritten_ || stream->FinSent()) return KELP_ERR_WRITE_AFTER_FIN;
    // The stream drops what is written after the server abandoned it: the writer must hear.
    if (stream->ResetByPeer()) return KELP_ERR_STREAM_RESET;
    // An empty write without FIN does not touch the stream.
    if (length > 0 || fin) {
        stream->Write(data, length, fin);
        // finWritten_ covers the FIN until the stream reports FinSent.
        if (fin) finWritten_ = true;
    }
    return KELP_OK;
}

// The write completes once the unsent bytes fall to what they were before it. Example: unsent
// 600000 after a 100000-byte write gives a target of 500000; if length is at least unsent, the
// target is 0.
void KelpClientConn::HoldWrite(uint64_t unsent, size_t length, WriteCallback callback, void* userData) {
    writeWaiting_ = true;
    waitTarget_ = unsent > length ? unsent - length : 0;
    waitingWrite_ = {callback, userData};
}

void KelpClientConn::Write(const uint8_t* data, size_t length, bool fin, WriteCallback callback, void* userData) {
    if (writeWaiting_) {
        callback(userData, KELP_ERR_WRITE_PENDING);
        return;
    }
    clock_.Refresh();
    switch (state_) {
    case kClosed:
        callback(userData, KELP_ERR_CLOSED);
        return;
    case kIdle:
        callback(userData, KELP_ERR_WRONG_STATE);
        return;
    case kConnecting:
        if (earlyFin_) {
            callback(userData, KELP_ERR_WRITE_AFTER_FIN);
            return;
        }
        // The bytes are copied, so the caller may reuse its buffer once the callback has run.
        if (length) earlyData_.insert(earlyData_.end(), data, data + length);
        earlyFin_ = fin;
        // The held bytes are bounded like the stream's unsent bytes: at the limit the writer
        // waits until the handshake has passed them on and the stream has sent as many as
        // this write added.
        if (earlyData_.size() >= maxUnsent_) {
            // Example: with a limit of 524288, 500000 bytes already held and a write of 100000,
            // the total is 600000, so the write waits with a target of 500000.
            HoldWrite(earlyData_.size(), length, callback, userData);
            return;
        }
        callback(userData, KELP_OK);
        return;
    case kConnected:
        break;
    }

    // Held bytes go out before this write so that order is kept even if the early timer has not
    // fired yet.
    if (!earlyData_.empty() || earlyFin_) FlushEarlyData();
    int result = NormalWrite(data, length, fin);
    uint64_t unsent = session_->PresetStream()->WriteBufferedAmount();
    // Empty writes, failures and writes the stream sent in full complete at once, with no
    // OnWriteBuffered report.
    if (length == 0 || result != KELP_OK || unsent == 0) {
        callback(userData, result);
        return;
    }
    if (callback_) callback_->OnWriteBuffered(this, static_cast<size_t>(unsent));
    // A write waits once the unsent bytes reach maxUnsent_, not only when they exceed it.
    if (unsent >= maxUnsent_) {
        HoldWrite(unsent, length, callback, userData);
        return;
    }
    callback(userData, KELP_OK);
}

void KelpClientConn::OnCanWrite(KelpStreamInterface* stream) {
    if (!writeWaiting_) return;
    uint64_t unsent = stream->WriteBufferedAmount();
    if (callback_) callback_->OnWriteBuffered(this, static_cast<size_t>(unsent));
    // Each can-write event reports the backlog, but the waiting write completes only at or below
    // its target.
    if (unsent <= waitTarget_) {
        writeWaiting_ = false;
        WaitingWrite w = waitingWrite_;
        waitingWrite_ = {};
        w.callback(w.userData, KELP_OK);
    }
}

void KelpClientConn::FlushEarlyData() {
    std::vector<uint8_t> early;
    // The bytes are swapped out first so ClearEarlyData cannot drop them; that call also closes
    // earlyTimer_.
    early.swap(earlyData_);
    bool fin = earlyFin_;
    ClearEarlyData();
    NormalWrite(early.data(), early.size(), fin);
}

void KelpClientConn::ClearEarlyData() {
    earlyData_.clear();
    // shrink_to_fit frees the memory the held bytes took, which can reach past kKelpMaxUnsent.
    earlyData_.shrink_to_fit();
    earlyFin_ = false;
    CloseTimer(earlyTimer_);
}

void KelpClientConn::OnEarlyTimer(uv_timer_t* timer) {
    auto* self = static_cast<KelpClientConn*>(timer->data);
    if (!self || uv_is_closing(reinterpret_cast<uv_handle_t*>(timer))) return;
    self->clock_.Refresh();
    CloseTimer(self->earlyTimer_);
    // The check is repeated because Write may already have flushed the bytes, or the connection
    // may have closed.
    if (self->state_ == kConnected && (!self->earlyData_.empty() || self->earlyFin_)) self->FlushEarlyData();
}

// ---------------------------------------------------------------------------------------------
// Session events

void KelpClientConn::OnHandshaked(KelpSessionInterface*, const QuicSocketAddress&) {
    // The state changes before OnConnected, so the callback can write straight to the stream.
    state_ = kConnected;
    if (callback_) callback_->OnConnected(this);
    // The held bytes are flushed from a timer, outside the handshake event.
    if ((!earlyData_.empty() || earlyFin_) && !earlyTimer_) earlyTimer_ = StartZeroTimer(&KelpClientConn::OnEarlyTimer);
    // A read held while connecting is retried now in case its bytes are already here.
    if (reading_ && !readTimer_) readTimer_ = StartZeroTimer(&KelpClientConn::OnReadTimer);
}

void KelpClientConn::OnIncomingStream(KelpSessionInterface* session, KelpStreamInterface* stream) {
    // The server has no business opening streams here.
    session->CancelStream(stream->StreamId());
}

void KelpClientConn::OnClosed(KelpSessionInterface*, int error, bool fromRemote, const std::string& details) {
    // session_ is kept until Close; the kClosed state stops Close from closing the session a
    // second time.
    state_ = kClosed;
    CloseUdp();
    writeBlocked_ = true;
    ClearEarlyData();
    // These are kept for Error until Close clears them.
    lastError_ = error;
    lastFromRemote_ = fromRemote;
    lastDetails_ = details;
    RVLogInfo(kRVLogTagNetwork, "Kelp connection %d closed: code %d, from remote %d, %s", handle_, error, fromRemote ? 1 : 0,
              details);
    // The disconnection is reported before the held calls fail, so a caller woken by that
    // failure finds why the connection ended.
    if (callback_) callback_->OnDisconnected(this, error, fromRemote);
    FailHeldCalls();
}

// A reset by the server closes the stream while the connection lives on: nothing more will be
// read or sent on it, so the held calls must not wait for that. (A closure of the connection
// fails them through the session's report instead, after saying why.)
void KelpClientConn::OnClosed(KelpStreamInterface* stream, int, bool) {
    // Only a reset by the server is handled here.
    if (!stream->ResetByPeer()) return;
    // The retried read delivers the bytes that had arrived, and a later read gets
    // KELP_ERR_STREAM_RESET.
    if (reading_ && !readTimer_) readTimer_ = StartZeroTimer(&KelpClientConn::OnReadTimer);
    if (writeWaiting_) {
        writeWaiting_ = false;
        WaitingWrite w = waitingWrite_;
        waitingWrite_ = {};
        w.callback(w.userData, KELP_ERR_STREAM_RESET);
    }
}
