#pragma once
// Changes linear PCM from one format to another (in practice: another sample rate) through
// the platform audio converter, one input buffer list at a time.
//  - createAudioConverter fixes the two formats once; later calls do nothing.
//  - startConvert gathers the input list into one pending block and asks the converter for
//    the output it makes of it; the pull callback hands over pending blocks and, once none
//    is pending, reports that nothing more is there (it never hands the same block twice).
//    The output asked for is the ideal count for the input so far less what was already
//    produced, so the resampler's latency stays constant instead of growing.
//  - The result is the converter's own one-buffer output list (valid until the next
//    startConvert or stopConvert), also given to the delegate; when nothing came out or the
//    conversion failed, the caller's input list comes back, so comparing with it tells.
//  - Platform failures reach the delegate as "AudioConvert.ErrorDomain" errors.
// Used from one thread at a time (the core session's audio queue, the microphone's thread).
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <tidecast/platform/media/AudioBuffer.h>
#include "platform/media/AudioConverter.h"
#include <tidecast/platform/runtime/Error.h>

inline constexpr char kRVAudioConvertErrorDomain[] = "AudioConvert.ErrorDomain";

class RVAudioConverter;

struct RVAudioConverterDelegate {
    virtual ~RVAudioConverterDelegate() = default;
    virtual void audioConverterDidGetAudioBuffer(RVAudioConverter& converter, const platform::AudioBuffer& buffer) {}
    virtual void audioConverterDidFailWithError(RVAudioConverter& converter, const platform::ErrorPtr& error) {}
};

class RVAudioConverter : public std::enable_shared_from_this<RVAudioConverter> {
public:
    // Status of the pull callback when no block is pending: the fill ends with what it made.
    static constexpr platform::OSStatus kNoPendingInputStatus = 100;
    // Accepted as success, like 0 with output.
    static constexpr platform::OSStatus kMemFullStatus = -108;

    static std::shared_ptr<RVAudioConverter> create();
    ~RVAudioConverter();

    void createAudioConverter(platform::AudioStreamBasicDescription sourceAudioStreamBasicDesc,
                              platform::AudioStreamBasicDescription destAudioStreamBasicDesc);
    // `length` frames from the start of every input buffer; 0 means each buffer whole.
    const platform::AudioBufferList& startConvert(const platform::AudioBufferList& input, uint32_t length);
    // Ends the input: what the converter still holds of what it was given (a resampler keeps
    // its last milliseconds until more input comes) comes out, as the converter's own output
    // list (valid as startConvert's; no buffer data when nothing was held). The delegate is
    // not told. Converting more afterwards takes a new converter (or stopConvert and
    // createAudioConverter).
    const platform::AudioBufferList& finishConvert();
    void stopConvert();

    std::shared_ptr<RVAudioConverterDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::weak_ptr<RVAudioConverterDelegate>& delegate) { delegate_ = delegate; }
    const platform::AudioStreamBasicDescription& sourceAudioStreamBasicDesc() const { return sourceDesc_; }
    const platform::AudioStreamBasicDescription& destAudioStreamBasicDesc() const { return destDesc_; }
    platform::AudioConverter* converter() const { return converter_.get(); }
    const std::deque<std::vector<uint8_t>>& audioBufferListArray() const { return audioBufferListArray_; }
    const std::deque<std::vector<uint8_t>>& audioBufferListUsedArray() const { return audioBufferListUsedArray_; }
    uint32_t bytesPerFrame() const { return bytesPerFrame_; }
    uint32_t numberOfChannels() const { return numberOfChannels_; }
    bool isRunning() const { return false; }
    uint32_t outputBufferSize() const { return uint32_t(outputBuffer_.size()); }
    // The packet count asked of the platform converter by the last conversion.
    uint32_t lastRequestedPackets() const { return lastRequestedPackets_; }

    static platform::OSStatus pullInput(platform::AudioConverter& converter, uint32_t& ioNumberDataPackets,
                                        platform::AudioBufferList& ioData, void* userData);

private:
    RVAudioConverter();
    void reportError(platform::OSStatus status, const char* text);
    uint32_t outputCapacity(uint32_t frames);

    std::vector<uint8_t> outputBuffer_;
    uint32_t bytesPerFrame_ = 0;
    uint32_t numberOfChannels_ = 0;
    std::weak_ptr<RVAudioConverterDelegate> delegate_;
    std::unique_ptr<platform::AudioConverter> converter_;
    std::deque<std::vector<uint8_t>> audioBufferListArray_;
    std::deque<std::vector<uint8_t>> audioBufferListUsedArray_;
    platform::AudioStreamBasicDescription sourceDesc_;
    platform::AudioStreamBasicDescription destDesc_;
    platform::AudioBufferList outputList_;
    // Source frames gathered and output frames produced since the converter was made.
    uint64_t framesIn_ = 0;
    uint64_t framesOut_ = 0;
    uint32_t lastRequestedPackets_ = 0;
    bool finishing_ = false;  // the pull callback says the input ended once no block is pending
};
