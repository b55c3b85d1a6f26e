#pragma once
// Mixes audio that arrives from several sources, each on its own time line, into one
// stream in a client format.
//  - Sources are told apart by an identifier (any non-zero value; the engine's input is
//    kAudioSourceInput). A source delivers the client format unless setAudioDescription
//    gave it another one (same sample rate, any channel count or sample type); its volume
//    (1.0 unless set) applies when it is mixed.
//  - enqueue places a source's frames at the sample time of their time stamp (or right
//    after its previous frames without one): a gap is filled with silence, frames for a
//    time already mixed are dropped.
//  - dequeue mixes the frames that every live source has for the next stretch of time, up
//    to the count asked; the count comes back as the frames delivered, 0 when some source
//    has nothing queued yet. Buffers with null data pointers are pointed at the mixer's own
//    memory (valid until the next dequeue); others are copied into. A source that has not
//    enqueued for longer than kIdleFrames behind the newest audio stops counting as live.
// enqueue and dequeue belong to one thread (the engine's render thread) and neither
// allocates nor locks; setAudioDescription and setVolume may be called from any thread.
// At most kMaxSources sources; a further one is ignored.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <tidecast/platform/audio/AudioTypes.h>
#include <tidecast/platform/audio/PCMBuffers.h>

namespace platform {

class AudioMixerBuffer {
public:
    static constexpr size_t kMaxSources = 8;
    static constexpr uint32_t kCapacityFrames = 16384;  // per source
    static constexpr uint32_t kMaxDequeueFrames = 8192;
    static constexpr uint32_t kIdleFrames = 8192;

    // Null when `clientFormat` is not an engine format.
    static std::unique_ptr<AudioMixerBuffer> create(const AudioStreamBasicDescription& clientFormat);

    ~AudioMixerBuffer();

    void setAudioDescription(AudioSourceId source, const AudioStreamBasicDescription& format);
    void setVolume(AudioSourceId source, float volume);
    float volume(AudioSourceId source) const;

    void enqueue(AudioSourceId source, const AudioBufferList* audio, uint32_t frames, const AudioTimeStamp* time);
    // `time`, when given, receives the sample time of the first frame delivered.
    void dequeue(AudioBufferList* audio, uint32_t* ioFrames, AudioTimeStamp* time);

    const AudioStreamBasicDescription& clientFormat() const { return clientFormat_; }

    struct Slot;

private:
    explicit AudioMixerBuffer(const AudioStreamBasicDescription& clientFormat);
    Slot* slotFor(AudioSourceId source, bool claim);
    Slot* slotForControl(AudioSourceId source);

    AudioStreamBasicDescription clientFormat_;
    std::array<std::unique_ptr<Slot>, kMaxSources> slots_;
    // Formats handed out to the render thread; kept until the mixer goes.
    std::mutex formatsMutex_;
    std::vector<std::unique_ptr<AudioStreamBasicDescription>> formats_;

    // Render thread only.
    bool started_ = false;
    int64_t readTime_ = 0;
    int64_t newestTime_ = 0;
    FloatPlanes sourcePlanes_;
    FloatPlanes mappedPlanes_;
    FloatPlanes mixPlanes_;
    std::unique_ptr<AudioBufferListStorage> output_;
};

}  // namespace platform
