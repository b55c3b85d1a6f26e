/*
 * Wraps a caller's block as an input filter: each call hands the engine's arguments to the block,
 * or with no block asks the producer for input straight into the list.
 */
#include "platform/audio/AudioBlockFilter.h"

namespace platform {

std::shared_ptr<AudioBlockFilter> AudioBlockFilter::create(Block block) {
    return std::shared_ptr<AudioBlockFilter>(new AudioBlockFilter(std::move(block)));
}

void AudioBlockFilter::filterAudio(AudioController*, AudioFilterProducer producer, void* producerToken,
                                   const AudioTimeStamp* time, uint32_t frames, AudioBufferList* audio) {
    if (block_) {
        block_(producer, producerToken, time, frames, audio);
        return;
    }
    // A local count, since the producer may lower it and the result is not used here.
    uint32_t count = frames;
    if (producer) producer(producerToken, audio, &count);
}

}  // namespace platform
