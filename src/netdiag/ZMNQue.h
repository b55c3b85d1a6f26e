#pragma once
// The probes' shared serial queue "zmn_que_serial": pings and traceroutes run on it one
// after another. One instance for the whole process, made on first use.
#include <functional>
#include <memory>
#include <mutex>

#include <tidecast/platform/runtime/DispatchQueue.h>

class ZMNQue {
public:
    static ZMNQue& sharedInstance();

    // Runs `block` asynchronously on the shared serial queue.
    static void async_run_serial(std::function<void()> block);
    // Runs `block` asynchronously on the main queue.
    static void async_run_main(std::function<void()> block);

    platform::DispatchQueuePtr que() const;
    void setQue(platform::DispatchQueuePtr queue);  // null is ignored

    ZMNQue();

private:
    mutable std::mutex mutex_;
    platform::DispatchQueuePtr que_;
};
