/*
 * Records what an RTMP session does during a test as text the test can compare afterwards. Events
 * takes the delegate calls and the connected notification, appending one string per call under a
 * mutex. It also keeps a flag that turns false for good on a call from another session, an error
 * outside the RTMP domain, or a status off the main thread. RecordingFeed logs each data-feed call
 * as a line, and Answer catches the start code and whether it arrived on the send queue.
 * parseOnMetaData decodes the AMF0 onMetaData body into a MetaData, and tests poll the recorded
 * copies with testsupport::waitFor.
 */
#pragma once
// What the RTMP session tests share: a delegate that records every call in order (with the
// connected notification), a data feed that records what the session tells the collector, a
// start-feedback catcher, and a reader for the onMetaData body as it arrives on the wire.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "TestSupport.h"
#include <tidecast/platform/runtime/NotificationCenter.h>
#include "publish/RVRTMPSession.h"

namespace rtmpsessiontest {

// "state:1", "state:2", "connected", "error:<code>:<description>", "status" in arrival order.
class Events : public RVRTMPSessionDelegate {
public:
    // session_ is a raw pointer used only to compare senders, so Events does not keep the session
    // alive. The connected observer is registered for this session, and its subscription is held
    // in connected_.
    explicit Events(const std::shared_ptr<RVRTMPSession>& session) : session_(session.get()) {
        connected_ = platform::NotificationCenter::defaultCenter().addObserver(
            RVStreamSendConnectedNotification, session.get(), nullptr,
            [this](const platform::Notification& n) { add("connected", n.sender() == session_); });
    }

    void rtmpSessionStateDidChange(const std::shared_ptr<RVRTMPSession>& s, uint64_t state) override {
        add("state:" + std::to_string(state), s.get() == session_);
    }
    // Records only the code, 0 when error is null. The sender check also fails for a null error or
    // one whose domain is not the RTMP one.
    void rtmpSessionDidDisconnectWithError(const std::shared_ptr<RVRTMPSession>& s,
                                           const platform::ErrorPtr& error) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lastError_ = error;
        list_.push_back("error:" + std::to_string(error ? error->code : 0));
        senderOk_ = senderOk_ && s.get() == session_ && error && error->domain == "rova.error.rtmp";
        cv_.notify_all();
    }
    // Keeps the bit rates for statuses(), and the sender check requires the call to come on the
    // main thread.
    void rtmpSessionStreamStatusDidUpdateAudioBpsVideoBps(const std::shared_ptr<RVRTMPSession>& s,
                                                          const RVStreamStatus& status, double audioBps,
                                                          double videoBps) override {
        std::lock_guard<std::mutex> lock(mutex_);
        statuses_.push_back({status, audioBps, videoBps});
        list_.push_back("status");
        senderOk_ = senderOk_ && s.get() == session_ && platform::DispatchQueue::isMainThread();
        cv_.notify_all();
    }

    // Returns a copy taken under the lock, so callers can iterate while the session keeps
    // appending.
    std::vector<std::string> list() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return list_;
    }
    // The list without the status updates.
    std::vector<std::string> withoutStatus() const {
        std::vector<std::string> out;
        for (const auto& e : list()) {
            if (e != "status") out.push_back(e);
        }
        return out;
    }
    // Every call came from the session it was about (and statuses on the main queue).
    bool sendersOk() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return senderOk_;
    }
    bool contains(const std::string& event) const {
        for (const auto& e : list()) {
            if (e == event) return true;
        }
        return false;
    }
    // Polls contains until the event shows up or the timeout passes, 30 seconds by default;
    // returns false on timeout.
    bool waitFor(const std::string& event, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return testsupport::waitFor([&] { return contains(event); }, timeout);
    }
    platform::ErrorPtr lastError() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastError_;
    }
    struct Status {
        RVStreamStatus status;
        double audioBps = 0;
        double videoBps = 0;
    };
    std::vector<Status> statuses() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return statuses_;
    }
    // Empties only the event list; statuses, the last error and the sender flag are kept.
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        list_.clear();
    }

private:
    // Once senderOk_ is false it stays false for the rest of the object's life.
    void add(const std::string& event, bool senderOk) {
        std::lock_guard<std::mutex> lock(mutex_);
        list_.push_back(event);
        senderOk_ = senderOk_ && senderOk;
        cv_.notify_all();
    }

    const RVRTMPSession* session_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> list_;
    std::vector<Status> statuses_;
    platform::ErrorPtr lastError_;
    bool senderOk_ = true;
    platform::Subscription connected_;
};

