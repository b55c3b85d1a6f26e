/*
 * Measures the outgoing stream for the adaptive controllers. Feed calls add to two period records,
 * each under its own lock: the send side under sentLock_, the queuing side under bufferLock_. A
 * repeating timer calls broadcast, which swaps both records out, turns them into per-second rates
 * in one RVStreamBrief, and posts that brief to each live observer. The observer list, the
 * settings and the period start are guarded by lock_. started_ and observerCount_ mirror lock_'s
 * state as atomics so feed calls can decide whether to count without taking lock_.
 */
#include "adapt/RVStreamDataCollector.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/runtime/Clock.h"

using platform::Clock;
using platform::DispatchQueue;

// The function-local static is initialised once even under concurrent first calls, so every caller
// gets a copy of the same shared_ptr, created with its timer already built.
std::shared_ptr<RVStreamDataCollector> RVStreamDataCollector::sharedCollector() {
    // Lives for the whole process (never destroyed, so no exit-time ordering to worry about).
    static auto* shared = new std::shared_ptr<RVStreamDataCollector>(create());
    return *shared;
}

// The constructor is private, so creation goes through here. This guarantees a shared_ptr owner,
// which broadcast needs for shared_from_this.
std::shared_ptr<RVStreamDataCollector> RVStreamDataCollector::create() {
    std::shared_ptr<RVStreamDataCollector> c(new RVStreamDataCollector());
    std::weak_ptr<RVStreamDataCollector> weak = c;
    // The timer holds only a weak pointer, so it never keeps the collector alive, and a tick after
    // the collector is gone does nothing. The timer is built here but runs only after start().
    c->timer_ = platform::Timer::createMs(DispatchQueue::main(), kBroadcastIntervalMs, true, [weak] {
        if (auto self = weak.lock()) self->broadcast();
    });
    return c;
}

RVStreamDataCollector::RVStreamDataCollector()
    : periodStartNs_(Clock::monotonicNs()), broadcastQueue_(DispatchQueue::create(kQueueLabel)) {}

RVStreamDataCollector::~RVStreamDataCollector() {
    if (timer_) timer_->cancel();
}

// Clears both period records but not video_ and audio_. The next tag report is therefore still
// measured against the sender's last running totals. Takes sentLock_ and then bufferLock_, keeping
// the declared lock order.
void RVStreamDataCollector::resetPeriodLocked(uint64_t nowNs) {
    periodStartNs_ = nowNs;
    {
        std::lock_guard<std::mutex> sent(sentLock_);
        sent_ = SentPeriod{};
    }
    std::lock_guard<std::mutex> buffer(bufferLock_);
    buffer_ = BufferPeriod{};
}

// The reset comes before started_ is set, so the first brief's rates divide only what arrived
// since now by the time since now.
void RVStreamDataCollector::start() {
    std::lock_guard<std::mutex> lock(lock_);
    if (started_.load()) return;
    resetPeriodLocked(Clock::monotonicNs());
    started_ = true;
    timer_->start();
}

// broadcast checks started_ under lock_, so a tick that takes lock_ after this returns sends
// nothing. Period data stays until the next start() resets it.
void RVStreamDataCollector::stop() {
    std::lock_guard<std::mutex> lock(lock_);
    started_ = false;
    timer_->cancel();
}

// The timer keeps running. With observerCount_ at 0, shouldCollectData turns false and feed calls
// stop counting.
void RVStreamDataCollector::destroy() {
    std::lock_guard<std::mutex> lock(lock_);
    observers_.clear();
    observerCount_ = 0;
}

// Duplicates are detected by raw address, and the count is mirrored into the atomic for lock-free
// reads.
void RVStreamDataCollector::addStreamObserver(const std::shared_ptr<RVStreamDataCollectorProtocol>& observer) {
    if (!observer) return;
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& o : observers_) {
        if (o.identity == observer.get()) return;
    }
    observers_.push_back(Observer{observer, observer.get()});
    observerCount_ = observers_.size();
}

// Matches by the stored address, not the weak handle, so an entry is found even after its owner
// has expired.
void RVStreamDataCollector::removeStreamObserver(const RVStreamDataCollectorProtocol* observer) {
    if (!observer) return;
    std::lock_guard<std::mutex> lock(lock_);
    std::erase_if(observers_, [&](const Observer& o) { return o.identity == observer; });
    observerCount_ = observers_.size();
}

// An observer that has expired but has not yet been pruned still reports true until the next
// broadcast removes it.
bool RVStreamDataCollector::hasStreamObserver(const RVStreamDataCollectorProtocol* observer) const {
    std::lock_guard<std::mutex> lock(lock_);
    return std::any_of(observers_.begin(), observers_.end(),
                       [&](const Observer& o) { return o.identity == observer; });
}

size_t RVStreamDataCollector::observerCount() const { return observerCount_.load(); }

// Two separate atomic loads with no lock, so a feed call racing with start, stop or an observer
// change may count or skip one item.
bool RVStreamDataCollector::shouldCollectData() const { return started_.load() && observerCount_.load() > 0; }

