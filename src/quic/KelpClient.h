#pragma once
// The process-wide QUIC client: one libuv event loop on one thread of its own, and the queue
// through which other threads hand that thread their calls.
//
// A caller builds an AsyncCall on its stack, queues it and waits on a semaphore that the loop
// thread posts once the call's function has completed it. Queueing only tries to take the
// state lock for reading: while Initialize or Terminate holds it for writing, or while the
// client is stopped, a call fails at once with KELP_ERR_NOT_RUNNING and waits for nothing.
// Terminate puts a stop marker at the front of the queue; calls left behind it complete with
// KELP_ERR_STOPPED, and the connection manager closes every connection, which completes every
// held read or waiting write with KELP_ERR_CLOSED, so no caller stays blocked.
#include <uv.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

struct KELPCLIENT_ConnCallbaks;

class KelpClient {
public:
    // One call handed to the loop thread.
    struct AsyncCall {
        using Function = void (*)(uv_loop_t* loop, AsyncCall* call);

        // Takes the calling thread's cached semaphore (or makes one at count 0) and gives it
        // back when destroyed, so a thread makes one semaphore for all its calls.
        AsyncCall(Function function, void* context);
        // With a semaphore of its own, made here and destroyed with the call.
        AsyncCall(Function function, void* context, bool ownSemaphore);
        ~AsyncCall();
        AsyncCall(const AsyncCall&) = delete;
        AsyncCall& operator=(const AsyncCall&) = delete;

        // Loop thread: stores the result and wakes the caller, who may destroy the call at once;
        // nothing may touch the call afterwards.
        void Complete(int code);

        bool usesCachedSemaphore;
        Function function;
        void* context;
        int32_t result = 0;
        uv_sem_t* semaphore;
    };

    static KelpClient& Instance();

    // Starts the loop thread and waits until its loop is ready: 0, or KELP_ERR_INIT_FAILED.
    // When the client already runs: 0, and `callbacks` are not used.
    int Initialize(const KELPCLIENT_ConnCallbaks& callbacks);
    // Stops the client and waits until the loop thread has ended. Never on the loop thread.
    void Terminate();
    // Queues the call and waits for its result; KELP_ERR_NOT_RUNNING at once when the client
    // cannot take it (and on the loop thread, which would wait for itself).
    int Call(AsyncCall& call);

    // Returns once no start or stop is under way. After a stop that was under way the loop
    // thread has ended, so no callback of any connection runs any more. (Not on the loop thread.)
    void WaitUntilSettled();

    bool IsRunning() const { return running_.load(std::memory_order_acquire); }
    static bool IsLoopThread();
    // Calls waiting in the queue, the stop marker included (for tests).
    size_t QueuedCalls() const;

private:
    KelpClient();
    ~KelpClient() = delete;  // lives until the process ends
    static void Loop(void* arg);
    static void OnAsync(uv_async_t* handle);
    void FailQueuedCalls();

    mutable std::mutex queueMutex_;
    std::deque<AsyncCall*> queue_;
    uv_async_t async_{};
    uv_rwlock_t stateLock_{};
    std::atomic<bool> running_{false};
    uv_sem_t startStop_{};
    uv_thread_t thread_{};
    uv_loop_t loop_{};
};
