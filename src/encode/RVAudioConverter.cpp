/*
 * Drives a platform audio converter in push style. startConvert queues a copy of the caller's
 * block, then asks the converter for output, and the converter pulls the queued block through the
 * static pullInput callback. framesIn_ and framesOut_ total the frames in and out, so each call
 * asks for the ideal output so far. Call createAudioConverter first, then startConvert per block,
 * then finishConvert once to drain the resampler, and stopConvert before creating a converter for
 * another format. The returned lists point into member buffers and hold only until the next call.
 */
#include "encode/RVAudioConverter.h"

#include <algorithm>
#include <cmath>

using platform::AudioBufferList;
using platform::OSStatus;

namespace {

// Starting size of the output buffer. startConvert enlarges it whenever a call needs more.
constexpr size_t kInitialOutputBytes = 2048;

}  // namespace

std::shared_ptr<RVAudioConverter> RVAudioConverter::create() {
    return std::shared_ptr<RVAudioConverter>(new RVAudioConverter());
}

RVAudioConverter::RVAudioConverter() : outputBuffer_(kInitialOutputBytes) {}

RVAudioConverter::~RVAudioConverter() { stopConvert(); }

void RVAudioConverter::reportError(OSStatus status, const char* text) {
    if (auto d = delegate()) d->audioConverterDidFailWithError(*this, platform::Error::make(kRVAudioConvertErrorDomain, status, text));
}

void RVAudioConverter::createAudioConverter(platform::AudioStreamBasicDescription sourceAudioStreamBasicDesc,
                                            platform::AudioStreamBasicDescription destAudioStreamBasicDesc) {
    // An existing converter is kept and the new formats are ignored, so stopConvert must run first
    // to change format.
    if (converter_) return;
    sourceDesc_ = sourceAudioStreamBasicDesc;
    destDesc_ = destAudioStreamBasicDesc;
    framesIn_ = framesOut_ = 0;
    const OSStatus status = platform::AudioConverter::create(sourceDesc_, destDesc_, converter_);
    // On failure no converter remains, so every later startConvert fails and reports through the
    // delegate.
    if (status != platform::kAudioNoErr) {
        converter_.reset();
        reportError(status, "AudioConverterNew failed");
    }
}

uint32_t RVAudioConverter::outputCapacity(uint32_t frames) {
    if (!(sourceDesc_.mSampleRate > 0) || !(destDesc_.mSampleRate > 0)) return 0;
    // The ideal output of all input so far, less what came out already: a first block of
    // 1024 frames at 16000 Hz asks for 3072 frames at 48000 Hz, and the fractions and the
    // resampler's delay are asked for again later instead of piling up inside it.
    const double ideal = std::floor(double(framesIn_ + frames) * destDesc_.mSampleRate / sourceDesc_.mSampleRate);
    const double capacity = ideal - double(framesOut_);
    if (capacity <= 0) return 0;
    // Clamped so that a huge total cannot overflow the 32-bit packet count.
    return capacity >= double(UINT32_MAX) ? UINT32_MAX : uint32_t(capacity);
}

const AudioBufferList& RVAudioConverter::startConvert(const AudioBufferList& input, uint32_t length) {
    lastRequestedPackets_ = 0;
    const uint32_t sourceBytesPerFrame = sourceDesc_.mBytesPerFrame;
    std::vector<uint8_t> block;
    // Each non-null buffer adds at most length frames, or all its bytes when length is 0, to one
    // block. The copy lets the caller reuse its memory.
    for (const auto& b : input.mBuffers) {
        if (!b.mData) continue;
        const uint64_t wanted = length > 0 ? uint64_t(length) * sourceBytesPerFrame : b.mDataByteSize;
        const auto* bytes = static_cast<const uint8_t*>(b.mData);
        block.insert(block.end(), bytes, bytes + std::min<uint64_t>(wanted, b.mDataByteSize));
    }
    const uint64_t gathered = block.size();
    audioBufferListArray_.push_back(std::move(block));

    auto fail = [&](OSStatus status, const char* text) -> const AudioBufferList& {
        // The caller keeps its input; nothing of it stays queued here to come out later.
        audioBufferListArray_.clear();
        reportError(status, text);
        return input;
    };
    if (!converter_) return fail(platform::kAudio_ParamError, "AudioConverterFillComplexBuffer error!");
    // With variable-size output packets, the converter must answer the maximum output packet size
    // query, or the call fails.
    if (destDesc_.mBytesPerPacket == 0) {
        uint32_t size = 0;
        const OSStatus status = converter_->maximumOutputPacketSize(size);
        if (status != platform::kAudioNoErr)
            return fail(status, "AudioConverterGetProperty kAudioConverterPropertyMaximumOutputPacketSize failed!");
    }

    // For example, 4096 bytes at 4 bytes per frame with length 0 give 1024 frames.
    const uint32_t frames = length > 0 ? length : (sourceBytesPerFrame ? uint32_t(gathered / sourceBytesPerFrame) : 0);
    uint32_t capacity = outputCapacity(frames);
    // Counted only after outputCapacity, because outputCapacity adds frames itself.
    framesIn_ += frames;

    const double ratio = sourceDesc_.mSampleRate > 0 ? destDesc_.mSampleRate / sourceDesc_.mSampleRate : 0;
    const double byRule = double(gathered) * ratio * destDesc_.mChannelsPerFrame;
    // For example, 4096 bytes from 16000 to 48000 Hz in stereo give byRule = 4096 × 3 × 2 = 24576
    // bytes. Against 3072 frames × 4 = 12288, the buffer must hold 24576.
    const double needed = std::max(byRule, double(capacity) * destDesc_.mBytesPerFrame);
    if (needed >= double(UINT32_MAX)) return fail(platform::kAudioConverterErr_InvalidOutputSize, "AudioConverterFillComplexBuffer error!");
    if (outputBuffer_.size() < size_t(needed)) outputBuffer_.assign(size_t(needed), 0);

    outputList_ = AudioBufferList(destDesc_.mChannelsPerFrame, uint32_t(outputBuffer_.size()), outputBuffer_.data());
    // pullInput describes each queued block with this channel count and splits it by
    // bytesPerFrame_, so both come from the latest call.
    numberOfChannels_ = input.mBuffers.empty() ? 0 : input.mBuffers[0].mNumberChannels;
    bytesPerFrame_ = sourceBytesPerFrame;

    lastRequestedPackets_ = capacity;
    // fillComplexBuffer rewrites capacity with the packets really produced, while
    // lastRequestedPackets_ keeps the request.
    const OSStatus status = converter_->fillComplexBuffer(pullInput, this, capacity, outputList_);
    const bool produced = capacity > 0;
    // When nothing is produced, the caller gets its own input back. kNoPendingInputStatus only
    // means that pullInput ran dry.
    if ((status == platform::kAudioNoErr || status == kNoPendingInputStatus) && !produced) return input;
    // The queue is not cleared here, so a block not yet pulled feeds the next call.
    if (status == platform::kAudioConverterErr_HardwareInUse) return input;
    if (status != platform::kAudioNoErr && status != kNoPendingInputStatus && status != kMemFullStatus)
        return fail(status, "AudioConverterFillComplexBuffer error!");

    framesOut_ += capacity;
    if (auto d = delegate()) d->audioConverterDidGetAudioBuffer(*this, outputList_.mBuffers[0]);
    return outputList_;
}

