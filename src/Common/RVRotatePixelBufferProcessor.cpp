/*
 * Chooses a format-specific rotate processor for each incoming buffer: BGRA and bi-planar 4:2:0
 * each get their own, and any other format is passed back untouched. The geometry settings are
 * stored here as well as forwarded, so a processor made after a format change starts from the
 * current values. The rotate mode is applied to it straight after creation.
 */
#include <tidecast/Common/RVRotatePixelBufferProcessor.h>

#include "Common/RVRotateBGRA32Processor.h"
#include "Common/RVRotateNV12Processor.h"

std::shared_ptr<RVRotatePixelBufferProcessor> RVRotatePixelBufferProcessor::create(const platform::Rect& sourceRect,
                                                                                   const platform::Rect& destRect,
                                                                                   const platform::Size& destFrameSize,
                                                                                   int32_t aspectMode) {
    return std::make_shared<RVRotatePixelBufferProcessor>(sourceRect, destRect, destFrameSize, aspectMode);
}

RVRotatePixelBufferProcessor::RVRotatePixelBufferProcessor(const platform::Rect& sourceRect,
                                                           const platform::Rect& destRect,
                                                           const platform::Size& destFrameSize, int32_t aspectMode)
    : aspectMode_(aspectMode), destFrameSize_(destFrameSize), sourceRect_(sourceRect), destRect_(destRect) {}

platform::PixelBufferPtr RVRotatePixelBufferProcessor::processPixelBuffer(const platform::PixelBufferPtr& buffer) {
    // A null buffer returns null and leaves both the chosen processor and the remembered format
    // alone.
    if (!buffer) return nullptr;
    const platform::OSType format = buffer->pixelFormatType();
    // isDirty_ is true only on the call where the format differs from the previous buffer's
    // format.
    isDirty_ = format != lastPixelBufferFormat_;
    if (isDirty_) {
        lastPixelBufferFormat_ = format;
        // The old processor is released here, before its replacement is created.
        processor_.reset();
        supportPixelBufferFormat_ = true;
        if (format == platform::kPixelFormat32BGRA) {
            processor_ = RVRotateBGRA32Processor::create(sourceRect_, destRect_, destFrameSize_, aspectMode_);
        } else if ((format | 0x10) == platform::kPixelFormat420YpCbCr8BiPlanarVideoRange) {
            processor_ = RVRotateNV12Processor::create(sourceRect_, destRect_, destFrameSize_, aspectMode_);
        } else {
            supportPixelBufferFormat_ = false;
        }
        if (processor_) processor_->setRotateMode(rotateMode_);
    }
    // supportPixelBufferFormat_ is true only when one of the branches above created processor_.
    return supportPixelBufferFormat_ ? processor_->processPixelBuffer(buffer) : buffer;
}

void RVRotatePixelBufferProcessor::setSourceRect(const platform::Rect& rect) {
    sourceRect_ = rect;
    // The value is stored even when there is no processor, so the next one created receives it.
    if (processor_) processor_->setSourceRect(rect);
}

void RVRotatePixelBufferProcessor::setDestRect(const platform::Rect& rect) {
    destRect_ = rect;
    if (processor_) processor_->setDestRect(rect);
}

void RVRotatePixelBufferProcessor::setDestFrameSize(const platform::Size& size) {
    destFrameSize_ = size;
    if (processor_) processor_->setDestFrameSize(size);
}

void RVRotatePixelBufferProcessor::setAspectMode(int32_t mode) {
    aspectMode_ = mode;
    if (processor_) processor_->setAspectMode(mode);
}

void RVRotatePixelBufferProcessor::setRotateMode(uint64_t mode) {
    rotateMode_ = mode;
    if (processor_) processor_->setRotateMode(mode);
}
