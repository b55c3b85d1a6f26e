/*
 * Encodes PCM from one or more input channels to AAC through a platform AudioConverter. pushBuffer
 * places each buffer on a shared timeline at its pts minus its duration. It appends the buffer to
 * the PCM mixer when it comes from the same channel as the buffer before, and mixes it in
 * otherwise; either way the frames and times are recorded in the metadata generator. Once every
 * configured channel has pushed since the last pass, or only the app channel has and no other
 * channel is active, encodePass moves the covered whole chunks into aacBufferList_. encodeQueued
 * then pulls them through the converter via ioProcess and stamps each packet with the generator's
 * time for the source frames it used. pushBuffer, setup and the accessors hold the recursive
 * lock_, and channel records are also touched on the audio time sync queue.
 */
#include "encode/RViOSAACEncoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>

#include "platform/runtime/LogTags.h"
#include <tidecast/encode/RVStreamingQualities.h>
#include <tidecast/platform/media/AudioFormat.h>
#include "platform/runtime/Log.h"

using platform::AudioBufferList;
using platform::AudioClassDescription;
using platform::AudioConverter;
using platform::OSStatus;

namespace {

// Frames per AAC packet; each mixer chunk holds this many source PCM frames.
constexpr uint32_t kAacFrameLength = 1024;
constexpr uint32_t kManufacturerApple = 0x6170706C;  // 'appl'
// Only whether a channel has pushed matters; older records are not kept past this.
constexpr size_t kMaxRecordsPerChannel = 64;

// A sample rate in whole hertz, as the timestamp generator counts.
uint32_t wholeRate(double rate) {
    // Zero, negative and NaN rates give 0, rates beyond uint32_t clamp to its maximum, and
    // fractions truncate, so 44100.5 gives 44100.
    if (!(rate > 0)) return 0;
    return rate >= double(std::numeric_limits<uint32_t>::max()) ? std::numeric_limits<uint32_t>::max() : uint32_t(rate);
}

}  // namespace

std::shared_ptr<RViOSAACEncoder> RViOSAACEncoder::create(const RVAudioStreamingConfiguration& configuration) {
    return std::shared_ptr<RViOSAACEncoder>(new RViOSAACEncoder(configuration));
}

RViOSAACEncoder::RViOSAACEncoder(const RVAudioStreamingConfiguration& configuration)
    : RVAACEncoder(configuration, true),
      inputAudioChannels_(configuration.inputAudioChannelDescriptions()),
      lastInputChannelID_(kRVAudioChannelDefault),
      audioTimeSyncQueue_(platform::DispatchQueue::create("rova.streaming.audio.timestamp.queue")) {
    // The source format comes with the first buffer: a new encoder has none yet, which is no
    // error (every stream would start with one).
    if (isSourceASBDInited()) setupAudioConverter();
}

// The converter is released while holding lock_, the lock every converter use takes.
RViOSAACEncoder::~RViOSAACEncoder() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    audioConverter_.reset();
}

// kNoMoreInputStatus counts as success: ioProcess returns it when the queued PCM runs out, which
// ends a fill without an error.
bool RViOSAACEncoder::CheckStatus(OSStatus status, const std::string& message) {
    if (status == platform::kAudioNoErr || status == kNoMoreInputStatus) return true;
    RVLogError(kRVLogTagEncode, "%s: %s", message, platform::statusString(status));
    return false;
}

std::optional<AudioClassDescription> RViOSAACEncoder::GetAudioClassDescription() {
    // Asked by component type and matched on the subtype, as the platform code does; no
    // encoder entry has that subtype, so the caller's fallback decides.
    std::vector<AudioClassDescription> encoders;
    if (!CheckStatus(platform::audioFormatEncoders(platform::kAudioEncoderComponentType, encoders),
                     "error get kAudioFormatProperty_Encoders"))
        return std::nullopt;
    for (const auto& e : encoders) {
        if (e.mSubType == platform::kAudioEncoderComponentType && e.mManufacturer == kManufacturerApple) return e;
    }
    return std::nullopt;
}

