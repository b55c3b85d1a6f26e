#include <tidecast/platform/audio/AudioFilePlayer.h>

#include <algorithm>
#include <cmath>

#include <tidecast/platform/audio/AudioController.h>
#include <tidecast/platform/audio/AudioDevices.h>
#include <tidecast/platform/runtime/DispatchQueue.h>

namespace platform {

std::shared_ptr<AudioFilePlayer> AudioFilePlayer::create(const std::string& path,
                                                         const AudioStreamBasicDescription& format, ErrorPtr* error) {
    if (!isEngineFormat(format) || !(format.mSampleRate > 0)) {
        if (error) *error = Error::make(kAudioDeviceErrorDomain, kAudio_ParamError, "invalid sample rate");
        return nullptr;
    }
    std::vector<float> raw;
    uint32_t fileChannels = 0;
    if (auto e = readSoundFile(path, format.mSampleRate, kMaxSeconds, raw, fileChannels)) {
        if (error) *error = e;
        return nullptr;
    }
    // Bring the file's channels to the format's.
    const uint32_t channels = format.mChannelsPerFrame;
    const size_t frames = raw.size() / fileChannels;
    std::vector<float> samples(frames * channels);
    FloatPlanes in(fileChannels, 1), out(channels, 1);
    for (size_t i = 0; i < frames; ++i) {
        for (uint32_t c = 0; c < fileChannels; ++c) in[c][0] = raw[i * fileChannels + c];
        mapChannels(in.planes(), fileChannels, out.planes(), channels, 1);
        for (uint32_t c = 0; c < channels; ++c) samples[i * channels + c] = out[c][0];
    }
    return std::shared_ptr<AudioFilePlayer>(new AudioFilePlayer(path, format, std::move(samples)));
}

AudioFilePlayer::AudioFilePlayer(std::string path, const AudioStreamBasicDescription& format, std::vector<float> samples)
    : path_(std::move(path)), format_(format), samples_(std::move(samples)),
      length_(samples_.size() / format.mChannelsPerFrame),
      planes_(format.mChannelsPerFrame, AudioController::kMaxFramesPerCycle) {}

void AudioFilePlayer::setCompletionHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(handlerMutex_);
    completion_ = std::move(handler);
}

double AudioFilePlayer::duration() const { return double(length_) / format_.mSampleRate; }

double AudioFilePlayer::currentTime() const {
    const int64_t asked = seek_.load();
    const uint64_t frame = asked >= 0 ? uint64_t(asked) : position_.load();
    return double(frame) / format_.mSampleRate;
}

void AudioFilePlayer::setCurrentTime(double seconds) {
    if (!std::isfinite(seconds)) seconds = 0;
    const double frame = std::clamp(std::round(seconds * format_.mSampleRate), 0.0, double(length_));
    seek_.store(int64_t(frame));
}

void AudioFilePlayer::finished() {
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> lock(handlerMutex_);
        handler = completion_;
    }
    if (handler) handler();
}

void AudioFilePlayer::renderChannel(AudioController* controller, const AudioTimeStamp*, uint32_t frames,
                                    AudioBufferList* audio) {
    if (!controller || !audio) return;
    const auto& target = controller->audioDescription();
    if (target.mSampleRate != format_.mSampleRate || target.mChannelsPerFrame != format_.mChannelsPerFrame) return;
    frames = std::min(frames, planes_.capacity());
    const uint32_t channels = format_.mChannelsPerFrame;

    const int64_t asked = seek_.exchange(-1);
    uint64_t position = asked >= 0 ? uint64_t(asked) : position_.load(std::memory_order_relaxed);
    bool ended = false;
    uint32_t i = 0;
    while (i < frames) {
        if (position >= length_) {
            if (loop_.load(std::memory_order_relaxed) && length_ > 0) {
                position = 0;
                continue;
            }
            ended = true;
            break;
        }
        const float* frame = samples_.data() + position * channels;
        for (uint32_t c = 0; c < channels; ++c) planes_[c][i] = frame[c];
        ++position;
        ++i;
    }
    for (uint32_t c = 0; c < channels; ++c) std::fill(planes_[c] + i, planes_[c] + frames, 0.0f);
    writePCM(target, planes_.planes(), frames, *audio, 0);

    if (ended) {
        playing_.store(false);
        position_.store(0);
        // The one post of the render side (it allocates): once per end of the file.
        std::weak_ptr<AudioFilePlayer> weak = weak_from_this();
        DispatchQueue::main()->async([weak] {
            if (auto self = weak.lock()) self->finished();
        });
    } else {
        position_.store(position, std::memory_order_relaxed);
    }
}

}  // namespace platform
