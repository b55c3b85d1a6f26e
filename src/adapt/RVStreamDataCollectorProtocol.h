#pragma once
// An observer of the stream data collector: it receives every stream brief.
#include <memory>

#include <tidecast/platform/runtime/DispatchQueue.h>

class RVStreamBrief;
class RVStreamDataCollector;

struct RVStreamDataCollectorProtocol {
    virtual ~RVStreamDataCollectorProtocol() = default;
    // One brief; `didEnterBackground` is true when the application was in the background
    // when the brief was made. Called on streamDataCollectorObserverWorkQueue(), or on the
    // collector's own serial queue when that gives none.
    virtual void streamDataCollectorDidUpdateStreamBriefDidEnterBackground(
        const std::shared_ptr<RVStreamDataCollector>& collector, const RVStreamBrief& brief,
        bool didEnterBackground) = 0;
    virtual platform::DispatchQueuePtr streamDataCollectorObserverWorkQueue() { return nullptr; }
};