// The converter's input callback: it hands out at most ioNumberDataPackets frames from the front
// queued block and moves what it hands into the used list, whose bytes stay owned there until
// encodeQueued clears that list.
OSStatus RViOSAACEncoder::ioProcess(AudioConverter&, uint32_t& ioNumberDataPackets, AudioBufferList& ioData,
                                    void* userData) {
    auto* context = static_cast<RVAACUserData*>(userData);
    // Nothing to give (no context, no queued block, no frame size or no frames asked): report zero
    // frames and the no-more-input status, which ends this fill.
    if (!context || !context->aacBufferList || !context->aacBufferListUsed || context->aacBufferList->empty() ||
        context->bytesPerFrame == 0 || ioNumberDataPackets == 0) {
        ioNumberDataPackets = 0;
        return kNoMoreInputStatus;
    }
    auto& pending = *context->aacBufferList;
    std::vector<uint8_t> block = std::move(pending.front());
    pending.pop_front();
    const uint64_t frames = block.size() / context->bytesPerFrame;
    // For example, a 4096-byte block at 4 bytes per frame is 1024 frames; if 600 are asked, the
    // first 2400 bytes go out and the last 1696 are put back at the front for the next call.
    if (frames > ioNumberDataPackets) {
        const size_t handed = size_t(ioNumberDataPackets) * context->bytesPerFrame;
        pending.emplace_front(block.begin() + std::ptrdiff_t(handed), block.end());
        block.resize(handed);
    } else {
        ioNumberDataPackets = static_cast<uint32_t>(frames);
    }
    // The buffer list given to the converter points into this block's bytes, which the used list
    // keeps alive until it is cleared.
    context->aacBufferListUsed->push_back(std::move(block));
    auto& used = context->aacBufferListUsed->back();
    ioData.mBuffers.assign(1, {context->numberOfChannels, uint32_t(used.size()), used.data()});
    return platform::kAudioNoErr;
}

// A source format counts as set once any field is nonzero, so a new encoder's all-zero description
// reads as unset.
bool RViOSAACEncoder::isSourceASBDInited() const {
    const auto s = sourceASBD();
    return s.mSampleRate != 0 || s.mFormatID != 0 || s.mFormatFlags != 0 || s.mBytesPerPacket != 0 ||
           s.mFramesPerPacket != 0 || s.mBytesPerFrame != 0 || s.mChannelsPerFrame != 0 || s.mBitsPerChannel != 0 ||
           s.mReserved != 0;
}

// The encoded rate is truncated to whole hertz.
uint32_t RViOSAACEncoder::encodedSampleRateForAsc() const { return uint32_t(destinationASBD().mSampleRate); }
uint32_t RViOSAACEncoder::encodedChannelsForAsc() const { return destinationASBD().mChannelsPerFrame; }

// Builds a fresh converter from the source to the output format, sets its bitrate, reads its
// largest packet size and makes an empty mixer whose chunks each hold one packet's worth of source
// PCM. Any failed step logs and returns at once, leaving the later steps undone.
void RViOSAACEncoder::setupAudioConverter() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!isSourceASBDInited()) {
        RVLogError(kRVLogTagEncode, "error:[AAC Encoder] source ASBD not inited");
        return;
    }
    // The old converter is dropped first, so a failed creation leaves none, and pushBuffer ignores
    // input until a setup succeeds.
    audioConverter_.reset();
    const auto source = sourceASBD();
    std::vector<AudioClassDescription> codecs;
    if (auto found = GetAudioClassDescription()) {
        codecs.push_back(*found);
    } else {
        // The platform's own AAC encoder: the first one listed for the output format.
        platform::audioFormatEncoders(destinationASBD().mFormatID, codecs);
        // Only the first encoder listed is kept.
        if (codecs.size() > 1) codecs.resize(1);
    }
    std::unique_ptr<AudioConverter> converter;
    if (!CheckStatus(AudioConverter::createSpecific(source, destinationASBD(), codecs, converter),
                     "error AudioConverterNewSpecific"))
        return;
    audioConverter_ = std::move(converter);
    // inputASBD_ is set only once creation succeeds; pushBuffer compares every buffer's format
    // against it.
    inputASBD_ = source;
    const int32_t bitRate = audioStreamingConfiguration().audioBitRate();
    // A bitrate of zero or less is passed as 0.
    if (!CheckStatus(audioConverter_->setEncodeBitRate(bitRate > 0 ? uint32_t(bitRate) : 0),
                     "error set kAudioConverterEncodeBitRate"))
        return;
    uint32_t maxPacket = 0;
    if (!CheckStatus(audioConverter_->maximumOutputPacketSize(maxPacket),
                     "error get kAudioConverterPropertyMaximumOutputPacketSize"))
        return;
    outputPacketMaxSize_ = maxPacket;
    bytesPerFrame_ = source.mBytesPerFrame;
    // For example, 16-bit interleaved stereo has 4 bytes per frame, so each chunk is 4096 bytes;
    // the size is clamped to the int32_t range the mixer takes.
    const uint64_t chunk = bytesPerFrame_ * kAacFrameLength;
    pcmBufferMixer_ = std::make_unique<RVPCMBufferMixer>(
        int32_t(std::min<uint64_t>(chunk, uint64_t(std::numeric_limits<int32_t>::max()))));
    // The resampling remainder starts over with each new converter.
    sourceFramesCarry_ = 0;
    makeAsc();
}

