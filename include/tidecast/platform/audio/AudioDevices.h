#pragma once
// The sound hardware the engine drives, as devices a test or a program picks.
//  Inputs (what the microphone hears): ToneInput, a sine at a frequency and level;
//  SoundFileInput, a sound file read with libsndfile as it plays, brought to the engine's
//  rate with libsamplerate and to at most the engine's channels (mixed down by the file's
//  layout), looping or ending in silence.
//  Outputs (what the speaker plays): MemorySink keeps what it was given up to a capacity
//  (for tests), NullSink drops everything.
// open/close run on a control thread while the engine is stopped; read/write run on the
// render thread and neither allocate nor lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tidecast/Export.h>
#include <tidecast/platform/runtime/Error.h>

namespace platform {

inline constexpr char kAudioDeviceErrorDomain[] = "platform.audio.device";

class TIDECAST_API AudioInputDevice {
public:
    virtual ~AudioInputDevice() = default;
    // The channel count of the engine that is about to use the device (its client format's),
    // told before it reads channels() and again before open. A device that can bring its
    // channels down to that count better than the engine's average (a sound file that names
    // its layout) delivers that many from its next open; the default ignores it.
    virtual void setEngineChannels(uint32_t channels) { (void)channels; }
    virtual uint32_t channels() const = 0;
    // Prepares to deliver audio at `sampleRate`, at most `maxFrames` frames per read.
    virtual ErrorPtr open(double sampleRate, uint32_t maxFrames) = 0;
    // Fills `frames` frames of every plane (one per channel, full scale +-1). False when the
    // device failed; the engine then renders silence and reports an error.
    virtual bool read(float* const* planes, uint32_t frames) = 0;
    virtual void close() {}
};

class TIDECAST_API ToneInput : public AudioInputDevice {
public:
    // `amplitude` is the peak, 0..1 of full scale; every channel carries the same tone.
    ToneInput(double frequency, double amplitude, uint32_t channels = 1);
    uint32_t channels() const override { return channels_; }
    ErrorPtr open(double sampleRate, uint32_t maxFrames) override;
    bool read(float* const* planes, uint32_t frames) override;

private:
    double frequency_;
    double amplitude_;
    uint32_t channels_;
    double step_ = 0;
    double phase_ = 0;
};

class SoundFileStream;

class TIDECAST_API SoundFileInput : public AudioInputDevice {
public:
    // Looks at the file's header for its channel count (0 when it cannot be read).
    explicit SoundFileInput(std::string path, bool loop = true);
    ~SoundFileInput() override;
    // Whether `path` can be played on an engine running at `sampleRate` (the library's
    // microphone runs its engine at 16000 Hz), without reading all of it: the error open()
    // gives for a file that is missing, not a sound file, damaged, empty or at a rate that
    // cannot be converted (its header and its first frames are read), else null. A host asks
    // before it offers the file as a microphone; an engine started with such a file fails its
    // start with that error.
    static ErrorPtr check(const std::string& path, double sampleRate = 16000.0);
    // The channels it delivers: the file's own, at most kMaxEngineChannels. A file with more
    // channels than the engine (setEngineChannels) that names their layout is mixed down to
    // the engine's count with the standard downmix coefficients (a tone in the centre of a
    // 5.1 or 7.1 file keeps its level in mono, and is 3 dB lower on each side of stereo). A
    // file that names no layout is averaged: down to kMaxEngineChannels here (channel c the
    // average of the file's channels c, c + 8, c + 16, ...), then by the engine. Fixed while
    // open; a change takes effect at the next open.
    void setEngineChannels(uint32_t channels) override;
    uint32_t channels() const override { return channels_.load(std::memory_order_relaxed); }
    // Opens the file and decodes its first seconds; from then on it is read as it plays,
    // through a ring of about kBufferSeconds that a feeder thread keeps full ahead of the
    // render thread, so memory does not grow with the file's length. An error for a file
    // that is missing, unreadable, empty, without channels or at a rate that cannot be
    // converted to `sampleRate`.
    ErrorPtr open(double sampleRate, uint32_t maxFrames) override;
    // Never touches the file: what the ring holds, silence for what it does not (an underrun,
    // counted) and, without looping, silence after the end. False once the file cannot be
    // read any further.
    bool read(float* const* planes, uint32_t frames) override;
    void close() override;
    // Frames at the engine's rate (after open), as the file's header announces them.
    uint64_t lengthFrames() const;
    // Render cycles that found the ring dry since open.
    uint64_t underrunCount() const;

