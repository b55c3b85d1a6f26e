#include <tidecast/platform/audio/AudioDevices.h>

#include <sndfile.h>
#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace platform {

namespace {

ErrorPtr deviceError(long code, std::string text) { return Error::make(kAudioDeviceErrorDomain, code, std::move(text)); }

using SoundFile = std::unique_ptr<SNDFILE, int (*)(SNDFILE*)>;

// Opens a sound file and checks what its header promises: channels, a rate and 1 ..
// `maxSeconds` of frames. The error, else null with `file` and `info` set.
ErrorPtr openSoundFile(const std::string& path, uint64_t maxSeconds, SoundFile& file, SF_INFO& info) {
    info = SF_INFO{};
    file.reset(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) return deviceError(1, "Couldn't open the audio file");
    if (info.channels <= 0 || info.samplerate <= 0) return deviceError(2, "Couldn't read the audio file");
    if (info.frames <= 0) return deviceError(2, "This audio file is empty");
    if (uint64_t(info.frames) > maxSeconds * uint64_t(info.samplerate))
        return deviceError(2, "Couldn't read the audio file");
    return nullptr;
}

}  // namespace

ToneInput::ToneInput(double frequency, double amplitude, uint32_t channels)
    : frequency_(frequency), amplitude_(amplitude), channels_(std::max<uint32_t>(1, channels)) {}

ErrorPtr ToneInput::open(double sampleRate, uint32_t) {
    if (!(sampleRate > 0)) return deviceError(-50, "invalid sample rate");
    step_ = 2.0 * std::numbers::pi * frequency_ / sampleRate;
    return nullptr;
}

bool ToneInput::read(float* const* planes, uint32_t frames) {
    for (uint32_t i = 0; i < frames; ++i) {
        const float v = float(amplitude_ * std::sin(phase_));
        for (uint32_t c = 0; c < channels_; ++c) planes[c][i] = v;
        phase_ += step_;
        if (phase_ >= 2.0 * std::numbers::pi) phase_ -= 2.0 * std::numbers::pi;
    }
    return true;
}

SoundFileInput::SoundFileInput(std::string path, bool loop) : path_(std::move(path)), loop_(loop) {
    // The channel count is known before the file is read, as a device's would be.
    SF_INFO info{};
    if (SNDFILE* file = sf_open(path_.c_str(), SFM_READ, &info)) {
        if (info.channels > 0) channels_ = uint32_t(info.channels);
        sf_close(file);
    }
}

ErrorPtr readSoundFile(const std::string& path, double sampleRate, uint64_t maxSeconds, std::vector<float>& samples,
                       uint32_t& channels) {
    if (!(sampleRate > 0)) return deviceError(-50, "invalid sample rate");
    SF_INFO info{};
    SoundFile file(nullptr, sf_close);
    if (auto error = openSoundFile(path, maxSeconds, file, info)) return error;
    const auto fileChannels = uint32_t(info.channels);
    std::vector<float> raw(size_t(info.frames) * fileChannels);
    const sf_count_t got = sf_readf_float(file.get(), raw.data(), info.frames);
    if (got <= 0) return deviceError(2, "Couldn't read the audio file");
    raw.resize(size_t(got) * fileChannels);

    if (double(info.samplerate) != sampleRate) {
        const double ratio = sampleRate / double(info.samplerate);
        std::vector<float> out(size_t(std::ceil(double(got) * ratio) + 16) * fileChannels);
        SRC_DATA data{};
        data.data_in = raw.data();
        data.input_frames = long(got);
        data.data_out = out.data();
        data.output_frames = long(out.size() / fileChannels);
        data.src_ratio = ratio;
        if (src_simple(&data, SRC_SINC_MEDIUM_QUALITY, int(fileChannels)) != 0 || data.output_frames_gen <= 0)
            return deviceError(2, "Couldn't read the audio file");
        out.resize(size_t(data.output_frames_gen) * fileChannels);
        raw = std::move(out);
    }
    channels = fileChannels;
    samples = std::move(raw);
    return nullptr;
}

ErrorPtr SoundFileInput::check(const std::string& path) {
    SF_INFO info{};
    SoundFile file(nullptr, sf_close);
    if (auto error = openSoundFile(path, kMaxSeconds, file, info)) return error;
    // The header can promise what the file does not hold: its first frames must read.
    constexpr sf_count_t kProbeFrames = 1024;
    std::vector<float> probe(size_t(kProbeFrames) * uint32_t(info.channels));
    if (sf_readf_float(file.get(), probe.data(), std::min<sf_count_t>(kProbeFrames, info.frames)) <= 0)
        return deviceError(2, "Couldn't read the audio file");
    return nullptr;
}

ErrorPtr SoundFileInput::open(double sampleRate, uint32_t) {
    close();
    uint32_t channels = 0;
    if (auto error = readSoundFile(path_, sampleRate, kMaxSeconds, samples_, channels)) return error;
    channels_ = channels;
    length_ = samples_.size() / channels_;
    position_ = 0;
    return nullptr;
}

bool SoundFileInput::read(float* const* planes, uint32_t frames) {
    if (length_ == 0) return false;
    for (uint32_t i = 0; i < frames; ++i) {
        if (position_ >= length_) {
            if (!loop_) {
                for (uint32_t c = 0; c < channels_; ++c) std::fill(planes[c] + i, planes[c] + frames, 0.0f);
                return true;
            }
            position_ = 0;
        }
        const float* frame = samples_.data() + position_ * channels_;
        for (uint32_t c = 0; c < channels_; ++c) planes[c][i] = frame[c];
        ++position_;
    }
    return true;
}

void SoundFileInput::close() {
    samples_.clear();  // the channel count stays known
    samples_.shrink_to_fit();
    length_ = position_ = 0;
}

MemorySink::MemorySink(uint64_t capacityFrames) : capacity_(capacityFrames) {}

ErrorPtr MemorySink::open(double, uint32_t channels, uint32_t) {
    if (channels_.load() == 0) {
        samples_.assign(size_t(capacity_) * channels, 0.0f);
        channels_ = channels;
    }
    return nullptr;
}

void MemorySink::write(const float* const* planes, uint32_t channels, uint32_t frames) {
    const uint32_t kept = channels_.load(std::memory_order_relaxed);
    const uint64_t at = kept_.load(std::memory_order_relaxed);
    const uint64_t room = at < capacity_ ? std::min<uint64_t>(frames, capacity_ - at) : 0;
    for (uint64_t i = 0; i < room; ++i)
        for (uint32_t c = 0; c < kept; ++c) samples_[(at + i) * kept + c] = c < channels ? planes[c][i] : 0.0f;
    kept_.store(at + room, std::memory_order_release);
    written_.fetch_add(frames, std::memory_order_relaxed);
}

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
