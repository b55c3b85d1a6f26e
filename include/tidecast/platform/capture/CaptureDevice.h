#pragma once
// Capture devices (V4L2-free stand-ins: synthetic and media-file cameras, and their formats), the registry of the cameras a
// process can see, and camera authorization.
//
// A device describes a camera: position, formats (size and frame-rate ranges, maximum zoom),
// focus and exposure abilities, torch, zoom. Its settings change only while it is locked for
// configuration (lockForConfiguration / unlockForConfiguration, counted); a test can make
// the next locks fail with an injected error. Every property may be read and set from any
// thread (one mutex guards the state).
//
// Pictures: a device produces BGRA frames of its active format's size (landscape, the way
// a sensor sees it; a media file's smaller pictures at their own size) at the rate of its
// active minimum frame duration while a session runs it (CaptureSession.h). Two kinds exist:
//  - SyntheticCamera: a moving test pattern with a frame counter (SyntheticPattern below),
//    paced by a platform::Timer, so a FakeClock drives it in tests and the real clock
//    otherwise;
//  - MediaFileCamera: decodes a video file (libavformat / libavcodec with its own threads,
//    libswscale to BGRA at the delivered size) and delivers its frames at their own pace
//    (their presentation times), looping, at most at the active frame rate. A file of which
//    no picture can be decoded fails (CaptureFrameSink::captureDeviceDidFail).
// Frames come from a recycling pool: a frame a consumer still holds is never rewritten.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tidecast/Export.h>
#include <tidecast/platform/media/Geometry.h>
#include <tidecast/platform/media/PixelBuffer.h>
#include <tidecast/platform/media/SampleBuffer.h>
#include <tidecast/platform/runtime/DispatchQueue.h>
#include <tidecast/platform/runtime/Error.h>

