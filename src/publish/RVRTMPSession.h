#pragma once
// The RTMP publisher. Its owner (the core session) makes it the output of both packetizers;
// every FLV tag they produce arrives through pushBuffer(), waits in the session's sending
// buffer and is written by one drain at a time on the serial send queue
// "rova.queue.rtmpSent", through the push layer and the RTMP library.
//
//  - startWithPushURL() connects asynchronously on the send queue (queued as a barrier) and
//    answers 0 (connected), 1 (no URL, or already running) or 4 (connecting failed) on that
//    queue. Once connected it writes onMetaData first, starts the status timer (main queue)
//    and starts the stream data collector with the sending buffer.
//  - onMetaData announces the audio rate and channel count really encoded: the AAC config
//    each encoder sends before its frames says what that is (an encoder may follow its
//    source rather than the configuration), and when it differs from what this connection
//    announced, a new onMetaData goes out just before that config. A later connection
//    announces the last format seen from the start.
//  - Producers never wait for the network: a push queues the tag and schedules a drain when
//    none is scheduled or running; a drain writes everything queued. A tag queued while the
//    last drain is finishing is never left behind (no lost wake-up).
//  - Each track's timestamps go out strictly increasing: a tag stamped at or below the
//    previous one of its track goes out at the previous value + 1 (32-bit arithmetic).
//  - Each connection starts with its first picture: with a video configuration, audio waits
//    until the first picture went out (for at most kFirstPictureWaitMs of its own time: a
//    stream whose pictures do not come is not held back) and audio frames stamped before it
//    are not sent, so both tracks start together however late the video encoder brings its
//    first picture. Nothing goes out stamped before the connection's first tag.
//  - stop() closes the connection (states 3 and 4); after an error (state 5 becomes
//    rtmpSessionDidDisconnectWithError) the session is stopped and stop() does nothing.
//  - A stop wins over a start it overtakes: a start still queued answers 4 without
//    connecting, and a connect in progress is ended at once (TCP: the connect, the handshake
//    and the wait for the stream) and answers 4; state 2 is not reported for it.
//  - A stop lets a write in progress finish its tag while the link takes it, then sends the
//    closing commands, which wait for room while the link takes data. On a dead TCP link
//    (bytes outstanding and no answer for the longer of kStopWriteStall and twice the
//    connection's retransmission timeout), or kStopWriteLimit after the stop, what is still
//    being written is ended and the connection closes without its closing commands. The
//    failure that ends it is the stop's doing: logged at info, never reported as a loss. Over
//    QUIC nothing is ended early: the send timeout bounds the wait. lastStopEnding() tells
//    the owner how the stop closed the connection: whether the server got the closing
//    commands, and why not (a dead link, the stop's limit, a failed send): a stop that left
//    them out lost what was still queued, and the server saw the connection vanish.
//  - At the process's exit a connection still open (or being opened) is closed as a stop
//    closes it (ProcessExit.h), before the exit waits for the send queue.
//
// Threads: producers push from their own threads; setters, start and stop come from the
// owner's queue. The RTMP lock serialises every push-layer call, so delegate calls for states
// run with it held: on the send queue for 1, 2 and errors, on the stopping thread for 3 and
// 4; the status goes out on the main queue. The delegate must not call back into start or
// the write path from those calls.
//
// Every URL that reaches a log line goes through platform::redactURL.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "adapt/RVStreamDataFeed.h"
#include <tidecast/publish/RVRTMPSessionEvents.h>
#include "encode/RVAACPacketizer.h"
#include <tidecast/encode/RVAudioStreamingConfiguration.h>
#include "encode/RVOutputProtocol.h"
#include <tidecast/encode/RVStreamStatus.h>
#include <tidecast/encode/RVVideoStreamingConfiguration.h>
#include <tidecast/platform/foundation/URL.h>
#include <tidecast/platform/runtime/DispatchQueue.h>
#include <tidecast/platform/runtime/Error.h>
#include "platform/runtime/ProcessExit.h"
#include "platform/runtime/Timer.h"
#include "publish/RVConnectionReport.h"
#include "publish/RVSaveAsFlv.h"
#include "publish/RVSendingBuffer.h"
#include "push/rova_push.h"
#include "rtmp/rtmp_socket.h"


