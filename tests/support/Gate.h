#pragma once
// A gate that holds the threads passing it (a library queue, an application's callback)
// until the test opens it, and tells the test when one has arrived. The test keeps it in a
// ScopedGate and hands the threads its shared `gate`: it opens when the test lets go of it,
// so a failed check never leaves a library thread waiting.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace testsupport {

class Gate {
public:
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    bool arrived() {
        std::lock_guard<std::mutex> lock(mutex_);
        return arrived_ > 0;
    }
    // True once `n` threads arrived (within a generous bound).
    bool waitArrived(int n = 1) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return arrived_ >= n; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
};

struct ScopedGate {
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    ScopedGate() = default;
    ScopedGate(const ScopedGate&) = delete;
    ScopedGate& operator=(const ScopedGate&) = delete;
    ~ScopedGate() { gate->open(); }
};

}  // namespace testsupport
