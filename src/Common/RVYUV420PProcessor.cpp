/*
 * Supplies the three-plane 4:2:0 hooks of RVPlanarCompositor: it creates and clears the output
 * buffer, describes output and source planes as base pointer, bytes per row, width and height, and
 * wraps one composition pass. GPU set-up, teardown and composition are base-class work (setupGL,
 * destroyGL, composeSources), which this class calls under lock_. After releaseOutput drops
 * target_, outputPlanes returns empty planes.
 */
#include "Common/RVYUV420PProcessor.h"

#include <cstring>
#include <optional>

#include "Common/RVConsoleLog.h"
#include "platform/runtime/Log.h"

std::shared_ptr<RVYUV420PProcessor> RVYUV420PProcessor::create(const platform::Size& destFrameSize,
                                                               const RVVideoCompositionDescriptionList& descriptions) {
    return std::make_shared<RVYUV420PProcessor>(destFrameSize, descriptions);
}

RVYUV420PProcessor::RVYUV420PProcessor(const platform::Size& destFrameSize,
                                       const RVVideoCompositionDescriptionList& descriptions)
    : RVPlanarCompositor(destFrameSize, descriptions) {
    std::lock_guard<std::mutex> lock(lock_);
    setupGL();
}

RVYUV420PProcessor::~RVYUV420PProcessor() {
    std::lock_guard<std::mutex> lock(lock_);
    destroyGL();
}

void RVYUV420PProcessor::reportNoES3Context() {
    RVConsoleLog("%s, line: %d, Error! Unable to create an OpenGL ES 3.0 Context!", __func__, __LINE__);
}

void RVYUV420PProcessor::reportFallbackToES2() {
    RVConsoleLog("%s, line: %d, change to create an OpenGL ES 2.0 Context!", __func__, __LINE__);
}

void RVYUV420PProcessor::reportIncompleteFramebuffer(int plane, GLenum status) {
    RVConsoleLog("%s, line : %d, k : %d, failed to make complete framebuffer object %x", __func__, __LINE__, plane,
                 status);
}

bool RVYUV420PProcessor::makeOutput() {
    int status = 0;
    // The buffer is outputWidth() x outputHeight(). On failure, status carries the creation code
    // into the log, and false reports that no output exists.
    target_ = platform::PixelBuffer::create(platform::kPixelFormat420YpCbCr8PlanarFullRange, outputWidth(),
                                            outputHeight(), {}, &status);
    if (!target_) {
        RVConsoleLog("%s, line: %d, Unable to create pixelbuffer %d", __func__, __LINE__, status);
        return false;
    }
    // Neutral chroma until something is drawn.
    for (size_t j = 1; j < 3; ++j) {
        // The fill spans bytes per row times rows, so row padding is set too: a chroma plane with
        // 1024 bytes per row and 540 rows gets 552,960 bytes of 128.
        std::memset(target_->baseAddressOfPlane(j), 128,
                    target_->bytesPerRowOfPlane(j) * static_cast<size_t>(target_->heightOfPlane(j)));
    }
    return true;
}

RVPlanes RVYUV420PProcessor::outputPlanes() const {
    RVPlanes planes;
    if (!target_) return planes;
    const int DW = target_->width();
    const int DH = target_->height();
    for (size_t j = 0; j < 3; ++j) {
        // Chroma sizes go through RVPixelCount(DW * 0.5) here, while sourcePlanes halves source
        // sizes by integer division.
        planes[j] = {target_->baseAddressOfPlane(j), target_->bytesPerRowOfPlane(j), j == 0 ? DW : RVPixelCount(DW * 0.5),
                     j == 0 ? DH : RVPixelCount(DH * 0.5)};
    }
    return planes;
}

bool RVYUV420PProcessor::sourcePlanes(const RVPixelBuffer* source, size_t index, RVPlanes* planes) {
    const auto* buffer = source ? source->pixelBuffer().get() : nullptr;
    // A null source, a source without a pixel buffer, or one with fewer than three planes fails,
    // and the source index is logged.
    if (!buffer || buffer->planeCount() < 3) {
        RVLogError(kRVLogTagProcessing, "error:yuv420p processor, source %d is not a three-plane buffer",
                   static_cast<int>(index));
        return false;
    }
    const int w = buffer->width();
    const int h = buffer->height();
    // Chroma sizes use integer halving: a 641 x 361 source is read as 320 x 180 chroma planes.
    for (size_t j = 0; j < 3; ++j) {
        (*planes)[j] = {buffer->baseAddressOfPlane(j), buffer->bytesPerRowOfPlane(j), j == 0 ? w : w / 2,
                        j == 0 ? h : h / 2};
    }
    return true;
}

platform::PixelBufferPtr RVYUV420PProcessor::processSourceBuffers(const RVPixelBufferList& sourceBuffers) {
    std::lock_guard<std::mutex> lock(lock_);
    // The output stays locked from here until return, but only when target_ exists. With no
    // output, composition still runs and null is returned.
    std::optional<platform::PixelBuffer::ScopedLock> outputLock;
    if (target_) outputLock.emplace(*target_, 0);
    composeSources(sourceBuffers);
    // The same target_ object is returned on every call, so the next call composes into a buffer a
    // caller may still hold.
    return target_;
}
