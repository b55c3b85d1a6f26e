#pragma once
// What the RTMP session tells the stream data collector (the shared RVStreamDataCollector
// implements it; a test may give the session a recording one).
//
// The session:
//  - after a successful connect: setSendingBuffer(its buffer), then start(); on stop: stop(),
//    and destroy() as well only when it is being torn down for good (destroy forgets every
//    observer of the collector);
//  - for each tag it queues: updateIncomingDataSize(body size), queues the tag, then
//    collectBufferSize(the buffer's currentCount);
//  - for each audio or video tag it writes, before the write: adds 1 to its running tag count
//    and body size + 24 to its running byte total of that track and reports both with
//    updateAudioTagCount / updateVideoTagCount (once per tag: a count that does not grow
//    tells the collector the session restarted its counts); then collectSentBytesCount(body
//    size + 24); after the write, updateTcpSendTimeWithInterval(the write's duration, ms).
// All calls are cheap and may come from any thread.
#include <cstdint>
#include <memory>

#include "adapt/RVSendingBufferCounts.h"

struct RVStreamDataFeed {
    virtual ~RVStreamDataFeed() = default;
    virtual void setSendingBuffer(const std::shared_ptr<RVSendingBufferCounts>& buffer) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void destroy() = 0;
    virtual void updateIncomingDataSize(uint64_t bytes) = 0;
    virtual void collectBufferSize(uint64_t itemCount) = 0;
    virtual void updateVideoTagCount(uint64_t tagCount, uint64_t totalVideoSizeInBytes) = 0;
    virtual void updateAudioTagCount(uint64_t tagCount, uint64_t totalAudioSizeInBytes) = 0;
    virtual void collectSentBytesCount(uint64_t bytes) = 0;
    virtual void updateTcpSendTimeWithInterval(double milliseconds) = 0;
};
