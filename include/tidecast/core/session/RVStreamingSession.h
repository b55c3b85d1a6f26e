#pragma once
// RVStreamingSession publishes one stream. An application that has its own pictures and PCM
// creates it directly; the capture facades create one and feed it from the camera and the
// microphone. The session owns the RTMP session (and through it the sending buffer), the
// H.264 encoder facade and the AAC encoder, and the adaptive quality manager that watches the
// stream data collector the RTMP session feeds.
//
//   RVStreamingEnv::initEnv();                       // once, before any session
//   auto s = RVStreamingSession::create(video, audio, std::nullopt);
//   s->setDelegate(myDelegate);                      // states, errors, status
//   s->startWithPushURL(url, [](int code) { ... });  // 0 publishing, else the table below
//   s->pushPixelBuffer(frame, nullptr);              // while the state is 2
//   s->pushAudioBuffer(pcm, asbd, nullptr);
//   s->stop();  ...  s->destroy();
//
// Start: the push URL is resolved (a "domain" parameter for a host name, the dispatch
// service's line, the DNS manager's address), the encoders are set up with the RTMP session as
// their output, TCP or QUIC is chosen from the dispatch service's QUIC settings, and the RTMP
// session connects. The answer is a feedback code (RVStreamStartFeedback) delivered on the
// delegate queue (the main queue when none is set).
//
// Stream states (RVStreamState): 1 to 4 mirror what the RTMP layer reports; 5 and 6 are the
// session's own. Every delegate call goes asynchronously to the delegate queue.
//
// A stop or destroy always wins. A stop made while a start is being set up (queued, resolving,
// or connecting) cancels that start: a TCP connect is ended at once, the answer is 4 (1 after
// destroy), state 2 is not reported for a connect the stop ended and nothing goes on air. A lost connection's report, the
// interruption handler's or the network callback's answer and a reconnection attempt that
// come after a stop change nothing. Reconnecting (and every restart the session makes by
// itself) uses the URL the last start used; it is signed afresh from the stream record only
// when that start took its URL from the record.
//
// Threads: starts, stops, the RTMP callbacks and video encoding run on the serial session
// queue "rova.streamingSession.queue"; audio encoding on "rova.streamingAudio.queue";
// screenshots are made on "rova.screenshot.queue"; the idle timer and the connection
// interruption handler run on the main queue. Every public operation may be called from any
// thread. Every URL that reaches a log line is redacted.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tidecast/Export.h>
#include <tidecast/core/RVErrorDomains.h>
#include <tidecast/core/RVStream.h>
#include <tidecast/core/session/RVPublishDispatch.h>
#include <tidecast/encode/RVAudioStreamingConfiguration.h>
#include <tidecast/encode/RVMetaData.h>
#include <tidecast/encode/RVStreamStatus.h>
#include <tidecast/encode/RVVideoStreamingConfiguration.h>
#include <tidecast/platform/foundation/URL.h>
#include <tidecast/platform/gpu/Image.h>
#include <tidecast/platform/media/AudioBuffer.h>
#include <tidecast/platform/media/AudioStreamBasicDescription.h>
#include <tidecast/platform/media/PixelBuffer.h>
#include <tidecast/platform/media/SampleBuffer.h>
#include <tidecast/platform/runtime/DispatchQueue.h>
#include <tidecast/platform/runtime/Error.h>
#include <tidecast/platform/runtime/NotificationCenter.h>
#include <tidecast/platform/runtime/Observable.h>
#include <tidecast/platform/runtime/Subscription.h>

// The library's own parts the session holds. They are opaque here: an application keeps and
// passes back these handles, and only the library looks inside.
class RVRTMPSession;
class RVSendingBuffer;
struct RVSendingBufferItem;
class RVH264Encoder;
class RVAACEncoder;
class RVAudioConverter;
class RVStreamAdaptiveQualityManager;
struct RVStreamDataFeed;
struct RVEncoderProtocol;
class RVRetryStrategy;
class RVTimer;
class RVStreamQoS;
class RVStreamAutoDiagnosis;
class RVStreamDiagnosis;
class ZMDnsManager;
namespace platform {
class Reachability;
class Timer;
using TimerPtr = std::shared_ptr<Timer>;
}  // namespace platform

// The stream state the application sees.
enum RVStreamState : uint64_t {
    RVStreamStateIdle = 0,
    RVStreamStateConnecting = 1,
    RVStreamStateConnected = 2,
    RVStreamStateDisconnecting = 3,
    RVStreamStateDisconnected = 4,
    RVStreamStateAutoReconnecting = 5,
    RVStreamStateError = 6,
};

// The answer to a start or restart.
enum RVStreamStartFeedback : int {
    RVStreamStartFeedbackSuccess = 0,            // connected, publishing has begun
    RVStreamStartFeedbackRTMPSessionRefused = 1,  // no URL, the RTMP session is gone or busy, or the session was destroyed
    RVStreamStartFeedbackAlreadyRunning = 2,
    RVStreamStartFeedbackResolutionFailed = 3,   // the dispatch service had no answer for the URL
    RVStreamStartFeedbackConnectFailed = 4,      // opening the connection failed
    RVStreamStartFeedbackInvalidURL = 5,         // no URL, not an absolute URL, or empty
};

// Creation and argument errors throw platform::Exception named RVInvalidArgumentException
// (encode/RVVideoStreamingConfiguration.h).

class RVStreamingSession;

