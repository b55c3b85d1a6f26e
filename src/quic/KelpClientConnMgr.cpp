/*
 * Turns each blocking call into a stack-allocated AsyncCall that KelpClient::Call runs on the loop
 * thread. There the matching Do function looks up the connection by handle, calls it and finishes
 * the call with Complete. The calling thread waits inside Call, so the arguments, including the
 * references in AsyncCallCreate, stay valid until Complete. After Complete the call object may
 * already be gone and must not be touched. Reads carry the most state: a completion inside the
 * connection's Read is deferred, a noWait read is withdrawn at once, and a time limit runs a
 * one-shot timer.
 */
#include "quic/KelpClientConnMgr.h"

#include <utility>

#include "quic/KelpResultCodes.h"

using platform::quic::QuicSocketAddress;

// Each AsyncCall subclass pairs its Do function with the manager as context, which the Do function
// casts back. The remaining members carry the arguments and out-pointers.
struct KelpClientConnMgr::AsyncCallCreate : KelpClient::AsyncCall {
    AsyncCallCreate(KelpClientConnMgr* mgr, const std::string& name, const QuicSocketAddress& local,
                    const QuicSocketAddress& server, void* ud, int* out)
        : AsyncCall(&KelpClientConnMgr::DoCreate, mgr),
          serverName(name),
          localAddress(local),
          serverAddress(server),
          userData(ud),
          handleOut(out) {}
    // These are references, not copies. They point into the caller of Create, which waits in Call,
    // and DoCreate reads them before it completes the call.
    const std::string& serverName;
    const QuicSocketAddress& localAddress;
    const QuicSocketAddress& serverAddress;
    void* userData;
    int* handleOut;
};

struct KelpClientConnMgr::AsyncCallConnect : KelpClient::AsyncCall {
    AsyncCallConnect(KelpClientConnMgr* mgr, int h) : AsyncCall(&KelpClientConnMgr::DoConnect, mgr), handle(h) {}
    int handle;
};

struct KelpClientConnMgr::AsyncCallRead : KelpClient::AsyncCall {
    AsyncCallRead(KelpClientConnMgr* mgr, int h, uint8_t* b, size_t l, size_t* out, uint64_t t, bool nw)
        : AsyncCall(&KelpClientConnMgr::DoRead, mgr),
          handle(h),
          buffer(b),
          length(l),
          bytesRead(out),
          timeoutMs(t),
          noWait(nw) {}
    int handle;
    uint8_t* buffer;
    size_t length;
    // May be null; every write to it is checked first.
    size_t* bytesRead;
    // 0 means no limit, and no timer is started.
    uint64_t timeoutMs;
    bool noWait;
    // Loop-thread state: a completion that arrives while the read is being handed to the
    // connection is kept until that hand-over has returned.
    bool handingOver = false;
    // OnReadDone sets this during the hand-over and keeps the result in finishedResult, so DoRead
    // can complete the call once Read has returned.
    bool finished = false;
    int finishedResult = 0;
    // Owned here while a time limit runs; closeTimer releases it before any completion.
    uv_timer_t* timer = nullptr;
};

struct KelpClientConnMgr::AsyncCallWrite : KelpClient::AsyncCall {
    AsyncCallWrite(KelpClientConnMgr* mgr, int h, const uint8_t* d, size_t l, bool f)
        : AsyncCall(&KelpClientConnMgr::DoWrite, mgr), handle(h), data(d), length(l), fin(f) {}
    int handle;
    const uint8_t* data;
    size_t length;
    bool fin;
};

struct KelpClientConnMgr::AsyncCallClose : KelpClient::AsyncCall {
    AsyncCallClose(KelpClientConnMgr* mgr, int h) : AsyncCall(&KelpClientConnMgr::DoClose, mgr), handle(h) {}
    int handle;
};

struct KelpClientConnMgr::AsyncCallSetMaxUnsent : KelpClient::AsyncCall {
    AsyncCallSetMaxUnsent(KelpClientConnMgr* mgr, int h, size_t b)
        : AsyncCall(&KelpClientConnMgr::DoSetMaxUnsent, mgr), handle(h), bytes(b) {}
    int handle;
    size_t bytes;
};

namespace {
// Clearing data first turns any later firing into a no-op, since OnReadTimeout returns on null
// data. The handle is deleted only in the close callback because libuv needs its memory until
// then. Resetting the pointer makes a second closeTimer do nothing.
void closeTimer(uv_timer_t*& timer) {
    if (!timer) return;
    timer->data = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(timer), [](uv_handle_t* h) { delete reinterpret_cast<uv_timer_t*>(h); });
    timer = nullptr;
}
}  // namespace

// Allocated once and never deleted, so the manager stays usable at process exit whatever the order
// of static destruction.
KelpClientConnMgr& KelpClientConnMgr::Instance() {
    static KelpClientConnMgr* mgr = new KelpClientConnMgr;
    return *mgr;
}

