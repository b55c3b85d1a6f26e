#pragma once
// Plays a sound file as a channel of the engine.
//  - create opens the file (libsndfile, libsamplerate) at the sample rate of the format
//    given, with its channels mapped to the format's channel count (a file of more channels
//    mixed down by the layout it names, see SoundFileInput::channels), and decodes its first
//    seconds; from then on it is read as it plays, through a ring of about kBufferSeconds
//    that a feeder thread keeps full ahead of the render thread, so memory does not grow
//    with the file's length. It answers null with the sound-file error ("Couldn't open the
//    audio file", "Couldn't read the audio file", "This audio file is empty", each with its
//    reason under kAudioDeviceErrorReasonKey).
//  - It renders only on a controller whose client format has that rate and channel count
//    (silence elsewhere), from the current position while playing; volume and mute are the
//    channel's, applied by the engine.
//  - At the end of the file it starts again when looping; otherwise it stops playing,
//    goes back to the start and runs the completion handler on the main queue.
//  - Position changes (setCurrentTime) take effect at the next render; currentTime reads
//    them back at once. After a position change the render side may find the ring still
//    empty for a cycle (silence) while the feeder decodes from the new position.
// Controls may be called from any thread; the render side neither allocates nor locks,
// except for the one post to the main queue at the end of the file.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <tidecast/Export.h>
#include <tidecast/platform/audio/AudioTypes.h>
#include <tidecast/platform/audio/PCMBuffers.h>
#include <tidecast/platform/runtime/Error.h>

namespace platform {

class SoundFileStream;

class TIDECAST_API AudioFilePlayer : public AudioChannel, public std::enable_shared_from_this<AudioFilePlayer> {
public:
    static constexpr double kBufferSeconds = 2.0;

    static std::shared_ptr<AudioFilePlayer> create(const std::string& path, const AudioStreamBasicDescription& format,
                                                   ErrorPtr* error);
    ~AudioFilePlayer() override;

    const std::string& path() const { return path_; }
    const AudioStreamBasicDescription& format() const { return format_; }

    void setVolume(float volume) { volume_.store(volume); }
    float volume() const { return volume_.load(); }
    void setMuted(bool muted) { muted_.store(muted); }
    bool muted() const { return muted_.load(); }
    void setLoop(bool loop);
    bool loop() const;
    void setPlaying(bool playing) { playing_.store(playing); }
    bool playing() const { return playing_.load(); }
    void setCompletionHandler(std::function<void()> handler);

    double duration() const;
    double currentTime() const;
    void setCurrentTime(double seconds);
    uint64_t lengthFrames() const;

    void renderChannel(AudioController* controller, const AudioTimeStamp* time, uint32_t frames,
                       AudioBufferList* audio) override;
    float channelVolume() const override { return volume_.load(std::memory_order_relaxed); }
    bool channelMuted() const override { return muted_.load(std::memory_order_relaxed); }
    bool channelPlaying() const override { return playing_.load(std::memory_order_relaxed); }

private:
    AudioFilePlayer(std::string path, const AudioStreamBasicDescription& format, std::unique_ptr<SoundFileStream> stream);
    void finished();

    const std::string path_;
    const AudioStreamBasicDescription format_;
    const std::unique_ptr<SoundFileStream> stream_;  // the format's rate and channels
    FloatPlanes planes_;

    std::atomic<float> volume_{1.0f};
    std::atomic<bool> muted_{false};
    std::atomic<bool> playing_{false};

    std::mutex handlerMutex_;
    std::function<void()> completion_;
};

}  // namespace platform
