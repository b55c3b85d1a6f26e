#pragma once
// A configuration that runs the application's own function on the microphone audio.
//  - Made with a block (create(block), configurationWithBlock), it owns a block filter for
//    its whole life; made without one (create()) it has no filter and adds nothing to a
//    chain.
//  - On the render thread the filter first fills the list with the input audio, then, while
//    the configuration still exists and has a block, calls the block with the
//    configuration, action flags of 0, the time stamp, bus 0, the frame count and the list,
//    which the block may change in place. The filter holds the configuration weakly: once
//    the configuration is gone, the audio passes on untouched.
//  - The block runs on the render thread: it must not allocate, lock or wait.
#include <cstdint>
#include <functional>
#include <memory>

#include <tidecast/Common/audio/RVAudioEffectConfiguration.h>
#include "platform/audio/AudioBlockFilter.h"

class RVAudioEffectCustomConfiguration : public RVAudioEffectConfiguration {
public:
    // The shape of a render callback: `inRefCon` is the configuration.
    using Block = std::function<void(void* inRefCon, uint32_t* ioActionFlags, const platform::AudioTimeStamp* inTimeStamp,
                                     uint32_t inBusNumber, uint32_t inNumberFrames, platform::AudioBufferList* ioData)>;

    static std::shared_ptr<RVAudioEffectCustomConfiguration> create();
    static std::shared_ptr<RVAudioEffectCustomConfiguration> create(Block block);
    static std::shared_ptr<RVAudioEffectCustomConfiguration> configurationWithBlock(Block block) {
        return create(std::move(block));
    }

    int32_t type() const override { return 2; }
    std::shared_ptr<platform::AudioFilter> getAudioUnitFilter() override { return blockFilter_; }

    const Block& block() const { return block_; }
    const std::shared_ptr<platform::AudioBlockFilter>& blockFilter() const { return blockFilter_; }

private:
    RVAudioEffectCustomConfiguration() = default;

    Block block_;
    std::shared_ptr<platform::AudioBlockFilter> blockFilter_;
};