void KelpClientConnMgr::SetCallbacks(const KELPCLIENT_ConnCallbaks& callbacks) { callbacks_ = callbacks; }

// Returns null for any handle not in the map, which the Do functions turn into
// KELP_ERR_NO_CONNECTION.
IKelpClientConn* KelpClientConnMgr::Find(int handle) const {
    auto it = conns_.find(handle);
    return it == conns_.end() ? nullptr : it->second.get();
}

// ---------------------------------------------------------------------------------------------
// Blocking calls (caller side)

int KelpClientConnMgr::Create(const std::string& serverName, const QuicSocketAddress& localAddress,
                              const QuicSocketAddress& serverAddress, void* userData, int* handleOut) {
    AsyncCallCreate call(this, serverName, localAddress, serverAddress, userData, handleOut);
    return KelpClient::Instance().Call(call);
}

int KelpClientConnMgr::Connect(int handle) {
    AsyncCallConnect call(this, handle);
    return KelpClient::Instance().Call(call);
}

int KelpClientConnMgr::Read(int handle, uint8_t* buffer, size_t length, size_t* bytesRead, uint64_t timeoutMs,
                            bool noWait) {
    AsyncCallRead call(this, handle, buffer, length, bytesRead, timeoutMs, noWait);
    return KelpClient::Instance().Call(call);
}

int KelpClientConnMgr::Write(int handle, const uint8_t* data, size_t length, bool fin) {
    AsyncCallWrite call(this, handle, data, length, fin);
    return KelpClient::Instance().Call(call);
}

int KelpClientConnMgr::Close(int handle) {
    AsyncCallClose call(this, handle);
    return KelpClient::Instance().Call(call);
}

int KelpClientConnMgr::SetMaxUnsent(int handle, size_t bytes) {
    AsyncCallSetMaxUnsent call(this, handle, bytes);
    return KelpClient::Instance().Call(call);
}

// ---------------------------------------------------------------------------------------------
// Work on the loop thread

void KelpClientConnMgr::DoCreate(uv_loop_t* loop, KelpClient::AsyncCall* c) {
    auto* call = static_cast<AsyncCallCreate*>(c);
    auto* self = static_cast<KelpClientConnMgr*>(call->context);
    // Post-increment hands out 1, 2, 3 and so on. Erasing never lowers the counter, so a closed
    // handle is not issued again.
    const int handle = self->nextHandle_++;
    self->conns_[handle] =
        CreateKelpClientConn(handle, loop, call->serverName, call->localAddress, call->serverAddress, call->userData);
    // handleOut is optional; the connection is created either way.
    if (call->handleOut) *call->handleOut = handle;
    call->Complete(KELP_OK);
}

void KelpClientConnMgr::DoConnect(uv_loop_t*, KelpClient::AsyncCall* c) {
    auto* call = static_cast<AsyncCallConnect*>(c);
    auto* self = static_cast<KelpClientConnMgr*>(call->context);
    IKelpClientConn* conn = self->Find(call->handle);
    // Passing self as the Callback routes this connection's events to OnConnected, OnDisconnected
    // and OnWriteBuffered.
    call->Complete(conn ? conn->Connect(self) : KELP_ERR_NO_CONNECTION);
}

void KelpClientConnMgr::DoRead(uv_loop_t* loop, KelpClient::AsyncCall* c) {
    auto* call = static_cast<AsyncCallRead*>(c);
    auto* self = static_cast<KelpClientConnMgr*>(call->context);
    IKelpClientConn* conn = self->Find(call->handle);
    if (!conn) {
        if (call->bytesRead) *call->bytesRead = 0;
        call->Complete(KELP_ERR_NO_CONNECTION);
        return;
    }
    // The connection may finish the read inside Read. Completing there could release the waiting
    // caller and end the life of this call while DoRead still uses it. So while this flag is set,
    // OnReadDone only records the result.
    call->handingOver = true;
    conn->Read(call->buffer, call->length, &KelpClientConnMgr::OnReadDone, call);
    call->handingOver = false;
    // OnReadDone has already written bytesRead; only the completion was deferred.
    if (call->finished) {
        call->Complete(call->finishedResult);
        return;
    }
    if (call->noWait) {
        // Nothing had arrived: the connection holds the read, so withdraw it at once.
        conn->CancelRead();
        if (call->bytesRead) *call->bytesRead = 0;
        call->Complete(KELP_OK);
        return;
    }
    // Example: timeoutMs 500 starts a one-shot timer (repeat 0) that runs OnReadTimeout after 500
    // ms, unless OnReadDone closes it first. With 0, the read waits until the connection finishes
    // it.
    if (call->timeoutMs > 0) {
        auto* timer = new uv_timer_t;
        uv_timer_init(loop, timer);
        timer->data = call;
        uv_timer_start(timer, &KelpClientConnMgr::OnReadTimeout, call->timeoutMs, 0);
        call->timer = timer;
    }
}

