#pragma once
// Background music: one sound file played as a channel of the microphone source's audio
// engine, so it is heard on the device and mixed into the stream.
//  - setAudioFilePath removes the previous file from the engine, then opens the new one:
//    a missing path reports 0 to the delegate (the kept path stays as it was); a file the
//    engine's file player cannot use reports 1 ("Couldn't open the audio file") or 2
//    ("Couldn't read the audio file", "This audio file is empty"), and any other failure
//    1. A usable file is added to the engine at the player's volume, not looping, and
//    plays at once while running, or stays paused (with one progress report).
//  - The file is read at the bound engine's rate and channel count (the wanted format's
//    before an engine is bound); setWantedASBD opens the current file again.
//  - Volume and played fraction are clamped to 0..1, a value that is not a number to 0.
//  - While running, a repeating timer on the main queue reports the played fraction every
//    audioDidPlayedRateUpdateInterval seconds; pause reports once more and stops it.
//  - At the end of the file the file player stops at its start; the delegate is asked on
//    the global queue whether to play again (yes: play from the start; no: pause) and
//    nothing waits for its answer. An answer that comes after another file was opened is
//    dropped.
//  - Delegate calls are asynchronous on the global queue.
// Controls may be called from any thread (the player's state is under its own lock;
// no delegate is called under it).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <tidecast/Export.h>
#include <tidecast/platform/audio/AudioController.h>
#include <tidecast/platform/audio/AudioFilePlayer.h>

namespace platform {
// The progress timer: the library's own, opaque here.
class Timer;
using TimerPtr = std::shared_ptr<Timer>;
}  // namespace platform

class RVAudioPlayer;

struct TIDECAST_API RVAudioPlayerDelegate {
    virtual ~RVAudioPlayerDelegate() = default;
    virtual void audioPlayerAudioDidPlayedRateChanged(RVAudioPlayer& /*player*/, double /*audioDidPlayedRate*/) {}
    // Whether to play the file again; nullopt: the delegate does not answer, nothing happens.
    virtual std::optional<bool> didAudioFilePlayingFinishedAndShouldAudioPlayerPlayAgain(RVAudioPlayer& /*player*/) {
        return std::nullopt;
    }
    virtual void audioPlayerFindFileError(RVAudioPlayer& /*player*/, int32_t /*code*/) {}
};

class TIDECAST_API RVAudioPlayer : public std::enable_shared_from_this<RVAudioPlayer> {
public:
    static constexpr char kFileIsNotExist[] = "File is not exist";
    static constexpr char kCouldNotOpen[] = "Couldn't open the audio file";
    static constexpr char kCouldNotRead[] = "Couldn't read the audio file";
    static constexpr char kFileIsEmpty[] = "This audio file is empty";

    static std::shared_ptr<RVAudioPlayer> create(const platform::AudioStreamBasicDescription& wantedASBD);
    static std::shared_ptr<RVAudioPlayer> create(const std::string& audioFilePath,
                                                 const platform::AudioStreamBasicDescription& wantedASBD);
    // Takes its file out of the engine.
    ~RVAudioPlayer();

    void bindAudioEngine(std::shared_ptr<platform::AudioController> audioController);
    // Removes the file player from the bound engine (the argument is not used).
    void freeBindAudioEngine(const std::shared_ptr<platform::AudioController>& audioController);

    void setAudioFilePath(const std::optional<std::string>& audioFilePath);
    std::optional<std::string> audioFilePath() const;
    platform::AudioStreamBasicDescription wantedASBD() const;
    void setWantedASBD(const platform::AudioStreamBasicDescription& wantedASBD);

    double volume() const;
    void setVolume(double volume);
    void play();
    void pause();
    bool isRunning() const;
    void setRunning(bool running);
    // Pauses, leaves the engine, forgets the delegate and the file.
    void stopAndRelease();

    // Seconds; 0 without a file.
    double audioLength() const;
    // Position over length (0/0, not a number, without a file).
    double audioDidPlayedRate() const;
    void setAudioDidPlayedRate(double rate);
    double audioDidPlayedRateUpdateInterval() const;
    void setAudioDidPlayedRateUpdateInterval(double seconds);

    void restartTimerWithUpdateTimeInterval(double seconds);
    void stopCurrentTimer();
    void checkAudioDidPlayedRateUpdateIntervalChanged();
    void notifyUserFileError(int32_t code);

    std::shared_ptr<RVAudioPlayerDelegate> delegate() const { return delegate_.load().lock(); }
    void setDelegate(const std::weak_ptr<RVAudioPlayerDelegate>& delegate) { delegate_.store(delegate); }

    std::shared_ptr<platform::AudioController> audioController() const;
    std::shared_ptr<platform::AudioFilePlayer> audioFilePlayer() const;
    platform::TimerPtr updateDelegateTimer() const;

private:
    explicit RVAudioPlayer(const platform::AudioStreamBasicDescription& wantedASBD) : wantedASBD_(wantedASBD) {}
    void removeFilePlayer();
    void audioFileDidFinish(const std::shared_ptr<platform::AudioFilePlayer>& filePlayer);

    mutable std::recursive_mutex mutex_;
    platform::AudioStreamBasicDescription wantedASBD_;
    std::shared_ptr<platform::AudioController> audioController_;
    std::shared_ptr<platform::AudioFilePlayer> audioFilePlayer_;
    platform::TimerPtr updateDelegateTimer_;
    bool running_ = false;
    double audioDidPlayedRateUpdateInterval_ = 0.25;
    std::atomic<std::weak_ptr<RVAudioPlayerDelegate>> delegate_;
    std::optional<std::string> audioFilePath_;
    double volume_ = 1.0;
};
