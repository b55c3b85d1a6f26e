#include "platform/audio/SoundFileStream.h"

#include <sndfile.h>
#include <samplerate.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include <pthread.h>

#include <tidecast/platform/audio/AudioDevices.h>
#include "platform/audio/SoundFileFaults.h"
#include "platform/audio/SoundFileLayout.h"
#include "platform/runtime/ProcessExit.h"

namespace platform {

namespace {

// File frames read at a time by the decoder.
constexpr size_t kChunkFrames = 1024;
// Blocks one stream refills before the feeder turns to the next stream.
constexpr int kBlocksPerPass = 8;
// How long a renderer driven by hand waits for the feeder before it takes silence.
constexpr auto kHandRenderWait = std::chrono::seconds(10);

ErrorPtr soundFileError(long code, const char* description, const std::string& reason) {
    std::map<std::string, std::any> info;
    if (!reason.empty()) info[kAudioDeviceErrorReasonKey] = reason;
    return Error::make(kAudioDeviceErrorDomain, code, description, std::move(info));
}

// libsndfile's own words, without their closing full stop (they are put inside a sentence).
std::string libraryReason(SNDFILE* file) {
    std::string text = sf_strerror(file);
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string hertz(double rate) {
    char text[48];
    std::snprintf(text, sizeof text, "%.10g Hz", rate);
    return text;
}

// Seek requests: a 24-bit epoch above a 40-bit frame (2^40 frames: 260 days at 48 kHz).
constexpr int kFrameBits = 40;
constexpr uint64_t kFrameMask = (uint64_t(1) << kFrameBits) - 1;
uint32_t epochOf(uint64_t request) { return uint32_t(request >> kFrameBits); }
uint64_t frameOf(uint64_t request) { return request & kFrameMask; }

}  // namespace

// --- the feeder ---

// One thread refills the rings of every open stream. The render side wakes it through an
// atomic (a futex wake, no lock); it sleeps when no ring has room. At process exit it is
// stopped and joined with the audio engines (ProcessExit).
class SoundFileFeeder {
public:
    static SoundFileFeeder& shared() {
        static SoundFileFeeder* feeder = [] {
            auto* f = new SoundFileFeeder();  // never destroyed: the exit handler uses it
            ProcessExit::addEngineStop([f] { f->stop(); });
            ProcessExit::armAfterLibraryInit();
            return f;
        }();
        return *feeder;
    }

    void add(SoundFileStream* stream) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!thread_.joinable() && !stopped_ && !ProcessExit::exiting()) {
                thread_ = std::thread([this] { run(); });
                pthread_setname_np(thread_.native_handle(), kSoundFileFeederThreadName);
            }
            streams_.push_back(stream);
        }
        wake();
    }

    // Returns once no refill of `stream` is under way; the feeder forgets it.
    void remove(SoundFileStream* stream) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase(streams_, stream);
    }

    void wake() {
        wakes_.fetch_add(1, std::memory_order_release);
        wakes_.notify_one();
    }

private:
    void run() {
        for (;;) {
            const uint32_t seen = wakes_.load(std::memory_order_acquire);
            bool busy = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopped_) return;
                for (SoundFileStream* s : streams_)
                    for (int i = 0; i < kBlocksPerPass && s->fill(); ++i) busy = true;
            }
            if (!busy) wakes_.wait(seen, std::memory_order_acquire);
        }
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        wake();
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

    std::mutex mutex_;  // the stream list and each refill; never taken on the render side
    std::vector<SoundFileStream*> streams_;
    std::thread thread_;
    bool stopped_ = false;
    std::atomic<uint32_t> wakes_{0};
};

// --- the decoder ---

struct SoundFileDecoder::Handles {
    SNDFILE* file = nullptr;
    SRC_STATE* resampler = nullptr;
    ~Handles() {
        if (resampler) src_delete(resampler);
        if (file) sf_close(file);
    }
};

