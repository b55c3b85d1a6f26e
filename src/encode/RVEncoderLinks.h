#pragma once
// The two links every encoder keeps: the output its tags go to (held strongly: the encoder
// feeds it) and the delegate it tells about coded frames (held weakly: the owner outlives
// nothing it observes). Set from the owner's thread, read where frames come out, so each
// access takes the lock.
#include <memory>
#include <mutex>

#include "encode/RVOutputProtocol.h"

template <class Delegate>
class RVEncoderLinks {
public:
    void setOutput(const std::shared_ptr<RVOutputProtocol>& output) {
        std::lock_guard<std::mutex> lock(mutex_);
        output_ = output;
    }
    std::shared_ptr<RVOutputProtocol> output() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return output_;
    }
    void setDelegate(const std::weak_ptr<Delegate>& delegate) {
        std::lock_guard<std::mutex> lock(mutex_);
        delegate_ = delegate;
    }
    std::shared_ptr<Delegate> delegate() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return delegate_.lock();
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<RVOutputProtocol> output_;
    std::weak_ptr<Delegate> delegate_;
};
