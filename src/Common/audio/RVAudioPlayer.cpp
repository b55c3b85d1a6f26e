/*
 * Plays one audio file through a bound audio controller and reports to a delegate.
 * setAudioFilePath tears down the old file player, builds a new one in the controller's format (or
 * in wantedASBD when no controller is bound), adds it as a channel and reapplies the current
 * running state. play and pause toggle the file player and a main-queue timer whose ticks report
 * the played fraction. State sits behind a recursive mutex so the methods can call one another
 * while holding it. Delegate calls are posted to the global queue, and callbacks hold the player
 * weakly.
 */
#include <tidecast/Common/audio/RVAudioPlayer.h>
#include "platform/runtime/Timer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "Common/RVConsoleLog.h"
#include "platform/foundation/Files.h"
#include <tidecast/platform/runtime/DispatchQueue.h>

using platform::AudioStreamBasicDescription;

namespace {

// A value that is not a number counts as 0; the rest is kept within 0..1.
double unitClamp(double value) { return std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0); }

}  // namespace

std::shared_ptr<RVAudioPlayer> RVAudioPlayer::create(const AudioStreamBasicDescription& wantedASBD) {
    return std::shared_ptr<RVAudioPlayer>(new RVAudioPlayer(wantedASBD));
}

std::shared_ptr<RVAudioPlayer> RVAudioPlayer::create(const std::string& audioFilePath,
                                                     const AudioStreamBasicDescription& wantedASBD) {
    auto player = create(wantedASBD);
    player->setAudioFilePath(audioFilePath);
    return player;
}

RVAudioPlayer::~RVAudioPlayer() {
    if (updateDelegateTimer_) updateDelegateTimer_->cancel();
    if (audioFilePlayer_) {
        // Playback stops before the channel is removed from the controller.
        audioFilePlayer_->setPlaying(false);
        if (audioController_) audioController_->removeChannels({audioFilePlayer_});
    }
}

void RVAudioPlayer::bindAudioEngine(std::shared_ptr<platform::AudioController> audioController) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    audioController_ = std::move(audioController);
}

// The argument is unused: the file player leaves whichever controller is bound, and the binding
// itself stays.
void RVAudioPlayer::freeBindAudioEngine(const std::shared_ptr<platform::AudioController>&) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    removeFilePlayer();
}

void RVAudioPlayer::removeFilePlayer() {
    if (!audioFilePlayer_) return;
    // Without a bound controller, only the pointer is dropped.
    if (audioController_) audioController_->removeChannels({audioFilePlayer_});
    audioFilePlayer_.reset();
}

std::shared_ptr<platform::AudioController> RVAudioPlayer::audioController() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return audioController_;
}

std::shared_ptr<platform::AudioFilePlayer> RVAudioPlayer::audioFilePlayer() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return audioFilePlayer_;
}

platform::TimerPtr RVAudioPlayer::updateDelegateTimer() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return updateDelegateTimer_;
}

std::optional<std::string> RVAudioPlayer::audioFilePath() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return audioFilePath_;
}

AudioStreamBasicDescription RVAudioPlayer::wantedASBD() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return wantedASBD_;
}

void RVAudioPlayer::setWantedASBD(const AudioStreamBasicDescription& wantedASBD) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    wantedASBD_ = wantedASBD;
    // Rebuilding the file player applies the new format only when no controller is bound; with
    // one, the controller's format wins.
    setAudioFilePath(audioFilePath_);
}

void RVAudioPlayer::setAudioFilePath(const std::optional<std::string>& audioFilePath) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    removeFilePlayer();
    // On this branch audioFilePath_ keeps its old value and the delegate gets code 0.
    // stopAndRelease reaches it with nullopt after setDelegate({}), so that report has no delegate
    // to go to.
    if (!audioFilePath || !platform::files::exists(*audioFilePath)) {
        RVConsoleLog("%s", kFileIsNotExist);
        notifyUserFileError(0);
        return;
    }
    audioFilePath_ = audioFilePath;
    const AudioStreamBasicDescription format = audioController_ ? audioController_->audioDescription() : wantedASBD_;
    platform::ErrorPtr error;
    audioFilePlayer_ = platform::AudioFilePlayer::create(*audioFilePath, format, &error);
    if (error) {
        RVConsoleLog("%s", error->description);
        const std::string& text = error->description;
        // Error text maps to a code: kCouldNotOpen gives 1, kCouldNotRead or kFileIsEmpty gives 2,
        // and any other text gives 1.
        notifyUserFileError(text == kCouldNotOpen ? 1 : (text == kCouldNotRead || text == kFileIsEmpty) ? 2 : 1);
        audioFilePlayer_.reset();
        return;
    }
    // With no error and no player, nothing is added and the timer is left as it was.
    if (!audioFilePlayer_) return;
    audioFilePlayer_->setVolume(float(volume_));
    audioFilePlayer_->setMuted(false);
    audioFilePlayer_->setLoop(false);
    std::weak_ptr<RVAudioPlayer> weak = weak_from_this();
    std::weak_ptr<platform::AudioFilePlayer> weakFile = audioFilePlayer_;
    // Both captures are weak. The file pointer lets audioFileDidFinish tell a late completion from
    // a replaced file apart.
    audioFilePlayer_->setCompletionHandler([weak, weakFile] {
        auto self = weak.lock();
        auto file = weakFile.lock();
        if (self && file) self->audioFileDidFinish(file);
    });
    if (audioController_) audioController_->addChannels({audioFilePlayer_});
    // The new file follows the current running flag, which also restarts or stops the progress
    // timer.
    if (running_)
        play();
    else
        pause();
}