std::unique_ptr<SoundFileDecoder> SoundFileDecoder::open(const std::string& path, double sampleRate,
                                                         uint32_t channels, ErrorPtr* error) {
    auto fail = [error](ErrorPtr e) -> std::unique_ptr<SoundFileDecoder> {
        if (error) *error = std::move(e);
        return nullptr;
    };
    if (!(sampleRate > 0) || !std::isfinite(sampleRate)) return fail(Error::make(kAudioDeviceErrorDomain, -50, "invalid sample rate"));
    std::unique_ptr<SoundFileDecoder> d(new SoundFileDecoder());
    d->h_ = std::make_unique<Handles>();
    SF_INFO info{};
    d->h_->file = sf_open(path.c_str(), SFM_READ, &info);
    if (!d->h_->file) {
        // libsndfile's words for an empty file, or a WAV without sound, at 0 Hz or damaged,
        // say nothing a user can act on (or call a damaged WAV one without sound): the file
        // itself does.
        const std::string library = libraryReason(nullptr);
        if (auto fault = soundFileRefusal(path))
            return fail(soundFileError(fault->code, fault->description.c_str(), fault->reason));
        return fail(soundFileError(1, "Couldn't open the audio file", library));
    }
    if (info.channels <= 0) return fail(soundFileError(2, "Couldn't read the audio file", "its header gives no channels"));
    if (info.samplerate <= 0)
        return fail(soundFileError(2, "Couldn't read the audio file", "its header gives no sample rate"));
    if (info.frames <= 0) {
        // libsndfile counts 0 frames alike for a WAV without sound and for one whose header
        // announces none with sound after it: the file's chunks tell them apart.
        if (auto fault = soundFileWithoutFrames(path))
            return fail(soundFileError(fault->code, fault->description.c_str(), fault->reason));
        return fail(soundFileError(2, "This audio file is empty",
                                   "its sound data is missing (no frame of it is in the file)"));
    }
    d->fileChannels_ = uint32_t(info.channels);
    d->channels_ = channels ? channels : d->fileChannels_;
    d->fileRate_ = double(info.samplerate);
    d->fileFrames_ = uint64_t(info.frames);
    d->ratio_ = sampleRate / d->fileRate_;
    if (d->ratio_ != 1.0) {
        if (!src_is_valid_ratio(d->ratio_))
            return fail(soundFileError(2, "Couldn't read the audio file",
                                       "its sample rate of " + hertz(d->fileRate_) + " cannot be converted to " +
                                           hertz(sampleRate) + " (at most 256 times up or down)"));
        int code = 0;
        d->h_->resampler = src_new(SRC_SINC_MEDIUM_QUALITY, int(d->channels_), &code);
        if (!d->h_->resampler)
            return fail(soundFileError(2, "Couldn't read the audio file",
                                       std::string("the sample-rate converter refused it: ") + src_strerror(code)));
    }
    d->length_ = uint64_t(std::llround(double(d->fileFrames_) * d->ratio_));
    d->raw_.resize(kChunkFrames * d->fileChannels_);
    d->mapped_.resize(kChunkFrames * d->channels_);
    if (d->channels_ < d->fileChannels_) d->downmix_ = soundFileDownmix(d->h_->file, info, d->channels_);
    if (d->channels_ != d->fileChannels_ && d->downmix_.empty()) {
        d->filePlanes_ = FloatPlanes(d->fileChannels_, kChunkFrames);
        d->targetPlanes_ = FloatPlanes(d->channels_, kChunkFrames);
    }
    return d;
}

SoundFileDecoder::~SoundFileDecoder() = default;

ErrorPtr SoundFileDecoder::unreadable(const std::string& what) const {
    std::string reason = what;
    if (sf_error(h_->file) != SF_ERR_NO_ERROR) reason += " (" + libraryReason(h_->file) + ")";
    return soundFileError(2, "Couldn't read the audio file", reason);
}

// Reads the next chunk of the file into mapped_, in the target channels; false at the end
// of the file (or on a read error, which sets failed_).
bool SoundFileDecoder::refill() {
    mappedAt_ = mappedFrames_ = 0;
    const sf_count_t got = sf_readf_float(h_->file, raw_.data(), sf_count_t(kChunkFrames));
    if (got <= 0) {
        inputEnded_ = true;
        if (sf_error(h_->file) != SF_ERR_NO_ERROR) failed_ = true;
        return false;
    }
    const auto frames = uint32_t(got);
    if (fileChannels_ == channels_) {
        std::copy_n(raw_.data(), size_t(frames) * channels_, mapped_.data());
    } else if (!downmix_.empty()) {
        // By the file's layout: each target channel weighs every file channel.
        for (uint32_t i = 0; i < frames; ++i) {
            const float* in = raw_.data() + size_t(i) * fileChannels_;
            float* out = mapped_.data() + size_t(i) * channels_;
            for (uint32_t t = 0; t < channels_; ++t) {
                const float* row = downmix_.data() + size_t(t) * fileChannels_;
                float sum = 0;
                for (uint32_t c = 0; c < fileChannels_; ++c) sum += row[c] * in[c];
                out[t] = sum;
            }
        }
    } else {
        // Through planes: mapChannels averages many channels into few (a file that names no
        // layout), or spreads few to many.
        FloatPlanes& in = filePlanes_;
        FloatPlanes& out = targetPlanes_;
        for (uint32_t i = 0; i < frames; ++i)
            for (uint32_t c = 0; c < fileChannels_; ++c) in[c][i] = raw_[size_t(i) * fileChannels_ + c];
        mapChannels(in.planes(), fileChannels_, out.planes(), channels_, frames);
        for (uint32_t i = 0; i < frames; ++i)
            for (uint32_t c = 0; c < channels_; ++c) mapped_[size_t(i) * channels_ + c] = out[c][i];
    }
    mappedFrames_ = frames;
    return true;
}