    static constexpr double kBufferSeconds = 2.0;

private:
    std::string path_;
    bool loop_;
    std::mutex controlMutex_;      // the control side only: the engine's count, open and close
    uint32_t engineChannels_ = 0;  // 0 until an engine says
    std::atomic<uint32_t> channels_{0};  // delivered (read on the render thread)
    std::unique_ptr<SoundFileStream> stream_;
    bool wait_ = false;  // rendered by hand: wait for the feeder rather than take silence
    bool ended_ = false;
    bool failed_ = false;
};

// Key of an audio-device error's userInfo entry (a std::string) that says why a sound file
// cannot be played, e.g. "its sample rate of 1 Hz cannot be converted to 16000 Hz (at most
// 256 times up or down)"; the description stays one of the three fixed texts below.
inline constexpr char kAudioDeviceErrorReasonKey[] = "reason";
// "<description>: <reason>", or the description alone when the error gives no reason.
TIDECAST_API std::string describeAudioDeviceError(const Error& error);

// Reads a whole sound file (libsndfile) into interleaved floats at `sampleRate` (converted
// with libsamplerate when the file has another rate), with the file's channel count. Errors
// (domain kAudioDeviceErrorDomain, each with its reason under kAudioDeviceErrorReasonKey):
// 1 "Couldn't open the audio file" (missing, not a sound file), 2 "Couldn't read the audio
// file" (unreadable, no channels, a sample rate of 0 or one that cannot be converted, a WAV
// header announcing no data before its sound, longer than `maxSeconds`), 2 "This audio file
// is empty" (0 bytes, or no sound in it); -50 for a rate that is not positive.
TIDECAST_API ErrorPtr readSoundFile(const std::string& path, double sampleRate, uint64_t maxSeconds,
                                    std::vector<float>& samples, uint32_t& channels);

class TIDECAST_API AudioOutputDevice {
public:
    virtual ~AudioOutputDevice() = default;
    virtual ErrorPtr open(double sampleRate, uint32_t channels, uint32_t maxFrames) = 0;
    virtual void write(const float* const* planes, uint32_t channels, uint32_t frames) = 0;
    virtual void close() {}
};

class TIDECAST_API NullSink : public AudioOutputDevice {
public:
    ErrorPtr open(double, uint32_t, uint32_t) override { return nullptr; }
    void write(const float* const*, uint32_t, uint32_t) override {}
};

// Keeps the first `capacityFrames` frames written (interleaved, the channel count of the
// first open); later frames are counted but dropped. Readable from any thread while the
// engine writes.
class TIDECAST_API MemorySink : public AudioOutputDevice {
public:
    explicit MemorySink(uint64_t capacityFrames);
    ErrorPtr open(double sampleRate, uint32_t channels, uint32_t maxFrames) override;
    void write(const float* const* planes, uint32_t channels, uint32_t frames) override;

    uint32_t channels() const { return channels_.load(); }
    uint64_t framesWritten() const { return written_.load(); }
    // One channel of what was kept.
    std::vector<float> channel(uint32_t channel) const;

private:
    uint64_t capacity_;
    std::vector<float> samples_;
    std::atomic<uint32_t> channels_{0};
    std::atomic<uint64_t> kept_{0};
    std::atomic<uint64_t> written_{0};
};

}  // namespace platform
