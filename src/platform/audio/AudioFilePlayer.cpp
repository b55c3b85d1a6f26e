/*
 * Plays a sound file into the engine. create checks the format and opens a stream that yields the
 * engine's sample rate and channel count. renderChannel, on the render thread, pulls frames from
 * that stream into the controller's buffer. On reaching the end or a read failure it stops,
 * rewinds and posts the completion handler to the main queue. Times convert between seconds and
 * frames at the player's own rate.
 */
#include <tidecast/platform/audio/AudioFilePlayer.h>

#include <algorithm>
#include <cmath>

#include <tidecast/platform/audio/AudioController.h>
#include <tidecast/platform/audio/AudioDevices.h>
#include "platform/audio/SoundFileStream.h"
#include <tidecast/platform/runtime/DispatchQueue.h>

namespace platform {

std::shared_ptr<AudioFilePlayer> AudioFilePlayer::create(const std::string& path,
                                                         const AudioStreamBasicDescription& format, ErrorPtr* error) {
    // The !(x > 0) form also rejects a NaN rate.
    if (!isEngineFormat(format) || !(format.mSampleRate > 0)) {
        if (error) *error = Error::make(kAudioDeviceErrorDomain, kAudio_ParamError, "invalid sample rate");
        return nullptr;
    }
    auto stream = SoundFileStream::open(path, format.mSampleRate, format.mChannelsPerFrame, false, kBufferSeconds, error);
    if (!stream) return nullptr;
    return std::shared_ptr<AudioFilePlayer>(new AudioFilePlayer(path, format, std::move(stream)));
}

AudioFilePlayer::AudioFilePlayer(std::string path, const AudioStreamBasicDescription& format,
                                 std::unique_ptr<SoundFileStream> stream)
    : path_(std::move(path)), format_(format), stream_(std::move(stream)),
      planes_(format.mChannelsPerFrame, AudioController::kMaxFramesPerCycle) {}

AudioFilePlayer::~AudioFilePlayer() = default;

void AudioFilePlayer::setCompletionHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(handlerMutex_);
    completion_ = std::move(handler);
}

void AudioFilePlayer::setLoop(bool loop) { stream_->setLoop(loop); }

bool AudioFilePlayer::loop() const { return stream_->loop(); }

uint64_t AudioFilePlayer::lengthFrames() const { return stream_->lengthFrames(); }

double AudioFilePlayer::duration() const { return double(stream_->lengthFrames()) / format_.mSampleRate; }

double AudioFilePlayer::currentTime() const { return double(stream_->position()) / format_.mSampleRate; }

void AudioFilePlayer::setCurrentTime(double seconds) {
    if (!std::isfinite(seconds)) seconds = 0;
    // For example, 1.5 s at 44100 Hz gives frame 66150. Negative times become 0, and times past
    // the end become the length.
    const double frame = std::clamp(std::round(seconds * format_.mSampleRate), 0.0, double(stream_->lengthFrames()));
    stream_->seek(uint64_t(frame));
}

void AudioFilePlayer::finished() {
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> lock(handlerMutex_);
        // The handler is copied so it runs outside the lock and may itself call
        // setCompletionHandler.
        handler = completion_;
    }
    if (handler) handler();
}

void AudioFilePlayer::renderChannel(AudioController* controller, const AudioTimeStamp*, uint32_t frames,
                                    AudioBufferList* audio) {
    if (!controller || !audio) return;
    const auto& target = controller->audioDescription();
    // On a rate or channel mismatch the buffer is left untouched.
    if (target.mSampleRate != format_.mSampleRate || target.mChannelsPerFrame != format_.mChannelsPerFrame) return;
    frames = std::min(frames, planes_.capacity());

    const SoundFileStream::Played played = stream_->play(planes_.planes(), frames, controller->rendersByHand());
    // A file that cannot be read any further ends as at its end.
    const bool ended = played.ended || played.failed;
    writePCM(target, planes_.planes(), frames, *audio, 0);

    if (ended) {
        playing_.store(false);
        stream_->seek(0);  // back to the start, what the feeder read beyond the end dropped
        // The one post of the render side (it allocates): once per end of the file.
        std::weak_ptr<AudioFilePlayer> weak = weak_from_this();
        DispatchQueue::main()->async([weak] {
            if (auto self = weak.lock()) self->finished();
        });
    }
}

}  // namespace platform
