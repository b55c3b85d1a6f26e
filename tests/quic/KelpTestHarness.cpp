/*
 * Gives QUIC tests a libuv loop running on its own thread, a recorder for connection events, and a
 * blocking client wrapper over KelpClientConn. LoopThread takes work from other threads through a
 * mutex-guarded queue and a uv_async handle, and runs it on the loop thread. Client's own methods
 * touch their connection only inside loop calls. Each read or write hands the connection a heap
 * context; the completion callback fills it in and frees it, and wakes the test thread through the
 * Client's mutex and condition variable. pattern builds repeatable payloads for comparing echoed
 * data.
 */
#include "KelpTestHarness.h"

#include <stdexcept>

namespace kelptest {

// ---------------------------------------------------------------------------------------------
// LoopThread

LoopThread::LoopThread() {
    uv_loop_init(&loop_);
    async_.data = this;
    // The async handle is created before the thread starts, and it also keeps the loop alive,
    // since uv_run in default mode returns once no active handles remain.
    uv_async_init(&loop_, &async_, &LoopThread::onAsync);
    thread_ = std::thread([this] {
        // This first run lasts until onAsync calls uv_stop. The second run lets the async handle's
        // close complete, so uv_loop_close in the destructor finds no open handles.
        uv_run(&loop_, UV_RUN_DEFAULT);
        // Let closing handles finish.
        uv_run(&loop_, UV_RUN_DEFAULT);
    });
}

// stop_ is set under the lock and the loop is woken. onAsync still runs all queued work before
// acting on stop_, and join waits for both uv_run calls to return.
LoopThread::~LoopThread() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    uv_async_send(&async_);
    thread_.join();
    uv_loop_close(&loop_);
}

// libuv may merge several sends into one callback, which onAsync handles by draining the whole
// queue each time.
void LoopThread::post(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(fn));
    }
    uv_async_send(&async_);
}

void LoopThread::onAsync(uv_async_t* h) {
    auto* self = static_cast<LoopThread*>(h->data);
    // Takes one function per pass and releases the lock before running it, so queued work may post
    // more. stop_ is only read once the queue is empty.
    for (;;) {
        std::function<void()> fn;
        bool stop = false;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            if (!self->queue_.empty()) {
                fn = std::move(self->queue_.front());
                self->queue_.pop_front();
            } else {
                stop = self->stop_;
            }
        }
        if (fn) {
            fn();
            continue;
        }
        if (stop) {
            // Closing the async handle leaves nothing to keep the loop running after uv_stop.
            uv_close(reinterpret_cast<uv_handle_t*>(&self->async_), nullptr);
            uv_stop(&self->loop_);
        }
        return;
    }
}

// ---------------------------------------------------------------------------------------------
// Recorder

void Recorder::add(Event e) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(e);
    }
    // Notifies after the lock is released, so woken waiters do not block straight away on the
    // mutex.
    cv_.notify_all();
}

void Recorder::OnConnected(IKelpClientConn*) {
    add({Event::Connected});
    // The onConnected hook runs after the event is recorded, on the thread that delivered the
    // callback.
    if (onConnected) onConnected();
}

void Recorder::OnDisconnected(IKelpClientConn*, int error, bool fromRemote) {
    add({Event::Disconnected, error, fromRemote});
}

void Recorder::OnWriteBuffered(IKelpClientConn*, size_t unsent) { add({Event::WriteBuffered, 0, false, unsent}); }

std::vector<Event> Recorder::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

// Returns true as soon as any event of this kind has ever been recorded, including events from
// before this call. Returns false on timeout.
bool Recorder::waitFor(Event::Kind kind, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
        for (const auto& e : events_)
            if (e.kind == kind) return true;
        return false;
    });
}

