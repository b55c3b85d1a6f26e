/*
 * Test doubles and helpers for the facade tests. ScopedAccess installs a FakeCaptureAccess as the
 * shared RVCaptureAccess, so a test builds it before any facade it wants programmed.
 * RecordingDelegate, StartOnceDelegate and Notifications each turn what they hear into strings.
 * They keep these in a mutex-guarded list that test threads poll through testsupport::waitFor for
 * up to 60 seconds. destroyAndRelease closes a test by destroying a facade and waiting until both
 * it and its core session have been freed.
 */
#pragma once
// What the facade tests share: permission answers the test programs (decided at once, or
// held until the test answers), a delegate that records what the application hears, and
// the notifications the facade posts.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include <tidecast/core/env/RVStreamingEnv.h>
#include <tidecast/core/facade/RVCameraStreamingSession.h>
#include "core/facade/RVCaptureStreamingFacadeInternal.h"
#include <tidecast/core/facade/RVMediaStreamingSession.h>
#include <tidecast/encode/RVVideoProfileLevels.h>
#include <tidecast/platform/runtime/NotificationCenter.h>

namespace facadetest {

// Permission answers as the test sets them. A request while the status is 0 waits until the
// test calls answerCamera/answerMicrophone; the answer then arrives on the main queue, as
// the platform's does. Without a camera (makeCamera false) the facade gets no camera source.
class FakeCaptureAccess : public RVCaptureAccess {
public:
    // Both statuses start at 3, the value the tests treat as granted; a granted answer is reported
    // as 3 and a refused one as 2. Setting 0 makes the facade's request wait in camera_ or
    // microphone_ until the test answers.
    std::atomic<uint64_t> cameraStatus{3};
    std::atomic<uint64_t> microphoneStatus{3};
    std::atomic<bool> makeCamera{false};
    // Counts of sources the fake built. When makeCamera is false the fake returns null before
    // counting, so camerasMade counts only cameras that were really made.
    std::atomic<int> camerasMade{0};
    std::atomic<int> microphonesMade{0};

    uint64_t cameraAuthorizationStatus() override { return cameraStatus; }
    uint64_t microphoneAuthorizationStatus() override { return microphoneStatus; }
    // Only the latest request is kept: a second camera request made before an answer replaces the
    // first handler, which is then never called.
    void requestCameraAccess(AccessHandler handler) override {
        std::lock_guard<std::mutex> lock(mutex_);
        camera_ = std::move(handler);
    }
    void requestMicrophoneAccess(AccessHandler handler) override {
        std::lock_guard<std::mutex> lock(mutex_);
        microphone_ = std::move(handler);
    }
    // When allowed, the real source is built by the base class; the fake only gates and counts it.
    std::shared_ptr<RVCameraSource> makeCameraSource(const RVVideoCaptureConfiguration& c,
                                                     const std::shared_ptr<platform::gpu::Context>& ctx) override {
        if (!makeCamera) return nullptr;
        ++camerasMade;
        return RVCaptureAccess::makeCameraSource(c, ctx);
    }
    std::shared_ptr<RVMicrophoneSource> makeMicrophoneSource(const RVAudioCaptureConfiguration& c) override {
        ++microphonesMade;
        return RVCaptureAccess::makeMicrophoneSource(c);
    }
    // True while a request waits unanswered; answer() empties the slot, so this drops back to
    // false once the test has answered.
    bool cameraAsked() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return camera_ != nullptr;
    }
    bool microphoneAsked() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return microphone_ != nullptr;
    }
    // Must follow a request, for example after waiting on cameraAsked(); with nothing pending, the
    // assertion in answer() fails the test.
    void answerCamera(bool granted) { answer(camera_, granted); }
    void answerMicrophone(bool granted) { answer(microphone_, granted); }

private:
    // The handler is moved out and the slot emptied under the lock, so the same request is never
    // answered twice. It is then called without the lock. Because the call is posted
    // asynchronously to the main queue, answerCamera returns before the facade hears the answer.
    void answer(AccessHandler& slot, bool granted) {
        AccessHandler h;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            h = std::move(slot);
            slot = nullptr;
        }
        // ASSERT_TRUE inside a void helper fails the test and returns from answer() only, so the
        // caller keeps running.
        ASSERT_TRUE(h) << "no request to answer";
        // The handler is captured by copy, so the posted block owns it after the slot is empty.
        platform::DispatchQueue::main()->async([h, granted] { h(granted); });
    }
    // Mutable so that the const cameraAsked and microphoneAsked can lock it.
    mutable std::mutex mutex_;
    AccessHandler camera_;
    AccessHandler microphone_;
};