class RVRTMPSession;
class ROVA_RTMPConnectAbort;

// How a stop closed the connection it found open.
enum class RVRTMPStopEnding {
    kNone,                 // no stop has closed a connection (none was open when it came)
    kClosed,               // the closing commands went out: the server was told the stream ended
    // The closing commands were left out, and the server got none:
    kLinkAnsweredNothing,  // the link answered nothing (a dead link, see kStopWriteStall)
    kTimeLimit,            // the link was still taking the stream at the stop's limit
                           // (kStopWriteLimit; over QUIC, the send timeout)
    kConnectionFailed,     // a send failed (the server reset the connection, say)
};

struct RVRTMPSessionDelegate {
    virtual ~RVRTMPSessionDelegate() = default;
    // 1 connecting, 2 connected, 3 disconnecting, 4 disconnected (never 0 or 5).
    virtual void rtmpSessionStateDidChange(const std::shared_ptr<RVRTMPSession>& session, uint64_t state) {}
    virtual void rtmpSessionDidDisconnectWithError(const std::shared_ptr<RVRTMPSession>& session,
                                                   const platform::ErrorPtr& error) {}
    // Every status period, on the main queue; bits per second.
    virtual void rtmpSessionStreamStatusDidUpdateAudioBpsVideoBps(const std::shared_ptr<RVRTMPSession>& session,
                                                                  const RVStreamStatus& status, double audioBps,
                                                                  double videoBps) {}
};

class RVRTMPSession : public RVOutputProtocol, public std::enable_shared_from_this<RVRTMPSession> {
public:
    using Feedback = std::function<void(int code)>;

    // How much audio (by its stamps) a connection holds back while it waits for its first picture.
    static constexpr uint32_t kFirstPictureWaitMs = 3000;

    static constexpr const char* kSendQueueLabel = "rova.queue.rtmpSent";
    static constexpr double kDefaultStatusUpdateInterval = 3;
    // A stop waits for a write in progress, and then the closing commands, while the link
    // takes their bytes. It ends them on a dead TCP link: one with bytes outstanding that
    // answered nothing for the longer of kStopWriteStall and twice its retransmission timeout
    // (ROVA_RTMPLinkSilence: a far or slow link that answers is not dead), and in any case
    // kStopWriteLimit after the stop (a link that crawls). A QUIC write is not ended early:
    // its send timeout bounds it.
    static constexpr std::chrono::milliseconds kStopWriteStall = ROVA_RTMP_kDeadLinkFloor;
    static constexpr std::chrono::milliseconds kStopWriteLimit{5000};

    // initWithVideoStreamingConfiguration:audioStreamingConfiguration: (either may be absent).
    // The session feeds `dataFeed`, or the shared stream data collector when none is given.
    static std::shared_ptr<RVRTMPSession> create(std::optional<RVVideoStreamingConfiguration> video,
                                                 std::optional<RVAudioStreamingConfiguration> audio,
                                                 std::shared_ptr<RVStreamDataFeed> dataFeed = nullptr);
    ~RVRTMPSession() override;
    RVRTMPSession(const RVRTMPSession&) = delete;
    RVRTMPSession& operator=(const RVRTMPSession&) = delete;

    void startWithPushURL(std::optional<platform::URL> url, Feedback feedback);
    void restartWithPushURL(std::optional<platform::URL> url, Feedback feedback);
    void stop(bool destroy);
    // How the last stop that found the session running closed its connection (kNone before
    // any); readable from any thread once stop() has returned.
    RVRTMPStopEnding lastStopEnding() const { return lastStopEnding_.load(); }

    // RVOutputProtocol: takes the tag; queued while running, released otherwise.
    void pushBuffer(FlvTagPtr tag, const RVMetaData& metaData) override;

    // Connect options for the next start; no value removes the option.
    void addOptions(const std::string& name, std::optional<std::string> value);

