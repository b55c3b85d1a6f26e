#pragma once
// Capture sessions, device inputs, the video data output and its connection.
//
// A session joins at most one video device input to its outputs. While it runs, the
// input's device produces frames; each frame goes
//  - to the preview sinks (CapturePreview.h) as the camera sees it for a portrait screen
//    (the landscape sensor picture turned a quarter counter-clockwise), unmirrored;
//  - to each video data output, turned for its connection's orientation the way the
//    preview layer turns that portrait picture (landscape right: the sensor picture as it
//    is; landscape left: half a turn from it; portrait: a quarter counter-clockwise;
//    upside down: a quarter clockwise) and then mirrored left to right when the connection
//    is mirrored, on the output's delegate queue. An output that always discards late
//    frames drops a frame while the previous one is still queued or being handled.
// A device that stops producing because of an error (a media file without a picture that
// can be decoded) makes a running session post kCaptureSessionRuntimeErrorNotification, the
// session as its sender and the error under kCaptureSessionErrorKey (a platform::ErrorPtr),
// on the device's thread; the session stays running (its owner decides).
// Presets pick the device's format of that size (the input-priority preset keeps the
// device's own). begin/commitConfiguration bracket changes; a running session swaps
// inputs at commit. Every method may be called from any thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tidecast/Export.h>
#include <tidecast/platform/capture/CaptureDevice.h>
#include <tidecast/platform/ui/CapturePreview.h>

namespace platform {

// Session presets: each picks the camera format of its size (640 x 480, 1280 x 720, ...);
// High and Photo the camera's largest, input priority leaves the format the device has. The
// texts are the phone platform's preset names ("AVCaptureSessionPreset..."), kept because
// capture configurations and statistics records carry them; here they are keys into the
// formats a camera of CaptureDeviceRegistry offers (CaptureDeviceFormat), nothing more. Sizes
// are landscape, as a camera's sensor gives them; a portrait stream turns them.
inline constexpr char kCaptureSessionPresetPhoto[] = "AVCaptureSessionPresetPhoto";
inline constexpr char kCaptureSessionPresetHigh[] = "AVCaptureSessionPresetHigh";
inline constexpr char kCaptureSessionPresetMedium[] = "AVCaptureSessionPresetMedium";  // 480 x 360
inline constexpr char kCaptureSessionPresetLow[] = "AVCaptureSessionPresetLow";        // 192 x 144
inline constexpr char kCaptureSessionPreset352x288[] = "AVCaptureSessionPreset352x288";
inline constexpr char kCaptureSessionPreset640x480[] = "AVCaptureSessionPreset640x480";
inline constexpr char kCaptureSessionPreset960x540[] = "AVCaptureSessionPresetiFrame960x540";
inline constexpr char kCaptureSessionPreset1280x720[] = "AVCaptureSessionPreset1280x720";
inline constexpr char kCaptureSessionPreset1920x1080[] = "AVCaptureSessionPreset1920x1080";
inline constexpr char kCaptureSessionPresetInputPriority[] = "AVCaptureSessionPresetInputPriority";

inline constexpr char kCaptureSessionRuntimeErrorNotification[] = "AVCaptureSessionRuntimeErrorNotification";
inline constexpr char kCaptureSessionErrorKey[] = "AVCaptureSessionErrorKey";

// The landscape size a preset asks for; nullopt for High, Photo, input priority and
// unknown names.
TIDECAST_API std::optional<Size> captureSessionPresetSize(const std::string& preset);

class CaptureSession;

class TIDECAST_API CaptureDeviceInput {
public:
    // Null (and *error set) for a null device.
    static std::shared_ptr<CaptureDeviceInput> create(const CaptureDevicePtr& device, ErrorPtr* error = nullptr);
    const CaptureDevicePtr& device() const { return device_; }

private:
    explicit CaptureDeviceInput(CaptureDevicePtr device) : device_(std::move(device)) {}
    CaptureDevicePtr device_;
};
using CaptureDeviceInputPtr = std::shared_ptr<CaptureDeviceInput>;

class TIDECAST_API CaptureConnection {
public:
    bool isVideoMirroringSupported() const { return true; }
    bool automaticallyAdjustsVideoMirroring() const { return automatic_.load(); }
    void setAutomaticallyAdjustsVideoMirroring(bool automatic) { automatic_.store(automatic); }
    // While automatic, mirrored for a front camera; otherwise the value set.
    bool isVideoMirrored() const;
    void setVideoMirrored(bool mirrored) { mirrored_.store(mirrored); }
    bool isVideoOrientationSupported() const { return true; }
    int64_t videoOrientation() const { return orientation_.load(); }
    // Values outside 1..4 are ignored.
    void setVideoOrientation(int64_t orientation);
    bool isEnabled() const { return true; }

private:
    friend class CaptureVideoDataOutput;
    CaptureConnection() = default;
    std::shared_ptr<CaptureSession> session() const;
    void setSession(const std::shared_ptr<CaptureSession>& session);