namespace platform {

// The cameras' frame timers: the library's own, opaque here.
class Timer;
using TimerPtr = std::shared_ptr<Timer>;

inline constexpr char kCaptureErrorDomain[] = "platform.capture";
// The codes of kCaptureErrorDomain's errors a media-file camera reports: when it is made,
// and while it runs (kCaptureErrorNoPicture, or the code of a file that cannot be opened
// again for its next pass), through its session's runtime-error notification
// (CaptureSession.h).
enum CaptureErrorCode : long {
    kCaptureErrorCannotOpen = 1,          // the file cannot be opened
    kCaptureErrorCannotRead = 2,          // its streams cannot be read
    kCaptureErrorNoVideoStream = 3,
    kCaptureErrorNoDecoder = 4,
    kCaptureErrorNoPictureSize = 5,       // no usable picture size
    kCaptureErrorOutOfMemory = 6,
    kCaptureErrorStillPictureTooLarge = 7,  // a still picture beyond the still-picture bound
    kCaptureErrorNoPicture = 8,           // no picture of the file can be decoded
};
inline constexpr char kMediaTypeVideo[] = "vide";

// The platform's numbers.
enum CaptureDevicePosition : int64_t {
    kCaptureDevicePositionUnspecified = 0,
    kCaptureDevicePositionBack = 1,
    kCaptureDevicePositionFront = 2,
};
enum CaptureFocusMode : int64_t {
    kCaptureFocusModeLocked = 0,
    kCaptureFocusModeAutoFocus = 1,
    kCaptureFocusModeContinuousAutoFocus = 2,
};
enum CaptureExposureMode : int64_t {
    kCaptureExposureModeLocked = 0,
    kCaptureExposureModeAutoExpose = 1,
    kCaptureExposureModeContinuousAutoExposure = 2,
};
enum CaptureTorchMode : int64_t {
    kCaptureTorchModeOff = 0,
    kCaptureTorchModeOn = 1,
    kCaptureTorchModeAuto = 2,
};
enum CaptureAuthorizationStatus : uint64_t {
    kCaptureAuthorizationNotDetermined = 0,
    kCaptureAuthorizationRestricted = 1,
    kCaptureAuthorizationDenied = 2,
    kCaptureAuthorizationAuthorized = 3,
};

struct TIDECAST_API FrameRateRange {
    double minFrameRate = 1;
    double maxFrameRate = 30;
    // 1 / maxFrameRate and 1 / minFrameRate.
    SampleTime minFrameDuration() const;
    SampleTime maxFrameDuration() const;
    friend bool operator==(const FrameRateRange&, const FrameRateRange&) = default;
};

// One way the device can capture (immutable, shared).
class TIDECAST_API CaptureDeviceFormat {
public:
    static std::shared_ptr<const CaptureDeviceFormat> create(int width, int height,
                                                             std::vector<FrameRateRange> ranges = {{2, 30}},
                                                             double videoMaxZoomFactor = 16);
    int width() const { return width_; }
    int height() const { return height_; }
    OSType mediaSubType() const { return kPixelFormat32BGRA; }
    const std::vector<FrameRateRange>& videoSupportedFrameRateRanges() const { return ranges_; }
    double videoMaxZoomFactor() const { return maxZoom_; }
    std::string description() const;

private:
    CaptureDeviceFormat() = default;
    int width_ = 0;
    int height_ = 0;
    std::vector<FrameRateRange> ranges_;
    double maxZoom_ = 1;
};
using CaptureDeviceFormatPtr = std::shared_ptr<const CaptureDeviceFormat>;

// What a device can do; chosen when it is made.
struct TIDECAST_API CaptureDeviceCapabilities {
    std::vector<CaptureDeviceFormatPtr> formats;  // empty: the kind's own list
    bool hasTorch = false;
    bool focusPointOfInterestSupported = true;
    bool exposurePointOfInterestSupported = true;
    bool smoothAutoFocusSupported = true;
    std::vector<int64_t> focusModes{kCaptureFocusModeLocked, kCaptureFocusModeAutoFocus,
                                    kCaptureFocusModeContinuousAutoFocus};
    std::vector<int64_t> exposureModes{kCaptureExposureModeLocked, kCaptureExposureModeAutoExpose,
                                       kCaptureExposureModeContinuousAutoExposure};
    bool frameDurationsSupported = true;
};

// Where a running device sends its frames (the session).
class TIDECAST_API CaptureFrameSink {
public:
    virtual ~CaptureFrameSink() = default;
    // One BGRA frame of the active format's size with its timing, on the device's thread.
    virtual void captureDeviceDidProduceFrame(const PixelBufferPtr& frame, const SampleTimingInfo& timing) = 0;
    // The device has stopped producing because of `error` (a media file without a picture
    // that can be decoded), on the device's thread. No lock of the device is held.
    virtual void captureDeviceDidFail(const ErrorPtr& /*error*/) {}
};

class TIDECAST_API CaptureDevice : public std::enable_shared_from_this<CaptureDevice> {
public:
    virtual ~CaptureDevice();
    CaptureDevice(const CaptureDevice&) = delete;
    CaptureDevice& operator=(const CaptureDevice&) = delete;

    // The registry's devices that have `mediaType` (kMediaTypeVideo; anything else: none).
    static std::vector<std::shared_ptr<CaptureDevice>> devicesWithMediaType(const std::string& mediaType);
    static std::shared_ptr<CaptureDevice> defaultDeviceWithMediaType(const std::string& mediaType);
    // The registry's video devices.
    static std::vector<std::shared_ptr<CaptureDevice>> devices();

    const std::string& uniqueID() const { return uniqueID_; }
    const std::string& localizedName() const { return name_; }
    int64_t position() const { return position_; }
    bool hasMediaType(const std::string& mediaType) const { return mediaType == kMediaTypeVideo; }
    // A device in use elsewhere cannot be added to a session (a test sets it).
    bool isInUseByAnotherApplication() const { return inUse_.load(); }
    void setInUseByAnotherApplicationForTesting(bool inUse) { inUse_.store(inUse); }