    // 1..30 s; anything else, or the current value, is ignored. Read when the timer starts.
    void setStatusUpdateInterval(double seconds);
    double statusUpdateInterval() const;
    // Seconds, kept in the stream context when at least 3 (else ignored); used from the next start.
    void setReceiveTimeout(int32_t seconds);
    int32_t receiveTimeout() const;
    void setSendTimeout(int32_t seconds);
    int32_t sendTimeout() const;
    // The core session's time base (ms of uptime); a change is passed on to the sending buffer.
    void setTimeBase(uint64_t ms);
    uint64_t timeBase() const;
    void setDeterminedQuicEnable(bool enable);
    bool determinedQuicEnable() const;
    // The QUIC port handed to the push layer (as a 16-bit port; out of range gives 0).
    void setQuicPort(int64_t port);
    int64_t quicPort() const;
    void setDelegate(const std::shared_ptr<RVRTMPSessionDelegate>& delegate);
    std::shared_ptr<RVRTMPSessionDelegate> delegate() const;

    const std::shared_ptr<RVSendingBuffer>& sendingBuffer() const { return sendingBuffer_; }
    std::optional<RVConnectionReport> connectionReport() const;
    // The request id and the remote address of this session's last connection (as the
    // connection knew them when it opened or failed); empty before the first.
    std::string requestId() const;
    std::string remoteIp() const;
    bool isRunning() const { return running_.load(); }
    bool isSending() const { return sending_.load(); }
    std::optional<platform::URL> pushURL() const;
    const std::optional<RVVideoStreamingConfiguration>& videoStreamingConfiguration() const { return video_; }
    const std::optional<RVAudioStreamingConfiguration>& audioStreamingConfiguration() const { return audio_; }
    // The debug recorder ("test", 524288 bytes), made on first use; nothing in the session feeds it.
    std::shared_ptr<RVSaveAsFlv> saveAsFlv();

    // The video bitrate the encoder aims at now (the adaptive bitrate controller moves it;
    // the configuration's at creation). The bound on unsent bytes the connection leaves to
    // the kernel follows it from the next write on, without waiting for a write in progress.
    void setVideoBitRate(uint64_t bitsPerSecond);
    // That bound: about 0.1 s of the stream (video and audio) at its current rates.
    int unsentLimitBytes() const;

    // Tags written since the last start, per track.
    uint64_t videoSendCount() const;
    uint64_t audioSendCount() const;
    // Tags written since the session was made, over every connection, per track.
    uint64_t totalVideoSendCount() const;
    uint64_t totalAudioSendCount() const;
    // "RVRTMPSession:0x..." for log lines.
    std::string description() const;

    // The push layer's callbacks (user data = the session).
    static void StreamStateCallback(void* userData, uint8_t state, rova_error_p error);
    static void StreamConnectCallback(void* userData, uint32_t connectMs, uint32_t handshakeMs);
    static void DummyStreamStateCallback(void* userData, uint8_t state, rova_error_p error);

private:
    RVRTMPSession(std::optional<RVVideoStreamingConfiguration> video, std::optional<RVAudioStreamingConfiguration> audio,
                  std::shared_ptr<RVStreamDataFeed> dataFeed);

    // `epoch`: the stops counted when the start was asked for.
    int runStart(const std::optional<platform::URL>& url, uint64_t epoch);
    void scheduleDrain();
    void sendPacket();
    // The stop's close of a running connection: waits for a write in progress, then sends
    // the closing commands, both under a stall watch.
    void closeAfterStop(const std::shared_ptr<ROVA_RTMPConnectAbort>& abort, bool destroy);
    static RVRTMPStopEnding stopEnding(ROVA_RTMPClosing closing, ROVA_RTMPStallWatch::Outcome watch);
    void sendMetaData();
    // Sends onMetaData again when an AAC config tag names another format than announced.
    void announceAudioOf(const flv_tag& tag);
    void countSentTag(flv_tag& tag);
    // True when `tag` does not go out now: audio held for the connection's first picture
    // (kept in heldAudio_), or an audio frame stamped before that picture (released unsent).
    bool waitsForFirstPicture(FlvTagPtr& tag);
    FlvTagPtr takeReleasedAudio();
    void fireTimer(uint64_t generation);
    void invalidateTimerLocked();  // caller holds stateMutex_
    void handleTimer();
    void resetPeriodCounters();    // caller holds statusLock_
    void onState(uint8_t state, rova_error_p error);
    void setContextTimeout(int32_t rova_stream_context::*field, int32_t seconds);
    int32_t contextTimeout(int32_t rova_stream_context::*field) const;

