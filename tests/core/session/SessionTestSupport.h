#pragma once
// What the streaming-session tests share: a dispatch service the test scripts (installed
// for one test), a delegate that records what the application hears and on which queue, a
// start-answer catcher, and the configurations of small streams.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include <tidecast/core/env/RVStreamingEnv.h>
#include <tidecast/core/session/RVPublishDispatch.h>
#include <tidecast/core/session/RVStreamingSession.h>
#include "core/session/RVStreamingSessionInternal.h"
#include <tidecast/encode/RVStreamingQualities.h>
#include <tidecast/encode/RVVideoProfileLevels.h>
#include <tidecast/platform/runtime/NotificationCenter.h>
#include "report/RVQoSRecord.h"
#include "report/RVStreamQoS.h"

namespace sessiontest {

// A dispatch service whose answers the test sets; it records what it was asked.
class FakeDispatch : public RVPublishDispatch {
public:
    using Query = std::function<std::optional<platform::URL>(const platform::URL&)>;

    bool enabled = true;
    Query answer = [](const platform::URL& url) { return std::optional<platform::URL>(url); };
    std::optional<RVPublishQuicConfig> quic;

    bool enable() const override { return enabled; }
    std::optional<platform::URL> query(const platform::URL& url) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queried_.push_back(url.toString());
        }
        return answer(url);
    }
    std::optional<RVPublishQuicConfig> quicConfigForURL(const platform::URL& url) override {
        std::lock_guard<std::mutex> lock(mutex_);
        quicAsked_.push_back(url.toString());
        return quic;
    }
    void setDns(const std::shared_ptr<ZMDnsManager>& dns) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!dns_) dns_ = dns;
    }

    std::vector<std::string> queried() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return queried_;
    }
    std::vector<std::string> quicAsked() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return quicAsked_;
    }
    std::shared_ptr<ZMDnsManager> dns() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return dns_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> queried_;
    std::vector<std::string> quicAsked_;
    std::shared_ptr<ZMDnsManager> dns_;
};

// Installs a dispatch service for the life of the object, then puts "off" back.
class ScopedDispatch {
public:
    explicit ScopedDispatch(std::shared_ptr<RVPublishDispatch> d) { RVPublishDispatch::setShared(std::move(d)); }
    ~ScopedDispatch() { RVPublishDispatch::setShared(nullptr); }
    ScopedDispatch(const ScopedDispatch&) = delete;
    ScopedDispatch& operator=(const ScopedDispatch&) = delete;
};

// "state:N", "error:<domain>:<code>", "status" in arrival order; whether every call came on
// the expected queue (the main queue unless the test set one).
class RecordingDelegate : public RVStreamingSessionDelegate {
public:
    explicit RecordingDelegate(std::string queueLabel = "") : queueLabel_(std::move(queueLabel)) {}

    void streamingSessionStreamStateDidChange(const std::shared_ptr<RVStreamingSession>&, uint64_t state) override {
        add("state:" + std::to_string(state));
    }
    void streamingSessionDidDisconnectWithError(const std::shared_ptr<RVStreamingSession>&,
                                                const platform::ErrorPtr& error) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lastError_ = error;
        }
        add(error ? "error:" + error->domain + ":" + std::to_string(error->code) : std::string("error:none"));
    }
    platform::ErrorPtr lastError() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastError_;
    }
    void streamingSessionStreamStatusDidUpdate(const std::shared_ptr<RVStreamingSession>&,
                                               const RVStreamStatus&) override {
        add("status");
    }

    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<std::string> withoutStatus() const {
        std::vector<std::string> out;
        for (const auto& e : events()) {
            if (e != "status") out.push_back(e);
        }
        return out;
    }
    size_t count(const std::string& event) const {
        const auto e = events();
        return static_cast<size_t>(std::count(e.begin(), e.end(), event));
    }
    // True once `event` came at least `n` times.
    bool waitForCount(const std::string& event, size_t n) const {
        return testsupport::waitFor([&] { return count(event) >= n; }, std::chrono::seconds(60));
    }
    bool has(const std::string& event) const {
        for (const auto& e : events()) {
            if (e == event) return true;
        }
        return false;
    }
    bool waitFor(const std::string& event, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
        return testsupport::waitFor([&] { return has(event); }, timeout);
    }
    bool onExpectedQueue() const { return onQueue_.load(); }

private:
    void add(std::string event) {
        const auto q = platform::DispatchQueue::current();
        const bool right = queueLabel_.empty() ? platform::DispatchQueue::isMainThread() : q && q->label() == queueLabel_;
        if (!right) onQueue_ = false;
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::string queueLabel_;
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    platform::ErrorPtr lastError_;
    std::atomic<bool> onQueue_{true};
};

// A start's answer and whether it came on the main queue.
struct Feedback {
    std::atomic<int> code{-1};
    std::atomic<bool> onMainQueue{false};
    RVStreamingSession::Feedback callback() {
        return [this](int c) {
            onMainQueue = platform::DispatchQueue::isMainThread();
            code = c;
        };
    }
    // The code once it came (-1 when it did not within the bound).
    int wait() {
        testsupport::waitFor([&] { return code.load() != -1; }, std::chrono::seconds(60));
        return code.load();
    }
};

// The statistics records of one name that one sender (a session's builder) posts.
class Records {
public:
    Records(const std::string& name, const void* sender)
        : sub_(platform::NotificationCenter::defaultCenter().addObserver(
              name, sender, nullptr, [this](const platform::Notification& n) {
                  const auto* record = n.info<RVQoSRecord>(kRVQoSMessageKey);
                  std::lock_guard<std::mutex> lock(mutex_);
                  lines_.push_back(record ? RVQoSReportLine(*record) : std::string());
              })) {}
    size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_.size();
    }
    std::string last() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_.empty() ? std::string() : lines_.back();
    }
    bool waitForCount(size_t n) const {
        return testsupport::waitFor([&] { return count() >= n; }, std::chrono::seconds(60));
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    platform::Subscription sub_;
};

// A start's answer (the code, -1 when none came within the bound).
inline int startAndWait(RVStreamingSession& session, std::optional<platform::URL> url) {
    Feedback f;
    session.startWithPushURL(std::move(url), f.callback());
    return f.wait();
}

// Destroys the session and waits until its queued work has let it go, so that nothing of it
// runs on into the next test or the process's exit.
inline bool destroyAndRelease(std::shared_ptr<RVStreamingSession>& session) {
    std::weak_ptr<RVStreamingSession> weak = session;
    session->destroy();
    session.reset();
    return testsupport::waitFor([&] { return weak.expired(); }, std::chrono::seconds(60));
}

inline RVVideoStreamingConfiguration smallVideo(uint64_t encoderType = 0) {
    return RVVideoStreamingConfiguration(RVSize{320, 240}, 15, 15, 400000, AVVideoProfileLevelH264BaselineAutoLevel,
                                         encoderType);
}

inline RVAudioStreamingConfiguration monoAudio() { return RVAudioStreamingConfiguration(44100, 1, 0, 64000, {kRVAudioChannelDefault}); }

// The environment every session needs.
inline void initEnv() { RVStreamingEnv::initEnv(); }

}  // namespace sessiontest