// Installs the fake for the life of the object and initialises the environment.
class ScopedAccess {
public:
    // The fake is made in the member initialiser, then the environment is initialised, then the
    // fake is installed for every facade created while this object lives.
    ScopedAccess() : access(std::make_shared<FakeCaptureAccess>()) {
        RVStreamingEnv::initEnv();
        RVCaptureAccess::setShared(access);
    }
    // Sets the shared access back to null when the scope ends, so the fake and its programmed
    // statuses do not outlive the test.
    ~ScopedAccess() { RVCaptureAccess::setShared(nullptr); }
    ScopedAccess(const ScopedAccess&) = delete;
    ScopedAccess& operator=(const ScopedAccess&) = delete;
    // Lets tests write access->cameraStatus or access->answerCamera(true) directly.
    FakeCaptureAccess* operator->() const { return access.get(); }
    std::shared_ptr<FakeCaptureAccess> access;
};

// Everything the application hears, in order: "state:N", "error:<domain>:<code>", "status",
// "camera:N", "microphone:N", "audio" (the audio hook) and "frame" (the raw-frame hook).
class RecordingDelegate : public RVMediaStreamingSessionDelegate {
public:
    void mediaStreamingSessionStreamStateDidChange(const std::shared_ptr<RVMediaStreamingSession>&, uint64_t s) override {
        add("state:" + std::to_string(s));
    }
    void mediaStreamingSessionDidDisconnectWithError(const std::shared_ptr<RVMediaStreamingSession>&,
                                                     const platform::ErrorPtr& e) override {
        // A disconnection with a null error is still recorded, as "error:none".
        add(e ? "error:" + e->domain + ":" + std::to_string(e->code) : std::string("error:none"));
    }
    void mediaStreamingSessionStreamStatusDidUpdate(const std::shared_ptr<RVMediaStreamingSession>&,
                                                    const RVStreamStatus&) override {
        add("status");
    }
    void mediaStreamingSessionDidGetCameraAuthorizationStatus(const std::shared_ptr<RVMediaStreamingSession>&,
                                                              uint64_t s) override {
        add("camera:" + std::to_string(s));
    }
    void mediaStreamingSessionDidGetMicrophoneAuthorizationStatus(const std::shared_ptr<RVMediaStreamingSession>&,
                                                                  uint64_t s) override {
        add("microphone:" + std::to_string(s));
    }
    // Counts the buffer and returns it unchanged.
    std::optional<platform::AudioBuffer> mediaStreamingSessionMicrophoneSourceDidGetAudioBuffer(
        const std::shared_ptr<RVMediaStreamingSession>&, const platform::AudioBuffer& buffer) override {
        ++audioBuffers;
        return buffer;
    }
    // Counts the frame and returns the same pixel buffer.
    std::optional<platform::PixelBufferPtr> mediaStreamingSessionCameraSourceDidGetPixelBufferTimingInfo(
        const std::shared_ptr<RVMediaStreamingSession>&, const platform::PixelBufferPtr& pixelBuffer,
        const platform::SampleTimingInfo&) override {
        ++rawFrames;
        return pixelBuffer;
    }

    std::atomic<uint64_t> audioBuffers{0};
    std::atomic<uint64_t> rawFrames{0};

    // Returns a copy taken under the lock, so a test can iterate while callbacks keep adding on
    // other threads.
    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // Exact string match only; "state:4" does not match "state:40".
    bool has(const std::string& e) const {
        for (const auto& x : events()) {
            if (x == e) return true;
        }
        return false;
    }
    // Returns false if the event has not appeared within 60 seconds. The lambda captures e by
    // reference, which holds only because waitFor returns before e goes away.
    bool waitFor(const std::string& e) const {
        return testsupport::waitFor([&] { return has(e); }, std::chrono::seconds(60));
    }

private:
    // Takes the string by value and moves it into the list under the lock.
    void add(std::string e) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(e));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// Starts as the README shows: once, from the first authorization callback that finds the