    // Configuration lock. False (and *error set) while a failure is injected.
    bool lockForConfiguration(ErrorPtr* error = nullptr);
    void unlockForConfiguration();
    bool isLockedForConfiguration() const;
    // Tests: every later lock fails with `error` (null: locks succeed again).
    void setLockFailureForTesting(ErrorPtr error);
    // Settings changed while not locked are refused (and counted here, for tests).
    uint64_t unlockedChangeCount() const;

    const std::vector<CaptureDeviceFormatPtr>& formats() const { return formats_; }
    CaptureDeviceFormatPtr activeFormat() const;
    // Refused for a format not in formats(). Resets the frame durations to the format's
    // first range's maximum rate, clamps the zoom, and tells the session (its preset becomes
    // the input-priority preset).
    void setActiveFormat(const CaptureDeviceFormatPtr& format);
    SampleTime activeMinFrameDuration() const;
    void setActiveMinFrameDuration(SampleTime duration);
    SampleTime activeMaxFrameDuration() const;
    void setActiveMaxFrameDuration(SampleTime duration);
    bool isFrameDurationSupported() const { return caps_.frameDurationsSupported; }
    // Frames per second the device produces now: 1 / active minimum frame duration.
    double currentFrameRate() const;

    bool isFocusPointOfInterestSupported() const { return caps_.focusPointOfInterestSupported; }
    Point focusPointOfInterest() const;
    void setFocusPointOfInterest(const Point& point);
    bool isFocusModeSupported(int64_t mode) const;
    int64_t focusMode() const;
    void setFocusMode(int64_t mode);
    bool isSmoothAutoFocusSupported() const { return caps_.smoothAutoFocusSupported; }
    bool isSmoothAutoFocusEnabled() const;
    void setSmoothAutoFocusEnabled(bool enabled);

    bool isExposurePointOfInterestSupported() const { return caps_.exposurePointOfInterestSupported; }
    Point exposurePointOfInterest() const;
    void setExposurePointOfInterest(const Point& point);
    bool isExposureModeSupported(int64_t mode) const;
    int64_t exposureMode() const;
    void setExposureMode(int64_t mode);

    bool hasTorch() const { return caps_.hasTorch; }
    bool isTorchAvailable() const { return caps_.hasTorch; }
    bool isTorchModeSupported(int64_t mode) const { return caps_.hasTorch || mode == kCaptureTorchModeOff; }
    int64_t torchMode() const;
    void setTorchMode(int64_t mode);

    double videoZoomFactor() const;
    // Refused outside 1 .. the active format's maximum.
    void setVideoZoomFactor(double factor);

    // The session that runs the device calls these; frames go to `sink` (held weakly)
    // until stopProducing returns, after which no frame reaches it: a stop waits for a frame
    // another thread is handing over. The sink is called without the device's locks; a stop
    // or restart from inside that call, or from a destructor that letting go of the sink
    // (its last reference) runs there, takes effect at once without waiting on itself.
    // startProducing while the device produces replaces the sink, and the frames go on to the
    // new one, also where the old one was let go of (a media-file camera waits for a sink
    // then, decoding nothing, and goes on from the picture no sink took).
    void startProducing(std::weak_ptr<CaptureFrameSink> sink);
    void stopProducing();
    bool isProducing() const;
    uint64_t producedFrameCount() const { return produced_.load(); }
    // Tests: returns once the work queued on the device's thread so far has run (with a
    // FakeClock: the frames that fell due have been produced and handed on).
    void flushForTesting() { queue_->sync([] {}); }

    // Called after setActiveFormat changed the format (the session listens).
    void setActiveFormatObserver(std::function<void()> observer);

protected:
    CaptureDevice(std::string uniqueID, std::string name, int64_t position, CaptureDeviceCapabilities caps,
                  std::vector<CaptureDeviceFormatPtr> defaultFormats);

    // Kind-specific production, on the device's own queue.
    virtual void beginProducing() = 0;
    virtual void endProducing() = 0;
    // startProducing gave the running production a new sink (on the device's own queue): a
    // kind that waits for want of a sink goes on.
    virtual void sinkReplaced() {}