void RVAudioPlayer::audioFileDidFinish(const std::shared_ptr<platform::AudioFilePlayer>& filePlayer) {
    auto delegate = this->delegate();
    if (!delegate) return;
    // Asked on the global queue; the main queue that told us goes on at once.
    auto self = shared_from_this();
    platform::DispatchQueue::global()->async([self, delegate, filePlayer] {
        const std::optional<bool> again = delegate->didAudioFilePlayingFinishedAndShouldAudioPlayerPlayAgain(*self);
        // No answer leaves playback as it is.
        if (!again) return;
        std::lock_guard<std::recursive_mutex> lock(self->mutex_);
        if (self->audioFilePlayer_ != filePlayer) return;  // another file since: the answer was for the old one
        if (*again)
            self->play();
        else
            self->pause();
    });
}

double RVAudioPlayer::volume() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return volume_;
}

void RVAudioPlayer::setVolume(double volume) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // NaN becomes 0 and 1.7 becomes 1. The clamped value also sets the volume of each later file
    // player.
    volume_ = unitClamp(volume);
    if (audioFilePlayer_) audioFilePlayer_->setVolume(float(volume_));
}

void RVAudioPlayer::play() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // running_ is set even with no file player, so a file loaded later starts playing.
    running_ = true;
    if (audioFilePlayer_) audioFilePlayer_->setPlaying(true);
    restartTimerWithUpdateTimeInterval(audioDidPlayedRateUpdateInterval_);
}

void RVAudioPlayer::pause() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    running_ = false;
    if (audioFilePlayer_) audioFilePlayer_->setPlaying(false);
    // One last progress report is posted before the timer stops.
    checkAudioDidPlayedRateUpdateIntervalChanged();
    stopCurrentTimer();
}

bool RVAudioPlayer::isRunning() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return running_;
}

// No lock is taken here, because play and pause each take the mutex.
void RVAudioPlayer::setRunning(bool running) {
    if (running)
        play();
    else
        pause();
}

void RVAudioPlayer::stopAndRelease() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The order is: stop and report, drop the file player, clear the delegate, then clear the
    // path. That last step finds no file and returns early.
    pause();
    freeBindAudioEngine(audioController_);
    setDelegate({});
    setAudioFilePath(std::nullopt);
}

double RVAudioPlayer::audioLength() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return audioFilePlayer_ ? audioFilePlayer_->duration() : 0.0;
}

double RVAudioPlayer::audioDidPlayedRate() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!audioFilePlayer_) return std::numeric_limits<double>::quiet_NaN();
    // Fraction played: 30 s into a 120 s file gives 0.25.
    return audioFilePlayer_->currentTime() / audioFilePlayer_->duration();
}

void RVAudioPlayer::setAudioDidPlayedRate(double rate) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    rate = unitClamp(rate);
    // For example, 0.5 on a 120 s file seeks to 60 s, and NaN seeks to 0.
    if (audioFilePlayer_) audioFilePlayer_->setCurrentTime(rate * audioFilePlayer_->duration());
}

double RVAudioPlayer::audioDidPlayedRateUpdateInterval() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return audioDidPlayedRateUpdateInterval_;
}

void RVAudioPlayer::setAudioDidPlayedRateUpdateInterval(double seconds) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // An unchanged interval keeps the running timer. While paused, only the value is stored, for
    // the next play.
    if (seconds == audioDidPlayedRateUpdateInterval_) return;
    audioDidPlayedRateUpdateInterval_ = seconds;
    if (running_) restartTimerWithUpdateTimeInterval(seconds);
}

void RVAudioPlayer::restartTimerWithUpdateTimeInterval(double seconds) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    stopCurrentTimer();
    // As a run-loop timer does: a period that is not positive becomes 0.1 ms.
    if (!(seconds > 0)) seconds = 0.0001;
    std::weak_ptr<RVAudioPlayer> weak = weak_from_this();
    // A NaN interval also becomes 0.1 ms, since the comparison is false. The 1e9 s cap keeps the
    // nanosecond count, 1e18, under the signed 64-bit limit of about 9.2e18.
    const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(std::min(seconds, 1e9)));
    updateDelegateTimer_ = platform::Timer::create(platform::DispatchQueue::main(), period, true, [weak] {
        // The tick holds the player weakly, so a tick that fires after destruction does nothing.
        if (auto self = weak.lock()) self->checkAudioDidPlayedRateUpdateIntervalChanged();
    });
    updateDelegateTimer_->start();
}

void RVAudioPlayer::stopCurrentTimer() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!updateDelegateTimer_) return;
    updateDelegateTimer_->cancel();
    updateDelegateTimer_.reset();
}

void RVAudioPlayer::checkAudioDidPlayedRateUpdateIntervalChanged() {
    auto delegate = this->delegate();
    if (!delegate) return;
    auto self = shared_from_this();
    platform::DispatchQueue::global()->async(
        [self, delegate] { delegate->audioPlayerAudioDidPlayedRateChanged(*self, self->audioDidPlayedRate()); });
}

void RVAudioPlayer::notifyUserFileError(int32_t code) {
    auto delegate = this->delegate();
    if (!delegate) return;
    auto self = shared_from_this();
    platform::DispatchQueue::global()->async([self, delegate, code] { delegate->audioPlayerFindFileError(*self, code); });
}
