#pragma once
// The user interface's frame rate, as the statistics records and the diagnosis reports carry
// it, counted on a display link (platform::DisplayLink: the display's 60 Hz refresh stood in
// for by one timer on the main queue that every link shares), so a busy main thread lowers
// the rate as a slow UI would.
//
// A window opens at the first refresh; each later refresh is counted, and once the window
// has lasted at least its length the rate becomes the count divided by the window's actual
// length (fraction dropped), and the next window opens at that refresh. The rate is 0 until
// the first window closes. Whether the opening refresh itself is counted is the caller's
// choice.
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/runtime/DisplayLink.h"

class RVUIFrameCounter : public std::enable_shared_from_this<RVUIFrameCounter> {
public:
    struct Window {
        double seconds = 1.0;           // kept at 1 ms or more
        bool countOpeningTick = false;  // the first refresh of all counts too
    };

    static std::shared_ptr<RVUIFrameCounter> create(Window window);
    ~RVUIFrameCounter();
    RVUIFrameCounter(const RVUIFrameCounter&) = delete;
    RVUIFrameCounter& operator=(const RVUIFrameCounter&) = delete;

    // Joins the display link; nothing when it runs already or after stop().
    void start();
    // Leaves it for good: no display-link refresh is counted after this returns.
    void stop();

    // One refresh at `timestampSeconds` on a monotonic time line. Any thread.
    void tick(double timestampSeconds);
    uint64_t fps() const;

private:
    explicit RVUIFrameCounter(Window window);

    const Window window_;
    mutable std::mutex mutex_;
    platform::DisplayLinkPtr link_;
    bool stopped_ = false;
    bool opened_ = false;
    double windowStart_ = 0;
    uint64_t count_ = 0;
    uint64_t fps_ = 0;
};