    // Hands a frame to the sink (kinds call it on their queue): false when no sink took it,
    // as while a stop is under way (the sink let go of, production not yet ended).
    bool emitFrame(const PixelBufferPtr& frame, const SampleTimingInfo& timing);
    // Tells the sink that production has ended with `error` (kinds call it on their queue,
    // once they have stopped producing by themselves).
    void reportFailure(const ErrorPtr& error);
    // A BGRA buffer of the active format's size from the device's pool.
    PixelBufferPtr makeFrameBuffer(int width, int height);
    const DispatchQueuePtr& deviceQueue() const { return queue_; }
    bool changeAllowed();  // locked, else counts a refused change

    mutable std::mutex mutex_;

private:
    friend class CaptureSession;
    // The session's preset choosing a format: no lock needed, no observer call.
    void applySessionFormat(const CaptureDeviceFormatPtr& format);
    // Replaces the sink, also from inside a frame's hand-over to the old one.
    void setSink(std::weak_ptr<CaptureFrameSink> sink);
    void resetDurationsLocked();

    std::string uniqueID_;
    std::string name_;
    int64_t position_;
    CaptureDeviceCapabilities caps_;
    std::vector<CaptureDeviceFormatPtr> formats_;
    DispatchQueuePtr queue_;

    int lockCount_ = 0;
    ErrorPtr lockFailure_;
    uint64_t unlockedChanges_ = 0;
    CaptureDeviceFormatPtr activeFormat_;
    SampleTime minDuration_;
    SampleTime maxDuration_;
    Point focusPoint_{0.5, 0.5};
    int64_t focusMode_ = kCaptureFocusModeContinuousAutoFocus;
    bool smoothAutoFocus_ = false;
    Point exposurePoint_{0.5, 0.5};
    int64_t exposureMode_ = kCaptureExposureModeContinuousAutoExposure;
    int64_t torchMode_ = kCaptureTorchModeOff;
    double zoom_ = 1;
    std::function<void()> formatObserver_;

    std::atomic<bool> inUse_{false};
    std::mutex sinkMutex_;  // sink_ and the hand-over state; never held while a sink is called
    std::condition_variable handOverDone_;
    std::weak_ptr<CaptureFrameSink> sink_;
    bool handingOver_ = false;     // a frame is being handed to a sink
    uint64_t handOverSerial_ = 0;  // counts the hand-overs
    std::atomic<bool> producing_{false};
    std::atomic<uint64_t> produced_{0};
    PixelBufferPoolPtr pool_;
};

using CaptureDevicePtr = std::shared_ptr<CaptureDevice>;

// The moving test pattern of the synthetic camera, drawn on a landscape frame of any size:
//  - four quadrants of flat colour: top-left red, top-right green, bottom-left blue,
//    bottom-right white (BGRA bytes in kQuadrantColors);
//  - a black bar, one sixteenth of the width wide (at least 2 pixels), that moves right by
//    one bar width per frame across the middle eighth of the height, wrapping;
//  - the frame counter: the low 16 bits of the frame number as 16 cells along the top
//    sixteenth of the height (bit 15 first), black for 0 and yellow for 1.
struct TIDECAST_API SyntheticPattern {
    static constexpr uint8_t kQuadrantColors[4][4] = {
        {0, 0, 255, 255},      // top-left: red
        {0, 255, 0, 255},      // top-right: green
        {255, 0, 0, 255},      // bottom-left: blue
        {255, 255, 255, 255},  // bottom-right: white
    };
    // Draws frame `frameNumber` into a BGRA buffer.
    static void draw(PixelBuffer& frame, uint64_t frameNumber);
    // The quadrant (0..3 as above) of a point of the landscape picture (u, v in 0..1).
    static int quadrantAt(double u, double v) { return (u < 0.5 ? 0 : 1) + (v < 0.5 ? 0 : 2); }
    // Reads the counter back from a BGRA frame drawn by draw() (no rotation, no mirroring).
    static std::optional<uint16_t> readCounter(const PixelBuffer& frame);
};

class TIDECAST_API SyntheticCamera final : public CaptureDevice {
public:
    // Formats by default: 192x144, 352x288, 480x360, 640x360, 640x480, 960x540, 1280x720,
    // each with one range 2..30 fps and a maximum zoom of 16; 480x360 active at 30 fps.
    static std::shared_ptr<SyntheticCamera> create(int64_t position, CaptureDeviceCapabilities caps = {},
                                                   std::string name = {});
    ~SyntheticCamera() override;

private:
    using CaptureDevice::CaptureDevice;
    void beginProducing() override;
    void endProducing() override;
    void produceFrame();

