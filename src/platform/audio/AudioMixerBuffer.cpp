/*
 * Mixes several timestamped sources into one client-format stream. enqueue converts each delivery
 * to the client channel layout and queues it in that source's ring at its sample time. It pads
 * gaps with silence and drops late or overlapping frames. dequeue emits only as many frames as
 * every active source has queued past readTime_, sums them with each slot's volume and advances
 * readTime_. Slots are claimed by id without a lock. Ids, volumes and formats are atomics that
 * control calls may change.
 */
#include "platform/audio/AudioMixerBuffer.h"

#include <algorithm>

namespace platform {

struct AudioMixerBuffer::Slot {
    std::atomic<AudioSourceId> id{0};
    std::atomic<float> volume{1.0f};
    std::atomic<const AudioStreamBasicDescription*> format{nullptr};
    // Render thread only: a ring of frames from `startTime` on.
    FloatPlanes ring;
    // head indexes the oldest queued frame, count is the number queued, and startTime is the
    // sample time of the frame at head.
    uint32_t head = 0;
    uint32_t count = 0;
    int64_t startTime = 0;
    // The furthest end time delivered so far. Untimed deliveries continue from it, and idle
    // detection measures from it.
    int64_t lastEnd = 0;
    bool seen = false;

    int64_t endTime() const { return startTime + count; }
    void drop(uint32_t frames) {
        // Clamped, so dropping more than is queued just empties the ring; startTime advances by
        // the amount actually dropped.
        frames = std::min(frames, count);
        head = (head + frames) % ring.capacity();
        count -= frames;
        startTime += frames;
    }
    void push(const float* const* planes, uint32_t channels, uint32_t offset, uint32_t frames) {
        const uint32_t capacity = ring.capacity();
        // The incoming block is taken to start at endTime(). After clearing, startTime moves past
        // the skipped leading frames, so the kept ones land at their own sample times.
        if (frames > capacity) {
            // Only the newest frames fit.
            const uint32_t skip = frames - capacity;
            drop(count);
            startTime += skip;
            offset += skip;
            frames = capacity;
        }
        // The oldest queued frames make room. Null planes write silence.
        if (count + frames > capacity) drop(count + frames - capacity);
        for (uint32_t i = 0; i < frames; ++i) {
            const uint32_t at = (head + count + i) % capacity;
            for (uint32_t c = 0; c < channels; ++c) ring[c][at] = planes ? planes[c][offset + i] : 0.0f;
        }
        count += frames;
    }
};

std::unique_ptr<AudioMixerBuffer> AudioMixerBuffer::create(const AudioStreamBasicDescription& clientFormat) {
    if (!isEngineFormat(clientFormat)) return nullptr;
    return std::unique_ptr<AudioMixerBuffer>(new AudioMixerBuffer(clientFormat));
}

AudioMixerBuffer::AudioMixerBuffer(const AudioStreamBasicDescription& clientFormat)
    : clientFormat_(clientFormat),
      sourcePlanes_(kMaxEngineChannels, kMaxDequeueFrames),
      mappedPlanes_(clientFormat.mChannelsPerFrame, kMaxDequeueFrames),
      mixPlanes_(clientFormat.mChannelsPerFrame, kMaxDequeueFrames),
      output_(createAudioBufferList(clientFormat, kMaxDequeueFrames)) {
    for (auto& slot : slots_) {
        slot = std::make_unique<Slot>();
        slot->ring = FloatPlanes(clientFormat.mChannelsPerFrame, kCapacityFrames);
    }
}

AudioMixerBuffer::~AudioMixerBuffer() = default;

AudioMixerBuffer::Slot* AudioMixerBuffer::slotFor(AudioSourceId source, bool claim) {
    // Id 0 marks a free slot, so source 0 never gets one.
    if (source == 0) return nullptr;
    for (auto& slot : slots_)
        if (slot->id.load() == source) return slot.get();
    if (!claim) return nullptr;
    for (auto& slot : slots_) {
        AudioSourceId expected = 0;
        // If a claim for the same source wins a slot first, expected comes back equal to source
        // and that slot is reused. When all slots are taken, the function returns nullptr.
        if (slot->id.compare_exchange_strong(expected, source) || expected == source) return slot.get();
    }
    return nullptr;
}

AudioMixerBuffer::Slot* AudioMixerBuffer::slotForControl(AudioSourceId source) { return slotFor(source, true); }

void AudioMixerBuffer::setAudioDescription(AudioSourceId source, const AudioStreamBasicDescription& format) {
    if (!isEngineFormat(format)) return;
    Slot* slot = slotForControl(source);
    if (!slot) return;
    std::lock_guard<std::mutex> lock(formatsMutex_);
    // Each format is kept for the buffer's lifetime, so a pointer loaded by enqueue stays valid
    // after it is replaced.
    formats_.push_back(std::make_unique<AudioStreamBasicDescription>(format));
    slot->format.store(formats_.back().get());
}

void AudioMixerBuffer::setVolume(AudioSourceId source, float volume) {
    if (Slot* slot = slotForControl(source)) slot->volume.store(volume);
}

float AudioMixerBuffer::volume(AudioSourceId source) const {
    for (const auto& slot : slots_)
        if (slot->id.load() == source) return slot->volume.load();
    // An unknown source reports the default volume.
    return 1.0f;
}

void AudioMixerBuffer::enqueue(AudioSourceId source, const AudioBufferList* audio, uint32_t frames,
                               const AudioTimeStamp* time) {
    Slot* slot = slotFor(source, true);
    if (!slot || !audio) return;
    const AudioStreamBasicDescription* format = slot->format.load();
    if (!format) format = &clientFormat_;
    const uint32_t channels = clientFormat_.mChannelsPerFrame;

    int64_t t;
    // An untimed delivery continues after the slot's last one. A slot's first untimed delivery
    // starts at readTime_, or at 0 before anything has arrived.
    if (time && (time->mFlags & kAudioTimeStampSampleTimeValid))
        t = int64_t(time->mSampleTime);
    else
        t = slot->seen ? slot->lastEnd : (started_ ? readTime_ : 0);
    // The very first delivery of any source sets where reading begins.
    if (!started_) {
        started_ = true;
        readTime_ = t;
    }
    slot->seen = true;
    slot->lastEnd = std::max(slot->lastEnd, t + int64_t(frames));
    newestTime_ = std::max(newestTime_, t + int64_t(frames));

    uint32_t offset = 0;
    // Frames for a time already mixed are late: drop them.
    if (t < readTime_) {
        // For example, with readTime_ 1000 and t 900 for 256 frames, the first 100 frames are
        // dropped and 156 are queued from 1000.
        const int64_t late = readTime_ - t;
        if (late >= frames) return;
        offset = uint32_t(late);
        t = readTime_;
    }
    if (slot->count == 0) {
        slot->startTime = t;
    } else if (t > slot->endTime()) {
        const int64_t gap = t - slot->endTime();
        // A gap of at least a whole ring just restarts the queue at t; a smaller gap is filled
        // with silence.
        if (gap >= int64_t(kCapacityFrames)) {
            slot->drop(slot->count);
            slot->startTime = t;
        } else {
            slot->push(nullptr, channels, 0, uint32_t(gap));
        }
    } else if (t < slot->endTime()) {
        // Overlaps what is queued: keep the first delivery.
        const int64_t overlap = slot->endTime() - t;
        // For example, if the queue ends at 2000 and t is 1900 with 256 frames, the first 100
        // frames are skipped.
        if (overlap >= int64_t(frames - offset)) return;
        offset += uint32_t(overlap);
    }

    while (offset < frames) {
        // Works in chunks because the scratch planes hold kMaxDequeueFrames each.
        const uint32_t n = std::min(frames - offset, kMaxDequeueFrames);
        readPCM(*format, *audio, offset, n, sourcePlanes_.planes());
        mapChannels(sourcePlanes_.planes(), format->mChannelsPerFrame, mappedPlanes_.planes(), channels, n);
        slot->push(mappedPlanes_.planes(), channels, 0, n);
        offset += n;
    }
}

void AudioMixerBuffer::dequeue(AudioBufferList* audio, uint32_t* ioFrames, AudioTimeStamp* time) {
    if (!ioFrames) return;
    const uint32_t wanted = std::min(*ioFrames, kMaxDequeueFrames);
    *ioFrames = 0;
    if (!audio || !started_) return;

    int64_t available = -1;
    for (auto& slot : slots_) {
        if (slot->id.load() == 0 || !slot->seen) continue;
        // A source whose last delivery ends more than kIdleFrames behind the newest one is emptied
        // and left out of the minimum.
        if (newestTime_ - slot->lastEnd > int64_t(kIdleFrames)) {
            slot->drop(slot->count);  // gone quiet: no longer holds the others back
            continue;
        }
        // Discards queued frames that are older than the read position.
        if (slot->count > 0 && slot->startTime < readTime_) slot->drop(uint32_t(readTime_ - slot->startTime));
        const int64_t has = slot->count > 0 ? slot->endTime() - readTime_ : 0;
        // The output is limited by the slowest active source. If A has 512 frames ready and B 128,
        // then 128 are mixed. An active slot with nothing queued gives 0 and stops output.
        available = available < 0 ? has : std::min(available, has);
    }
    if (available <= 0) return;
    const uint32_t n = uint32_t(std::min<int64_t>(available, wanted));
    const uint32_t channels = clientFormat_.mChannelsPerFrame;

    mixPlanes_.zero(n);
    for (auto& slot : slots_) {
        if (slot->id.load() == 0 || !slot->seen || slot->count == 0) continue;
        const float volume = slot->volume.load(std::memory_order_relaxed);
        // A slot whose queue starts after readTime_ contributes silence for those lead frames.
        const uint32_t lead = slot->startTime > readTime_ ? uint32_t(std::min<int64_t>(slot->startTime - readTime_, n)) : 0;
        const uint32_t take = std::min(n - lead, slot->count);
        const uint32_t capacity = slot->ring.capacity();
        for (uint32_t c = 0; c < channels; ++c) {
            const float* ring = slot->ring[c];
            float* out = mixPlanes_[c] + lead;
            for (uint32_t i = 0; i < take; ++i) out[i] += ring[(slot->head + i) % capacity] * volume;
        }
        slot->drop(take);
        // An emptied slot restarts at the next read position.
        if (slot->count == 0) slot->startTime = readTime_ + n;
    }
    if (time) {
        *time = {};
        // Stamps the output with the sample time of its first frame.
        time->mSampleTime = double(readTime_);
        time->mFlags = kAudioTimeStampSampleTimeValid;
    }
    readTime_ += n;

    const uint32_t perFrame = bytesPerBufferFrame(clientFormat_);
    bool lend = false;
    // Any buffer with null mData asks to borrow memory. Those buffers get pointers into output_,
    // and buffers that have their own memory get a copy, cut to their size.
    for (const auto& b : audio->mBuffers) lend = lend || b.mData == nullptr;
    if (lend) {
        output_->reset(n);
        writePCM(clientFormat_, mixPlanes_.planes(), n, output_->list(), 0);
        const auto& own = output_->list().mBuffers;
        for (size_t b = 0; b < audio->mBuffers.size() && b < own.size(); ++b) {
            if (audio->mBuffers[b].mData == nullptr) {
                audio->mBuffers[b].mData = own[b].mData;
                audio->mBuffers[b].mDataByteSize = n * perFrame;
            } else {
                const uint32_t bytes = std::min(audio->mBuffers[b].mDataByteSize, n * perFrame);
                std::copy_n(static_cast<const uint8_t*>(own[b].mData), bytes, static_cast<uint8_t*>(audio->mBuffers[b].mData));
                audio->mBuffers[b].mDataByteSize = bytes;
            }
        }
    } else {
        // Sizes are shrunk to n frames, never grown.
        for (auto& b : audio->mBuffers) b.mDataByteSize = std::min(b.mDataByteSize, n * perFrame);
        writePCM(clientFormat_, mixPlanes_.planes(), n, *audio, 0);
    }
    *ioFrames = n;
}

}  // namespace platform
