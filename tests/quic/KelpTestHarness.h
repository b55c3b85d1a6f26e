#pragma once
// Test harness for the QUIC client connection: a libuv loop on its own thread (the QUIC
// client's loop thread in miniature), and a driver that creates a KelpClientConn there and
// calls it the way the client library will: every call runs on the loop thread, and the
// test thread waits for its completion callback.
#include <uv.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/quic/QuicSettings.h"
#include "quic/KelpClientConn.h"

namespace kelptest {

class LoopThread {
public:
    LoopThread();
    ~LoopThread();
    uv_loop_t* loop() { return &loop_; }

    void post(std::function<void()> fn);
    // Runs `fn` on the loop thread and waits for it.
    template <class F>
    auto call(F fn) -> decltype(fn()) {
        using R = decltype(fn());
        std::promise<R> p;
        auto f = p.get_future();
        post([&] {
            if constexpr (std::is_void_v<R>) {
                fn();
                p.set_value();
            } else {
                p.set_value(fn());
            }
        });
        return f.get();
    }

private:
    static void onAsync(uv_async_t* h);
    uv_loop_t loop_{};
    uv_async_t async_{};
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    bool stop_ = false;
    std::thread thread_;
};

// What the connection reported through IKelpClientConn::Callback, in order.
struct Event {
    enum Kind { Connected, Disconnected, WriteBuffered } kind;
    int code = 0;
    bool fromRemote = false;
    size_t unsent = 0;
};

class Recorder : public IKelpClientConn::Callback {
public:
    void OnConnected(IKelpClientConn* conn) override;
    void OnDisconnected(IKelpClientConn* conn, int error, bool fromRemote) override;
    void OnWriteBuffered(IKelpClientConn* conn, size_t unsent) override;

    std::vector<Event> events() const;
    bool waitFor(Event::Kind kind, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    std::optional<Event> last(Event::Kind kind) const;
    // Runs on the loop thread right after OnConnected is recorded.
    std::function<void()> onConnected;

private:
    void add(Event e);
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<Event> events_;
};

// Result of a call that completes through a callback, possibly before the call returned.
struct Completion {
    int result = 0;
    size_t bytes = 0;
    bool done = false;
    bool synchronous = false;  // completed before Read/Write returned
};

class Client {
public:
    // Makes the connection on the loop thread. `localIp` empty: "0.0.0.0" or "::" by family.
    Client(LoopThread& loop, const std::string& serverName, const std::string& serverIp, uint16_t port,
           std::string localIp = {});
    ~Client();

    KelpClientConn& conn() { return *conn_; }
    Recorder& recorder() { return recorder_; }
    int connect();
    bool waitConnected() { return recorder_.waitFor(Event::Connected); }
    bool waitDisconnected() { return recorder_.waitFor(Event::Disconnected); }

    // Starts a write or a read on the loop thread; the completion is filled in from its callback.
    std::shared_ptr<Completion> startWrite(const std::string& data, bool fin);
    std::shared_ptr<Completion> startRead(size_t length);
    bool wait(const std::shared_ptr<Completion>& c, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::string readBytes(const std::shared_ptr<Completion>& c);  // the bytes of a finished read

    int write(const std::string& data, bool fin = false);  // waits for the completion
    // Reads until `count` bytes, the end of the stream or an error; returns the bytes and the
    // last result (0, -1 at the end, or an error).
    std::string readUpTo(size_t count, int* lastResult = nullptr);
    void close();

private:
    struct PendingRead {
        std::vector<uint8_t> buffer;
        std::shared_ptr<Completion> completion;
    };
    LoopThread& loop_;
    Recorder recorder_;
    std::unique_ptr<KelpClientConn> conn_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<PendingRead>> reads_;  // buffers of reads, kept until read back
};

// Sets the QUIC settings for a test and puts the previous ones back at the end.
class ScopedQuicSettings {
public:
    explicit ScopedQuicSettings(const platform::quic::QuicSettings& s)
        : previous_(platform::quic::quicSettings()) {
        platform::quic::setQuicSettings(s);
    }
    ~ScopedQuicSettings() { platform::quic::setQuicSettings(previous_); }

private:
    platform::quic::QuicSettings previous_;
};

// A deterministic test pattern.
std::string pattern(size_t size, unsigned seed = 1);

}  // namespace kelptest