void RViOSAACEncoder::updateASDB(const platform::AudioStreamBasicDescription& asbd) {
    RVLogDebug(kRVLogTagEncode, "[AAC Encoder] reload source ASDB, sample rate: %.1f", asbd.mSampleRate);
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // A later format is taken up by the first buffer pushed in it (pushBuffer): buffers of
    // the format before may still be on their way, and what is queued of them is encoded
    // first.
    if (audioConverter_) return;
    setupAudioConverter();
    // The generator counts frames at the format's whole-hertz rate; it is made even if setup
    // failed, but pushBuffer does nothing while the converter is missing.
    metadataGenerator_.emplace(wholeRate(asbd.mSampleRate));
}

// Switches the running converter to a new source format without losing time. Queued old-format PCM
// is encoded first, then the waiting timestamp runs are rescaled to the new rate, and a new mixer
// with chunks of the new size replaces the old one. Returns false when the converter refuses the
// new format.
bool RViOSAACEncoder::takeUpFormat(const platform::AudioStreamBasicDescription& asbd) {
    RVLogDebug(kRVLogTagEncode, "[AAC Encoder] the pushed PCM goes on at %.1f Hz, %u channels, %u bits",
               asbd.mSampleRate, asbd.mChannelsPerFrame, asbd.mBitsPerChannel);
    // Everything queued in the old format goes to the converter: whole frames come out now,
    // the rest waits in the frame it begins, which the new PCM completes.
    const auto& chunks = pcmBufferMixer_->bufferList();
    uint64_t queuedFrames = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
        size_t filled = chunks[i].size();
        // The last chunk may be only partly filled; its unfilled tail, lastDataBytesRemain bytes
        // long, is left out.
        if (i + 1 == chunks.size() && pcmBufferMixer_->lastDataBytesRemain() > 0)
            filled -= std::min(filled, size_t(pcmBufferMixer_->lastDataBytesRemain()));
        if (filled == 0) continue;
        aacBufferList_.emplace_back(chunks[i].begin(), chunks[i].begin() + std::ptrdiff_t(filled));
        queuedFrames += bytesPerFrame_ ? filled / bytesPerFrame_ : 0;
    }
    // handedUntil_ moves to the end of what was flushed: 2048 frames at 48000 Hz after a lower
    // bound of 1000 ms give 1042 ms (42.67 truncated).
    if (queuedFrames > 0 && inputASBD_.mSampleRate > 0) {
        handedUntil_ = pcmBufferMixer_->lowerBoundTimestamp() +
                       uint64_t(double(queuedFrames) * 1000.0 / inputASBD_.mSampleRate);
    }
    // One channel per buffer for non-interleaved audio, otherwise the format's channel count.
    const uint32_t channels = platform::isNonInterleaved(inputASBD_) ? 1 : inputASBD_.mChannelsPerFrame;
    // The fallback stamp is the end of the flushed audio, or 0 if nothing has been handed yet.
    encodeQueued(channels, RVMetaData(handedUntil_.value_or(0), handedUntil_.value_or(0)));
    // Blocks the converter did not take (a failed fill, no output) cannot follow in the new
    // format.
    aacBufferList_.clear();

    const OSStatus status = audioConverter_->changeSourceFormat(asbd);
    if (!CheckStatus(status, "error changing the converter's source format")) return false;
    // What waits keeps its times; its frames are counted at the new rate from here on.
    const double scale = inputASBD_.mSampleRate > 0 ? asbd.mSampleRate / inputASBD_.mSampleRate : 1.0;
    RVMetadataGenerator carried(wholeRate(asbd.mSampleRate));
    for (const auto& run : metadataGenerator_->PCMMetadataList()) {
        const auto frames = uint64_t(std::llround(double(run.frameCount()) * scale));
        if (frames > 0) carried.addPcmMetadata(RVPCMMetadata(RVMetaData(run.pts(), run.dts()), frames));
    }
    metadataGenerator_ = std::move(carried);
    // The fractional carry is rescaled the same way, so packet frame counts continue without a
    // jump.
    sourceFramesCarry_ *= scale;
    inputASBD_ = asbd;
    bytesPerFrame_ = asbd.mBytesPerFrame;
    const uint64_t chunk = bytesPerFrame_ * kAacFrameLength;
    pcmBufferMixer_ = std::make_unique<RVPCMBufferMixer>(
        int32_t(std::min<uint64_t>(chunk, uint64_t(std::numeric_limits<int32_t>::max()))));
    return true;
}