    mutable std::mutex sessionMutex_;
    std::weak_ptr<CaptureSession> session_;
    std::atomic<bool> automatic_{true};
    std::atomic<bool> mirrored_{false};
    std::atomic<int64_t> orientation_{1};
};
using CaptureConnectionPtr = std::shared_ptr<CaptureConnection>;

class CaptureVideoDataOutput;

struct TIDECAST_API CaptureVideoDataOutputSampleBufferDelegate {
    virtual ~CaptureVideoDataOutputSampleBufferDelegate() = default;
    virtual void captureOutputDidOutputSampleBuffer(CaptureVideoDataOutput& output, const SampleBufferPtr& sampleBuffer,
                                                    CaptureConnection& connection) = 0;
};

class TIDECAST_API CaptureVideoDataOutput : public std::enable_shared_from_this<CaptureVideoDataOutput> {
public:
    static std::shared_ptr<CaptureVideoDataOutput> create();

    bool alwaysDiscardsLateVideoFrames() const { return discardLate_.load(); }
    void setAlwaysDiscardsLateVideoFrames(bool discard) { discardLate_.store(discard); }
    // Only 'BGRA' is produced; another pixel format is refused (the setting stays).
    OSType videoSettingsPixelFormat() const { return kPixelFormat32BGRA; }
    bool setVideoSettingsPixelFormat(OSType format) const { return format == kPixelFormat32BGRA; }
    // The delegate is held weakly; frames are delivered on `queue`.
    void setSampleBufferDelegate(std::weak_ptr<CaptureVideoDataOutputSampleBufferDelegate> delegate,
                                 DispatchQueuePtr queue);
    // The video connection once the output is in a session with a video input; else null.
    CaptureConnectionPtr connectionWithMediaType(const std::string& mediaType) const;

    uint64_t deliveredFrameCount() const { return delivered_.load(); }
    uint64_t droppedFrameCount() const { return dropped_.load(); }

private:
    friend class CaptureSession;
    CaptureVideoDataOutput();
    void attach(const std::shared_ptr<CaptureSession>& session);
    void detach();
    void deliver(const PixelBufferPtr& sensorFrame, const SampleTimingInfo& timing, bool frontCamera);

    std::atomic<bool> discardLate_{true};
    mutable std::mutex mutex_;
    std::weak_ptr<CaptureVideoDataOutputSampleBufferDelegate> delegate_;
    DispatchQueuePtr queue_;
    CaptureConnectionPtr connection_;
    bool attached_ = false;
    std::shared_ptr<std::atomic<bool>> inFlight_;
    std::atomic<uint64_t> delivered_{0};
    std::atomic<uint64_t> dropped_{0};
    PixelBufferPoolPtr pool_;  // turned / mirrored frames
};
using CaptureVideoDataOutputPtr = std::shared_ptr<CaptureVideoDataOutput>;

class TIDECAST_API CaptureSession : public ui::CapturePreviewSource,
                                    public CaptureFrameSink,
                                    public std::enable_shared_from_this<CaptureSession> {
public:
    static std::shared_ptr<CaptureSession> create();
    ~CaptureSession() override;

    // The preset; kCaptureSessionPresetHigh at creation.
    std::string sessionPreset() const;
    // Accepted when it names a size one of the input's device formats has (any known size
    // while there is no input), High, or the input-priority preset.
    bool canSetSessionPreset(const std::string& preset) const;
    void setSessionPreset(const std::string& preset);

    std::vector<CaptureDeviceInputPtr> inputs() const;
    // One video input at most.
    bool canAddInput(const CaptureDeviceInputPtr& input) const;
    void addInput(const CaptureDeviceInputPtr& input);
    void removeInput(const CaptureDeviceInputPtr& input);
    std::vector<CaptureVideoDataOutputPtr> outputs() const;
    bool canAddOutput(const CaptureVideoDataOutputPtr& output) const;
    void addOutput(const CaptureVideoDataOutputPtr& output);
    void removeOutput(const CaptureVideoDataOutputPtr& output);

    void beginConfiguration();
    void commitConfiguration();
    bool isConfiguring() const;

    // Synchronous: when startRunning returns the device is producing; when stopRunning
    // returns no further frame is handed to outputs or previews.
    void startRunning();
    void stopRunning();
    bool isRunning() const;

    // CapturePreviewSource
    void addPreviewSink(const std::shared_ptr<ui::CapturePreviewSink>& sink) override;
    void removePreviewSink(const ui::CapturePreviewSink* sink) override;
    bool prefersMirroredPreview() const override;

    // CaptureFrameSink
    void captureDeviceDidProduceFrame(const PixelBufferPtr& frame, const SampleTimingInfo& timing) override;
    void captureDeviceDidFail(const ErrorPtr& error) override;

    // The current input's device (null when none).
    CaptureDevicePtr currentDevice() const;

private:
    CaptureSession() = default;
    void applyPresetLocked();
    void reconcileProductionLocked();

    mutable std::recursive_mutex mutex_;
    std::mutex runMutex_;
    std::string preset_ = kCaptureSessionPresetHigh;
    std::vector<CaptureDeviceInputPtr> inputs_;
    std::vector<CaptureVideoDataOutputPtr> outputs_;
    int configuring_ = 0;
    bool running_ = false;
    CaptureDevicePtr producingDevice_;
    std::mutex sinkMutex_;
    std::vector<std::weak_ptr<ui::CapturePreviewSink>> sinks_;
    PixelBufferPoolPtr previewPool_;
};
using CaptureSessionPtr = std::shared_ptr<CaptureSession>;

}  // namespace platform