OSStatus RVAudioConverter::pullInput(platform::AudioConverter&, uint32_t& ioNumberDataPackets, AudioBufferList& ioData,
                                     void* userData) {
    auto* self = static_cast<RVAudioConverter*>(userData);
    if (!self) return -1;
    auto& pending = self->audioBufferListArray_;
    while (!pending.empty() && pending.front().empty()) pending.pop_front();
    // Empty blocks were skipped above. Zero packets tell the converter to stop pulling for now,
    // or, once finishing_ is set, to flush.
    if (pending.empty()) {
        // Nothing new: say so rather than hand the last block over a second time (or, when
        // finishing, that the input ended).
        ioNumberDataPackets = 0;
        return self->finishing_ ? platform::kAudioNoErr : kNoPendingInputStatus;
    }
    // The pulled block moves to audioBufferListUsedArray_ so its bytes stay alive while the
    // converter reads them. The previous block is freed only at the next pull.
    self->audioBufferListUsedArray_.clear();
    self->audioBufferListUsedArray_.push_back(std::move(self->audioBufferListArray_.front()));
    self->audioBufferListArray_.pop_front();
    auto& block = self->audioBufferListUsedArray_.back();
    ioData.mBuffers.assign(1, {self->numberOfChannels_, uint32_t(block.size()), block.data()});
    ioNumberDataPackets = self->bytesPerFrame_ ? uint32_t(block.size() / self->bytesPerFrame_) : 0;
    return platform::kAudioNoErr;
}

const AudioBufferList& RVAudioConverter::finishConvert() {
    std::vector<uint8_t> tail;
    const uint32_t perFrame = destDesc_.mBytesPerFrame;
    if (converter_ && perFrame > 0 && destDesc_.mSampleRate > 0) {
        finishing_ = true;
        // Half a second at a time: far more than a resampler holds back.
        const auto chunk = uint32_t(std::max(1024.0, std::ceil(destDesc_.mSampleRate / 2)));
        std::vector<uint8_t> block(size_t(chunk) * perFrame);
        for (;;) {
            AudioBufferList list(destDesc_.mChannelsPerFrame, uint32_t(block.size()), block.data());
            uint32_t packets = chunk;
            const OSStatus status = converter_->fillComplexBuffer(pullInput, this, packets, list);
            if (packets == 0) break;
            tail.insert(tail.end(), block.data(), block.data() + size_t(packets) * perFrame);
            framesOut_ += packets;
            // Stops once a pass yields nothing or returns any status but success. finishing_ stays
            // set until stopConvert.
            if (status != platform::kAudioNoErr) break;
        }
    }
    // Unpulled input is dropped and the output buffer is replaced by the tail. An empty tail gives
    // a list with null data and size 0.
    audioBufferListArray_.clear();
    outputBuffer_ = std::move(tail);
    outputList_ = AudioBufferList(destDesc_.mChannelsPerFrame, uint32_t(outputBuffer_.size()),
                                  outputBuffer_.empty() ? nullptr : outputBuffer_.data());
    return outputList_;
}

void RVAudioConverter::stopConvert() {
    // Releases the converter and all buffers and resets the counters. The destructor calls it, and
    // afterwards createAudioConverter can build a new converter.
    converter_.reset();
    outputBuffer_.clear();
    outputBuffer_.shrink_to_fit();
    audioBufferListArray_.clear();
    audioBufferListUsedArray_.clear();
    outputList_ = {};
    framesIn_ = framesOut_ = 0;
    finishing_ = false;
}