std::optional<Event> Recorder::last(Event::Kind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Scans from the newest event backwards, so the latest match is returned; returns nullopt if
    // there is none.
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
        if (it->kind == kind) return *it;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Client

namespace {
// Per-operation contexts for the completion callbacks below. The shared completion keeps the
// result alive for the caller, and mutex and cv point at the Client's own, which Client::wait
// blocks on.
struct WriteContext {
    std::shared_ptr<Completion> completion;
    std::mutex* mutex;
    std::condition_variable* cv;
};
struct ReadContext {
    std::shared_ptr<Completion> completion;
    std::vector<uint8_t>* buffer;
    std::mutex* mutex;
    std::condition_variable* cv;
};
}  // namespace

namespace {
// Stores the result under the Client's mutex, wakes waiters, then deletes the context, so each
// context serves exactly one callback.
void completeWrite(void* ud, int result) {
    auto* ctx = static_cast<WriteContext*>(ud);
    {
        std::lock_guard<std::mutex> lock(*ctx->mutex);
        ctx->completion->result = result;
        ctx->completion->done = true;
    }
    ctx->cv->notify_all();
    delete ctx;
}

void completeRead(void* ud, int result, size_t bytes) {
    auto* ctx = static_cast<ReadContext*>(ud);
    {
        std::lock_guard<std::mutex> lock(*ctx->mutex);
        ctx->completion->result = result;
        // Also records how many bytes the connection placed in the read buffer, which readBytes
        // uses as the length.
        ctx->completion->bytes = bytes;
        ctx->completion->done = true;
    }
    ctx->cv->notify_all();
    delete ctx;
}
}  // namespace

Client::Client(LoopThread& loop, const std::string& serverName, const std::string& serverIp, uint16_t port,
               std::string localIp)
    : loop_(loop) {
    auto server = platform::quic::QuicSocketAddress::fromIp(serverIp, port);
    if (!server) throw std::runtime_error("bad server address " + serverIp);
    if (localIp.empty()) localIp = server->family() == AF_INET6 ? "::" : "0.0.0.0";
    auto local = platform::quic::QuicSocketAddress::fromIp(localIp, 0);
    conn_ = loop_.call([&] {
        return std::make_unique<KelpClientConn>(1, loop_.loop(), serverName, *local, *server, nullptr);
    });
}

Client::~Client() {
    // The connection is destroyed on the loop thread, like every other use of it in this class.
    loop_.call([&] { conn_.reset(); });
}

int Client::connect() {
    return loop_.call([&] { return conn_->Connect(&recorder_); });
}

std::shared_ptr<Completion> Client::startWrite(const std::string& data, bool fin) {
    auto completion = std::make_shared<Completion>();
    loop_.call([&] {
        auto* ctx = new WriteContext{completion, &mutex_, &cv_};
        conn_->Write(reinterpret_cast<const uint8_t*>(data.data()), data.size(), fin, &completeWrite, ctx);
        std::lock_guard<std::mutex> lock(mutex_);
        // done can only be true here if the callback already ran inside Write itself, so
        // synchronous records exactly that case.
        completion->synchronous = completion->done;
    });
    return completion;
}

std::shared_ptr<Completion> Client::startRead(size_t length) {
    auto completion = std::make_shared<Completion>();
    // The PendingRead stays in reads_ until readUpTo clears it, so the buffer the connection
    // writes into outlives the request. Holding it by unique_ptr keeps the buffer's address fixed
    // when reads_ grows.
    auto pending = std::make_unique<PendingRead>();
    pending->buffer.resize(length);
    pending->completion = completion;
    std::vector<uint8_t>* buffer = &pending->buffer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reads_.push_back(std::move(pending));
    }
    loop_.call([&] {
        auto* ctx = new ReadContext{completion, buffer, &mutex_, &cv_};
        conn_->Read(buffer->data(), buffer->size(), &completeRead, ctx);
        std::lock_guard<std::mutex> lock(mutex_);
        completion->synchronous = completion->done;
    });
    return completion;
}

bool Client::wait(const std::shared_ptr<Completion>& c, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return c->done; });
}

// Finds the read by its completion and copies only the bytes it reported; an unknown completion
// gives an empty string.
std::string Client::readBytes(const std::shared_ptr<Completion>& c) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& r : reads_)
        if (r->completion == c)
            return std::string(reinterpret_cast<const char*>(r->buffer.data()), c->bytes);
    return {};
}

int Client::write(const std::string& data, bool fin) {
    auto c = startWrite(data, fin);
    if (!wait(c)) return 1;  // not a code the connection uses: the test sees a timeout
    return c->result;
}

std::string Client::readUpTo(size_t count, int* lastResult) {
    std::string out;
    int result = 0;
    while (out.size() < count) {
        // Requests at most 65536 bytes at a time. For count 70000, a first read returning 65536
        // bytes leaves a second request of 4464.
        auto c = startRead(std::min<size_t>(count - out.size(), 65536));
        // A timeout sets result 1 and a failed read keeps its code; either stops the loop with
        // what has arrived so far, and lastResult receives that value.
        if (!wait(c)) {
            result = 1;
            break;
        }
        result = c->result;
        if (result != 0) break;
        out += readBytes(c);
        std::lock_guard<std::mutex> lock(mutex_);
        // Buffers are dropped after each read, because their bytes have already been copied into
        // out.
        reads_.clear();
    }
    if (lastResult) *lastResult = result;
    return out;
}

void Client::close() {
    loop_.call([&] { conn_->Close(); });
}

// The same size and seed always give the same bytes, so a test can rebuild the expected data. Each
// byte is the top 8 bits of a linear congruential state derived from the seed.
std::string pattern(size_t size, unsigned seed) {
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

}  // namespace kelptest