    // Gives the connection the bound that follows the current bitrate when it changed; the
    // caller holds the RTMP lock.
    void applyUnsentLimitLocked();
    const std::optional<RVVideoStreamingConfiguration> video_;
    const std::optional<RVAudioStreamingConfiguration> audio_;
    const std::shared_ptr<RVStreamDataFeed> feed_;
    const std::shared_ptr<RVSendingBuffer> sendingBuffer_;
    const platform::DispatchQueuePtr sendQueue_;

    std::atomic<bool> running_{false};
    std::atomic<bool> sending_{false};
    std::atomic<RVRTMPStopEnding> lastStopEnding_{RVRTMPStopEnding::kNone};

    // Every push-layer call on the context, and the context's fields. A stop that waits for
    // it behind a write arms a watch first that ends a write the link stopped taking.
    using RtmpLock = std::recursive_mutex;
    mutable RtmpLock rtmpLock_;
    rova_stream_context* ctx_ = nullptr;
    int appliedUnsentLimit_ = -1;  // what the open connection was given (RTMP lock)
    std::atomic<uint64_t> videoBitRate_{0};

    // One producer at a time into the sending buffer.
    std::mutex pushMutex_;

    // Running transitions against the timer and the collector; the timer and its generation;
    // the stops so far, what ends the open connection's socket waits (from its connect to
    // the next start) and whether its connect is still in progress.
    mutable std::mutex stateMutex_;
    platform::TimerPtr timer_;
    uint64_t timerGeneration_ = 0;
    uint64_t stopEpoch_ = 0;
    std::shared_ptr<ROVA_RTMPConnectAbort> connectionAbort_;
    bool connecting_ = false;
    // The process's exit stops this session (set once it is made).
    platform::ProcessExit::EndAtExit stopAtExit_;

    // The period and stream counters, the last timestamps and the start of the status period.
    mutable std::recursive_mutex statusLock_;
    uint64_t periodStartNs_ = 0;
    uint64_t videoTagCount_ = 0;
    uint64_t audioTagCount_ = 0;
    uint64_t totalVideoSizeInBytes_ = 0;
    uint64_t totalAudioSizeInBytes_ = 0;
    uint64_t videoSendCount_ = 0;
    uint64_t audioSendCount_ = 0;
    uint64_t totalVideoSendCount_ = 0;
    uint64_t totalAudioSendCount_ = 0;
    uint64_t streamSendBytes_ = 0;
    // This connection's last timestamp of each track, its first audio or video tag, its first
    // picture, and whether an audio frame went out yet; whether its audio still waits for
    // that picture, the audio waiting, and the audio the picture let go (sent next). The
    // drain (send queue) and the start use them.
    uint64_t lastVideoTimeStamp_ = 0;
    uint64_t lastAudioTimeStamp_ = 0;
    std::optional<uint32_t> firstTimeStamp_;
    std::optional<uint32_t> firstVideoTimeStamp_;
    bool audioFrameSent_ = false;
    bool audioWaitsForPicture_ = false;
    std::deque<FlvTagPtr> heldAudio_;
    std::deque<FlvTagPtr> releasedAudio_;

    // Settings and the small records other threads read.
    mutable std::mutex fieldsMutex_;
    std::map<std::string, std::string> options_;
    std::optional<platform::URL> pushURL_;
    bool determinedQuicEnable_ = false;
    int64_t quicPort_ = 0;
    double statusUpdateInterval_ = kDefaultStatusUpdateInterval;
    std::weak_ptr<RVRTMPSessionDelegate> delegate_;
    std::optional<RVConnectionReport> connectionReport_;
    std::string requestId_;
    std::string remoteIp_;
    std::shared_ptr<RVSaveAsFlv> saveAsFlv_;
    std::atomic<uint64_t> timeBase_{0};

    // The audio format the stream carries as its last AAC config said, and what this
    // connection's last onMetaData announced (send queue only).
    std::optional<RVAACPacketizer::StreamFormat> encodedAudio_;
    std::optional<RVAACPacketizer::StreamFormat> announcedAudio_;
};