    TimerPtr timer_;
    uint64_t frameNumber_ = 0;  // on the device queue
    uint64_t startNs_ = 0;
};

class TIDECAST_API MediaFileCamera final : public CaptureDevice {
public:
    // Sizes a media-file camera offers by default besides its own (the session presets').
    static constexpr Size kLargestPictureSize{1920, 1080};
    static constexpr Size kPresetPictureSizes[] = {{1280, 720}, {960, 540}, {640, 480}, {640, 360},
                                                   {480, 360},  {352, 288}, {192, 144}};

    // A camera showing a video file or a still picture. Its pictures are never larger than
    // its active format, as a real camera delivers the size its session asks for: a larger
    // video is scaled down (keeping its aspect ratio) by the decoder's own conversion to
    // BGRA, a smaller one is delivered as it is, never scaled up. Formats, each with a range
    // of 1 .. the file's rate: the sizes in `caps.formats` when given (a host's bounds, the
    // first active), else the file's own size within kLargestPictureSize (active) and every
    // preset size below it. Null (and *error set, codes as CaptureErrorCode, the description
    // saying why: the file does not exist, is empty, ...) when the file cannot be opened or
    // has no video stream, or is a still picture beyond the bound of every still picture
    // (gpu::Image's: a PNG is refused from its header, other kinds before the decoder
    // allocates the picture). A PNG is taken only as gpu::Image takes one: a file with the
    // PNG signature but no PNG header, or one whose chunks fail their checksums or whose
    // picture data is damaged or cut short, is refused naming what is wrong.
    //
    // Pacing: the pictures come at the file's pace (their presentation times, or the reader's
    // rate where they have none) and the file loops, each pass one picture interval after the
    // last picture; a file that cannot seek (a raw H.264 or HEVC stream), or whose seek back to
    // its start gives no picture, is opened again for the pass. A file whose pass gives one
    // picture is a still picture, whatever its kind (PNG, JPEG, BMP, TIFF, WebP, a one-picture
    // GIF or APNG, ...): that picture is kept, converted once for the size it is delivered in,
    // and shown again at each pass at the file's rate, and the file is never read again (bytes
    // after the picture of an image file, that decode to nothing, are no picture of it). A file
    // of several pictures plays as a video whatever its reader: a motion-JPEG stream with no
    // container, PNGs or other pictures written one after another, a numbered pattern
    // ("frame%03d.png"). A gap between pictures of up to 60 s is waited out, as a pause of the
    // file (a still moment in a recording) or a stretch of pictures that do not decode. Where
    // the times inside the file go back, or, in a container whose times may be discontinuous
    // (MPEG-TS and the like: pieces joined into one file), jump ahead by more than 5 picture
    // intervals and a second without failed pictures to fill the gap, or, in any container,
    // jump ahead by more than 60 s (a damaged time; one warning a pass says how far and
    // where), the pictures after it follow on at the file's pace as at a new pass. At most one
    // picture is delivered per active minimum frame duration (as a camera set to a frame
    // duration delivers) when that is longer than the file's own (1 / its rate as the formats
    // offer it): a faster file has pictures left out evenly (one in five of a 30 fps file at
    // 24 fps), and the pictures delivered come at least that far apart.
    //
    // Levels and colours: each picture is converted in the range its samples are in: the range
    // the decoded picture states, full range for JPEG's full-range formats, and otherwise
    // libswscale's own for the format (full for grey, limited for YUV); RGB and palette
    // pictures have none. A YCbCr picture is converted with the matrix it states (BT.709,
    // BT.601 as BT.470BG or SMPTE 170M, SMPTE 240M, FCC, BT.2020), BT.601 where it states
    // none, as ffmpeg decodes it. What a picture states is what ffmpeg's decoding of the whole
    // file gives it. For H.264: what its own parameter sets state, else what the pictures
    // before it in the same pass last stated, else what its container states, so that of
    // pieces joined into one file, a piece that states less than the piece before it is
    // converted with that piece's colour (an untagged piece after a BT.709 one, as BT.709).
    // For HEVC: what its own parameter sets state and nothing else; where they state no matrix
    // it is converted as BT.601, and where they state no range in limited range, whatever its
    // container or the pictures before it state (an untagged HEVC in an MKV that states BT.709
    // plays as BT.601). Every pass starts as the file's first pass did: a pass whose pictures
    // did not all come in one colour (or that had a picture fail, or was stopped with pictures
    // still in the decoder) leaves the next a fresh decoder, which knows only what the
    // container states; after any other pass the decoder is flushed and keeps its threads and
    // picture buffers, so that a heavy file loops without the cost of starting them again. The
    // converter is built once for a file, and again only when the picture's size, format,
    // range or matrix or the delivered size changes.
    //
    // While it runs, the decoder uses libavcodec's own threads (as many as the machine has
    // cores), so a heavy file keeps its rate where one thread would fall behind. Pictures
    // that fail to decode are skipped; at the end of a pass that had some, one warning says
    // how many. Pictures that a file holds only to be decoded and dropped, which no decoder
    // gives back, are no pictures of it and none that failed: those its container marks so
    // (the pictures before the start of a clip trimmed at a picture that is not a key picture,
    // kept by an MP4's edit list), and the leading pictures of the key picture where a pass
    // starts, which refer to pictures before it that the file does not hold (a clip cut at a
    // key picture of an open GOP, in H.264, HEVC or MPEG-2, by stream copy). A pass that gives
    // no picture at all, or no picture within kFirstPictureTimeout of the start, ends
    // production with kCaptureErrorNoPicture; a file that cannot be opened again for a pass
    // ends it with the code and reason of the open.
    static std::shared_ptr<MediaFileCamera> create(const std::string& path, int64_t position,
                                                   CaptureDeviceCapabilities caps = {}, ErrorPtr* error = nullptr);
    static constexpr std::chrono::seconds kFirstPictureTimeout{5};
    // The size a width x height picture is delivered in within `bound`.
    static Size deliveredSize(int width, int height, const Size& bound);
    ~MediaFileCamera() override;
    const std::string& path() const { return path_; }
    // Times the file has been started from its beginning (1 once playing, 2 after the first loop).
    uint64_t playCount() const { return plays_.load(); }
    // Of the last complete pass through the file: its pictures (video packets but those it
    // holds only to be decoded and dropped) and those that could not be decoded. 0 before a
    // pass has ended.
    uint64_t filePictureCount() const { return filePictures_.load(); }
    uint64_t failedPictureCount() const { return failedPictures_.load(); }
    // Tests: the bound on the wait for the first picture (kFirstPictureTimeout otherwise).
    void setFirstPictureTimeoutForTesting(std::chrono::nanoseconds timeout) { firstPictureTimeout_ = timeout; }
    // Since the camera was made: pictures converted to BGRA, and converters built for it.
    uint64_t conversionCount() const { return conversions_.load(); }
    uint64_t converterBuildCount() const { return converterBuilds_.load(); }
    // Since the camera was made: decoders opened for the file (one as it is made, then one for
    // each pass that starts afresh, and one each time the file is opened again).
    uint64_t decoderOpenCount() const { return decoderOpens_.load(); }

