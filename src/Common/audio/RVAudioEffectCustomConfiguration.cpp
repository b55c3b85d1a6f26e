/*
 * Builds the custom configuration and, when given a block, the block filter. The filter's callback
 * pulls input through the producer, then passes the buffer to the block.
 */
#include "Common/audio/RVAudioEffectCustomConfiguration.h"

std::shared_ptr<RVAudioEffectCustomConfiguration> RVAudioEffectCustomConfiguration::create() {
    return std::shared_ptr<RVAudioEffectCustomConfiguration>(new RVAudioEffectCustomConfiguration());
}

std::shared_ptr<RVAudioEffectCustomConfiguration> RVAudioEffectCustomConfiguration::create(Block block) {
    auto configuration = create();
    configuration->block_ = std::move(block);
    // The weak capture avoids a cycle, since the configuration owns the filter, which owns this
    // callback.
    std::weak_ptr<RVAudioEffectCustomConfiguration> weak = configuration;
    configuration->blockFilter_ = platform::AudioBlockFilter::create(
        [weak](platform::AudioFilterProducer producer, void* token, const platform::AudioTimeStamp* time,
               uint32_t frames, platform::AudioBufferList* audio) {
            uint32_t count = frames;
            // With no producer, the list reaches the block as it arrived.
            if (producer) producer(token, audio, &count);
            auto self = weak.lock();
            if (!self || !self->block_) return;
            uint32_t flags = 0;
            self->block_(self.get(), &flags, time, 0, frames, audio);
        });
    return configuration;
}
