#pragma once
// The inner H.264 encoders behind the encoder facade (the compression-session encoder and
// the asset-writer encoder): pixel buffers with their times in, FLV video tags out to the
// output stage, coded-picture reports to the delegate.
#include <memory>
#include <optional>

#include "encode/RVEncoderDelegate.h"
#include <tidecast/encode/RVMetaData.h>
#include "encode/RVOutputProtocol.h"
#include <tidecast/encode/RVVideoStreamingConfiguration.h>
#include <tidecast/platform/media/PixelBuffer.h>

struct RVEncoderProtocol : RVOutputProtocol {
    using RVOutputProtocol::pushBuffer;
    // One frame to encode (pts and dts in ms on the session's time base).
    virtual void pushBuffer(const platform::PixelBufferPtr& pixelBuffer, const RVMetaData& metaData) = 0;
    // Ignored for nothing or an equal configuration; otherwise validated (throws on an invalid
    // one) and applied.
    virtual void reloadVideoStreamingConfiguration(const std::optional<RVVideoStreamingConfiguration>& configuration) = 0;
    // Moves the running encoder to a new average bitrate without starting its stream again
    // (no new parameter sets, no key frame); false when it cannot, and then nothing changed.
    virtual bool changeAverageBitRate(uint64_t /*averageBitRate*/) { return false; }
    virtual void teardown() {}
    virtual std::shared_ptr<RVEncoderDelegate> delegate() const = 0;
    virtual void setDelegate(std::weak_ptr<RVEncoderDelegate> delegate) = 0;
};
