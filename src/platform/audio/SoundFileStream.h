#pragma once
// Sound files read as they play, for the sound-file input and the file player.
//  - SoundFileDecoder reads a file (libsndfile) chunk by chunk as interleaved floats at a
//    target rate (libsamplerate, streaming) and channel count, from any position: a file of
//    more channels is mixed down by its layout (SoundFileLayout.h), or averaged with
//    mapChannels when it names none; a file of fewer is spread up with mapChannels. It does
//    file I/O: never on the render thread.
//  - SoundFileStream keeps a bounded ring of decoded blocks ahead of the render thread. One
//    process-wide feeder thread refills every open stream's ring; the render side takes
//    blocks without allocating, locking or touching the file, and wakes the feeder through
//    an atomic. Memory stays the ring's whatever the file's length.
//  - A seek (from any thread, the render thread included) drops what the ring holds and the
//    feeder refills from the new position; a read under way (one that waits for the feeder
//    too) goes on with the blocks decoded for it. At the end of the file the feeder marks
//    the block and, when looping, goes on from the start.
//  - When the ring runs dry the render side gets fewer frames (an underrun, counted); a
//    renderer driven by hand (tests) may instead wait for the feeder.
// Errors (domain kAudioDeviceErrorDomain) carry the reason under kAudioDeviceErrorReasonKey.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tidecast/platform/audio/PCMBuffers.h>
#include <tidecast/platform/runtime/Error.h>

namespace platform {

// The feeder thread's name, as the system shows it.
inline constexpr char kSoundFileFeederThreadName[] = "tc.soundfile";

class SoundFileDecoder {
public:
    // Null with `error` set for a file that cannot be played at `sampleRate` (see
    // AudioDevices.h for the errors); `channels` 0 keeps the file's own count.
    static std::unique_ptr<SoundFileDecoder> open(const std::string& path, double sampleRate, uint32_t channels,
                                                  ErrorPtr* error);
    ~SoundFileDecoder();
    SoundFileDecoder(const SoundFileDecoder&) = delete;
    SoundFileDecoder& operator=(const SoundFileDecoder&) = delete;

    uint32_t channels() const { return channels_; }
    uint32_t fileChannels() const { return fileChannels_; }
    double fileRate() const { return fileRate_; }
    // The length at the target rate that the header announces.
    uint64_t lengthFrames() const { return length_; }
    // Up to `frames` frames into `out` (interleaved, channels()); fewer only at the end of
    // the file. failed() tells a read error from the end.
    size_t read(float* out, size_t frames);
    bool failed() const { return failed_; }
    // "Couldn't read the audio file" because `what` (e.g. "its first frames cannot be
    // read"), with libsndfile's words for the last error on the file when there was one.
    ErrorPtr unreadable(const std::string& what) const;
    // Goes to frame `frame` at the target rate (clamped to the file).
    void seek(uint64_t frame);

private:
    struct Handles;
    SoundFileDecoder() = default;
    bool refill();

    std::unique_ptr<Handles> h_;
    uint32_t channels_ = 0;
    uint32_t fileChannels_ = 0;
    double fileRate_ = 0;
    double ratio_ = 1;  // target rate / file rate
    uint64_t fileFrames_ = 0;
    uint64_t length_ = 0;
    std::vector<float> raw_;     // one chunk as the file gives it
    std::vector<float> mapped_;  // that chunk in the target channels
    std::vector<float> downmix_;  // channels_ rows of fileChannels_ (SoundFileLayout.h), or empty
    FloatPlanes filePlanes_;     // for mapping the channels, when the counts differ
    FloatPlanes targetPlanes_;
    size_t mappedAt_ = 0;
    size_t mappedFrames_ = 0;
    bool inputEnded_ = false;
    bool failed_ = false;
};

class SoundFileStream {
public:
    static constexpr uint32_t kBlockFrames = 1024;

    // Opens the file and decodes its first blocks before it returns, so the first render
    // has audio; about `bufferSeconds` are kept ahead.
    static std::unique_ptr<SoundFileStream> open(const std::string& path, double sampleRate, uint32_t channels,
                                                 bool loop, double bufferSeconds, ErrorPtr* error);
    // Waits for a refill in progress; the feeder never touches the stream afterwards.
    ~SoundFileStream();
    SoundFileStream(const SoundFileStream&) = delete;
    SoundFileStream& operator=(const SoundFileStream&) = delete;

    uint32_t channels() const { return channels_; }
    double sampleRate() const { return sampleRate_; }
    uint64_t lengthFrames() const { return length_; }
    // Read by the feeder when it reaches the end of the file.
    void setLoop(bool loop) { loop_.store(loop); }
    bool loop() const { return loop_.load(); }
    // From any thread, the render thread included (no allocation, no lock).
    void seek(uint64_t frame);
    // The frame the render side takes next (a seek asked for counts at once).
    uint64_t position() const;
    // How many times the render side found the ring empty.
    uint64_t underrunCount() const { return underruns_.load(); }

    // Render side (one thread at a time). Fills `frames` frames of channels() planes with
    // the file from where it stands, going on from its start at its end while looping. It
    // stops early at the end when not looping (`ended`), at a read error (`failed`) or when
    // the ring is dry (after waiting up to a bound when `wait`); the frames it did not fill
    // are silence.
    struct Played {
        uint32_t frames = 0;  // frames of the file
        bool ended = false;
        bool failed = false;
    };
    Played play(float* const* planes, uint32_t frames, bool wait);

    // The feeder's side: decodes into free blocks; true when it did any work.
    bool fill();

private:
    struct Block {
        uint32_t epoch = 0;
        uint64_t start = 0;  // frame of the file at the target rate
        uint32_t frames = 0;
        bool end = false;
        bool wrapped = false;
        bool failed = false;
    };
    // Copies up to `frames` frames into planes[c] + offset, stopping right after the end of
    // the file or a read error, or when the ring is dry.
    struct Read {
        uint32_t frames = 0;
        bool end = false;      // the end of the file came right after these frames
        bool wrapped = false;  // with `end`: the feeder went on from the start (looping)
        bool failed = false;   // the file could not be read any further
    };
    Read read(float* const* planes, uint32_t offset, uint32_t frames, bool wait);
    SoundFileStream(std::unique_ptr<SoundFileDecoder> decoder, double sampleRate, bool loop, double bufferSeconds);
    float* samplesOf(size_t slot) { return samples_.data() + slot * size_t(kBlockFrames) * channels_; }
    bool fillOne();

    std::unique_ptr<SoundFileDecoder> decoder_;
    const uint32_t channels_;
    const double sampleRate_;
    const uint64_t length_;
    std::vector<Block> blocks_;
    std::vector<float> samples_;
    std::atomic<bool> loop_;

    // Seek requests: epoch in the top bits, frame below (see SoundFileStream.cpp).
    std::atomic<uint64_t> request_{0};
    std::atomic<uint64_t> written_{0};  // blocks written (feeder)
    std::atomic<uint64_t> taken_{0};    // blocks taken (render side)
    std::atomic<uint64_t> underruns_{0};

    // Feeder only.
    uint32_t feederEpoch_ = 0;
    uint64_t feederNext_ = 0;      // frame the next block starts at
    bool feederIdle_ = false;      // at the end without looping, or failed: until a seek
    uint64_t passFrames_ = 0;      // frames read since the last start of the file

    // Render side only (position_ and readEpoch_ are read elsewhere).
    uint32_t offset_ = 0;  // frames already taken from the block at taken_
    std::atomic<uint64_t> position_{0};
    std::atomic<uint32_t> readEpoch_{0};
};

}  // namespace platform
