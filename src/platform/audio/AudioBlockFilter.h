#pragma once
// An input filter that runs a function: the engine's producer, its token, the time stamp,
// the frame count and the list are handed to the block, which calls the producer for its
// input and changes the list in place. Without a block the input passes on unchanged.
// The block runs on the render thread: it must not allocate, lock or wait.
#include <functional>
#include <memory>

#include <tidecast/platform/audio/AudioTypes.h>

namespace platform {

class AudioBlockFilter : public AudioFilter {
public:
    using Block = std::function<void(AudioFilterProducer producer, void* producerToken, const AudioTimeStamp* time,
                                     uint32_t frames, AudioBufferList* audio)>;

    static std::shared_ptr<AudioBlockFilter> create(Block block);

    void filterAudio(AudioController* controller, AudioFilterProducer producer, void* producerToken,
                     const AudioTimeStamp* time, uint32_t frames, AudioBufferList* audio) override;

private:
    explicit AudioBlockFilter(Block block) : block_(std::move(block)) {}
    const Block block_;
};

}  // namespace platform