// An equal configuration is ignored; any change rebuilds the converter, and a setup that succeeds
// puts a new empty mixer in place of the old one.
void RViOSAACEncoder::reloadAudioStreamingConfiguration(const RVAudioStreamingConfiguration& configuration) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (configuration == audioStreamingConfiguration()) return;
    setAudioStreamingConfiguration(configuration);
    setupAudioConverter();
}

// Runs synchronously on the time sync queue; each channel keeps at most kMaxRecordsPerChannel
// records, dropping the oldest first.
void RViOSAACEncoder::registerMetadata(const RVMetaData& metaData, const std::string& channelID) {
    audioTimeSyncQueue_->sync([&] {
        auto& records = channelMetadataRecords_[channelID];
        if (records.size() >= kMaxRecordsPerChannel) records.erase(records.begin());
        records.push_back(metaData);
    });
}

// Counts the channels with records since the last clear and compares that count with the number of
// configured channels; with two configured channels, one having pushed gives false.
bool RViOSAACEncoder::needMixAudioFromAllChannels() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const auto pushed = std::count_if(channelMetadataRecords_.begin(), channelMetadataRecords_.end(),
                                      [](const auto& entry) { return !entry.second.empty(); });
    return size_t(pushed) == inputAudioChannels_.size();
}

// Called at the start of each encode pass, so the next pass waits for every channel again.
void RViOSAACEncoder::clearMetadataFromAllChannels() {
    audioTimeSyncQueue_->sync([&] { channelMetadataRecords_.clear(); });
}

// Source frames behind the next AAC packet. Without resampling, or with an unknown rate, it is
// always 1024. Going from 44100 Hz in to 48000 Hz out gives 940.8 per packet, so the counts run
// 940, 941, 941, 941, 941, with the carry going 0.8, 0.6, 0.4, 0.2, 0.
uint64_t RViOSAACEncoder::sourceFramesForNextPacket() {
    const double sourceRate = inputASBD_.mSampleRate;
    const double encodedRate = destinationASBD().mSampleRate;
    if (!(sourceRate > 0) || !(encodedRate > 0) || sourceRate == encodedRate) return kAacFrameLength;
    sourceFramesCarry_ += kAacFrameLength * sourceRate / encodedRate;
    const double whole = std::floor(sourceFramesCarry_);
    sourceFramesCarry_ -= whole;
    return uint64_t(whole);
}

// True when some channel other than channelID has a last pts within kChannelIdleMs of the newest
// pts seen from any channel.
bool RViOSAACEncoder::otherChannelActive(const std::string& channelID) const {
    for (const auto& id : inputAudioChannels_) {
        if (id == channelID) continue;
        const auto it = lastPushEnd_.find(id);
        if (it != lastPushEnd_.end() && latestStamp_ - it->second < kChannelIdleMs) return true;
    }
    return false;
}

