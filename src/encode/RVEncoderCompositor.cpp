/*
 * Holds one process-wide compositor maker behind a mutex. Installing a maker replaces the current
 * one. Making a compositor copies the maker under the lock, calls it after the lock is released so
 * a maker may install another without deadlocking, and gives null when no maker is installed.
 */
#include "encode/RVEncoderCompositor.h"

#include <mutex>

namespace {

std::mutex& compositorMakerMutex() {
    static std::mutex mutex;
    return mutex;
}

RVEncoderCompositorMaker& compositorMaker() {
    static RVEncoderCompositorMaker maker;
    return maker;
}

}  // namespace

void RVSetEncoderCompositorMaker(RVEncoderCompositorMaker maker) {
    std::lock_guard<std::mutex> lock(compositorMakerMutex());
    compositorMaker() = std::move(maker);
}

std::shared_ptr<RVPixelBufferProcessProtocol> RVMakeEncoderCompositor(
    const platform::Size& destFrameSize, const RVVideoCompositionDescriptionList& descriptions) {
    RVEncoderCompositorMaker maker;
    {
        std::lock_guard<std::mutex> lock(compositorMakerMutex());
        maker = compositorMaker();
    }
    return maker ? maker(destFrameSize, descriptions) : nullptr;
}