    struct Decoder;
    struct Converter;

private:
    MediaFileCamera(std::string path, int64_t position, CaptureDeviceCapabilities caps,
                    std::vector<CaptureDeviceFormatPtr> formats);
    void beginProducing() override;
    void endProducing() override;
    void sinkReplaced() override;
    bool toStartOfFile();
    void decodeNext();
    void endOfPass();
    void deliverPicture();
    bool convertPicture(PixelBuffer& out);
    bool openAgain();
    void deliverWhenDue(PixelBufferPtr out, const SampleTimingInfo& timing, uint64_t dueNs, uint64_t generation);
    void continueDecoding();
    void fail(long code, const std::string& description);

    // The camera's own time line (seconds since production started), in segments that each
    // follow the file's times at its pace.
    struct Timeline {
        bool started = false;  // a picture has been placed
        bool newPass = false;  // the next picture starts a pass through the file
        double segmentStart = 0;
        double segmentFirstTime = 0;  // the file time of the segment's first picture
        double lastFileTime = 0;
        double lastDue = 0;
        double nextSlot = 0;      // the earliest time the next picture may be delivered at
        int64_t lastBacklog = 0;  // the decoder's backlog at the last picture
        // A jump ahead too long to wait out as a pause, from file time `from` to `to`: set by
        // place() for the picture after it (a new segment), cleared by the next place().
        struct FarJump {
            double from = 0;
            double to = 0;
        };
        std::optional<FarJump> farJump;
        bool farJumpTold = false;  // a far jump was warned about in this pass
        // When the picture of file time `fileTime` (none: one interval after the last) is due;
        // `timesMayJump`: the container's times may jump ahead where pieces were joined;
        // `backlog`: the decoder's pictures not given back yet (on their way, or failed).
        double place(std::optional<double> fileTime, double interval, bool timesMayJump, int64_t backlog);
        // Everything from the last picture placed on comes `seconds` later.
        void delay(double seconds);
    };

