/*
 * Lets push tests observe a stream context and play the server side of a publish. RecordedContext
 * registers itself as the context's callback argument; each state callback appends a Report and
 * each connect-timing callback bumps a counter, both under one mutex so tests read copies while
 * callbacks arrive. PublishServer's handler does the handshake, accepts a publish and then keeps
 * every message read after it.
 */
#pragma once
// A stream context whose state and connect-timing callbacks are recorded, and a scripted
// RTMP server that accepts one publish and keeps every message until the client leaves.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ScriptedRtmpServer.h"
#include "push/rova_push.h"

namespace pushtest {

struct Report {
    int state = 0;
    bool hasError = false;
    int code = 0;
    std::string message;  // "(null)" when the record had none
    // Defaulted equality compares all four fields, so matching st(n) also asserts that no error
    // came with the state.
    bool operator==(const Report&) const = default;
};

inline Report st(int state) { return Report{state}; }

class RecordedContext {
public:
    // The context keeps this as its callback argument, which is why copying is deleted below.
    RecordedContext() {
        ctx = rova_create_stream_context();
        rova_init_stream_context(ctx, this, &RecordedContext::onState);
        ctx->connect_cb = &RecordedContext::onConnect;
    }
    ~RecordedContext() { rova_release_stream_context(ctx); }
    RecordedContext(const RecordedContext&) = delete;
    RecordedContext& operator=(const RecordedContext&) = delete;

    // Returns a copy so callers iterate without holding the lock.
    std::vector<Report> reports() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }
    std::vector<int> states() {
        std::vector<int> out;
        for (const auto& r : reports()) out.push_back(r.state);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.clear();
    }
    int timings() {
        std::lock_guard<std::mutex> lock(mutex_);
        return timings_;
    }

    rova_stream_context* ctx = nullptr;

private:
    static void onState(void* self, uint8_t state, rova_error_p error) {
        auto* me = static_cast<RecordedContext*>(self);
        Report r{state};
        // Without an error record the report keeps hasError false, code 0 and an empty message.
        if (error) {
            r.hasError = true;
            r.code = error->code;
            r.message = error->message ? error->message : "(null)";
        }
        std::lock_guard<std::mutex> lock(me->mutex_);
        me->reports_.push_back(r);
    }
    static void onConnect(void* self, uint32_t, uint32_t) {
        auto* me = static_cast<RecordedContext*>(self);
        std::lock_guard<std::mutex> lock(me->mutex_);
        ++me->timings_;
    }

    std::mutex mutex_;
    std::vector<Report> reports_;
    int timings_ = 0;
};

// Accepts one publish, then reads until the client closes (or `closeAfterPublish`: closes at
// once). messages() holds what came after the publish command; valid after join().
class PublishServer {
public:
    explicit PublishServer(bool closeAfterPublish = false) {
        // server_ is declared last, so it is destroyed first, before accepted_ and messages_ that
        // this handler writes.
        server_ = std::make_unique<testpeers::ScriptedRtmpServer>([this, closeAfterPublish](testpeers::RtmpServerConnection& c) {
            if (!c.handshake() || !testpeers::acceptPublish(c)) return;
            accepted_ = true;
            if (closeAfterPublish) return;
            // Counts what arrived up to and including the publish, so messages_ starts right after
            // it.
            const size_t before = c.received.size();
            // Keeps reading until a read, limited to 30 seconds, yields no message.
            while (c.read(std::chrono::seconds(30))) {}
            messages_.assign(c.received.begin() + static_cast<long>(before), c.received.end());
        });
    }
    std::string url(const std::string& stream = "s") const { return server_->url("live", stream); }
    bool join() { return server_->join(std::chrono::seconds(60)); }
    bool accepted() const { return accepted_; }
    const std::vector<testpeers::RtmpMessage>& messages() const { return messages_; }

private:
    bool accepted_ = false;
    std::vector<testpeers::RtmpMessage> messages_;
    std::unique_ptr<testpeers::ScriptedRtmpServer> server_;
};

}  // namespace pushtest
