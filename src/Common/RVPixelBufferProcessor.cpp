/*
 * Picks a concrete processor on the first processing call and forwards every later call to it. The
 * choice is made by the pixel format of the first source's platform buffer. Once chosen, the
 * processor stays until isDirty_ is set again. The description and size setters update both the
 * stored copies and any live processor, while the getters prefer the live processor's values.
 * RVInstallEncoderCompositor registers create as the maker the encoder uses for its compositor.
 */
#include <tidecast/Common/RVPixelBufferProcessor.h>

#include "Common/RVBGRA32Processor.h"
#include "Common/RVInstallEncoderCompositor.h"
#include "Common/RVCompositorSupport.h"
#include "Common/RVI420Processor.h"
#include "Common/RVNV12Processor.h"
#include "Common/RVSoftwareCompositor.h"
#include "Common/RVYUV420PProcessor.h"
#include "encode/RVEncoderCompositor.h"
#include "platform/gpu/SoftwareRenderer.h"
#include "platform/runtime/Log.h"

std::shared_ptr<RVPixelBufferProcessor> RVPixelBufferProcessor::create(
    const platform::Size& destFrameSize, const RVVideoCompositionDescriptionList& descriptions) {
    return std::make_shared<RVPixelBufferProcessor>(destFrameSize, descriptions);
}

RVPixelBufferProcessor::RVPixelBufferProcessor(const platform::Size& destFrameSize,
                                               const RVVideoCompositionDescriptionList& descriptions)
    : videoCompositionDescriptions_(descriptions), destFrameSize_(destFrameSize) {}

RVPixelBufferProcessor::~RVPixelBufferProcessor() { processor_.reset(); }

platform::PixelBufferPtr RVPixelBufferProcessor::processSourceBuffers(const RVPixelBufferList& sourceBuffers) {
    if (isDirty_) {
        // A missing list, a null first entry or an entry without a platform buffer all return
        // before isDirty_ is cleared, so the next call tries to choose again.
        const auto& first = sourceBuffers.empty() || !sourceBuffers.front() ? nullptr : sourceBuffers.front()->pixelBuffer();
        if (!first) {
            RVLogError(kRVLogTagProcessing, "error:pixel buffer processor, no source pixel buffer to choose a processor by");
            return nullptr;
        }
        switch (first->pixelFormatType()) {
            // Both '420v' and '420f' go to the NV12 compositor, whose output is '420f' in either
            // case.
            case platform::kPixelFormat420YpCbCr8BiPlanarVideoRange:
            case platform::kPixelFormat420YpCbCr8BiPlanarFullRange:
                processor_ = RVNV12Processor::create(destFrameSize_, videoCompositionDescriptions_);
                break;
            case platform::kPixelFormat32BGRA:
                // The software compositor is chosen only for exactly one description on a software
                // renderer; more descriptions, or a GPU renderer, get the BGRA compositor.
                if (videoCompositionDescriptions_.size() == 1 && platform::gpu::isSoftwareRenderer()) {
                    processor_ = RVSoftwareCompositor::create(destFrameSize_, videoCompositionDescriptions_);
                } else {
                    processor_ = RVBGRA32Processor::create(destFrameSize_, videoCompositionDescriptions_);
                }
                break;
            case platform::kPixelFormat420YpCbCr8PlanarFullRange:
                processor_ = RVYUV420PProcessor::create(destFrameSize_, videoCompositionDescriptions_);
                break;
            // An unknown format still clears isDirty_ below and leaves processor_ as it was, null
            // on a first pick. Every later call then returns null without choosing again.
            default:
                RVLogError(kRVLogTagProcessing, "error:pixel buffer processor, unsupported pixel format '%s'",
                           platform::fourCharString(first->pixelFormatType()));
                break;
        }
        isDirty_ = false;
    }
    return processor_ ? processor_->processSourceBuffers(sourceBuffers) : nullptr;
}

// This path ignores the source format and always makes the I420 processor. Whichever of the two
// process calls runs first while dirty fixes the processor for both.
RVI420PixelBuffer* RVPixelBufferProcessor::processI420SourceBuffers(const RVPixelBufferList& sourceBuffers) {
    if (isDirty_) {
        processor_ = RVI420Processor::create(destFrameSize_, videoCompositionDescriptions_);
        isDirty_ = false;
    }
    return processor_ ? processor_->processI420SourceBuffers(sourceBuffers) : nullptr;
}

RVVideoCompositionDescriptionList RVPixelBufferProcessor::videoCompositionDescriptions() const {
    return processor_ ? processor_->videoCompositionDescriptions() : videoCompositionDescriptions_;
}

void RVPixelBufferProcessor::setVideoCompositionDescriptions(const RVVideoCompositionDescriptionList& descriptions) {
    // The stored copy means a processor made later starts from the latest descriptions, not the
    // ones given at construction.
    videoCompositionDescriptions_ = descriptions;
    if (processor_) processor_->setVideoCompositionDescriptions(descriptions);
}

platform::Size RVPixelBufferProcessor::destFrameSize() const {
    return processor_ ? processor_->destFrameSize() : destFrameSize_;
}

void RVPixelBufferProcessor::setDestFrameSize(const platform::Size& size) {
    destFrameSize_ = size;
    if (processor_) processor_->setDestFrameSize(size);
}

// The lambda captures nothing. Each compositor made through it is a fresh processor that picks its
// implementation on its own first frame.
void RVInstallEncoderCompositor() {
    RVSetEncoderCompositorMaker([](const platform::Size& size, const RVVideoCompositionDescriptionList& descriptions)
                                    -> std::shared_ptr<RVPixelBufferProcessProtocol> {
        return RVPixelBufferProcessor::create(size, descriptions);
    });
}
