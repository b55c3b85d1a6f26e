#pragma once
// Display links (our CADisplayLink): a callback once per screen refresh, on the main queue,
// with the refresh's time stamp (seconds on the monotonic clock). There is no display here:
// one repeating 60 Hz timer on the main queue stands in for the refresh and serves every
// link in one task, and it runs only while a link is active. Any number of links so cost one
// wake-up per refresh, and a busy main thread delays the callbacks as it would a real
// display's. The timer follows platform::Clock (a FakeClock drives it in tests).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace platform {

class DisplayLink : public std::enable_shared_from_this<DisplayLink> {
public:
    using Callback = std::function<void(double timestampSeconds)>;
    static constexpr std::chrono::nanoseconds kRefreshInterval{16'666'667};

    static std::shared_ptr<DisplayLink> create(Callback callback);
    ~DisplayLink();
    DisplayLink(const DisplayLink&) = delete;
    DisplayLink& operator=(const DisplayLink&) = delete;

    // Joins the refresh: the callback runs at every refresh from the next one on. Nothing
    // after invalidate().
    void start();
    // Leaves the refresh for good: no callback starts after this returns (one running on
    // the main queue finishes first). Not to be called from inside the callback's own locks.
    void invalidate();
    bool isValid() const;

    // The refresh (called by the shared timer on the main queue).
    void refresh(double timestampSeconds);

private:
    explicit DisplayLink(Callback callback) : callback_(std::move(callback)) {}

    Callback callback_;
    std::mutex mutex_;  // held while the callback runs
    std::atomic<bool> invalid_{false};
    std::atomic<bool> started_{false};
};

using DisplayLinkPtr = std::shared_ptr<DisplayLink>;

}  // namespace platform
