/*
 * Implements the audio devices: a sine tone source, a sound-file source that streams through
 * SoundFileStream, and a sink that keeps rendered frames in memory, plus helpers that describe
 * device errors and read a whole sound file at once. The sound-file input settles its channel
 * count from the file header at construction, again in setEngineChannels while closed, and again
 * on every open. open creates the stream and close releases it, both under controlMutex_, while
 * read takes no lock. MemorySink allocates on its first open only, and write publishes the kept
 * frame count with release ordering for channel() to acquire.
 */
#include <tidecast/platform/audio/AudioDevices.h>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

#include <tidecast/platform/audio/AudioHardware.h>
#include <tidecast/platform/audio/PCMBuffers.h>
#include "platform/audio/SoundFileLayout.h"
#include "platform/audio/SoundFileStream.h"

namespace platform {

namespace {

ErrorPtr deviceError(long code, std::string text) { return Error::make(kAudioDeviceErrorDomain, code, std::move(text)); }

}  // namespace

// Appends the reason string from userInfo when there is one; any_cast on a pointer yields null for
// a value that is not a std::string, so other types fall back to the bare description. Example:
// "Couldn't read the audio file" plus reason "it lasts 900 s, longer than the 600 s allowed" joins
// with ": ".
std::string describeAudioDeviceError(const Error& error) {
    const auto reason = error.userInfo.find(kAudioDeviceErrorReasonKey);
    if (reason != error.userInfo.end())
        if (const auto* text = std::any_cast<std::string>(&reason->second); text && !text->empty())
            return error.description + ": " + *text;
    return error.description;
}

// A channel count of 0 becomes 1, so read always writes at least one plane.
ToneInput::ToneInput(double frequency, double amplitude, uint32_t channels)
    : frequency_(frequency), amplitude_(amplitude), channels_(std::max<uint32_t>(1, channels)) {}

// The negated test also rejects NaN. step_ is the phase advance per frame: 440 Hz at 48000 Hz
// gives 2π·440/48000 ≈ 0.0576 rad.
ErrorPtr ToneInput::open(double sampleRate, uint32_t) {
    if (!(sampleRate > 0)) return deviceError(-50, "invalid sample rate");
    step_ = 2.0 * std::numbers::pi * frequency_ / sampleRate;
    return nullptr;
}

// Every channel gets the same sample. phase_ carries over between calls, so consecutive reads join
// without a click; planes must hold channels_ planes of at least `frames` samples.
bool ToneInput::read(float* const* planes, uint32_t frames) {
    for (uint32_t i = 0; i < frames; ++i) {
        const float v = float(amplitude_ * std::sin(phase_));
        for (uint32_t c = 0; c < channels_; ++c) planes[c][i] = v;
        phase_ += step_;
        if (phase_ >= 2.0 * std::numbers::pi) phase_ -= 2.0 * std::numbers::pi;
    }
    return true;
}

namespace {

// The device's channel count for a file on an engine of `engineChannels` (0: not said): the
// file's own, at most what the engine carries; the engine's count when the file has more and
// names the layout they are mixed down by (0 when the file cannot be read).
uint32_t deviceChannelsOf(const std::string& path, uint32_t engineChannels) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return 0;
    // A non-positive header count gives 0; anything larger than kMaxEngineChannels is cut to it.
    uint32_t channels = info.channels > 0 ? std::min(uint32_t(info.channels), kMaxEngineChannels) : 0;
    // Example: a 6-channel file on a 2-channel engine becomes 2 channels only if soundFileDownmix
    // finds a layout for it; otherwise it stays at 6.
    if (engineChannels > 0 && engineChannels < channels && !soundFileDownmix(file, info, engineChannels).empty())
        channels = engineChannels;
    sf_close(file);
    return channels;
}

}  // namespace

// Engine channels 0 here means only the kMaxEngineChannels cap applies; an unreadable file leaves
// channels_ at 0.
SoundFileInput::SoundFileInput(std::string path, bool loop)
    : path_(std::move(path)), loop_(loop), channels_(deviceChannelsOf(path_, 0)) {}

void SoundFileInput::setEngineChannels(uint32_t channels) {
    std::lock_guard<std::mutex> lock(controlMutex_);
    // Kept under the lock so that the next open uses it when it sizes the device.
    engineChannels_ = channels;
    // An open device keeps what it delivers until it is opened again.
    if (!stream_) channels_.store(deviceChannelsOf(path_, channels));
}

SoundFileInput::~SoundFileInput() = default;

// Decodes the whole file at `sampleRate` into one buffer of frames of decoder->channels() samples
// each. `samples` and `channels` are written only on success.
ErrorPtr readSoundFile(const std::string& path, double sampleRate, uint64_t maxSeconds, std::vector<float>& samples,
                       uint32_t& channels) {
    ErrorPtr error;
    auto decoder = SoundFileDecoder::open(path, sampleRate, 0, &error);
    if (!decoder) return error;
    // The decoder converts to `sampleRate`, so its frame count divided by that rate is the
    // duration. Example: 900 s against maxSeconds 600 fails with code 2 and the reason "it lasts
    // 900 s, longer than the 600 s allowed".
    const double seconds = double(decoder->lengthFrames()) / sampleRate;
    if (seconds > double(maxSeconds))
        return Error::make(kAudioDeviceErrorDomain, 2, "Couldn't read the audio file",
                           {{kAudioDeviceErrorReasonKey, "it lasts " + std::to_string(uint64_t(seconds)) +
                                                             " s, longer than the " + std::to_string(maxSeconds) +
                                                             " s allowed"}});
    // Sixteen frames of headroom beyond the reported length; the buffer is then cut to what was
    // actually read.
    std::vector<float> out(size_t(decoder->lengthFrames() + 16) * decoder->channels());
    const size_t got = decoder->read(out.data(), out.size() / decoder->channels());
    if (got == 0) return decoder->unreadable("its first frames cannot be read");
    out.resize(got * decoder->channels());
    channels = decoder->channels();
    samples = std::move(out);
    return nullptr;
}

