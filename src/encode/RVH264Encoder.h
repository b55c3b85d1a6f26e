#pragma once
// The video encoder facade the core session encodes through. It owns one inner encoder and
// forwards to it: the compression-session encoder (RVNewH264Encoder) for encoder type 1, the
// asset-writer encoder (RVOldH264Encoder) for type 0 and whenever the application is in the
// background. It falls back to the asset-writer encoder - keeping the output and the
// delegate - when the compression-session encoder fails to set up
// (kRVH264VTEncoderErrorInit while choosing) or keeps failing to encode
// (kRVH264VTEncoderErrorEncode during a push); any other exception from the inner encoder
// is logged and swallowed, the frame that raised it being dropped.
//
// Usage (core session, on its session queue):
//   auto encoder = RVH264Encoder::create(videoConfiguration);
//   encoder->setEncoderDelegate(session);      // RVEncoderDelegate, kept weakly by the inner encoder
//   encoder->setOutput(rtmpSession);           // RVOutputProtocol, kept weakly here
//   encoder->pushBuffer(pixelBuffer, RVMetaData(pts, pts));   // per frame
//   encoder->pushSEIMessage(message);          // optional
//   encoder->setOutput(nullptr); encoder->teardown();          // at stop
//
// Threads: created, fed and torn down on one queue (the session queue); created off the main
// thread while the application is in the background, the choice is checked again on the
// main queue, which may swap the inner encoder while frames arrive. The inner encoder is
// guarded by a lock and never called while that lock is held.
#include <memory>
#include <mutex>
#include <optional>

#include "encode/RVEncoderProtocol.h"
#include "encode/RVOutputProtocol.h"
#include <tidecast/encode/RVVideoStreamingConfiguration.h>
#include <tidecast/platform/media/PixelBuffer.h>

class RVH264Encoder : public RVOutputProtocol, public std::enable_shared_from_this<RVH264Encoder> {
public:
    // initWithVideoStreamingConfiguration: (never throws; without a configuration there is no
    // inner encoder and every push is dropped)
    static std::shared_ptr<RVH264Encoder> create(const std::optional<RVVideoStreamingConfiguration>& configuration);

    void setEncoderDelegate(std::weak_ptr<RVEncoderDelegate> delegate);
    void setOutput(const std::shared_ptr<RVOutputProtocol>& output) override;
    using RVOutputProtocol::pushBuffer;
    void pushBuffer(const platform::PixelBufferPtr& pixelBuffer, const RVMetaData& metaData);
    void pushSEIMessage(const RVSEIMessage& message) override;
    void teardown();
    // Switches the inner encoder when the encoder type changes, else reconfigures it (the
    // inner encoder's validation may throw).
    void reloadVideoStreamingConfiguration(const std::optional<RVVideoStreamingConfiguration>& configuration);
    // A new average bitrate for the running inner encoder, without a new stream start (see
    // RVEncoderProtocol); false when the inner encoder cannot take it that way.
    bool changeAverageBitRate(uint64_t averageBitRate);

    std::shared_ptr<RVEncoderProtocol> encoder() const;
    void setEncoder(std::shared_ptr<RVEncoderProtocol> encoder);
    std::optional<RVVideoStreamingConfiguration> videoStreamingConfiguration() const;
    std::shared_ptr<RVOutputProtocol> output() const;

private:
    RVH264Encoder() = default;
    // The encoder choice (steps of the set-up): makes and installs the inner encoder.
    void setupEncoder();
    // Makes `replacement` the inner encoder with the output and the replaced one's delegate;
    // tears the replaced one down.
    void replaceEncoder(const std::shared_ptr<RVEncoderProtocol>& replacement);
    void fallback();
    void checkBackgroundState();

    mutable std::mutex mutex_;
    std::shared_ptr<RVEncoderProtocol> encoder_;
    std::optional<RVVideoStreamingConfiguration> videoStreamingConfiguration_;
    std::weak_ptr<RVOutputProtocol> output_;
    bool tornDown_ = false;
};
