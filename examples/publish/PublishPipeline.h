#pragma once
// The pipeline of tidecast-publish, as the core session would drive it: a synthetic camera
// and microphone (SyntheticSource) feed RVH264Encoder and RVAACEncoder in real time; both
// encoders output into one RVRTMPSession, which publishes to the URL over TCP or QUIC.
//
// run() does the whole publish: connect, push for the configured seconds (or until
// interrupted or failed), let the sending buffer drain, stop. Once a second, while
// connected, it hands one status line to the caller (states, frame rates, bitrate, buffer
// fill and dropped frames). The outcome says how it ended: 0 a clean stop, 1 a failure
// (connecting, a rejected publish or a broken connection), 2 settings the encoders refuse.
//
// Threads: run() blocks its caller; the picture and the tone are pushed from two threads of
// the pipeline; status lines come from the main queue. session() may be read from any
// thread while run() goes on (tests watch the sending buffer that way).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "PublishOptions.h"
#include "encode/RVStreamStatus.h"
#include "publish/RVRTMPSession.h"

namespace publishexample {

// What one status line shows.
struct StatusSample {
    double elapsedSeconds = 0;
    uint64_t state = 0;  // the RTMP session's, 6 after an error
    RVStreamStatus status;
    uint64_t bufferCount = 0;
    uint64_t bufferMax = 0;
    uint64_t droppedVideo = 0;  // since the start
    uint64_t droppedAudio = 0;
};
std::string stateName(uint64_t state);
// "[   3s] connected | video 24.0 fps | audio 43.1 fps | 812.3 kbit/s | buffer 3/400 (0.8%) | dropped video 0 audio 0"
std::string statusLine(const StatusSample& sample);

struct PublishSummary {
    double seconds = 0;               // how long the sources ran
    uint64_t picturesPushed = 0;      // into the video encoder
    uint64_t picturesSkipped = 0;     // not made because the picture thread fell behind
    uint64_t picturesEncoded = 0;     // reported by the video encoder
    uint64_t audioFramesEncoded = 0;  // AAC frames reported by the audio encoder
    uint64_t videoTagsSent = 0;
    uint64_t audioTagsSent = 0;
    uint64_t droppedVideo = 0;
    uint64_t droppedAudio = 0;
    uint64_t leftInBuffer = 0;  // tags still queued when the session stopped
    uint64_t peakBufferCount = 0;  // the most tags the sending buffer held
    uint64_t peakBufferBytes = 0;  // the most bytes it held
};

struct PublishOutcome {
    int exitCode = 0;
    std::string message;  // what went wrong, or how it ended
    PublishSummary summary;
};

struct PipelineHooks {
    uint64_t sendingBufferMaxCount = 0;        // 0: the session's default
    const std::atomic<bool>* interrupt = nullptr;  // set to ask for a clean stop (SIGINT)
};

class PublishPipeline {
public:
    // The session exists from here on; run() starts it.
    explicit PublishPipeline(PublishOptions options, PipelineHooks hooks = {});
    ~PublishPipeline();
    PublishPipeline(const PublishPipeline&) = delete;
    PublishPipeline& operator=(const PublishPipeline&) = delete;

    PublishOutcome run(const std::function<void(const std::string&)>& statusLines);

    const std::shared_ptr<RVRTMPSession>& session() const { return session_; }
    // Tags the encoders handed to the session since the start.
    uint64_t tagsQueued() const;
    // One line saying where and what is published (the URL as shownURL prints it).
    std::string describe() const;
    // The picture size really encoded (the configuration rounds up to multiples of 16).
    int encodedWidth() const;
    int encodedHeight() const;

    static constexpr uint32_t kAudioSampleRate = 44100;
    static constexpr uint32_t kAudioChannels = 1;
    static constexpr int32_t kAudioBitrate = 96000;
    static constexpr uint32_t kAudioFramesPerPush = 1024;

    struct Observer;

private:
    PublishOptions options_;
    PipelineHooks hooks_;
    std::shared_ptr<RVRTMPSession> session_;
    std::shared_ptr<Observer> observer_;
};

}  // namespace publishexample
