/*
 * Runs the process-wide QUIC client's loop thread and carries blocking calls from other threads
 * onto it. Call queues an AsyncCall while holding the state lock for reading, then waits on the
 * call's semaphore; OnAsync drains the queue on the loop thread and runs each call's function.
 * Initialize and Terminate hold the state lock for writing and meet the loop thread on startStop_.
 * Loop posts startStop_ once when its loop is ready or has failed, and once when it has ended.
 */
#include "quic/KelpClient.h"

#include <memory>

#include "platform/runtime/Log.h"
#include "platform/runtime/LogTags.h"
#include "quic/KelpClientConnMgr.h"
#include "quic/KelpResultCodes.h"
#include "quic/kelpclient.h"

namespace {

// Pairs with newSemaphore: the semaphore is destroyed first, then the heap block that held it is
// freed.
struct SemaphoreDeleter {
    void operator()(uv_sem_t* s) const {
        uv_sem_destroy(s);
        delete s;
    }
};
using SemaphorePtr = std::unique_ptr<uv_sem_t, SemaphoreDeleter>;

// Each calling thread keeps one semaphore here between its calls; it goes with the thread.
thread_local SemaphorePtr cachedSemaphore;
// Set only by Loop, so it is true only on the loop thread; Call and Terminate use it to refuse
// work that would wait for that same thread.
thread_local bool onLoopThread = false;

// Returns nullptr when the semaphore cannot be set up; Call then refuses with KELP_ERR_NOT_RUNNING
// instead of waiting on nothing.
uv_sem_t* newSemaphore() {
    auto* s = new uv_sem_t;
    if (uv_sem_init(s, 0) != 0) {
        delete s;
        return nullptr;
    }
    return s;
}

// OnAsync recognises the stop marker by its address and stops the loop, so this function is never
// invoked.
void noop(uv_loop_t*, KelpClient::AsyncCall*) {}

// The stop marker. It is never run and never completed; its semaphore is its own.
KelpClient::AsyncCall& terminateCall() {
    // The bool overload gives the marker a semaphore of its own, so it does not take the cached
    // semaphore of whichever thread builds it.
    static KelpClient::AsyncCall call(&noop, nullptr, true);
    return call;
}
}  // namespace

// Built at load time, like the client's other process-wide state.
static KelpClient::AsyncCall& TERMINATE_CALL = terminateCall();

// ---------------------------------------------------------------------------------------------
// AsyncCall

KelpClient::AsyncCall::AsyncCall(Function fn, void* ctx) : usesCachedSemaphore(true), function(fn), context(ctx) {
    // Taking the cached semaphore empties the cache, so a second call alive at once on the same
    // thread makes a fresh one. Example: a thread's first call makes one, its destructor caches
    // it, and the next call reuses it.
    semaphore = cachedSemaphore ? cachedSemaphore.release() : newSemaphore();
}

// The bool's value is ignored; choosing this overload is what gives the call its own semaphore.
KelpClient::AsyncCall::AsyncCall(Function fn, void* ctx, bool) : usesCachedSemaphore(false), function(fn), context(ctx) {
    semaphore = newSemaphore();
}

KelpClient::AsyncCall::~AsyncCall() {
    if (!semaphore) return;
    // The semaphore goes back into the cache only if the cache is empty; otherwise, for example
    // when another call on this thread has already refilled it, this one is destroyed.
    if (usesCachedSemaphore && !cachedSemaphore) {
        cachedSemaphore.reset(semaphore);
    } else {
        SemaphoreDeleter{}(semaphore);
    }
}

// The result is stored before the post because the woken caller may read it and destroy the call
// straight away.
void KelpClient::AsyncCall::Complete(int code) {
    result = code;
    uv_sem_post(semaphore);
}

// ---------------------------------------------------------------------------------------------
// Client

KelpClient::KelpClient() {
    // startStop_ starts at 0, so Initialize and Terminate block until the loop thread posts it.
    uv_rwlock_init(&stateLock_);
    uv_sem_init(&startStop_, 0);
}

KelpClient& KelpClient::Instance() {
    // Never destroyed: a loop thread may still run while the process exits.
    static KelpClient* client = new KelpClient;
    return *client;
}

bool KelpClient::IsLoopThread() { return onLoopThread; }

size_t KelpClient::QueuedCalls() const {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return queue_.size();
}

int KelpClient::Initialize(const KELPCLIENT_ConnCallbaks& callbacks) {
    uv_rwlock_wrlock(&stateLock_);
    // When the client is already running it succeeds without replacing the callbacks.
    if (running_.load(std::memory_order_acquire)) {
        uv_rwlock_wrunlock(&stateLock_);
        return KELP_OK;
    }
    KelpClientConnMgr::Instance().SetCallbacks(callbacks);
    if (uv_thread_create(&thread_, &KelpClient::Loop, this) != 0) {
        RVLogError(kRVLogTagNetwork, "%s, starting the QUIC client thread failed", __func__);
        uv_rwlock_wrunlock(&stateLock_);
        return KELP_ERR_INIT_FAILED;
    }
    // Woken by Loop's first post, which comes either after running_ was set or after setup failed.
    uv_sem_wait(&startStop_);
    int result = KELP_OK;
    if (!running_.load(std::memory_order_acquire)) {
        // The thread could not set up its loop and has ended.
        uv_thread_join(&thread_);
        RVLogError(kRVLogTagNetwork, "%s, setting up the QUIC client loop failed", __func__);
        result = KELP_ERR_INIT_FAILED;
    }
    uv_rwlock_wrunlock(&stateLock_);
    return result;
}