void RViOSAACEncoder::pushBuffer(const platform::AudioBuffer& buffer, const platform::AudioStreamBasicDescription& asbd,
                                 const RVMetaData& metaData, const std::string& channelID) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // Input is ignored until a converter, a mixer and a generator all exist.
    if (!audioConverter_ || !pcmBufferMixer_ || !metadataGenerator_) return;
    if (asbd != inputASBD_ && !takeUpFormat(asbd)) {
        // A format the converter cannot go on with: start over with it.
        setupAudioConverter();
        metadataGenerator_.emplace(wholeRate(asbd.mSampleRate));
        // If the rebuild failed or did not take up this buffer's format, the buffer is dropped.
        if (!audioConverter_ || asbd != inputASBD_) return;
    }
    registerMetadata(metaData, channelID);
    // The per-channel pts feeds the idle check and the covered time in encodePass.
    lastPushEnd_[channelID] = metaData.pts();
    latestStamp_ = std::max(latestStamp_, metaData.pts());

    uint64_t frames = bytesPerFrame_ ? buffer.mDataByteSize / bytesPerFrame_ : 0;
    const double sourceRate = inputASBD_.mSampleRate;
    const double duration = sourceRate > 0 ? double(frames) * 1000.0 / sourceRate : 0.0;
    // The pts is taken as the buffer's end: 480 frames at 48000 Hz last 10 ms, so a pts of 1000
    // starts at 990; a pts smaller than the duration starts at 0.
    uint64_t start = double(metaData.pts()) > duration ? uint64_t(double(metaData.pts()) - duration) : 0;
    platform::AudioBuffer part = buffer;

    const bool otherChannel = channelID != lastInputChannelID_;
    // Only a channel switch with an empty mixer and a start before the audio already handed to the
    // converter takes this path.
    if (otherChannel && pcmBufferMixer_->chunkCount() == 0 && handedUntil_ && start < *handedUntil_ && sourceRate > 0) {
        // It starts at a time that was encoded already. Whole chunks' worth of it came too
        // late to be mixed and are dropped; the rest starts where the encoded audio ends
        // (so jitter of a few milliseconds moves audio instead of cutting it).
        const double lateFrames = double(*handedUntil_ - start) * sourceRate / 1000.0;
        // Late frames round to whole chunks: 30 ms late at 48000 Hz is 1440 frames, or 1.41
        // chunks, which rounds to 1, so 1024 frames are cut, capped at the buffer's own frames.
        const uint64_t late = std::min<uint64_t>(frames, uint64_t(std::llround(lateFrames / kAacFrameLength)) * kAacFrameLength);
        if (late > 0) {
            RVLogDebug(kRVLogTagEncode, "[AAC Encoder] %llu frames from channel %s came too late to be mixed",
                       static_cast<unsigned long long>(late), channelID);
            part.mData = static_cast<uint8_t*>(buffer.mData) + late * bytesPerFrame_;
            part.mDataByteSize = uint32_t((frames - late) * bytesPerFrame_);
            frames -= late;
        }
        start = *handedUntil_;
    }
    const RVMetaData placed(start, start);

    // Audio from the last pushing channel extends the timeline; audio from another channel is
    // mixed into the queue, and only the part that runs past it adds a timing run.
    if (!otherChannel) {
        pcmBufferMixer_->appendAudioBuffer(part, start);
        if (frames > 0) metadataGenerator_->addMetadata(placed, frames);
    } else if (auto appended = pcmBufferMixer_->mixAudioBuffer(part, start, asbd); appended && appended->frameCount() > 0) {
        metadataGenerator_->addPcmMetadata(*appended);
    }
    lastInputChannelID_ = channelID;

    const bool allPushed = needMixAudioFromAllChannels();
    bool appAlone = false;
    // Only the app channel has pushed since the last pass and no other configured channel pushed
    // recently, so app audio is encoded without waiting for silent channels.
    if (!allPushed && channelMetadataRecords_.size() == 1) {
        const auto app = channelMetadataRecords_.find(kRVAudioChannelApp);
        const auto mine = channelMetadataRecords_.find(channelID);
        appAlone = app != channelMetadataRecords_.end() && mine != channelMetadataRecords_.end() &&
                   !mine->second.empty() && !otherChannelActive(kRVAudioChannelApp);
    }
    if (allPushed || appAlone) {
        // With several channels in play, only what all of them have delivered is final.
        uint64_t covered = std::numeric_limits<uint64_t>::max();
        // For example, if one channel last ended at 2000 and another at 1980, chunks ending after
        // 1981 stay queued; with a single channel, or the app alone, covered stays at its maximum
        // and every whole chunk goes.
        if (allPushed && inputAudioChannels_.size() > 1) {
            for (const auto& id : inputAudioChannels_) {
                const auto it = lastPushEnd_.find(id);
                covered = std::min(covered, it == lastPushEnd_.end() ? 0 : it->second);
            }
        }
        encodePass(buffer, asbd, placed, covered);
    }
    // Runs after every push, so a silent channel cannot make the queue grow without limit.
    dropOldestWhileWaiting(asbd);
}