// Records the session's calls into the collector as text lines.
class RecordingFeed : public RVStreamDataFeed {
public:
    // Logs whether the buffer was null. The buffer is held weakly, so buffer() returns null once
    // no one else owns it.
    void setSendingBuffer(const std::shared_ptr<RVSendingBufferCounts>& buffer) override {
        add(buffer ? "setSendingBuffer" : "setSendingBuffer:null");
        std::lock_guard<std::mutex> lock(mutex_);
        buffer_ = buffer;
    }
    void start() override { add("start"); }
    void stop() override { add("stop"); }
    void destroy() override { add("destroy"); }
    void updateIncomingDataSize(uint64_t bytes) override { add("incoming:" + std::to_string(bytes)); }
    void collectBufferSize(uint64_t count) override { add("bufferSize:" + std::to_string(count)); }
    void updateVideoTagCount(uint64_t tags, uint64_t bytes) override {
        add("video:" + std::to_string(tags) + ":" + std::to_string(bytes));
    }
    void updateAudioTagCount(uint64_t tags, uint64_t bytes) override {
        add("audio:" + std::to_string(tags) + ":" + std::to_string(bytes));
    }
    void collectSentBytesCount(uint64_t bytes) override { add("sent:" + std::to_string(bytes)); }
    // Only the sign of the interval is logged, so the lines stay the same from run to run.
    void updateTcpSendTimeWithInterval(double ms) override { add(ms >= 0 ? "sendTime" : "sendTime:negative"); }

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // The lines other than the ones starting with one of `skip`.
    std::vector<std::string> without(std::initializer_list<std::string> skip) const {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            bool keep = true;
            for (const auto& s : skip) keep = keep && l.rfind(s, 0) != 0;
            if (keep) out.push_back(l);
        }
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }
    std::shared_ptr<RVSendingBufferCounts> buffer() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return buffer_.lock();
    }

private:
    void add(std::string line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::weak_ptr<RVSendingBufferCounts> buffer_;
};

// The start answer and the queue it came on.
struct Answer {
    // -1 stands for no answer yet.
    std::atomic<int> code{-1};
    std::atomic<bool> onSendQueue{false};
    RVRTMPSession::Feedback callback() {
        // The callback holds this, so the Answer has to outlive the session's call to it.
        return [this](int c) {
            const auto q = platform::DispatchQueue::current();
            onSendQueue = q && q->label() == RVRTMPSession::kSendQueueLabel;
            code = c;
        };
    }
    // The code, once it came (-1 when it did not within the bound).
    int wait() {
        // Waits up to 60 seconds and returns -1 if no code came.
        testsupport::waitFor([&] { return code.load() != -1; }, std::chrono::seconds(60));
        return code.load();
    }
};

inline std::optional<platform::URL> url(const std::string& text) { return platform::URL::parse(text); }

// The onMetaData body: "@setDataFrame", "onMetaData", an ECMA array. Read independently of
// the code under test.
struct MetaData {
    // The count as written in the array header, read but not checked against the keys.
    uint32_t countField = 0;
    std::vector<std::string> keys;  // in order
    std::map<std::string, std::variant<double, std::string>> values;
    bool has(const std::string& k) const { return values.count(k) > 0; }
    // Returns -1e300 when the key is missing or holds a string; text likewise gives "<absent>".
    double number(const std::string& k) const {
        auto it = values.find(k);
        return it != values.end() && std::holds_alternative<double>(it->second) ? std::get<double>(it->second) : -1e300;
    }
    std::string text(const std::string& k) const {
        auto it = values.find(k);
        return it != values.end() && std::holds_alternative<std::string>(it->second) ? std::get<std::string>(it->second)
                                                                                    : "<absent>";
    }
};

// Returns nullopt on any truncated or malformed input, or on bytes left after the end marker.
inline std::optional<MetaData> parseOnMetaData(const std::string& body) {
    size_t at = 0;
    // Every read is preceded by a need() check, because u8 and be do no bounds checking
    // themselves.
    auto need = [&](size_t n) { return at + n <= body.size(); };
    auto u8 = [&]() { return static_cast<uint8_t>(body[at++]); };
    // Reads big-endian: bytes 0x01 0x02 with bytes = 2 give 0x0102 = 258.
    auto be = [&](int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = (v << 8) | u8();
        return v;
    };
    // An AMF0 short string: a 2-byte length, then that many bytes.
    auto shortString = [&]() -> std::optional<std::string> {
        if (!need(2)) return std::nullopt;
        const size_t n = be(2);
        if (!need(n)) return std::nullopt;
        std::string s = body.substr(at, n);
        at += n;
        return s;
    };
    // 0x02 is the AMF0 string marker.
    auto amfString = [&]() -> std::optional<std::string> {
        if (!need(1) || u8() != 0x02) return std::nullopt;
        return shortString();
    };
    // Short-circuit evaluation keeps the reads in order: the second string is read only if the
    // first matched.
    if (amfString() != "@setDataFrame" || amfString() != "onMetaData") return std::nullopt;
    // Marker 0x08 is the ECMA array, followed by its 4-byte count, hence need(5).
    if (!need(5) || u8() != 0x08) return std::nullopt;
    MetaData m;
    m.countField = static_cast<uint32_t>(be(4));
    for (;;) {
        // An empty key (two zero length bytes) followed by the object-end marker 0x09 ends the
        // array. The body is accepted only if nothing follows.
        if (need(3) && body.compare(at, 3, std::string("\0\0\x09", 3)) == 0) {
            return at + 3 == body.size() ? std::optional<MetaData>(m) : std::nullopt;
        }
        auto key = shortString();
        if (!key || !need(1)) return std::nullopt;
        const uint8_t marker = u8();
        if (marker == 0x00) {
            if (!need(8)) return std::nullopt;
            // Number values are 8 big-endian bytes whose bits are copied into a double.
            const uint64_t bits = be(8);
            double d;
            std::memcpy(&d, &bits, sizeof d);
            // A repeated key overwrites the stored value, while keys lists it twice.
            m.values[*key] = d;
        } else if (marker == 0x02) {
            auto s = shortString();
            if (!s) return std::nullopt;
            m.values[*key] = *s;
        } else {
            return std::nullopt;
        }
        m.keys.push_back(*key);
    }
}

}  // namespace rtmpsessiontest