void RVStreamDataCollector::setSendingBuffer(const std::shared_ptr<RVSendingBufferCounts>& buffer) {
    std::lock_guard<std::mutex> lock(lock_);
    sendingBuffer_ = buffer;
}

// lock_ is held only while the weak pointer is locked; callers use the buffer after it is
// released. Null once the buffer is gone.
std::shared_ptr<RVSendingBufferCounts> RVStreamDataCollector::sendingBuffer() const {
    std::lock_guard<std::mutex> lock(lock_);
    return sendingBuffer_.lock();
}

uint64_t RVStreamDataCollector::currentSendingBufferSize() const {
    auto b = sendingBuffer();
    return b ? b->currentCount() : 0;
}

// For example, 1500 buffered bytes report 12000 bits.
uint64_t RVStreamDataCollector::currentSendingBufferBits() const {
    auto b = sendingBuffer();
    return b ? b->totalBytes() * 8 : 0;
}

uint64_t RVStreamDataCollector::maxSendingBufferSize() const {
    auto b = sendingBuffer();
    return b ? b->maxCount() : 0;
}

void RVStreamDataCollector::setBackgroundStateProvider(std::function<bool()> isInBackground) {
    std::lock_guard<std::mutex> lock(lock_);
    isInBackground_ = std::move(isInBackground);
}

void RVStreamDataCollector::updateIncomingDataSize(uint64_t bytes) {
    if (!shouldCollectData()) return;
    std::lock_guard<std::mutex> lock(bufferLock_);
    buffer_.incomingBytes += bytes;
}

void RVStreamDataCollector::collectBufferSize(uint64_t itemCount) {
    if (!shouldCollectData()) return;
    std::lock_guard<std::mutex> lock(bufferLock_);
    buffer_.samples.push_back(itemCount);
}

// Caller holds sentLock_. Example: last report {10 tags, 5000 bytes}, new {12, 6200} adds 2 tags
// and 1200 bytes. A following {1, 300} did not grow, so it adds 1 and 300. The tag count must grow
// strictly and the byte total must not shrink.
void RVStreamDataCollector::updateTagCount(Reported& reported, uint64_t tags, uint64_t bytes,
                                           uint64_t SentPeriod::*periodTags, uint64_t SentPeriod::*periodBytes) {
    // The sender reports after every tag, so within one of its counting periods both values
    // grow with each report. A count that did not grow means the sender started counting
    // again from 0: everything it reports now is new.
    uint64_t newTags = tags;
    uint64_t newBytes = bytes;
    if (tags > reported.tags && bytes >= reported.bytes) {
        newTags = tags - reported.tags;
        newBytes = bytes - reported.bytes;
    }
    // Updated even while not collecting, so when counting resumes the next increment is measured
    // from the latest report rather than from a stale one.
    reported = Reported{tags, bytes};
    if (!shouldCollectData()) return;
    // The member pointers route the increments to the video or audio fields of the current period.
    sent_.*periodTags += newTags;
    sent_.*periodBytes += newBytes;
}

void RVStreamDataCollector::updateVideoTagCount(uint64_t tagCount, uint64_t totalVideoSizeInBytes) {
    std::lock_guard<std::mutex> lock(sentLock_);
    updateTagCount(video_, tagCount, totalVideoSizeInBytes, &SentPeriod::videoTags, &SentPeriod::videoBytes);
}

void RVStreamDataCollector::updateAudioTagCount(uint64_t tagCount, uint64_t totalAudioSizeInBytes) {
    std::lock_guard<std::mutex> lock(sentLock_);
    updateTagCount(audio_, tagCount, totalAudioSizeInBytes, &SentPeriod::audioTags, &SentPeriod::audioBytes);
}

void RVStreamDataCollector::collectSentBytesCount(uint64_t bytes) {
    if (!shouldCollectData()) return;
    std::lock_guard<std::mutex> lock(sentLock_);
    sent_.outgoingBytes += bytes;
    // One sample per written tag, handed whole to the brief at the next broadcast.
    sent_.samples.push_back(bytes);
}

void RVStreamDataCollector::updateTcpSendTimeWithInterval(double milliseconds) {
    if (!std::isfinite(milliseconds) || milliseconds < 0) return;
    if (!shouldCollectData()) return;
    std::lock_guard<std::mutex> lock(sentLock_);
    sent_.tcpSendTime += milliseconds;
    sent_.tcpSendCount += 1;
}

// These four return running values as last reported, not per-period amounts, and are never cleared
// by a period reset.
uint64_t RVStreamDataCollector::videoTagCount() const {
    std::lock_guard<std::mutex> lock(sentLock_);
    return video_.tags;
}

uint64_t RVStreamDataCollector::audioTagCount() const {
    std::lock_guard<std::mutex> lock(sentLock_);
    return audio_.tags;
}