// Records the taken chunk's end as handedUntil_, the time up to which audio counts as handed to
// the converter.
std::optional<std::vector<uint8_t>> RViOSAACEncoder::takeFirstChunk(const platform::AudioStreamBasicDescription& asbd) {
    const uint64_t start = pcmBufferMixer_->lowerBoundTimestamp();
    auto chunk = pcmBufferMixer_->firstDataWithASBD(asbd);
    if (!chunk) return std::nullopt;
    const uint64_t frames = bytesPerFrame_ ? chunk->size() / bytesPerFrame_ : 0;
    const double ms = asbd.mSampleRate > 0 ? double(frames) * 1000.0 / asbd.mSampleRate : 0.0;
    handedUntil_ = start + uint64_t(ms);
    return chunk;
}

void RViOSAACEncoder::dropOldestWhileWaiting(const platform::AudioStreamBasicDescription& asbd) {
    const double rate = inputASBD_.mSampleRate > 0 ? inputASBD_.mSampleRate : 48000.0;
    // The limit is kMaxWaitingAudioMs of audio in chunks, at least 2; for example, a 500 ms wait
    // at 48000 Hz would give ceil(23.4) = 24 chunks.
    const size_t limit = std::max<size_t>(2, size_t(std::ceil(kMaxWaitingAudioMs / 1000.0 * rate / kAacFrameLength)));
    uint64_t dropped = 0;
    while (pcmBufferMixer_->chunkCount() > limit) {
        auto chunk = takeFirstChunk(asbd);
        if (!chunk) break;
        const uint64_t frames = bytesPerFrame_ ? chunk->size() / bytesPerFrame_ : 0;
        // Dropped frames still use up their timing runs, so later packets keep their own times.
        metadataGenerator_->generateMetadataForFrameCount(frames);
        dropped += frames;
    }
    if (dropped == 0) return;
    // Warns once per waiting spell, naming the configured channels with no records; encodePass
    // logs the total and resets the count.
    if (droppedWhileWaiting_ == 0) {
        std::string silent;
        for (const auto& id : inputAudioChannels_) {
            const auto it = channelMetadataRecords_.find(id);
            if (it == channelMetadataRecords_.end() || it->second.empty()) silent += (silent.empty() ? "" : ", ") + id;
        }
        RVLogWarn(kRVLogTagEncode,
                  "[AAC Encoder] no audio from channel(s) [%s] for %u ms, dropping the oldest queued audio", silent,
                  kMaxWaitingAudioMs);
    }
    droppedWhileWaiting_ += dropped;
}

