#pragma once
// The asset-writer H.264 encoder: frames go to a movie writer (platform::AssetWriter) that
// encodes into a QuickTime movie in the temporary directory, and the NAL units are read
// back from the growing file, grouped into access units and handed to the H.264 packetizer.
//
// Two writers alternate: each movie takes 5 x keyframe-interval + 2 frames, then the idle
// writer becomes current and the full one is discarded and set up afresh. The SPS and PPS,
// which a movie only holds in its header, come from a movie finished after its 4th frame for
// that purpose (frames pushed meanwhile are dropped); they go to the packetizer once, before
// the first IDR access unit (again after a reload).
//
// The read-back relies on the writer's layout: coded samples from byte 36
// (platform::kMovieSampleDataOffset) as 4-byte big-endian length-prefixed NAL units, and the
// finished movie's 'avcC' box after three top-level boxes (ftyp, wide, mdat).
//
// Files: the two movies live in "rovav" inside the application's temporary directory (the
// private per-process directory unless the host chose another). The encoder removes only the
// movie files it created itself, each when its writer is set up again and both when the
// encoder goes away; it never removes a directory or a file it did not make.
//
// Threads: pushes, the read-back and the packetizing run on the caller's thread (the core
// session's session queue); every change of writers runs on the writer queue
// ("rova.h264Encoder.writerQueue"), reached synchronously (inline when already on it); the
// movie-finished completion arrives on another thread and moves its work onto that queue.
// A mutex guards the writer slots and positions shared between the two.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "encode/RVEncoderLinks.h"
#include "encode/RVEncoderProtocol.h"
#include "encode/RVH264EncoderSupport.h"
#include "encode/RVNALUFrame.h"
#include "platform/media/AssetWriter.h"
#include <tidecast/platform/runtime/DispatchQueue.h>

class RVOldH264Encoder : public RVEncoderProtocol, public std::enable_shared_from_this<RVOldH264Encoder> {
public:
    // initWithVideoStreamingConfiguration:
    static std::shared_ptr<RVOldH264Encoder> create(const RVVideoStreamingConfiguration& configuration);
    ~RVOldH264Encoder() override;

    // Once per process: creates "rovav" (mode 0700) in the temporary directory. Nothing is
    // removed. Returns the directory, or "" when it cannot be used.
    static std::string cleanTempFile();
    // Two fresh movie paths ".../rovav/rova-<ms><random>-1.mov" and "...-2.mov".
    static std::array<std::string, 2> tempFilePaths();

    using RVEncoderProtocol::pushBuffer;
    void pushBuffer(const platform::PixelBufferPtr& pixelBuffer, const RVMetaData& metaData) override;
    void pushSEIMessage(const RVSEIMessage& message) override;
    void setOutput(const std::shared_ptr<RVOutputProtocol>& output) override;
    void reloadVideoStreamingConfiguration(const std::optional<RVVideoStreamingConfiguration>& configuration) override;
    void teardown() override {}
    std::shared_ptr<RVEncoderDelegate> delegate() const override;
    void setDelegate(std::weak_ptr<RVEncoderDelegate> delegate) override;

    // --- the internal steps, public so each can be exercised on its own ---
    void setupWriters();
    bool setupWriter(int index);
    void teardownWriter(int index);
    void swapWriters(bool force);
    void extractSpsAndPps(int index);
    // Reads the complete NAL units appended to `path` since lastFilePosition.
    void readNalu(const std::string& path, const RVMetaData& metaData);
    void foundNalu(std::shared_ptr<RVNALUFrame> frame, const RVMetaData& metaData);
    void pushFramesToOutputWithMetaData(const RVMetaData& metaData);

    // --- state ---
    RVVideoStreamingConfiguration videoStreamingConfiguration() const;
    std::shared_ptr<RVOutputProtocol> outputObject() const;
    const std::array<std::string, 2>& tmpFilePaths() const { return tmpFilePaths_; }
    // Parameter sets with their 4 little-endian length bytes; empty until extracted.
    std::vector<uint8_t> sps() const;
    std::vector<uint8_t> pps() const;
    bool hasParameterSets() const;
    bool configSent() const { return configSent_.load(); }
    bool endingSource() const { return endingSource_.load(); }
    bool isWritterRunning() const { return isWritterRunning_.load(); }
    int64_t frameCount() const;
    int64_t currentWriterIndex() const;
    int64_t lastFilePosition() const;
    platform::AssetWriterPtr assetWriter(int index) const;
    const platform::DispatchQueuePtr& writerContextQueue() const { return writerContextQueue_; }
    std::optional<RVSEIMessage> seiMessage() const { return seiMessage_.current(); }

private:
    explicit RVOldH264Encoder(const RVVideoStreamingConfiguration& configuration);
    void onWriterQueue(const std::function<void()>& task);
    void removeOwnFile(int index);

    std::vector<uint8_t> sps_;
    std::vector<uint8_t> pps_;
    std::atomic<bool> configSent_{false};
    std::atomic<bool> endingSource_{false};
    std::atomic<bool> isWritterRunning_{false};
    int32_t preNaluType_ = 0;
    int32_t preNaluIdc_ = 0;
    RVEncoderLinks<RVEncoderDelegate> links_;
    RVVideoStreamingConfiguration videoStreamingConfiguration_;
    std::optional<std::vector<std::shared_ptr<RVNALUFrame>>> frameQueue_;
    int64_t frameCount_ = 0;
    int64_t currentWriterIndex_ = 0;
    int64_t lastFilePosition_ = 0;
    platform::DispatchQueuePtr writerContextQueue_;
    std::array<std::string, 2> tmpFilePaths_;
    std::array<platform::AssetWriterPtr, 2> assetWriters_;
    std::array<std::shared_ptr<platform::AssetWriterInputPixelBufferAdaptor>, 2> pixelBuffers_;
    std::array<bool, 2> madeFiles_{false, false};
    RVPendingSEIMessage seiMessage_;
    // Guards every field above that both the caller's thread and the writer queue touch.
    mutable std::mutex mutex_;
};