size_t SoundFileDecoder::read(float* out, size_t frames) {
    size_t done = 0;
    while (done < frames && !failed_) {
        if (mappedAt_ == mappedFrames_ && !inputEnded_) refill();
        const size_t available = mappedFrames_ - mappedAt_;
        if (!h_->resampler) {
            const size_t n = std::min(available, frames - done);
            if (n == 0) break;  // the end of the file
            std::copy_n(mapped_.data() + mappedAt_ * channels_, n * channels_, out + done * channels_);
            mappedAt_ += n;
            done += n;
            continue;
        }
        SRC_DATA data{};
        data.data_in = mapped_.data() + mappedAt_ * channels_;
        data.input_frames = long(available);
        data.data_out = out + done * channels_;
        data.output_frames = long(frames - done);
        data.end_of_input = inputEnded_ ? 1 : 0;
        data.src_ratio = ratio_;
        if (src_process(h_->resampler, &data) != 0) {
            failed_ = true;
            break;
        }
        mappedAt_ += size_t(data.input_frames_used);
        done += size_t(data.output_frames_gen);
        if (inputEnded_ && data.output_frames_gen == 0 && mappedAt_ == mappedFrames_) break;  // flushed
    }
    return done;
}

void SoundFileDecoder::seek(uint64_t frame) {
    const uint64_t fileFrame = std::min<uint64_t>(fileFrames_, uint64_t(std::llround(double(frame) / ratio_)));
    mappedAt_ = mappedFrames_ = 0;
    failed_ = false;
    inputEnded_ = sf_seek(h_->file, sf_count_t(fileFrame), SEEK_SET) < 0;  // beyond what the file holds: its end
    if (h_->resampler) src_reset(h_->resampler);
}

// --- the stream ---

std::unique_ptr<SoundFileStream> SoundFileStream::open(const std::string& path, double sampleRate, uint32_t channels,
                                                       bool loop, double bufferSeconds, ErrorPtr* error) {
    auto decoder = SoundFileDecoder::open(path, sampleRate, channels, error);
    if (!decoder) return nullptr;
    std::unique_ptr<SoundFileStream> stream(new SoundFileStream(std::move(decoder), sampleRate, loop, bufferSeconds));
    // The first blocks are decoded here, before the feeder knows the stream.
    while (stream->fill()) {}
    const Block& first = stream->blocks_[0];
    if (first.frames == 0) {
        if (error) *error = stream->decoder_->unreadable("its first frames cannot be read");
        return nullptr;
    }
    SoundFileFeeder::shared().add(stream.get());
    return stream;
}

SoundFileStream::SoundFileStream(std::unique_ptr<SoundFileDecoder> decoder, double sampleRate, bool loop,
                                 double bufferSeconds)
    : decoder_(std::move(decoder)), channels_(decoder_->channels()), sampleRate_(sampleRate),
      length_(decoder_->lengthFrames()), loop_(loop) {
    const double frames = std::clamp(bufferSeconds, 0.1, 60.0) * sampleRate;
    const auto count = size_t(std::ceil(frames / kBlockFrames)) + 1;
    blocks_.resize(count);
    samples_.resize(count * kBlockFrames * channels_);
}

SoundFileStream::~SoundFileStream() { SoundFileFeeder::shared().remove(this); }

void SoundFileStream::seek(uint64_t frame) {
    frame = std::min(frame, kFrameMask);
    uint64_t old = request_.load();
    while (!request_.compare_exchange_weak(old, (uint64_t(epochOf(old) + 1) << kFrameBits) | frame)) {}
    SoundFileFeeder::shared().wake();
}

uint64_t SoundFileStream::position() const {
    const uint64_t request = request_.load(std::memory_order_acquire);
    if (epochOf(request) != readEpoch_.load(std::memory_order_acquire)) return frameOf(request);
    return position_.load(std::memory_order_relaxed);
}