void RViOSAACEncoder::encodePass(const platform::AudioBuffer& buffer, const platform::AudioStreamBasicDescription& asbd,
                                 const RVMetaData& fallback, uint64_t coveredUntil) {
    clearMetadataFromAllChannels();
    if (droppedWhileWaiting_ > 0) {
        RVLogInfo(kRVLogTagEncode, "[AAC Encoder] every channel pushed again; %llu frames were dropped while waiting",
                  static_cast<unsigned long long>(droppedWhileWaiting_));
        droppedWhileWaiting_ = 0;
    }
    const double rate = asbd.mSampleRate > 0 ? asbd.mSampleRate : 1.0;
    // One chunk's length, truncated: 1024 frames at 48000 Hz give 21 ms (21.33).
    const uint64_t chunkMs = uint64_t(double(kAacFrameLength) * 1000.0 / rate);
    while (pcmBufferMixer_->chunkCount() > 0) {
        // A chunk ending after what every channel delivered may still get audio mixed in
        // (a millisecond of slack for the truncated chunk times).
        const uint64_t lower = pcmBufferMixer_->lowerBoundTimestamp();
        // Stops at the first chunk past the covered time; later chunks stay queued so audio can
        // still be mixed into them.
        if (coveredUntil != std::numeric_limits<uint64_t>::max() && lower + chunkMs > coveredUntil + 1) break;
        auto chunk = takeFirstChunk(asbd);
        if (!chunk) break;
        aacBufferList_.push_back(std::move(*chunk));
    }
    const uint64_t queuedBytes = std::accumulate(aacBufferList_.begin(), aacBufferList_.end(), uint64_t(0),
                                                 [](uint64_t sum, const auto& b) { return sum + b.size(); });
    // Encodes only when at least one whole packet's worth is queued; a smaller remainder waits for
    // a later pass.
    const uint64_t packets = bytesPerFrame_ ? queuedBytes / bytesPerFrame_ / kAacFrameLength : 0;
    if (packets == 0) return;
    encodeQueued(buffer.mNumberChannels, fallback);
}

void RViOSAACEncoder::encodeQueued(uint32_t numberOfChannels, const RVMetaData& fallback) {
    // One fill per packet until the converter has no whole frame left to give: with
    // resampling one chunk may make more or less than one packet.
    const uint32_t maxSize = std::max(outputPacketMaxSize_, 1u);
    for (;;) {
        // Freed here on each path that does not hand it to RVAACFrame::frameWithType.
        auto* out = static_cast<uint8_t*>(std::calloc(maxSize, 1));
        if (!out) return;
        AudioBufferList list(numberOfChannels, maxSize, out);
        // One packet is asked for on each fill.
        uint32_t produced = 1;
        platform::AudioStreamPacketDescription description;
        RVAACUserData context{uint32_t(bytesPerFrame_), numberOfChannels, &aacBufferList_, &aacBufferListUsed_};
        const OSStatus status = audioConverter_->fillComplexBuffer(ioProcess, &context, produced, list, &description);
        if (!CheckStatus(status, "error AudioConverterFillComplexBuffer")) {
            std::free(out);
            return;
        }
        if (!outputObject()) {
            std::free(out);
            return;
        }
        if (produced == 0 || description.mDataByteSize == 0) {
            std::free(out);
            break;
        }
        // A packet's time comes from the generator for the source frames it used; the fallback
        // stamp covers a generator with no run left.
        const RVMetaData stamp =
            metadataGenerator_->generateMetadataForFrameCount(sourceFramesForNextPacket()).value_or(fallback);
        sendFrame(*RVAACFrame::frameWithType(1, out, description.mDataByteSize), stamp);
    }
    // Blocks handed out during the fills are released once the loop ends by running out of output.
    aacBufferListUsed_.clear();
}

// Each accessor takes lock_, so it reads state that pushBuffer is not changing at that moment.
uint32_t RViOSAACEncoder::outputPacketMaxSize() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return outputPacketMaxSize_;
}

bool RViOSAACEncoder::hasAudioConverter() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return audioConverter_ != nullptr;
}

uint64_t RViOSAACEncoder::bytesPerFrame() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return bytesPerFrame_;
}

std::string RViOSAACEncoder::lastInputChannelID() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return lastInputChannelID_;
}

size_t RViOSAACEncoder::queuedChunkCount() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return pcmBufferMixer_ ? pcmBufferMixer_->chunkCount() : 0;
}

// Returns a copy of the generator, not a view of it.
std::optional<RVMetadataGenerator> RViOSAACEncoder::metadataGenerator() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return metadataGenerator_;
}

std::map<std::string, std::vector<RVMetaData>> RViOSAACEncoder::channelMetadataRecords() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return channelMetadataRecords_;
}
