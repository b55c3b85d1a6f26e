#pragma once
// Plays a sound file as a channel of the engine.
//  - create reads the whole file (readSoundFile: libsndfile, libsamplerate) at the sample
//    rate of the format given and maps its channels to the format's channel count; it
//    answers null with the read's error ("Couldn't open the audio file", "Couldn't read
//    the audio file", "This audio file is empty").
//  - It renders only on a controller whose client format has that rate and channel count
//    (silence elsewhere), from the current position while playing; volume and mute are the
//    channel's, applied by the engine.
//  - At the end of the file it starts again when looping; otherwise it stops playing,
//    goes back to the start and runs the completion handler on the main queue.
//  - Position changes (setCurrentTime) take effect at the next render; currentTime reads
//    them back at once.
// Controls may be called from any thread; the render side neither allocates nor locks,
// except for the one post to the main queue at the end of the file.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tidecast/platform/audio/AudioTypes.h>
#include <tidecast/platform/audio/PCMBuffers.h>
#include <tidecast/platform/runtime/Error.h>

namespace platform {

class AudioFilePlayer : public AudioChannel, public std::enable_shared_from_this<AudioFilePlayer> {
public:
    static constexpr uint64_t kMaxSeconds = 600;

    static std::shared_ptr<AudioFilePlayer> create(const std::string& path, const AudioStreamBasicDescription& format,
                                                   ErrorPtr* error);

    const std::string& path() const { return path_; }
    const AudioStreamBasicDescription& format() const { return format_; }

    void setVolume(float volume) { volume_.store(volume); }
    float volume() const { return volume_.load(); }
    void setMuted(bool muted) { muted_.store(muted); }
    bool muted() const { return muted_.load(); }
    void setLoop(bool loop) { loop_.store(loop); }
    bool loop() const { return loop_.load(); }
    void setPlaying(bool playing) { playing_.store(playing); }
    bool playing() const { return playing_.load(); }
    void setCompletionHandler(std::function<void()> handler);

    double duration() const;
    double currentTime() const;
    void setCurrentTime(double seconds);
    uint64_t lengthFrames() const { return length_; }

    void renderChannel(AudioController* controller, const AudioTimeStamp* time, uint32_t frames,
                       AudioBufferList* audio) override;
    float channelVolume() const override { return volume_.load(std::memory_order_relaxed); }
    bool channelMuted() const override { return muted_.load(std::memory_order_relaxed); }
    bool channelPlaying() const override { return playing_.load(std::memory_order_relaxed); }

private:
    AudioFilePlayer(std::string path, const AudioStreamBasicDescription& format, std::vector<float> samples);
    void finished();

    const std::string path_;
    const AudioStreamBasicDescription format_;
    const std::vector<float> samples_;  // interleaved, the format's rate and channels
    const uint64_t length_;
    FloatPlanes planes_;

    std::atomic<float> volume_{1.0f};
    std::atomic<bool> muted_{false};
    std::atomic<bool> loop_{false};
    std::atomic<bool> playing_{false};
    std::atomic<uint64_t> position_{0};  // written by the render side
    std::atomic<int64_t> seek_{-1};      // a position asked for, taken by the next render

    std::mutex handlerMutex_;
    std::function<void()> completion_;
};

}  // namespace platform
