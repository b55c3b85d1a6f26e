/*
 * Keeps one process-wide serial dispatch queue for probes and posts blocks either to it or to the
 * main queue; que() and setQue() guard the pointer with mutex_, so it can be replaced while blocks
 * are being posted.
 */
#include "netdiag/ZMNQue.h"

ZMNQue::ZMNQue() : que_(platform::DispatchQueue::create("zmn_que_serial")) {}

ZMNQue& ZMNQue::sharedInstance() {
    // Lives for the whole process: probes queued at exit still find their queue.
    static ZMNQue* instance = new ZMNQue();
    return *instance;
}

void ZMNQue::async_run_serial(std::function<void()> block) { sharedInstance().que()->async(std::move(block)); }

void ZMNQue::async_run_main(std::function<void()> block) { platform::DispatchQueue::main()->async(std::move(block)); }

platform::DispatchQueuePtr ZMNQue::que() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return que_;
}

void ZMNQue::setQue(platform::DispatchQueuePtr queue) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue) que_ = std::move(queue);
}