struct TIDECAST_API RVStreamingSessionDelegate {
    virtual ~RVStreamingSessionDelegate() = default;
    virtual void streamingSessionStreamStateDidChange(const std::shared_ptr<RVStreamingSession>& /*session*/,
                                                      uint64_t /*state*/) {}
    virtual void streamingSessionDidDisconnectWithError(const std::shared_ptr<RVStreamingSession>& /*session*/,
                                                        const platform::ErrorPtr& /*error*/) {}
    virtual void streamingSessionStreamStatusDidUpdate(const std::shared_ptr<RVStreamingSession>& /*session*/,
                                                       const RVStreamStatus& /*status*/) {}
};

struct TIDECAST_API RVStreamingSendingBufferDelegate {
    virtual ~RVStreamingSendingBufferDelegate() = default;
    virtual void streamingSessionSendingBufferDidEmpty(const std::shared_ptr<RVStreamingSession>& /*session*/) {}
    virtual void streamingSessionSendingBufferDidFull(const std::shared_ptr<RVStreamingSession>& /*session*/) {}
};

class TIDECAST_API RVStreamingSession : public platform::Observable,
                                        public std::enable_shared_from_this<RVStreamingSession> {
public:
    using Feedback = std::function<void(int code)>;
    using Completed = std::function<void(bool success)>;
    using PushCompletion = std::function<void(bool taken)>;
    // Asked on the main queue after a lost connection: true lets the session reconnect.
    using ConnectionInterruptionHandler = std::function<bool(const platform::ErrorPtr& error)>;
    // Asked on the main queue at a network transition while running: true restarts the stream.
    // Transitions: 1 none -> Wi-Fi, 2 none -> cellular, 3 Wi-Fi -> none, 4 cellular -> none,
    // 5 Wi-Fi -> cellular, 6 cellular -> Wi-Fi (a wired network counts as Wi-Fi).
    using ConnectionChangeActionCallback = std::function<bool(uint64_t transition)>;

    static constexpr const char* kSessionQueueLabel = "rova.streamingSession.queue";
    static constexpr const char* kAudioQueueLabel = "rova.streamingAudio.queue";
    // The sending buffer's low threshold and capacity the session sets up.
    static constexpr double kDefaultThreshold = 0.5;
    static constexpr uint64_t kDefaultMaxCount = 300;
    // The highest UDP port a QUIC ingest listens on; anything outside 1..this means TCP.
    static constexpr int64_t kMaxQuicPort = 32767;

    // Marks the audio queue (a queue-specific key): audio work already there runs inline.
    static const void* audioHandleQueueKey();

    // Throws platform::Exception RVInvalidArgumentException with "Please call [RVStreamingEnv
    // initEnv] when app start" before RVStreamingEnv::initEnv(), then with "videoStreaming
    // Configuration and audioStreamingConfiguration can not be both nil" when both are empty. Without a DNS
    // manager the session builds one (the settings' fixed server, the system resolver, the
    // settings' HTTP-DNS service).
    static std::shared_ptr<RVStreamingSession> create(std::optional<RVVideoStreamingConfiguration> video,
                                                      std::optional<RVAudioStreamingConfiguration> audio,
                                                      std::optional<RVStream> stream,
                                                      std::shared_ptr<ZMDnsManager> dns = nullptr);
    ~RVStreamingSession() override;
    RVStreamingSession(const RVStreamingSession&) = delete;
    RVStreamingSession& operator=(const RVStreamingSession&) = delete;

    // The build identifier.
    static std::string versionInfo();
    // "FMLE/3.0 (compatible; <components version>; <OS name> <OS version>; <hardware model>)"
    // from uname and the firmware's model name: the connect's "flashver" option.
    static std::string flashVersion();

    // ---- publishing ------------------------------------------------------------------------
    // The feedback (if any) is called once, asynchronously, on the delegate queue.
    void startWithPushURL(std::optional<platform::URL> url, Feedback feedback);
    // The text is parsed; text that is no URL answers 5.
    void startWithPushURL(const std::string& url, Feedback feedback);
    // The URL comes afresh from the stream record when there is one, else from pushURL().
    void startWithFeedback(Feedback feedback);
    void startWithCompleted(Completed completed);
    // A stop, then the matching start.
    void restartWithPushURL(std::optional<platform::URL> url, Feedback feedback);
    void restartWithFeedback(Feedback feedback);
    void restartWithCompleted(Completed completed);
    // A start that took its URL as the last start did: the same URL, or one signed afresh
    // from the stream record when the last start took it from there (as startWithFeedback
    // before any start).
    void startAgainWithFeedback(Feedback feedback);
    // Ends publishing or a start being set up; stop(true) also releases the RTMP session,
    // after which the session cannot publish again. Encoders that a failed start left behind
    // are released by any stop.
    void stop();
    void stop(bool destroy);
    // Ends the session for good: a later start answers 1.
    void destroy();

    // ---- media (the caller's thread decides; encoding runs on the session's queues) ---------
    // A picture, taken only in state 2, one at a time, unless the frame-rate controller
    // drops it.
    //  - Formats (platform/media/PixelBuffer.h): 'BGRA' (kPixelFormat32BGRA, what the
    //    cameras deliver), NV12 ('420v' video range, '420f' full range) and three-plane I420
    //    ('y420', 'f420'). Other formats are refused (one warning a format).
    //  - Colour: the stream states that its pictures are BT.601 (SMPTE 170M) YCbCr in limited
    //    range, with BT.709's (sRGB's) primaries and transfer. BGRA is taken as sRGB and
    //    converted so; YCbCr pictures are encoded with their values as they are, whatever
    //    their format says of the range: give BT.601 limited-range values (Y 16-235, Cb and Cr
    //    16-240). BT.709 or full-range values would be shown off colour.
    //  - Any size: a picture of another aspect ratio than the configured videoSize is cut to
    //    it around its centre, then scaled to videoSize, with either encoder and every format.
    //  - The picture is not copied: it stays locked read-only until the encoder is done with
    //    it; do not write into it before the completion has run.
    //  - The completion gets false at once, on the calling thread, for a picture refused at
    //    the door (another state, the previous picture still encoding, no picture, a format
    //    above not listed, dropped by the frame-rate controller); otherwise true on the session queue
    //    ("rova.streamingSession.queue") once the encoder has returned.
    void pushPixelBuffer(const platform::PixelBufferPtr& pixelBuffer, PushCompletion completion);
    void pushPixelBuffer(const platform::PixelBufferPtr& pixelBuffer) { pushPixelBuffer(pixelBuffer, nullptr); }
    // PCM of a registered channel, in state 2: one buffer of `asbd` linear PCM, interleaved
    // (or mono), mBytesPerFrame bytes a frame.
    //  - Layouts: signed 16-bit in the machine's (little-endian) byte order is what the
    //    microphone delivers and what every encoder takes. The default encoder (encoder type
    //    0, kEncoderTypePlatformAAC) also takes signed 32-bit, 32- and 64-bit float and
    //    unsigned 8-bit samples, big-endian ones when `asbd` says so
    //    (kAudioFormatFlagIsBigEndian), and 1 to 8 channels, mixed to the configured count;
    //    the software encoders (types 1 and 2) take signed 16-bit only. Other layouts are not
    //    encoded.
    //  - Rates from 1 Hz to 768 kHz (any other is refused with false). The stream is encoded
    //    at the configuration's rate (11025, 22050, 44100 or 48000 Hz); a pushed rate snaps
    //    to the next of those up, 48000 Hz above 44100 Hz (16000 Hz snaps to 22050 Hz). A
    //    rate that snaps to the encoded rate (32000 Hz into 44100 Hz) is resampled by the
    //    encoder.
    //  - A rate that snaps to another encoded rate (44100 Hz into the default 48000 Hz, or
    //    16000 Hz) reloads the audio configuration at the snapped rate, once for each such
    //    source rate (a rate that had to be snapped logs the configuration's warning once),
    //    and the reload restarts a running stream: the connection closes and a new one
    //    publishes (a new recording where the server records), about half a second of the
    //    stream is lost, and pictures and audio pushed meanwhile are refused with false.
    //    To avoid the restart, push at the configured encoded rate (configure the rate you
    //    push), or push through pushAudioSampleBuffer, which resamples any rate to the
    //    encoded one.
    //  - Otherwise the format may change from one buffer to the next: no sample pushed
    //    before the change is lost (the default encoder completes the frame it had begun with
    //    the new PCM; the software encoders, which start over with another rate or channel
    //    count, first send it padded with silence).
    //  - The samples are copied, so the caller may reuse its buffer at once.
    //  - The completion gets false at once, on the calling thread, for audio refused at the
    //    door (another state, no usable sample rate, a channel id the configuration does not
    //    list); otherwise true on the audio queue ("rova.streamingAudio.queue") once the
    //    encoder has taken the samples.
    void pushAudioBuffer(const platform::AudioBuffer& buffer, const platform::AudioStreamBasicDescription& asbd,
                         const RVMetaData& metaData, const std::string& channelID, PushCompletion completion);
    // On kRVAudioChannelDefault, stamped by the channel's audio timeline (RVAudioTimeline):
    // the session clock at the first buffer each connection takes (whatever was pushed, or
    // not, in between), then the time its samples reach, corrected both ways without ever
    // going back (audio that falls behind steps forward over the gap; audio ahead slews
    // back). The sample-buffer forms below are stamped the same way on their channel; a
    // buffer pushed with its own time moves its channel's timeline to where it ends.
    void pushAudioBuffer(const platform::AudioBuffer& buffer, const platform::AudioStreamBasicDescription& asbd,
                         PushCompletion completion);
    void pushAudioBuffer(const platform::AudioBuffer& buffer, const platform::AudioStreamBasicDescription& asbd) {
        pushAudioBuffer(buffer, asbd, nullptr);
    }

    // ---- media: sample buffers, SEI, screenshots, diagnosis ---------------------------------
    // How an audio sample buffer's byte order is taken.
    enum RVAudioEndianMode : uint64_t {
        RVAudioEndianModeAuto = 0,    // big-endian when the format says so
        RVAudioEndianModeAlways = 1,  // big-endian whatever the format says
        RVAudioEndianModeNever = 2,   // little-endian whatever the format says
    };
    using ScreenshotHandler = std::function<void(const platform::gpu::ImagePtr& image)>;
    using DiagnosisHandler = std::function<void(const std::string& result)>;

    // In state 2 the sample buffer's picture goes to pushPixelBuffer; in any other state the
    // completion answers false and nothing else happens (no statistics, no screenshot).
    void pushVideoSampleBuffer(const platform::SampleBufferPtr& sampleBuffer, PushCompletion completion);
    void pushVideoSampleBuffer(const platform::SampleBufferPtr& sampleBuffer) {
        pushVideoSampleBuffer(sampleBuffer, nullptr);
    }
    // Interleaved (or mono) linear PCM, in state 2. The samples are stamped with the session
    // clock when they reach the audio queue, brought to little-endian order as `mode` says
    // (one sample at a time) and, at a rate other than the encoded one, resampled to it by
    // the session's PCM converter, which is rebuilt whenever the source format changes. What
    // the converter still holds (its last milliseconds) goes to the encoder before audio that
    // does not come through it, so nothing is lost where the rate changes.
    // Refused with false: non-interleaved audio of several channels (more than one buffer), a
    // sample rate outside 1 Hz to 768 kHz, and audio whose conversion failed (those samples
    // are dropped). Audio that the converter
    // keeps to produce later answers true. The completion runs on the audio queue unless the
    // state refuses the buffer at once.
    void pushAudioSampleBuffer(const platform::SampleBufferPtr& sampleBuffer, const std::string& channelID,
                               uint64_t handleEndianMode, PushCompletion completion);
    // The endian mode from the channel: Never for kRVAudioChannelMic, Always for
    // kRVAudioChannelApp, Auto for any other id.
    void pushAudioSampleBuffer(const platform::SampleBufferPtr& sampleBuffer, const std::string& channelID,
                               PushCompletion completion);
    // On kRVAudioChannelDefault.
    void pushAudioSampleBuffer(const platform::SampleBufferPtr& sampleBuffer, uint64_t handleEndianMode,
                               PushCompletion completion);
    void pushAudioSampleBuffer(const platform::SampleBufferPtr& sampleBuffer, PushCompletion completion);
    void pushAudioSampleBuffer(const platform::SampleBufferPtr& sampleBuffer) {
        pushAudioSampleBuffer(sampleBuffer, PushCompletion());
    }
    // One buffer of `asbd` audio: its byte order as `handleEndianMode` says (in place), then
    // the per-buffer push in `pushASBD`. A list of any other size is refused with false.
    void pushBufferList(platform::AudioBufferList& list, const platform::AudioStreamBasicDescription& pushASBD,
                        const platform::AudioStreamBasicDescription& asbd, const RVMetaData& metaData,
                        const std::string& channelID, uint64_t handleEndianMode, PushCompletion handler);
    // Whether `asbd` audio must be reversed into little-endian order under the mode.
    static bool needConvertToLittleEndianWithASBD(const platform::AudioStreamBasicDescription& asbd,
                                                  uint64_t handleEndianMode);
    // Reverses the bytes of every sample (2 or 4 bytes wide) in place; other widths log
    // "unsupport integer bits %i" and stay as they are (false).
    static bool convertToLittleEndian(platform::AudioBuffer& buffer, const platform::AudioStreamBasicDescription& asbd);

    // The text rides on the next accepted frame and the `repeat` - 1 after it, as H.264 SEI
    // user data; a newer text replaces one still waiting.
    void pushSEIMessage(const std::optional<std::string>& message, int64_t repeat);
    bool isNeedSendSEI() const;
    // The handler gets a picture of the next frame pushed (in any state), on the delegate
    // queue (the main queue when none is set); handlers waiting together get the same
    // picture in the order they asked.
    void getScreenshotWithCompletionHandler(ScreenshotHandler handler);
    // What every pushed frame goes through: serves the screenshot handlers waiting.
    void takeScreenshotIfNeededWithPixelBuffer(const platform::PixelBufferPtr& pixelBuffer);
    // A network diagnosis towards the push URL's host; the handler gets its report text, on
    // the thread the diagnosis reports on. Every call gets the answer of its own run.
    void postDiagnosisWithCompletionHandler(DiagnosisHandler handler);

    // ---- push-URL resolution and transport ----------------------------------------------------
    // The URL to connect to for pushURL(), or nothing (dispatch on and without an answer).
    std::optional<platform::URL> getRealUrl();
    // The URL with a "domain=<host>" query parameter appended; nothing for a URL without host.
    static std::optional<platform::URL> URLAddDomain(const platform::URL& url);
    // True unless the text is 7 to 15 characters of decimal digits and dots.
    static bool isNotIp(const std::optional<std::string>& host);
    // The QUIC port the dispatch service chose for pushURL(), or -1 for TCP (every value below
    // 1 means TCP to the start, and so does one above kMaxQuicPort).
    int64_t determinedQuicPort();

    // The same two decisions with every input given (the session passes its own).
    struct ResolutionInputs {
        platform::URL pushURL;
        bool networkAllows = true;  // IPv6 fully supported, or not an IPv6-only network
        std::shared_ptr<RVPublishDispatch> dispatch;
        std::shared_ptr<ZMDnsManager> dns;
    };
    static std::optional<platform::URL> resolvePushURL(const ResolutionInputs& in);
    static int64_t chooseQuicPort(const platform::URL& pushURL, bool quicEnable, RVPublishDispatch& dispatch,
                                  uint32_t random);

    // ---- configuration reloads and adaptation ---------------------------------------------
    // An equal configuration changes nothing. A new bitrate (same size) rebuilds the encoder;
    // a new size restarts a running stream.
    void reloadVideoStreamingConfiguration(const RVVideoStreamingConfiguration& configuration);
    void reloadVideoConfiguration(const RVVideoStreamingConfiguration& c) { reloadVideoStreamingConfiguration(c); }
    // Restarts a running stream with the new configuration.
    void reloadAudioStreamingConfiguration(const RVAudioStreamingConfiguration& configuration);
    void reloadAudioConfiguration(const RVAudioStreamingConfiguration& c) { reloadAudioStreamingConfiguration(c); }
    // Bitrates in bits per second. Throws RVInvalidArgumentException for max 0 ("max/min
    // video bitrate is invalid.") and for min > max ("max video bitrate should be greater
    // than min video bitrate.").
    void enableAdaptiveBitrateControlWithMaxVideoBitRate(uint64_t maxBitRate, uint64_t minBitRate);
    // The maximum is the video configuration's bitrate; without video only logs.
    void enableAdaptiveBitrateControlWithMinVideoBitRate(uint64_t minBitRate);
    void disableAdaptiveBitrateControl();
    void setAdaptiveQualityMode(uint64_t mode);
    uint64_t getAdaptiveQualityMode() const;
    uint64_t adaptiveQualityMode() const { return getAdaptiveQualityMode(); }
    // The frame-rate controller at the video configuration's frame rate; without video only logs.
    void setDynamicFrameEnable(bool enable);
    // Throws RVInvalidArgumentException "Expected video capture FPS should be greater than 0."
    // for a rate of 0.
    void dynamicFrameEnable(bool enable, uint64_t expectedVideoCaptureFPS);
    bool isDynamicFrameEnable() const;

    // What the adaptive bitrate controller reads and sets: the video encoder's bitrate (bits
    // per second).
    std::optional<uint64_t> videoStreamingAverageBitRate() const;
    void reloadVideoStreamingAverageBitRate(uint64_t averageVideoBitRate);

    // ---- settings -------------------------------------------------------------------------
    std::shared_ptr<RVStreamingSessionDelegate> delegate() const;
    void setDelegate(const std::shared_ptr<RVStreamingSessionDelegate>& delegate);  // held weakly
    platform::DispatchQueuePtr delegateQueue() const;
    void setDelegateQueue(platform::DispatchQueuePtr queue);
    // The delegate queue, or the main queue when none is set.
    platform::DispatchQueuePtr innerDelegateQueue() const;
    std::shared_ptr<RVStreamingSendingBufferDelegate> bufferDelegate() const;
    void setBufferDelegate(const std::shared_ptr<RVStreamingSendingBufferDelegate>& delegate);  // weakly
    std::optional<RVStream> stream() const;
    // Takes the publish host from the record; pushURL() stays as it is. Observers of "stream".
    void setStream(std::optional<RVStream> stream);
    // Takes the publish host from the stream record's hosts ("publish" -> "rtmp").
    void reloadStream();
    std::optional<platform::URL> pushURL() const;
    void setPushURL(std::optional<platform::URL> url);
    bool isIdleTimerDisable() const { return idleTimerDisable_.load(); }
    void setIdleTimerDisable(bool v) { idleTimerDisable_ = v; }
    bool autoReconnectEnable() const { return autoReconnectEnable_.load(); }
    void setAutoReconnectEnable(bool v) { autoReconnectEnable_ = v; }
    bool isMonitorNetworkStateEnable() const { return monitorNetworkStateEnable_.load(); }
    void setMonitorNetworkStateEnable(bool v) { monitorNetworkStateEnable_ = v; }
    bool isQuicEnable() const { return quicEnable_.load(); }
    void setQuicEnable(bool v) { quicEnable_ = v; }
    bool isAdaptiveRateControlEnable() const { return adaptiveRateControlEnable_.load(); }
    void setAdaptiveRateControlEnable(bool v) { adaptiveRateControlEnable_ = v; }
    ConnectionInterruptionHandler connectionInterruptionHandler() const;
    void setConnectionInterruptionHandler(ConnectionInterruptionHandler handler);
    ConnectionChangeActionCallback connectionChangeActionCallback() const;
    void setConnectionChangeActionCallback(ConnectionChangeActionCallback callback);

    // The sending buffer's low threshold, a share of maxCount: values outside 0..1 and the
    // current value are ignored. maxCount and currentCount count queued FLV tags (pictures,
    // audio frames and their headers).
    double threshold() const;
    void setThreshold(double threshold);
    uint64_t maxCount() const;
    void setMaxCount(uint64_t maxCount);
    uint64_t currentCount() const;
    // The RTMP session's status interval (1..30 s).
    double statusUpdateInterval() const;
    void setStatusUpdateInterval(double seconds);
    // Seconds; values below 3 and the current value are ignored.
    int32_t receiveTimeout() const;
    void setReceiveTimeout(int32_t seconds);
    int32_t sendTimeout() const;
    void setSendTimeout(int32_t seconds);
    // The AAC encoder's noise suppression switch (false and ignored while there is no encoder).
    bool isDenoiseOn() const;
    void setDenoiseOn(bool on);

    // ---- state ----------------------------------------------------------------------------
    uint64_t streamState() const { return streamState_.load(); }
    bool isRunning() const { return isRunning_.load(); }
    // Milliseconds the last start spent resolving its URL.
    uint32_t dnsTime() const { return dnsTime_.load(); }
    const std::shared_ptr<ZMDnsManager>& dns() const { return dns_; }
    uint64_t timeBase() const { return timeBase_; }
    // A copy of the video configuration; nothing for a session without video.
    std::optional<RVVideoStreamingConfiguration> videoStreamingConfiguration() const;
    std::optional<RVAudioStreamingConfiguration> audioStreamingConfiguration() const;
    std::optional<RVVideoStreamingConfiguration> videoConfiguration() const { return videoStreamingConfiguration(); }
    std::optional<RVAudioStreamingConfiguration> audioConfiguration() const { return audioStreamingConfiguration(); }
    // Null once a stop with destroy released it. Observers of "rtmpSession" hear that.
    std::shared_ptr<RVRTMPSession> rtmpSession() const;
    const std::shared_ptr<RVStreamAdaptiveQualityManager>& adaptiveQualityManager() const { return adaptiveQualityManager_; }
    std::shared_ptr<RVH264Encoder> h264Encoder() const;
    std::shared_ptr<RVAACEncoder> aacEncoder() const;
    bool isPixelBufferPushing() const { return pixelBufferPushing_.load(); }
    // Pictures pushPixelBuffer refused because the one before was still being encoded, since
    // the session was made: what a machine that cannot encode at the pictures' rate leaves out.
    uint64_t busyEncoderRefusedPictureCount() const { return busyEncoderRefusedPictures_.load(); }

    // ---- reconnection, network changes and statistics -----------------------------------------
    // A lost connection with autoReconnectEnable() (and the interruption handler's consent)
    // starts a reconnection sequence: state 5, then up to kReconnectAttempts restarts on the
    // session queue at the retry strategy's intervals, each with the last start's URL (signed
    // afresh when that start took it from the stream record); when all fail, state 6 (no state
    // callback) and "rova.error.reconnect" -1400 to the delegate. A sequence that starts
    // within kReconnectWindowMs of the last successful attempt goes on counting from where
    // that one was. A stop cancels a pending attempt and ends the sequence (the state then
    // reads 4).
    static constexpr int32_t kReconnectAttempts = 3;
    static constexpr double kReconnectWindowMs = 30000;
    static constexpr const char* kReconnectErrorDomain = kRVReconnectErrorDomain;
    static constexpr long kReconnectErrorCode = kRVReconnectErrorCode;
    // What the two causes of -1400 say (an error an application shows needs its words).
    static constexpr const char* kReconnectLimitDescription =
        "The connection was lost and could not be won back: every reconnection attempt failed";
    static constexpr const char* kAudioReloadRestartDescription =
        "The stream could not be started again with the new audio settings";
    // Attempts made in the current sequence.
    int32_t reconnectCount() const { return reconnectCount_.load(); }
    bool hasTryedReconnecting() const { return hasTryedReconnecting_.load(); }
    // Why the last connection or reconnection attempt failed: the lost connection's error,
    // then each failed attempt's own, so a delegate that hears state 5 can say what the next
    // attempt follows (null before any failure).
    platform::ErrorPtr lastConnectionError() const;

    // Network changes: the session follows its own reachability monitor (made at creation for
    // the network of the creating thread). A change of status gives a transition (1..6, see
    // RVStreamingSession::ConnectionChangeActionCallback); with monitoring on, it goes to the
    // application's callback while running, else to the default action (3, 4 and 5 stop a
    // running stream, 6 restarts it). A notification that shows nothing new does nothing.
    uint64_t currentNetworkTransition() const { return currentNetworkTransition_.load(); }
    std::shared_ptr<platform::Reachability> internetReachability() const;

    // The statistics record builder of this session (the sender of its records). The sample
    // record comes every sample interval while connected, when video is expected.
    const std::shared_ptr<RVStreamQoS>& qos() const { return qos_; }
    uint64_t streamSampleInterval() const { return streamSampleInterval_.load(); }
    // The expected frame rates the records carry (the capture facade sets the real ones).
    void setExpectVideoFrame(uint64_t framesPerSecond);
    void setExpectAudioFrame(uint64_t framesPerSecond);
    // The encoder names the statistics records carry, by encoder type: for video x264 driven
    // frame by frame or by the compression session, for audio libavcodec's AAC or its
    // HE-AAC; "-" for anything else or no configuration. The texts are the records' own words.
    std::string getVideoEncoderType() const;
    std::string getAudioEncoderType() const;
    // The automatic diagnosis asked on network changes and buffer drops (null after destroy).
    std::shared_ptr<RVStreamAutoDiagnosis> autoDiagnosis() const;

private:
    // Takes the library's delegate roles towards the RTMP session, the sending buffer, the
    // encoders and the adaptive quality manager, and passes each call on to the session.
    struct Relay;
    // Members of the library's own value types.
    struct Internals;
    friend struct RVStreamingSessionAccess;

    RVStreamingSession(std::optional<RVVideoStreamingConfiguration> video,
                       std::optional<RVAudioStreamingConfiguration> audio);

    // ---- callbacks of the RTMP session, its sending buffer and the encoders -------------------
    void rtmpSessionStateDidChange(const std::shared_ptr<RVRTMPSession>& session, uint64_t state);
    void rtmpSessionDidDisconnectWithError(const std::shared_ptr<RVRTMPSession>& session,
                                           const platform::ErrorPtr& error);
    void rtmpSessionStreamStatusDidUpdateAudioBpsVideoBps(const std::shared_ptr<RVRTMPSession>& session,
                                                          const RVStreamStatus& status, double audioBps,
                                                          double videoBps);
    void sendingBufferDidEmpty(const std::shared_ptr<RVSendingBuffer>& buffer);
    void sendingBufferDidFull(const std::shared_ptr<RVSendingBuffer>& buffer);
    void sendingBufferDidDropItems(const std::shared_ptr<RVSendingBuffer>& buffer,
                                   const std::vector<RVSendingBufferItem>& items);
    void didEncodeAFrameSize(const std::shared_ptr<RVEncoderProtocol>& encoder, uint64_t size);
    void didAACEncodeAFrameSize(RVAACEncoder& encoder, uint64_t size);


    // Creation steps that need the object's own handle.
    void setupRTMPSession();
    void addApplicationStateObservers();
    void handleApplicationDidEnterBackground();
    void handleApplicationDidBecomeActive();

    // Start and stop bodies (session queue). `fromRecord`: the URL was taken from the stream
    // record. `generation`: the stops counted when the start was asked for.
    void queueStart(std::optional<platform::URL> url, Feedback feedback, bool fromRecord, uint64_t generation);
    void innerStartWithPushURL(std::optional<platform::URL> url, Feedback feedback, bool fromRecord,
                               uint64_t generation);
    void innerRestartWithPushURL(std::optional<platform::URL> url, Feedback feedback, bool fromRecord,
                                 uint64_t generation);
    // True (and the start answered 4, or 1 after destroy) when a stop came after `generation`.
    bool cancelledSince(uint64_t generation, const Feedback& feedback) const;
    // A stop; returns the stops counted with it.
    uint64_t requestStop(bool destroy);
    void runStartSteps(const std::optional<platform::URL>& url, const Feedback& feedback, uint64_t generation,
                       bool fromRecord);
    // The RTMP session's answer, on the session queue (in order with the stops).
    void startAnswered(uint64_t generation, int code, const Feedback& feedback);
    void answer(const Feedback& feedback, int code) const;
    void runStop(bool destroy);
    void releaseEncoders();
    // A start with the URL from urlForRestart() (asLastStart) or urlForStart().
    void startWithChosenURL(bool asLastStart, Feedback feedback);
    // The URL a feedback-only start uses: from the stream record, else pushURL().
    std::optional<platform::URL> urlForStart(bool* fromRecord = nullptr) const;
    // The URL of the last start: pushURL(), or signed afresh when it came from the record.
    std::optional<platform::URL> urlForRestart(bool* fromRecord) const;
    // A restart with the last start's URL, unless a stop came after `generation`.
    void restartUnlessStoppedSince(uint64_t generation, Completed completed);
    void setupH264EncoderAndPacketizer();
    void setupAACEncoderAndPacketizer();
    void makeIdleTimerDisableEffect();
    void restoreIdleTimerDisable();
    void setRtmpSession(std::shared_ptr<RVRTMPSession> session);

    // A stop and a start on the session queue when the session runs (after a reload).
    void restartIfRunning(const platform::ErrorPtr& failure);
    // A lost connection, reported when `generation` stops had been made.
    void reportDisconnection(const platform::ErrorPtr& error, uint64_t generation);
    // After a lost connection (session queue): reconnection or shutdown, unless a stop came
    // since it was reported.
    void handleDisconnection(const platform::ErrorPtr& error, uint64_t generation);
    void startAutoReconnectProcess(uint64_t generation);
    void cancelReconnection();
    // A state the session reaches without its connection reporting it, and the delegate's
    // call for a state (session queue).
    void enterState(uint64_t state);
    void tellState(uint64_t state);
    // State 6 without a state callback; the delegate hears of the error.
    void shutdownStreamWithError(const platform::ErrorPtr& error);
    void setLastConnectionError(platform::ErrorPtr error);
    // The remote address of the RTMP session's own connection ("" without one).
    std::string remoteIp() const;
    std::string pushPath() const;

    // Creation steps of the neighbouring services.
    void setupDiagnosis();
    void initQoS();
    void initNetworkMonitor();
    void addQosEventObserver();
    void setupAutoReconnectStrategy();

    // Statistics hooks: what the session tells the statistics record builder.
    void postStreamStateChangedNotify(uint64_t state);
    void postStreamEndWithError(const platform::ErrorPtr& error);
    void resetStatisticTimerAndState();
    void statisticAddVideo(const platform::PixelBufferPtr& pixelBuffer);
    void statisticAddAudio(const platform::AudioBuffer& buffer);
    void statisticDropVideoSource(uint64_t count);
    void statisticTransport(bool quic);
    void statisticStatus(const RVStreamStatus& status, double audioBps, double videoBps);
    void statisticConfigurationChanged();
    void invalidateStreamTimer();
    void destroyDiagnosis();

    // ---- reconnection, network changes and statistics (private) ------------------------------
    // The start steps, with any failure answered as a failed connection (session queue).
    void runStart(const std::optional<platform::URL>& url, const Feedback& feedback, uint64_t generation,
                  bool fromRecord);
    // Reconnection steps, all on the session queue.
    void autoReconnect();
    void reconnectAttempt();
    void reconnectAttemptConnected();
    void reconnectAttemptAnswered(uint64_t generation, int code);
    // Ends a sequence (true when one was under way).
    bool endReconnection();
    void handleNetworkStateChange();
    void defaultNetworkChangeAction();
    // What the RTMP session feeds: the adaptation's collector, whose observers outlive any
    // one connection.
    std::shared_ptr<RVStreamDataFeed> adaptationFeed() const;
    // Statistics observers and the sample timer.
    void onStreamStateConnectedNotify();
    void onAudioSessionInterruption(const platform::Notification& note);
    void onQoSVideoFilterTime(const platform::Notification& note);
    void updateStreamTimer(const platform::Notification& note);
    void setupStreamTimer();
    void postStreamNotify();
    void addSessionObserver(platform::Subscription subscription);

    std::shared_ptr<RVRetryStrategy> reconnectStrategy_;  // set during creation only
    std::shared_ptr<RVTimer> reconnectTimer_;             // set during creation only
    std::atomic<int32_t> reconnectCount_{0};
    std::atomic<bool> hasTryedReconnecting_{false};
    std::atomic<double> lastSuccessReconnectTime_{0};  // ms since 1970, whole seconds
    // One step at a time: set when an attempt is scheduled, cleared when the sequence ends.
    std::atomic<bool> reconnectBusy_{false};
    // Moved on by every stop (destroy included) when it is asked for: a start, a reconnection
    // sequence, a lost connection's report or an application's answer that began before it
    // is void.
    std::atomic<uint64_t> stopGeneration_{1};
    std::atomic<uint64_t> sequenceGeneration_{0};  // the stops counted when the sequence began
    std::atomic<uint64_t> attemptGeneration_{0};  // the attempt connecting now (0: none)
    bool attemptFailureHeard_ = false;  // session queue: the attempt connecting now reported its error
    std::atomic<int64_t> previousNetworkStatus_{0};
    std::atomic<uint64_t> currentNetworkTransition_{0};
    std::shared_ptr<RVStreamQoS> qos_;  // set during creation only
    std::atomic<uint64_t> streamSampleInterval_{0};
    mutable std::mutex servicesMutex_;  // the three below and the network state in in_
    std::shared_ptr<platform::Reachability> internetReachability_;
    platform::TimerPtr streamTimer_;
    std::shared_ptr<RVStreamAutoDiagnosis> autoDiagnosis_;

    const platform::DispatchQueuePtr sessionQueue_;
    const platform::DispatchQueuePtr audioQueue_;
    const uint64_t timeBase_;
    std::shared_ptr<ZMDnsManager> dns_;                                 // set during creation only
    std::shared_ptr<RVStreamAdaptiveQualityManager> adaptiveQualityManager_;  // set during creation only

    std::atomic<bool> isRunning_{false};
    // A start passed its checks and its connection has not answered yet.
    std::atomic<bool> startInFlight_{false};
    // The last start took its URL from the stream record.
    std::atomic<bool> lastStartFromRecord_{false};
    std::atomic<uint64_t> streamState_{RVStreamStateIdle};
    std::atomic<bool> destroyed_{false};
    std::atomic<bool> idleTimerDisable_{true};
    std::atomic<bool> pixelBufferPushing_{false};
    std::atomic<uint64_t> busyEncoderRefusedPictures_{0};
    std::atomic<uint32_t> refusedPixelFormat_{0};  // the last format refused (warned once)
    std::atomic<bool> adaptiveRateControlEnable_{false};
    std::atomic<bool> autoReconnectEnable_{false};
    std::atomic<bool> monitorNetworkStateEnable_{false};
    std::atomic<bool> quicEnable_{false};
    std::atomic<uint32_t> dnsTime_{0};

    // Settings, records and the objects swapped on the session queue.
    mutable std::mutex mutex_;
    std::optional<RVVideoStreamingConfiguration> video_;
    std::optional<RVAudioStreamingConfiguration> audio_;
    std::optional<RVStream> stream_;
    std::optional<std::string> rtmpPublishHost_;
    std::optional<platform::URL> pushURL_;
    std::weak_ptr<RVStreamingSessionDelegate> delegate_;
    platform::DispatchQueuePtr delegateQueue_;
    std::weak_ptr<RVStreamingSendingBufferDelegate> bufferDelegate_;
    ConnectionInterruptionHandler connectionInterruptionHandler_;
    ConnectionChangeActionCallback connectionChangeActionCallback_;
    std::shared_ptr<RVRTMPSession> rtmpSession_;
    std::shared_ptr<RVH264Encoder> h264Encoder_;
    std::shared_ptr<RVAACEncoder> aacEncoder_;
    platform::ErrorPtr lastConnectionError_;

    // The idle-timer hold while streaming (taken and dropped on the main queue).
    std::mutex idleMutex_;

    // Application-state observers and the session's own "rtmpSession" observer.
    std::vector<platform::Subscription> observers_;
    platform::Subscription rtmpSessionObserver_;

    // ---- media: sample buffers, SEI, screenshots, diagnosis (RVStreamingSessionPush.cpp and
    // RVStreamingSessionScreenshot.cpp)
    struct ConversionWatch;
    // Creation: the screenshot queue and the user-triggered diagnosis.
    void setupScreenshotEnv();
    void setupUserDiagnosis();
    void destroyUserDiagnosis();
    // The audio sample-buffer push once on the audio queue.
    // The stamp of PCM of `channelID` arriving now without its own time.
    RVMetaData audioArrivalStamp(const std::string& channelID, const platform::AudioBuffer& buffer,
                                 const platform::AudioStreamBasicDescription& asbd);
    // `converted`: the buffer is the session converter's output (see finishAudioConversion).
    void pushStampedAudioBuffer(const platform::AudioBuffer& buffer, const platform::AudioStreamBasicDescription& asbd,
                                const RVMetaData& metaData, const std::string& channelID, PushCompletion completion,
                                bool converted = false);
    void pushAudioSampleBufferOnAudioQueue(const platform::SampleBufferPtr& sampleBuffer, const std::string& channelID,
                                           uint64_t handleEndianMode, const PushCompletion& completion);
    // The converter for this pair of formats (a new one when either changed); audio queue only.
    RVAudioConverter& audioConverterFor(const platform::AudioStreamBasicDescription& source,
                                        const platform::AudioStreamBasicDescription& destination);
    // Before audio that does not come through the session's converter (at the encoded rate,
    // or through a converter for other formats): what the converter still holds of the audio
    // before (its resampler's last milliseconds) goes to the encoder first, stamped to come
    // before the next buffer (stamped `next`, lasting `nextMs`, pushed to the encoder in
    // `nextFormat`), and the converter is let go. Audio queue only.
    void finishAudioConversion(const std::shared_ptr<RVAACEncoder>& encoder, const std::string& channelID,
                               const RVMetaData& next, uint32_t nextMs,
                               const platform::AudioStreamBasicDescription& nextFormat);

    mutable std::mutex pushMutex_;              // guards the SEI message and the diagnosis
    std::shared_ptr<RVStreamDiagnosis> diagnosis_;
    platform::DispatchQueuePtr screenshotQueue_;
    std::vector<ScreenshotHandler> screenshotHandlers_;  // touched on the screenshot queue only
    std::atomic<size_t> screenshotWaiting_{0};           // handlers asked for and not yet served
    std::mutex audioTimelineMutex_;  // the timelines of PCM pushed without its own time
    // Audio queue only.
    std::shared_ptr<RVAudioConverter> audioConverter_;
    std::shared_ptr<ConversionWatch> conversionWatch_;
    std::vector<uint8_t> sampleScratch_;

    const std::unique_ptr<Internals> in_;
    std::shared_ptr<Relay> relay_;  // set during creation only
};
