#pragma once
// A movie writer (a video input with a pixel-buffer
// adaptor): pixel buffers in, an H.264 QuickTime movie out, through libx264 and libavformat's
// "mov" muxer.
//
// File layout, which readers of a growing movie rely on (kept as long as the movie is below
// 4 GiB):
//   bytes  0-19  'ftyp' box (major brand 'qt  ')
//   bytes 20-27  'wide' box (8 bytes, room for a 64-bit media-data size)
//   bytes 28-35  'mdat' header; its size reads 0 until the movie is finished
//   byte  36 on  the coded samples in decoding order, each an access unit of 4-byte
//                big-endian length-prefixed NAL units, written to the file (and flushed)
//                before appendPixelBuffer() returns; no SPS or PPS among them
//   after them   'moov', written by finishing: the sample tables and the sample description
//                whose 'avcC' box holds the SPS and PPS
// kMovieSampleDataOffset names byte 36.
//
// Behaviour: create() names a file that must not exist yet; startWriting() creates it
// (exclusively, mode 0600, never through a symbolic link), writes the header and moves the
// status to writing; startSessionAtSourceTime() sets the time that maps to 0; each append
// encodes one frame at once on the caller's thread (the input is then ready again at once);
// finishWriting() writes the movie header on another thread and calls the completion there;
// cancelWriting() or dropping the writer closes the file as it is. A failure moves the status
// to failed with an error and the writer takes nothing more.
//
// Misuse raises platform::Exception as the platform does: "NSInternalInconsistencyException"
// for an append or session start while not writing, "NSInvalidArgumentException" for adding
// an input the writer cannot take or appending no buffer.
//
// Thread-safe.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <tidecast/platform/media/PixelBuffer.h>
#include <tidecast/platform/media/SampleBuffer.h>
#include <tidecast/platform/runtime/Error.h>

namespace platform {

inline constexpr const char* kFileTypeQuickTimeMovie = "com.apple.quicktime-movie";
inline constexpr const char* kVideoScalingModeResizeAspectFill = "AVVideoScalingModeResizeAspectFill";
inline constexpr const char* kAssetWriterErrorDomain = "platform.asset-writer";
inline constexpr long kAssetWriterErrorUnknown = -11800;
inline constexpr uint64_t kMovieSampleDataOffset = 36;

struct VideoCompressionProperties {
    int64_t averageBitRate = 0;  // bits per second; 0: constant quality
    int maxKeyFrameInterval = 0;  // frames; 0: the encoder's default
    double expectedSourceFrameRate = 0;
    std::string profileLevel;    // "H264_Main_3_1", ...; empty: main profile, automatic level
    bool allowFrameReordering = false;
};

struct VideoOutputSettings {
    uint32_t codec = FormatDescription::kCodecH264;
    int width = 0;
    int height = 0;
    std::string scalingMode = kVideoScalingModeResizeAspectFill;
    VideoCompressionProperties compression;
};

class AssetWriter;

class AssetWriterInput {
public:
    static std::shared_ptr<AssetWriterInput> create(MediaType mediaType, const VideoOutputSettings& settings);

    MediaType mediaType() const { return mediaType_; }
    const VideoOutputSettings& outputSettings() const { return settings_; }
    bool expectsMediaDataInRealTime() const { return realTime_; }
    void setExpectsMediaDataInRealTime(bool v) { realTime_ = v; }
    int32_t mediaTimeScale() const { return mediaTimeScale_; }
    void setMediaTimeScale(int32_t v) { mediaTimeScale_ = v; }
    // True while its writer is writing and not finishing.
    bool isReadyForMoreMediaData() const;

private:
    friend class AssetWriter;
    friend class AssetWriterInputPixelBufferAdaptor;
    AssetWriterInput(MediaType t, const VideoOutputSettings& s) : mediaType_(t), settings_(s) {}
    MediaType mediaType_;
    VideoOutputSettings settings_;
    bool realTime_ = false;
    int32_t mediaTimeScale_ = 0;  // 0: 600
    mutable std::mutex mutex_;
    std::weak_ptr<AssetWriter> writer_;
};

class AssetWriterInputPixelBufferAdaptor {
public:
    static std::shared_ptr<AssetWriterInputPixelBufferAdaptor> create(std::shared_ptr<AssetWriterInput> input);
    const std::shared_ptr<AssetWriterInput>& assetWriterInput() const { return input_; }
    // False when the frame could not be written (the writer has then failed).
    bool appendPixelBuffer(const PixelBufferPtr& pixelBuffer, SampleTime presentationTime);

private:
    explicit AssetWriterInputPixelBufferAdaptor(std::shared_ptr<AssetWriterInput> input) : input_(std::move(input)) {}
    std::shared_ptr<AssetWriterInput> input_;
};

class AssetWriter : public std::enable_shared_from_this<AssetWriter> {
public:
    enum class Status { Unknown = 0, Writing = 1, Completed = 2, Failed = 3, Cancelled = 4 };

    // Null (and *error set) for another file type or an empty path.
    static std::shared_ptr<AssetWriter> create(const std::string& path, const std::string& fileType,
                                               ErrorPtr* error = nullptr);
    ~AssetWriter();
    AssetWriter(const AssetWriter&) = delete;
    AssetWriter& operator=(const AssetWriter&) = delete;

    const std::string& outputPath() const { return path_; }
    int32_t movieTimeScale() const;
    void setMovieTimeScale(int32_t timeScale);

    // One H.264 video input of even size with a known profile level and no frame reordering,
    // before writing starts.
    bool canAddInput(const std::shared_ptr<AssetWriterInput>& input) const;
    void addInput(const std::shared_ptr<AssetWriterInput>& input);

    bool startWriting();
    void startSessionAtSourceTime(SampleTime time);
    void endSessionAtSourceTime(SampleTime time);
    void finishWriting(std::function<void()> completion);
    void cancelWriting();

    Status status() const;
    ErrorPtr error() const;

private:
    friend class AssetWriterInput;
    friend class AssetWriterInputPixelBufferAdaptor;
    struct Muxer;
    explicit AssetWriter(std::string path);
    bool append(const PixelBufferPtr& pixelBuffer, SampleTime presentationTime);
    bool readyForMoreMediaData() const;
    void failLocked(const std::string& description);
    void closeLocked(bool writeTrailer);

    const std::string path_;
    mutable std::mutex mutex_;
    Status status_ = Status::Unknown;
    ErrorPtr error_;
    int32_t movieTimeScale_ = 0;
    std::shared_ptr<AssetWriterInput> input_;
    std::unique_ptr<Muxer> muxer_;
    bool finishing_ = false;
    bool sessionStarted_ = false;
    int64_t sessionStart_ = 0;  // media time scale
    int64_t lastTime_ = -1;
};

using AssetWriterPtr = std::shared_ptr<AssetWriter>;

}  // namespace platform