void KelpClient::Terminate() {
    // On the loop thread, Terminate would wait for itself to end.
    if (onLoopThread) {
        RVLogError(kRVLogTagNetwork, "%s called on the QUIC client's own thread; ignored", __func__);
        return;
    }
    uv_rwlock_wrlock(&stateLock_);
    if (running_.load(std::memory_order_acquire)) {
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            // The marker goes to the front so the loop stops ahead of any queued calls;
            // FailQueuedCalls then completes those calls with KELP_ERR_STOPPED.
            queue_.push_front(&TERMINATE_CALL);
        }
        uv_async_send(&async_);
        // This is Loop's second post, sent after running_ is cleared; the join then reclaims the
        // thread.
        uv_sem_wait(&startStop_);
        uv_thread_join(&thread_);
    }
    uv_rwlock_wrunlock(&stateLock_);
}

void KelpClient::WaitUntilSettled() {
    if (onLoopThread) return;
    // Blocks only while Initialize or Terminate holds the lock for writing.
    uv_rwlock_rdlock(&stateLock_);
    uv_rwlock_rdunlock(&stateLock_);
}

int KelpClient::Call(AsyncCall& call) {
    if (onLoopThread) {
        RVLogError(kRVLogTagNetwork, "%s, a blocking QUIC client call on the client's own thread is refused", __func__);
        return KELP_ERR_NOT_RUNNING;
    }
    if (!call.semaphore) return KELP_ERR_NOT_RUNNING;
    if (uv_rwlock_tryrdlock(&stateLock_) != 0) return KELP_ERR_NOT_RUNNING;  // starting or stopping
    // Because the read lock is held, Terminate cannot take the write lock between this check and
    // the async send below.
    if (!running_.load(std::memory_order_acquire)) {
        uv_rwlock_rdunlock(&stateLock_);
        return KELP_ERR_NOT_RUNNING;
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queue_.push_back(&call);
    }
    uv_async_send(&async_);
    // The lock is released before waiting so Terminate can proceed; a call already queued still
    // completes, either through its function or through FailQueuedCalls.
    uv_rwlock_rdunlock(&stateLock_);
    uv_sem_wait(call.semaphore);
    return call.result;
}

// ---------------------------------------------------------------------------------------------
// Loop thread

void KelpClient::OnAsync(uv_async_t* handle) {
    auto* self = static_cast<KelpClient*>(handle->data);
    for (;;) {
        AsyncCall* call = nullptr;
        {
            std::lock_guard<std::mutex> lock(self->queueMutex_);
            // Each entry is popped under the mutex but run outside it, so other threads can keep
            // queueing while a function runs.
            if (self->queue_.empty()) return;
            call = self->queue_.front();
            self->queue_.pop_front();
        }
        // Entries behind the marker are left for FailQueuedCalls.
        if (call == &TERMINATE_CALL) {
            uv_stop(handle->loop);
            return;
        }
        call->function(handle->loop, call);
    }
}

void KelpClient::FailQueuedCalls() {
    // The queue is swapped out under the lock, and the calls are completed after the lock is
    // released.
    std::deque<AsyncCall*> left;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        left.swap(queue_);
    }
    for (AsyncCall* call : left)
        if (call != &TERMINATE_CALL) call->Complete(KELP_ERR_STOPPED);
}

void KelpClient::Loop(void* arg) {
    auto* self = static_cast<KelpClient*>(arg);
    onLoopThread = true;
    if (uv_loop_init(&self->loop_) != 0) {
        // Posting without setting running_ tells Initialize that setup failed.
        uv_sem_post(&self->startStop_);
        return;
    }
    if (uv_async_init(&self->loop_, &self->async_, &KelpClient::OnAsync) != 0) {
        uv_loop_close(&self->loop_);
        uv_sem_post(&self->startStop_);
        return;
    }
    self->async_.data = self;
    // running_ is set before the post so that Initialize sees it once woken.
    self->running_.store(true, std::memory_order_release);
    uv_sem_post(&self->startStop_);

    uv_run(&self->loop_, UV_RUN_DEFAULT);

    // The async handle finishes closing during the second uv_run below.
    uv_close(reinterpret_cast<uv_handle_t*>(&self->async_), nullptr);
    self->FailQueuedCalls();
    // The connection manager's Stop closes every connection, which completes their held reads and
    // waiting writes.
    KelpClientConnMgr::Instance().Stop();
    // Let closing handles and timers finish.
    uv_run(&self->loop_, UV_RUN_DEFAULT);
    // uv_loop_close returns non-zero when handles are still open.
    if (int rv = uv_loop_close(&self->loop_); rv != 0) {
        RVLogError(kRVLogTagNetwork, "%s, the QUIC client loop still had handles at its close: %s", __func__, uv_strerror(rv));
    }
    self->running_.store(false, std::memory_order_release);
    uv_sem_post(&self->startStop_);
}