bool SoundFileStream::fill() {
    const uint64_t at = written_.load(std::memory_order_relaxed);
    if (at - taken_.load(std::memory_order_acquire) >= blocks_.size()) return false;  // full
    const uint64_t request = request_.load(std::memory_order_acquire);
    if (epochOf(request) != feederEpoch_) {
        feederEpoch_ = epochOf(request);
        feederNext_ = std::min(frameOf(request), length_);
        decoder_->seek(feederNext_);
        feederIdle_ = false;
        passFrames_ = feederNext_ == 0 ? 0 : 1;  // only a pass from the start can show a file without frames
    }
    if (feederIdle_) return false;

    const size_t slot = size_t(at % blocks_.size());
    Block& b = blocks_[slot];
    const size_t n = decoder_->read(samplesOf(slot), kBlockFrames);
    b = Block{feederEpoch_, feederNext_, uint32_t(n)};
    feederNext_ += n;
    passFrames_ += n;
    if (decoder_->failed()) {
        b.failed = true;
        feederIdle_ = true;
    } else if (n < kBlockFrames) {
        b.end = true;
        if (!loop_.load()) {
            feederIdle_ = true;
        } else if (passFrames_ == 0) {
            b.failed = true;  // a whole pass from the start gave nothing: looping would spin
            feederIdle_ = true;
        } else {
            b.wrapped = true;
            decoder_->seek(0);
            feederNext_ = 0;
            passFrames_ = 0;
        }
    }
    written_.store(at + 1, std::memory_order_release);
    return true;
}

SoundFileStream::Played SoundFileStream::play(float* const* planes, uint32_t frames, bool wait) {
    Played p;
    while (p.frames < frames) {
        const Read r = read(planes, p.frames, frames - p.frames, wait);
        p.frames += r.frames;
        if (r.failed) {
            p.failed = true;
            break;
        }
        if (r.end) {
            if (!loop_.load(std::memory_order_relaxed)) {
                p.ended = true;
                break;
            }
            if (!r.wrapped) seek(0);  // looping was switched on after the feeder passed the end
            continue;
        }
        if (p.frames < frames) break;  // the ring ran dry
    }
    for (uint32_t c = 0; c < channels_; ++c) std::fill(planes[c] + p.frames, planes[c] + frames, 0.0f);
    return p;
}

SoundFileStream::Read SoundFileStream::read(float* const* planes, uint32_t offset, uint32_t frames, bool wait) {
    Read r;
    const size_t count = blocks_.size();
    while (r.frames < frames) {
        // Looked at for every block: a seek that comes while this call runs (or waits for
        // the feeder) makes the blocks decoded for it the ones to take, and what was decoded
        // before it the ones to skip.
        const uint32_t epoch = epochOf(request_.load(std::memory_order_acquire));
        const uint64_t t = taken_.load(std::memory_order_relaxed);
        if (t == written_.load(std::memory_order_acquire)) {
            if (wait) {
                // Driven by hand: no deadline to keep, so wait for the feeder (bounded).
                const auto until = std::chrono::steady_clock::now() + kHandRenderWait;
                while (t == written_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                if (t != written_.load(std::memory_order_acquire)) continue;
            }
            underruns_.fetch_add(1, std::memory_order_relaxed);
            break;
        }
        const size_t slot = size_t(t % count);
        const Block& b = blocks_[slot];
        if (b.epoch != epoch) {  // decoded before a seek
            offset_ = 0;
            taken_.store(t + 1, std::memory_order_release);
            SoundFileFeeder::shared().wake();
            continue;
        }
        const uint32_t n = std::min(b.frames - offset_, frames - r.frames);
        const float* from = samplesOf(slot) + size_t(offset_) * channels_;
        for (uint32_t c = 0; c < channels_; ++c) {
            float* to = planes[c] + offset + r.frames;
            for (uint32_t i = 0; i < n; ++i) to[i] = from[size_t(i) * channels_ + c];
        }
        offset_ += n;
        r.frames += n;
        position_.store(b.start + offset_, std::memory_order_relaxed);
        readEpoch_.store(epoch, std::memory_order_release);
        if (offset_ < b.frames) continue;
        const Block done = b;
        offset_ = 0;
        taken_.store(t + 1, std::memory_order_release);
        SoundFileFeeder::shared().wake();
        if (done.failed) {
            r.failed = true;
            break;
        }
        if (done.end) {
            r.end = true;
            r.wrapped = done.wrapped;
            break;
        }
    }
    return r;
}

}  // namespace platform
