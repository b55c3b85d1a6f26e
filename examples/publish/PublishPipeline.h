#pragma once
// The pipeline of tidecast-publish: an application of RVMediaStreamingSession. The camera is
// the capture layer's synthetic camera (or a media-file camera) and the microphone the audio
// engine's tone (or a sound file); the facade asks for both permissions (granted), makes the
// core session and publishes to the URL over TCP or QUIC, with the beauty filter and a
// watermark when asked, adaptive quality and automatic reconnection unless turned off.
//
// run() does the whole publish: connect, stream for the configured seconds (or until
// interrupted or failed), stop the sources, let the sending buffer drain (while tags keep
// leaving: a link that took none for kDrainStall is given up), stop. Once a
// second, while connected, it hands one status line to the caller (state, frame rates,
// bitrate, buffer fill and dropped frames), and one line at each reconnection attempt and
// each connection that comes back. The outcome says how it ended: 0 a clean stop,
// 1 a failure (connecting, a rejected publish, a lost stream that could not be
// reconnected or was still being won back when the time was up or an interrupt came, a stop
// that could not send the closing commands (a dead link: the server saw the connection
// vanish and the queued tags were lost), or a camera file with no picture that can be
// decoded), 2 settings that
// cannot be used (a camera file that cannot be opened, or a still picture beyond the
// bound of still pictures, among them). A camera file some of whose pictures fail to
// decode gets one warning line with their count, and the count in the closing message.
//
// Threads: run() blocks its caller; the camera and the microphone run on their own threads;
// status lines come from the main queue. session() and facade() may be read from any thread
// while run() goes on (tests watch the sending buffer that way).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PublishOptions.h"
#include <tidecast/core/facade/RVMediaStreamingSession.h>
#include <tidecast/encode/RVStreamStatus.h>
#include "publish/RVRTMPSession.h"

namespace publishexample {

// What one status line shows.
struct StatusSample {
    double elapsedSeconds = 0;
    uint64_t state = 0;  // the RTMP session's, 6 after an error
    uint64_t reconnectAttempt = 0;   // while the connection is being won back: the attempt (from 1 for each loss)
    uint64_t reconnectAttempts = 0;  // and how many the session makes for this loss
    RVStreamStatus status;
    uint64_t bufferCount = 0;
    uint64_t bufferMax = 0;
    uint64_t droppedVideo = 0;  // since the start
    uint64_t droppedAudio = 0;
};
std::string stateName(uint64_t state);
// "[   3s] connected | video 24.0 fps | audio 43.1 fps | 812.3 kbit/s | buffer 3/400 (0.8%) | dropped video 0 audio 0";
// "reconnecting (attempt 2 of 3)" in place of the state while a lost connection is won back.
std::string statusLine(const StatusSample& sample);

struct PublishSummary {
    double seconds = 0;               // how long the sources ran
    uint64_t cameraPictures = 0;      // pictures the camera delivered while the sources ran
    uint64_t picturesCaptured = 0;    // camera frames the facade saw meanwhile
    // Pictures left out, counted from before the connection, because the part they went to was still busy
    // with the one before: the camera source (it takes one picture at a time; one that comes
    // meanwhile is left out) and the video encoder (likewise). What a machine that cannot keep
    // up with the camera leaves out.
    uint64_t picturesLeftOutBusySource = 0;
    uint64_t picturesRefusedBusyEncoder = 0;
    uint64_t videoTagsSent = 0;       // over the whole run, every connection
    uint64_t audioTagsSent = 0;
    uint64_t droppedVideo = 0;
    uint64_t droppedAudio = 0;
    uint64_t connections = 0;             // the first and each one that came back
    std::vector<uint64_t> videoTagsPerConnection;
    uint64_t leftInBuffer = 0;     // tags still queued when the session stopped
    uint64_t peakBufferCount = 0;  // the most tags the sending buffer held
    uint64_t peakBufferBytes = 0;  // the most bytes it held
    uint64_t reconnections = 0;    // lost connections that came back
};

struct PublishOutcome {
    int exitCode = 0;
    std::string message;  // what went wrong, or how it ended
    PublishSummary summary;
};

struct PipelineHooks {
    uint64_t sendingBufferMaxCount = 0;        // 0: the session's default
    int32_t sendTimeoutSeconds = 0;            // 0: the session's default
    const std::atomic<bool>* interrupt = nullptr;  // set to ask for a clean stop (SIGINT)
};

class PublishPipeline {
public:
    // The devices are set up here; run() creates the facade and starts it.
    explicit PublishPipeline(PublishOptions options, PipelineHooks hooks = {});
    ~PublishPipeline();
    PublishPipeline(const PublishPipeline&) = delete;
    PublishPipeline& operator=(const PublishPipeline&) = delete;

    PublishOutcome run(const std::function<void(const std::string&)>& statusLines);

    // Null until run() has made them.
    std::shared_ptr<RVMediaStreamingSession> facade() const;
    std::shared_ptr<RVRTMPSession> session() const;
    // Tags the encoders handed to the RTMP session since the start (sent, queued or dropped).
    uint64_t tagsQueued() const;
    // One line saying where and what is published (the URL as shownURL prints it).
    std::string describe() const;
    // The picture size really encoded (the configuration rounds up to multiples of 16).
    int encodedWidth() const;
    int encodedHeight() const;

    // What the application asks for; the facade encodes a granted microphone at 48000 Hz.
    static constexpr uint32_t kAudioSampleRate = 44100;
    static constexpr uint32_t kEncodedAudioSampleRate = 48000;
    static constexpr uint32_t kAudioChannels = 1;
    static constexpr int32_t kAudioBitrate = 96000;
    static constexpr uint32_t kAudioFramesPerPush = 1024;
    // Where the watermark goes: its top-left corner, in pixels of the picture.
    static constexpr double kWatermarkX = 16;
    static constexpr double kWatermarkY = 16;
    // How long the drain before the stop waits for a tag to leave.
    static constexpr std::chrono::milliseconds kDrainStall{500};

    struct Observer;

private:
    // Stops and destroys the facade and waits until its core session is gone; how the RTMP
    // session's stop closed its connection (kNone when there was none to close).
    RVRTMPStopEnding shutDown();

    PublishOptions options_;
    PipelineHooks hooks_;
    std::shared_ptr<Observer> observer_;
};

}  // namespace publishexample
