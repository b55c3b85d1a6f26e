/*
 * Implements the I420 form of the planar compositor. The base class runs the composition, while
 * this class makes and frees the output record, describes the output and source planes, and writes
 * the log lines. processI420SourceBuffers holds lock_ for the whole of composeSources and returns
 * target_, the record the composition wrote into. The constructor and destructor take the same
 * lock around GL setup and teardown.
 */
#include "Common/RVI420Processor.h"

#include "platform/runtime/Log.h"

std::shared_ptr<RVI420Processor> RVI420Processor::create(const platform::Size& destFrameSize,
                                                         const RVVideoCompositionDescriptionList& descriptions) {
    return std::make_shared<RVI420Processor>(destFrameSize, descriptions);
}

RVI420Processor::RVI420Processor(const platform::Size& destFrameSize,
                                 const RVVideoCompositionDescriptionList& descriptions)
    : RVPlanarCompositor(destFrameSize, descriptions) {
    std::lock_guard<std::mutex> lock(lock_);
    setupGL();
}

RVI420Processor::~RVI420Processor() {
    std::lock_guard<std::mutex> lock(lock_);
    destroyGL();
}

void RVI420Processor::reportNoES3Context() {
    RVLogError(kRVLogTagProcessing, "error:Error! Unable to create an OpenGL ES 3.0 Context!");
}

void RVI420Processor::reportFallbackToES2() { RVLogWarn(kRVLogTagProcessing, "change to create an OpenGL ES 2.0 Context!"); }

void RVI420Processor::reportIncompleteFramebuffer(int plane, GLenum status) {
    RVLogError(kRVLogTagProcessing, "error:k : %d, failed to make complete framebuffer object %x", plane, status);
}

// When creation fails, target_ is set back to null, so outputPlanes and releaseOutput see no
// record.
bool RVI420Processor::makeOutput() {
    const int rc = RVI420PixelBufferCreate(outputWidth(), outputHeight(), &target_);
    if (rc != 0) {
        target_ = nullptr;
        RVLogError(kRVLogTagProcessing, "error:Unable to create pixelbuffer %d", rc);
        return false;
    }
    return true;
}

void RVI420Processor::releaseOutput() {
    RVI420PixelBufferRelease(target_);
    target_ = nullptr;
}

// A plane that the layout does not report as valid keeps its default entry in RVPlanes.
RVPlanes RVI420Processor::outputPlanes() const {
    RVPlanes planes;
    for (int j = 0; j < 3; ++j) {
        bool valid = false;
        const auto l = RVI420PixelBufferPlaneLayout(target_, j, &valid);
        if (valid) planes[static_cast<size_t>(j)] = {l.base, l.rowDistance, l.width, l.height};
    }
    return planes;
}

// A single plane outside its record rejects the whole source. Planes already copied into *planes
// stay there.
bool RVI420Processor::sourcePlanes(const RVPixelBuffer* source, size_t index, RVPlanes* planes) {
    const RVI420PixelBuffer* record = source ? source->i420pixelBuffer() : nullptr;
    if (!record) {
        RVLogError(kRVLogTagProcessing, "error:i420 processor, source %d holds no I420 record", static_cast<int>(index));
        return false;
    }
    for (int j = 0; j < 3; ++j) {
        bool valid = false;
        const auto l = RVI420PixelBufferPlaneLayout(record, j, &valid);
        if (!valid) {
            RVLogError(kRVLogTagProcessing, "error:i420 processor, source %d: plane %d lies outside its record",
                       static_cast<int>(index), j);
            return false;
        }
        (*planes)[static_cast<size_t>(j)] = {l.base, l.rowDistance, l.width, l.height};
    }
    return true;
}

// The returned pointer stays owned by the compositor and is overwritten by the next call.
RVI420PixelBuffer* RVI420Processor::processI420SourceBuffers(const RVPixelBufferList& sourceBuffers) {
    std::lock_guard<std::mutex> lock(lock_);
    composeSources(sourceBuffers);
    return target_;
}