ErrorPtr SoundFileInput::check(const std::string& path, double sampleRate) {
    ErrorPtr error;
    // Opens with the channel count the device itself would start with, so the check matches what
    // open later builds.
    auto decoder = SoundFileDecoder::open(path, sampleRate, deviceChannelsOf(path, 0), &error);
    if (!decoder) return error;
    // The header can promise what the file does not hold: its first frames must read.
    std::vector<float> probe(size_t(SoundFileStream::kBlockFrames) * decoder->channels());
    if (decoder->read(probe.data(), SoundFileStream::kBlockFrames) == 0)
        return decoder->unreadable("its first frames cannot be read");
    return nullptr;
}

ErrorPtr SoundFileInput::open(double sampleRate, uint32_t) {
    // close takes controlMutex_ itself and the mutex is not recursive, so it must run before the
    // lock below; it also clears the end and failure flags.
    close();
    std::lock_guard<std::mutex> lock(controlMutex_);
    // The file may have changed since the device was made; the engine reads channels() anew.
    const uint32_t channels = deviceChannelsOf(path_, engineChannels_);
    // Stored before the stream opens, so channels() stays current even when the open fails.
    channels_.store(channels);
    ErrorPtr error;
    stream_ = SoundFileStream::open(path_, sampleRate, channels, loop_, kBufferSeconds, &error);
    if (!stream_) return error;
    // The stream's own count replaces the requested one once it exists.
    channels_.store(stream_->channels());
    wait_ = AudioHardware::renderMode() == AudioRenderMode::Manual;
    return nullptr;
}

// Returns false with no stream or after a failure; failed_ and ended_ stay set until close. After
// the end, each stream channel is filled with silence and the call still succeeds.
bool SoundFileInput::read(float* const* planes, uint32_t frames) {
    if (!stream_ || failed_) return false;
    if (ended_) {
        for (uint32_t c = 0; c < stream_->channels(); ++c) std::fill(planes[c], planes[c] + frames, 0.0f);
        return true;
    }
    const SoundFileStream::Played played = stream_->play(planes, frames, wait_);
    failed_ = played.failed;
    ended_ = played.ended;
    return !failed_;
}

void SoundFileInput::close() {
    std::lock_guard<std::mutex> lock(controlMutex_);
    stream_.reset();  // the channel count stays known
    ended_ = failed_ = false;
}

// Both queries give 0 while no stream is open.
uint64_t SoundFileInput::lengthFrames() const { return stream_ ? stream_->lengthFrames() : 0; }

uint64_t SoundFileInput::underrunCount() const { return stream_ ? stream_->underrunCount() : 0; }

MemorySink::MemorySink(uint64_t capacityFrames) : capacity_(capacityFrames) {}

// Only the first open allocates. Later opens keep the buffer, its contents and its channel count,
// whatever `channels` they pass.
ErrorPtr MemorySink::open(double, uint32_t channels, uint32_t) {
    if (channels_.load() == 0) {
        samples_.assign(size_t(capacity_) * channels, 0.0f);
        channels_ = channels;
    }
    return nullptr;
}

// Copies at most the room left; extra input channels are dropped and missing ones are written as
// zeros. written_ counts every frame offered. Example: capacity 1000, 900 kept, 256 frames → room
// 100, kept_ becomes 1000, written_ grows by 256.
void MemorySink::write(const float* const* planes, uint32_t channels, uint32_t frames) {
    const uint32_t kept = channels_.load(std::memory_order_relaxed);
    const uint64_t at = kept_.load(std::memory_order_relaxed);
    const uint64_t room = at < capacity_ ? std::min<uint64_t>(frames, capacity_ - at) : 0;
    for (uint64_t i = 0; i < room; ++i)
        for (uint32_t c = 0; c < kept; ++c) samples_[(at + i) * kept + c] = c < channels ? planes[c][i] : 0.0f;
    // Release pairs with the acquire in channel(), so a reader sees the samples before the count
    // that covers them.
    kept_.store(at + room, std::memory_order_release);
    written_.fetch_add(frames, std::memory_order_relaxed);
}

// Gives an empty vector for a channel at or past the count, including before any open, when the
// count is 0.
std::vector<float> MemorySink::channel(uint32_t channel) const {
    const uint32_t count = channels_.load();
    const uint64_t frames = kept_.load(std::memory_order_acquire);
    std::vector<float> out;
    if (channel >= count) return out;
    out.reserve(frames);
    for (uint64_t i = 0; i < frames; ++i) out.push_back(samples_[i * count + channel]);
    return out;
}

}  // namespace platform
