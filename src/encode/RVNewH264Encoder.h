#pragma once
// The compression-session H.264 encoder: frames go to a platform::CompressionSession
// (libx264) and come back on the session's output thread as coded pictures, which go to the
// H.264 packetizer - the parameter sets once, with the first key frame after each set-up,
// then every picture under the SEI carriage rule.
//
// Frames of another aspect ratio than the configured size are centre-cropped to it through a
// compositor from RVMakeEncoderCompositor (kept while the source size stays the same). Set-up failures throw
// kRVH264VTEncoderErrorInit; once three coded samples could not be read (failed or dropped
// encodes), the next push throws kRVH264VTEncoderErrorEncode, on which the encoder facade
// switches to the asset-writer encoder.
//
// Threads: pushes, reloads and teardown come from the core session's session queue;
// encodeLock (recursive) serialises the session's set-up, each submission and teardown. The
// output thread reads the error count and configSent (atomics), the pending SEI message and
// the output and delegate (each under its own small lock) and pushes tags from there.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <tidecast/encode/RVPixelBufferProcessProtocol.h>
#include "encode/RVEncoderLinks.h"
#include "encode/RVEncoderProtocol.h"
#include "encode/RVH264EncoderSupport.h"
#include "encode/RVNALUFrame.h"
#include "platform/media/CompressionSession.h"

// Exception names (no user information) and the factor between the average bitrate and
// the data-rate limit.
inline constexpr const char* kRVH264VTEncoderErrorInit = "rova.error.encoder.h264.vt.init";
inline constexpr const char* kRVH264VTEncoderErrorEncode = "rova.error.encoder.h264.vt.encode";
inline constexpr float kLimitToAverageBitRateFactor = 1.5f;

// Each sets one session property and returns the platform status, logging a failure.
int SetVTSessionIntProperty(const platform::CompressionSessionPtr& session, const std::string& key, int32_t value);
int SetVTSessionBoolProperty(const platform::CompressionSessionPtr& session, const std::string& key, bool value);
int SetVTSessionStringProperty(const platform::CompressionSessionPtr& session, const std::string& key,
                               const std::string& value);

class RVNewH264Encoder : public RVEncoderProtocol, public std::enable_shared_from_this<RVNewH264Encoder> {
public:
    // initWithVideoStreamingConfiguration: (throws kRVH264VTEncoderErrorInit)
    static std::shared_ptr<RVNewH264Encoder> create(const RVVideoStreamingConfiguration& configuration);
    ~RVNewH264Encoder() override;

    using RVEncoderProtocol::pushBuffer;
    void pushBuffer(const platform::PixelBufferPtr& pixelBuffer, const RVMetaData& metaData) override;
    void pushSEIMessage(const RVSEIMessage& message) override;
    void setOutput(const std::shared_ptr<RVOutputProtocol>& output) override;
    void reloadVideoStreamingConfiguration(const std::optional<RVVideoStreamingConfiguration>& configuration) override;
    // Steers the running compression session (setExpectedBitrate) and keeps the new rate in
    // the stored configuration; false without a session or for a rate the configuration refuses.
    bool changeAverageBitRate(uint64_t averageBitRate) override;
    void teardown() override;
    std::shared_ptr<RVEncoderDelegate> delegate() const override;
    void setDelegate(std::weak_ptr<RVEncoderDelegate> delegate) override;

    // Average bitrate and the data-rate limit on the running session; 0 without a session.
    int setExpectedBitrate(int32_t bitrate);

    // The two steps of output handling (called from the output callback).
    void compressionSessionOutputSpsPps(const RVNALUFrame& sps, const RVNALUFrame& pps, uint64_t pts, uint64_t dts);
    // Adopts `buffer` (malloc'ed, `size` bytes).
    void compressionSessionOutput(uint8_t* buffer, uint64_t size, uint64_t pts, uint64_t dts);
    // The output callback; `refCon` is the encoder the session was made for.
    static void vtCallback(const std::weak_ptr<RVNewH264Encoder>& refCon, int status, uint32_t infoFlags,
                           const platform::SampleBufferPtr& sample);

    RVVideoStreamingConfiguration videoStreamingConfiguration() const;
    std::shared_ptr<RVOutputProtocol> outputObject() const;
    bool configSent() const { return configSent_.load(); }
    uint64_t encodeErrCount() const { return encodeErrCount_.load(); }
    platform::CompressionSessionPtr compressionSession() const;
    // The crop state (read on the pushing thread).
    RVSize tempPixelBufferSize() const { return tempPixelBufferSize_; }
    const std::shared_ptr<RVPixelBufferProcessProtocol>& pixelBufferProcessor() const { return pixelBufferProcessor_; }
    std::optional<RVSEIMessage> seiMessage() const { return seiMessage_.current(); }

private:
    explicit RVNewH264Encoder(const RVVideoStreamingConfiguration& configuration);
    void setupCompressionSession();
    void teardownCompressionSession();
    // The frame to encode: the frame itself, or its centre crop; null when the crop failed.
    platform::PixelBufferPtr croppedFrame(const platform::PixelBufferPtr& pixelBuffer);

    RVSize tempPixelBufferSize_;
    std::atomic<bool> configSent_{false};
    mutable std::mutex configMutex_;
    RVVideoStreamingConfiguration videoStreamingConfiguration_;
    RVEncoderLinks<RVEncoderDelegate> links_;
    std::atomic<uint64_t> encodeErrCount_{0};
    platform::CompressionSessionPtr compressionSession_;
    mutable std::recursive_mutex encodeLock_;
    std::shared_ptr<RVPixelBufferProcessProtocol> pixelBufferProcessor_;
    RVPendingSEIMessage seiMessage_;
};