uint64_t RVStreamDataCollector::totalVideoSizeInBytes() const {
    std::lock_guard<std::mutex> lock(sentLock_);
    return video_.bytes;
}

uint64_t RVStreamDataCollector::totalAudioSizeInBytes() const {
    std::lock_guard<std::mutex> lock(sentLock_);
    return audio_.bytes;
}

uint64_t RVStreamDataCollector::incomingDataSizeInBytes() const {
    std::lock_guard<std::mutex> lock(bufferLock_);
    return buffer_.incomingBytes;
}

uint64_t RVStreamDataCollector::outgoingDataSizeInBytes() const {
    std::lock_guard<std::mutex> lock(sentLock_);
    return sent_.outgoingBytes;
}

double RVStreamDataCollector::totalTcpSendTime() const {
    std::lock_guard<std::mutex> lock(sentLock_);
    return sent_.tcpSendTime;
}

uint64_t RVStreamDataCollector::totalTcpSendCount() const {
    std::lock_guard<std::mutex> lock(sentLock_);
    return sent_.tcpSendCount;
}

void RVStreamDataCollector::broadcast() {
    // Take the period that ends now and start the next one in the same step, so nothing fed
    // in between is lost or counted twice.
    std::vector<Observer> observers;
    std::function<bool()> isInBackground;
    SentPeriod sent;
    BufferPeriod buffered;
    double elapsed = 0;
    {
        // Locks nest lock_ → sentLock_ → bufferLock_, the same order as resetPeriodLocked, so the
        // two cannot deadlock.
        std::lock_guard<std::mutex> lock(lock_);
        if (!started_.load()) return;
        const uint64_t now = Clock::monotonicNs();
        // Example: a tick 2,000,000,000 ns after the period start gives elapsed = 2.0 s.
        elapsed = static_cast<double>(now - periodStartNs_) / 1e9;
        periodStartNs_ = now;
        {
            std::lock_guard<std::mutex> s(sentLock_);
            sent = std::exchange(sent_, SentPeriod{});
        }
        {
            std::lock_guard<std::mutex> b(bufferLock_);
            buffered = std::exchange(buffer_, BufferPeriod{});
        }
        // Expired observers are pruned only here, and the atomic count follows. If none remain,
        // the period still ends below, discarding its data.
        std::erase_if(observers_, [](const Observer& o) { return o.handle.expired(); });
        observerCount_ = observers_.size();
        observers = observers_;
        isInBackground = isInBackground_;
    }
    if (observers.empty()) return;

    // Guards a zero-length period. Example: 60 video tags over 2.0 s give 30 per second, and
    // 250,000 bytes give 1,000,000 bits per second.
    const auto perSecond = [elapsed](double v) { return elapsed > 0 ? v / elapsed : 0.0; };
    auto brief = std::make_shared<RVStreamBrief>(
        perSecond(static_cast<double>(sent.videoTags)), perSecond(static_cast<double>(sent.audioTags)),
        perSecond(static_cast<double>(sent.videoBytes + sent.audioBytes) * 8.0));
    brief->setSentByteSamples(std::move(sent.samples));
    brief->setBufferSizeSamples(std::move(buffered.samples));
    brief->setBufferOutgoingBitrate(perSecond(static_cast<double>(sent.outgoingBytes) * 8.0));
    brief->setBufferIncomingBitrate(perSecond(static_cast<double>(buffered.incomingBytes) * 8.0));
    // Called with no lock held. Without a sending buffer, the brief's dropped-frame counts stay
    // unset.
    if (auto buffer = sendingBuffer()) {
        const auto dropped = buffer->takeDroppedFrameCounts();
        brief->setDroppedVideoFrameCount(dropped.video);
        brief->setDroppedAudioFrameCount(dropped.audio);
    }
    // With no write in the period, the mean is left at the brief's default instead of dividing by
    // zero.
    if (sent.tcpSendCount != 0) {
        brief->setMeanTcpSendTimeInMilliseconds(sent.tcpSendTime / static_cast<double>(sent.tcpSendCount));
    }
    // Asked once per brief, on the timer's queue, after lock_ is released.
    const bool background = isInBackground ? isInBackground() : false;

    // A single immutable brief is shared by every delivery and kept alive by the captured pointer
    // until the last task runs.
    std::shared_ptr<const RVStreamBrief> shared = std::move(brief);
    auto self = shared_from_this();
    for (const auto& o : observers) {
        auto observer = o.handle.lock();
        if (!observer) continue;
        auto queue = observer->streamDataCollectorObserverWorkQueue();
        if (!queue) queue = broadcastQueue_;
        // The strong reference is dropped before posting, so a queued task does not keep the
        // observer alive. An observer gone by then receives nothing.
        std::weak_ptr<RVStreamDataCollectorProtocol> weak = observer;
        observer.reset();
        queue->async([weak, self, shared, background] {
            if (auto target = weak.lock()) {
                target->streamDataCollectorDidUpdateStreamBriefDidEnterBackground(self, *shared, background);
            }
        });
    }
}
