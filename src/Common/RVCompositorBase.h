#pragma once
// State every compositor keeps under its own lock: the description list (sorted by z-order),
// the output size and the transform cache, with the protocol's getters and setters. A new
// output size is handed to rebuildForNewSize() under the lock, and every description is then
// marked dirty.
#include <mutex>

#include "Common/RVCompositorSupport.h"
#include <tidecast/encode/RVPixelBufferProcessProtocol.h>

template <class Lock>
class RVCompositorBase : public RVPixelBufferProcessProtocol {
public:
    RVVideoCompositionDescriptionList videoCompositionDescriptions() const final {
        std::lock_guard<Lock> lock(lock_);
        return videoCompositionDescriptions_;
    }
    void setVideoCompositionDescriptions(const RVVideoCompositionDescriptionList& descriptions) final {
        std::lock_guard<Lock> lock(lock_);
        videoCompositionDescriptions_ = RVSortedCompositionDescriptions(descriptions);
    }
    platform::Size destFrameSize() const final {
        std::lock_guard<Lock> lock(lock_);
        return destFrameSize_;
    }
    void setDestFrameSize(const platform::Size& size) final {
        std::lock_guard<Lock> lock(lock_);
        destFrameSize_ = size;
        rebuildForNewSize();
        RVMarkCompositionDescriptionsDirty(videoCompositionDescriptions_);
    }

protected:
    RVCompositorBase(const platform::Size& destFrameSize, const RVVideoCompositionDescriptionList& descriptions)
        : videoCompositionDescriptions_(RVSortedCompositionDescriptions(descriptions)), destFrameSize_(destFrameSize) {}

    // With the lock held: rebuild the GPU objects and the output for destFrameSize_.
    virtual void rebuildForNewSize() = 0;

    // The transform of source i (of `sourceSize`) through description i.
    const RVGLTransformInfo& transformFor(size_t i, const platform::Size& sourceSize) {
        return transformInfos_.transformFor(i, sourceSize, *videoCompositionDescriptions_[i], destFrameSize_);
    }
    int outputWidth() const { return RVPixelCount(destFrameSize_.width); }
    int outputHeight() const { return RVPixelCount(destFrameSize_.height); }

    mutable Lock lock_;
    RVVideoCompositionDescriptionList videoCompositionDescriptions_;
    platform::Size destFrameSize_;

private:
    RVTransformInfoCache transformInfos_;
};
