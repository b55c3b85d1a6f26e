#pragma once
// A video compression session (the role a hardware compression session plays elsewhere),
// backed by libx264.
//
//  - create() for a picture size and a source pixel format; setProperty() with the keys
//    below before prepareToEncodeFrames() (which opens the encoder; the first encodeFrame()
//    prepares implicitly). Once prepared, AverageBitRate and DataRateLimits still change,
//    from the next submitted frame on (a new average restarts the encoder: that frame comes
//    out as a key frame, with the same parameter sets); other properties keep their
//    prepared values (kCompressionSessionErrorPropertyNotSupported for a different value).
//  - encodeFrame() takes a snapshot of the frame at once (converted to the session's size,
//    scaled to fill and centred when the aspect ratio differs), so the caller may reuse its
//    buffer as soon as the call returns, and encodes it asynchronously. Every submitted frame
//    reaches the output callback exactly once, in submission order, on the session's own
//    thread: with a sample holding the access unit (4-byte big-endian length-prefixed NAL
//    units, the key-frame flag, the SPS/PPS in its format description, the frame's pts as
//    pts and dts), or - when the frame could not be encoded - with a failure status and a
//    sample without data. While kMaxPendingFrames wait to be encoded, encodeFrame() waits
//    for room (back-pressure on a caller that runs ahead of the encoder).
//  - invalidate() stops the session: queued frames are discarded and no callback starts
//    afterwards (one already running finishes). Destruction invalidates.
//
// The session is an interface so a test can stand a fake in its place through setFactory().
// Thread-safe.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tidecast/platform/media/PixelBuffer.h>
#include <tidecast/platform/media/SampleBuffer.h>

namespace platform {

// Status codes (the platform's values, so logged numbers read the same).
inline constexpr int kCompressionSessionSuccess = 0;
inline constexpr int kCompressionSessionErrorPropertyNotSupported = -12900;
inline constexpr int kCompressionSessionErrorParameter = -12902;
inline constexpr int kCompressionSessionErrorInvalidSession = -12903;
inline constexpr int kCompressionSessionErrorPixelTransferNotSupported = -12905;
inline constexpr int kCompressionSessionErrorCouldNotFindEncoder = -12908;
inline constexpr int kCompressionSessionErrorEncoderMalfunction = -12911;

// Property keys and the value each takes.
inline constexpr const char* kCompressionPropertyMaxKeyFrameInterval = "MaxKeyFrameInterval";  // integer, frames
inline constexpr const char* kCompressionPropertyMaxKeyFrameIntervalDuration =
    "MaxKeyFrameIntervalDuration";                                                         // number, seconds
inline constexpr const char* kCompressionPropertyExpectedFrameRate = "ExpectedFrameRate";  // number, frames/s
inline constexpr const char* kCompressionPropertyAllowFrameReordering = "AllowFrameReordering";  // boolean
inline constexpr const char* kCompressionPropertyAverageBitRate = "AverageBitRate";            // integer, bits/s
// A list [bytes, seconds, ...] of pairs: at most `bytes` in any `seconds`; the first pair counts.
inline constexpr const char* kCompressionPropertyDataRateLimits = "DataRateLimits";
inline constexpr const char* kCompressionPropertyRealTime = "RealTime";          // boolean
inline constexpr const char* kCompressionPropertyProfileLevel = "ProfileLevel";  // text, "H264_Main_3_1"
inline constexpr const char* kCompressionPropertyH264EntropyMode = "H264EntropyMode";  // text, below
inline constexpr const char* kH264EntropyModeCAVLC = "CAVLC";
inline constexpr const char* kH264EntropyModeCABAC = "CABAC";

using CompressionPropertyValue = std::variant<int64_t, double, bool, std::string, std::vector<int64_t>>;

class CompressionSession {
public:
    enum InfoFlags : uint32_t { kInfoAsynchronous = 1u << 0, kInfoFrameDropped = 1u << 1 };
    static constexpr size_t kMaxPendingFrames = 16;

    struct Parameters {
        int width = 0;
        int height = 0;
        uint32_t codec = FormatDescription::kCodecH264;
        OSType sourcePixelFormat = kPixelFormat32BGRA;  // a hint: every supported format is taken
    };
    // status, info flags, sample (never null)
    using OutputCallback = std::function<void(int status, uint32_t infoFlags, const SampleBufferPtr& sample)>;
    using Factory =
        std::function<std::shared_ptr<CompressionSession>(const Parameters&, OutputCallback, int* status)>;

    // Through the installed factory (the x264 session by default). Null, with *status set,
    // for an unsupported codec or size.
    static std::shared_ptr<CompressionSession> create(const Parameters& parameters, OutputCallback callback,
                                                      int* status = nullptr);
    // The x264 session itself (what fakes wrap).
    static std::shared_ptr<CompressionSession> createX264(const Parameters& parameters, OutputCallback callback,
                                                          int* status = nullptr);
    // Installs a factory (null: the x264 session again); returns the previous one.
    static Factory setFactory(Factory factory);

    virtual ~CompressionSession() = default;

    virtual int setProperty(const std::string& key, const CompressionPropertyValue& value) = 0;
    virtual std::optional<CompressionPropertyValue> property(const std::string& key) const = 0;
    virtual int prepareToEncodeFrames() = 0;
    // `presentationTime` must be valid; `duration` may be invalid.
    virtual int encodeFrame(const PixelBufferPtr& image, SampleTime presentationTime, SampleTime duration) = 0;
    // Waits until every frame submitted so far has reached the callback (returns at once on
    // the session's own thread).
    virtual int completeFrames() = 0;
    virtual void invalidate() = 0;
};

using CompressionSessionPtr = std::shared_ptr<CompressionSession>;

}  // namespace platform