// The byte count is stored on both paths, so a deferred completion already has it.
void KelpClientConnMgr::OnReadDone(void* userData, int result, size_t bytesRead) {
    auto* call = static_cast<AsyncCallRead*>(userData);
    if (call->bytesRead) *call->bytesRead = bytesRead;
    if (call->handingOver) {
        call->finished = true;
        call->finishedResult = result;
        return;
    }
    // The timer must go before Complete, because its data points at this call, which may be gone
    // once Complete has released the caller.
    closeTimer(call->timer);
    call->Complete(result);
}

void KelpClientConnMgr::OnReadTimeout(uv_timer_t* timer) {
    auto* call = static_cast<AsyncCallRead*>(timer->data);
    // Null data means closeTimer already ran for this timer, so the read was finished.
    if (!call) return;
    auto* self = static_cast<KelpClientConnMgr*>(call->context);
    // The read is still held (a completion would have closed this timer): withdraw it so the
    // connection never touches the caller's buffer again.
    if (IKelpClientConn* conn = self->Find(call->handle)) conn->CancelRead();
    // libuv allows closing a timer from its own callback. This is done before Complete for the
    // same reason as in OnReadDone.
    closeTimer(call->timer);
    if (call->bytesRead) *call->bytesRead = 0;
    call->Complete(KELP_ERR_TIMED_OUT);
}

void KelpClientConnMgr::DoWrite(uv_loop_t*, KelpClient::AsyncCall* c) {
    auto* call = static_cast<AsyncCallWrite*>(c);
    auto* self = static_cast<KelpClientConnMgr*>(call->context);
    IKelpClientConn* conn = self->Find(call->handle);
    if (!conn) {
        call->Complete(KELP_ERR_NO_CONNECTION);
        return;
    }
    // The completion may run before Write returns; the call is not touched afterwards.
    conn->Write(call->data, call->length, call->fin, &KelpClientConnMgr::OnWriteDone, call);
}

// This is the write's only completion path; DoWrite completes by itself only when the handle is
// unknown.
void KelpClientConnMgr::OnWriteDone(void* userData, int result) {
    static_cast<AsyncCallWrite*>(userData)->Complete(result);
}

void KelpClientConnMgr::DoSetMaxUnsent(uv_loop_t*, KelpClient::AsyncCall* c) {
    auto* call = static_cast<AsyncCallSetMaxUnsent*>(c);
    auto* self = static_cast<KelpClientConnMgr*>(call->context);
    IKelpClientConn* conn = self->Find(call->handle);
    // A bytes value of 0 makes the connection fall back to its default limit.
    if (conn) conn->SetMaxUnsent(call->bytes);
    call->Complete(conn ? KELP_OK : KELP_ERR_NO_CONNECTION);
}

void KelpClientConnMgr::DoClose(uv_loop_t*, KelpClient::AsyncCall* c) {
    auto* call = static_cast<AsyncCallClose*>(c);
    auto* self = static_cast<KelpClientConnMgr*>(call->context);
    auto it = self->conns_.find(call->handle);
    if (it == self->conns_.end()) {
        call->Complete(KELP_ERR_NO_CONNECTION);
        return;
    }
    // Close runs before erase, so an open connection can report its disconnection while it still
    // exists. Erasing then destroys it, and the handle becomes unknown.
    it->second->Close();
    self->conns_.erase(it);
    call->Complete(KELP_OK);
}

void KelpClientConnMgr::Stop() {
    // std::map iterates in ascending key order, so connections close oldest handle first.
    for (auto& [handle, conn] : conns_) conn->Close();
    // Moving the map out leaves conns_ empty before any connection is destroyed, so a lookup made
    // during destruction finds nothing. clear() is still needed because a moved-from map is only
    // valid, not guaranteed empty.
    auto conns = std::move(conns_);
    conns_.clear();
    conns.clear();
}

// ---------------------------------------------------------------------------------------------
// Events from the connections

void KelpClientConnMgr::OnConnected(IKelpClientConn* conn) {
    // callbacks_ starts value-initialised, so each event is dropped until SetCallbacks supplies
    // its function, and any null entry stays skipped.
    if (callbacks_.onConnected) callbacks_.onConnected(conn->UserData(), conn->Handle());
}

void KelpClientConnMgr::OnDisconnected(IKelpClientConn* conn, int error, bool fromRemote) {
    if (callbacks_.onDisconnected) callbacks_.onDisconnected(conn->UserData(), conn->Handle(), error, fromRemote);
}

void KelpClientConnMgr::OnWriteBuffered(IKelpClientConn* conn, size_t unsent) {
    if (callbacks_.onWriteBuffered) callbacks_.onWriteBuffered(conn->UserData(), conn->Handle(), unsent);
}