// core session, to `url` (none: the start answers 5). Counts its starts and keeps the answers.
class StartOnceDelegate : public RecordingDelegate {
public:
    // Without a URL, the start is made with no push URL; the lifecycle tests expect that start to
    // answer 5 (RVStreamStartFeedbackInvalidURL).
    explicit StartOnceDelegate(std::optional<platform::URL> url = std::nullopt) : url_(std::move(url)) {}
    void mediaStreamingSessionDidGetCameraAuthorizationStatus(const std::shared_ptr<RVMediaStreamingSession>& s,
                                                              uint64_t status) override {
        RecordingDelegate::mediaStreamingSessionDidGetCameraAuthorizationStatus(s, status);
        startOnce(s);
    }
    void mediaStreamingSessionDidGetMicrophoneAuthorizationStatus(const std::shared_ptr<RVMediaStreamingSession>& s,
                                                                  uint64_t status) override {
        RecordingDelegate::mediaStreamingSessionDidGetMicrophoneAuthorizationStatus(s, status);
        startOnce(s);
    }
    int starts() const { return starts_.load(); }
    std::vector<int> answers() const {
        std::lock_guard<std::mutex> lock(answersMutex_);
        return answers_;
    }
    // True once the start was answered.
    bool waitForAnswer() const {
        return testsupport::waitFor([&] { return !answers().empty(); }, std::chrono::seconds(60));
    }

private:
    // Returns without starting while streamingSession() is still null. An authorization callback
    // that arrives before the core session exists therefore leaves the start to a later callback.
    // Once started_ is set, every later callback returns here.
    void startOnce(const std::shared_ptr<RVMediaStreamingSession>& session) {
        if (started_ || !session->streamingSession()) return;
        started_ = true;
        ++starts_;
        session->setAutoReconnectEnable(true);  // as the README's snippet: settings go here
        // The answer callback captures this, so the delegate must outlive the answer; the tests
        // hold it in a shared_ptr until after waitForAnswer.
        session->startStreamingWithPushURL(url_, [this](int code) {
            std::lock_guard<std::mutex> lock(answersMutex_);
            answers_.push_back(code);
        });
    }
    const std::optional<platform::URL> url_;
    bool started_ = false;  // the delegate queue's: both callbacks come there, one after the other
    // Atomic because the test thread reads it while the delegate queue writes it.
    std::atomic<int> starts_{0};
    mutable std::mutex answersMutex_;
    std::vector<int> answers_;
};

// The facade's notifications: how many of each name, and the last "status" of each.
class Notifications {
public:
    // Subscribes to the four names. Each entry is the name, then "=<status>" when the post carries
    // kRVAuthorizationStatusKey, then " with a sender" when it has an object. A camera post with
    // status 3 and no sender becomes the string statusNote builds.
    Notifications() {
        for (const char* name : {RVCameraAuthorizationStatusDidGetNotificaiton,
                                 RVMicrophoneAuthorizationStatusDidGetNotificaiton, RVCameraDidStartRunningNotificaiton,
                                 RVMicrophoneDidStartRunningNotificaiton}) {
            subs_.push_back(platform::NotificationCenter::defaultCenter().addObserver(
                name, [this, name](const platform::Notification& n) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    std::string entry = name;
                    if (const auto* s = n.info<uint64_t>(kRVAuthorizationStatusKey)) entry += "=" + std::to_string(*s);
                    if (n.object) entry += " with a sender";
                    seen_.push_back(entry);
                }));
        }
    }
    std::vector<std::string> seen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    // Counts exact matches, so a status entry is counted only with the same status and no sender
    // suffix.
    size_t count(const std::string& entry) const {
        size_t n = 0;
        for (const auto& s : seen()) n += s == entry;
        return n;
    }
    // Waits for at least n entries, so an entry seen earlier in the same object's life already
    // counts.
    bool waitFor(const std::string& entry, size_t n = 1) const {
        return testsupport::waitFor([&] { return count(entry) >= n; }, std::chrono::seconds(60));
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
    std::vector<platform::Subscription> subs_;
};

// Builds the entry Notifications records for a status post without a sender, e.g. "<name>=3".
inline std::string statusNote(const char* name, uint64_t status) { return std::string(name) + "=" + std::to_string(status); }

// A small H.264 baseline video configuration at 320x240, used wherever a test needs video
// streaming settings.
inline RVVideoStreamingConfiguration smallVideo() {
    return RVVideoStreamingConfiguration(RVSize{320, 240}, 15, 30, 300000, AVVideoProfileLevelH264BaselineAutoLevel, 1);
}
// An audio configuration at 44100 Hz. The tests expect the core session to encode at the
// microphone's 48000 Hz, so this rate tells the two apart.
inline RVAudioStreamingConfiguration audio44k() {
    return RVAudioStreamingConfiguration(44100, 1, 0, 64000, {kRVAudioChannelDefault});
}

// Destroys the facade and waits until nothing of it or its core session is left running.
inline bool destroyAndRelease(std::shared_ptr<RVMediaStreamingSession>& facade) {
    // Weak pointers are taken before anything is released, because after reset the test holds no
    // strong reference to read them from. If the facade has no core session, weakCore is empty and
    // counts as expired. The facade itself must not be null, since it is dereferenced.
    std::weak_ptr<RVMediaStreamingSession> weakFacade = facade;
    std::weak_ptr<RVStreamingSession> weakCore = facade->streamingSession();
    facade->destroy();
    facade.reset();
    // True only when both are freed within 60 seconds; anything still holding either one makes
    // this return false.
    return testsupport::waitFor([&] { return weakFacade.expired() && weakCore.expired(); }, std::chrono::seconds(60));
}

}  // namespace facadetest