    // A picture no sink took while production went on (the sink let go of): production waits
    // with it, decoding nothing, until startProducing gives a sink.
    struct Parked {
        PixelBufferPtr picture;
        SampleTimingInfo timing;
        double at = 0;  // when it was due, in seconds of the camera's time line
    };

    std::string path_;
    std::unique_ptr<Decoder> decoder_;      // used on the device queue
    std::unique_ptr<Converter> converter_;  // used on the device queue, kept when the file is opened again
    std::atomic<uint64_t> conversions_{0};
    std::atomic<uint64_t> converterBuilds_{0};
    std::atomic<uint64_t> decoderOpens_{0};
    std::atomic<uint64_t> plays_{0};
    std::atomic<uint64_t> filePictures_{0};
    std::atomic<uint64_t> failedPictures_{0};
    std::atomic<std::chrono::nanoseconds> firstPictureTimeout_{kFirstPictureTimeout};
    // The rest on the device queue.
    uint64_t generation_ = 0;
    uint64_t emitted_ = 0;            // pictures decoded in this pass
    uint64_t emittedSinceStart_ = 0;  // pictures decoded since production started
    bool warnedFailures_ = false;     // the failed pictures were told since production started
    uint64_t startNs_ = 0;
    Timeline timeline_;
    std::optional<Parked> parked_;
};

// The cameras the process sees. Starts with a synthetic back camera (with a torch) and a
// synthetic front camera (without); tests and programs replace the list.
class TIDECAST_API CaptureDeviceRegistry {
public:
    static CaptureDeviceRegistry& shared();
    std::vector<CaptureDevicePtr> devices() const;
    void setDevices(std::vector<CaptureDevicePtr> devices);
    void addDevice(CaptureDevicePtr device);
    // Back to the two synthetic cameras.
    void reset();

private:
    CaptureDeviceRegistry();
    mutable std::mutex mutex_;
    std::vector<CaptureDevicePtr> devices_;
};

// Camera access. Starts not determined; a request while not determined takes the answer
// set for it (granted unless a test says otherwise) and calls the handler with it on a
// global-queue thread; later requests answer with the stored status.
class TIDECAST_API CaptureAuthorization {
public:
    static uint64_t authorizationStatusForMediaType(const std::string& mediaType);
    static void requestAccessForMediaType(const std::string& mediaType, std::function<void(bool granted)> handler);
    // Tests and programs.
    static void setStatus(uint64_t status);
    static void setRequestAnswer(bool granted);
    static void reset();  // not determined, answer granted
};

}  // namespace platform
