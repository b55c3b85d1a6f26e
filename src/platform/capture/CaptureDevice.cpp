/*
 * Models capture devices whose settings mostly change only while locked for configuration, and
 * hands their frames to a weakly held sink. CaptureDevice keeps its settings under mutex_ and the
 * sink under sinkMutex_; startProducing and stopProducing swap the sink first, then run
 * beginProducing, sinkReplaced or endProducing synchronously on the device's own dispatch queue.
 * SyntheticCamera drives produceFrame from a repeating timer on that queue and draws a test
 * pattern whose top rows encode the frame number, which readCounter recovers. A process-wide
 * registry starts with a synthetic back and front camera, and authorization is a process-wide
 * record that tests can set.
 */
#include <tidecast/platform/capture/CaptureDevice.h>
#include "platform/runtime/Timer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/runtime/Clock.h"
#include "platform/runtime/Log.h"

namespace platform {

namespace {

// Turns a frame rate into a frame duration; a zero, negative or NaN rate gives an invalid time.
// Example: 30 gives exactly 1/30, while 29.97 gives llround(1e6 / 29.97) = 33367 over 1'000'000.
SampleTime captureDurationForRate(double rate) {
    if (!(rate > 0)) return SampleTime::invalid();
    // Whole rates are exact (1 / rate); others in microseconds.
    if (std::floor(rate) == rate && rate <= 1'000'000) return SampleTime::make(1, static_cast<int32_t>(rate));
    return SampleTime::make(static_cast<int64_t>(std::llround(1'000'000.0 / rate)), 1'000'000);
}

}  // namespace

// The fastest rate gives the shortest duration, so min and max cross over here.
SampleTime FrameRateRange::minFrameDuration() const { return captureDurationForRate(maxFrameRate); }
SampleTime FrameRateRange::maxFrameDuration() const { return captureDurationForRate(minFrameRate); }

CaptureDeviceFormatPtr CaptureDeviceFormat::create(int width, int height, std::vector<FrameRateRange> ranges,
                                                   double videoMaxZoomFactor) {
    auto f = std::shared_ptr<CaptureDeviceFormat>(new CaptureDeviceFormat());
    f->width_ = width;
    f->height_ = height;
    // A format given no ranges gets a single 2 to 30 range, so ranges().front() in
    // resetDurationsLocked always has an element; a zoom below 1, or NaN, becomes 1.
    f->ranges_ = ranges.empty() ? std::vector<FrameRateRange>{{2, 30}} : std::move(ranges);
    f->maxZoom_ = videoMaxZoomFactor >= 1 ? videoMaxZoomFactor : 1;
    return f;
}

std::string CaptureDeviceFormat::description() const {
    std::string text = "'BGRA' " + std::to_string(width_) + "x" + std::to_string(height_);
    for (const auto& r : ranges_) {
        text += " [" + std::to_string(r.minFrameRate) + "-" + std::to_string(r.maxFrameRate) + "]";
    }
    return text;
}

// ---- CaptureDevice ----

CaptureDevice::CaptureDevice(std::string uniqueID, std::string name, int64_t position, CaptureDeviceCapabilities caps,
                             std::vector<CaptureDeviceFormatPtr> defaultFormats)
    : uniqueID_(std::move(uniqueID)),
      name_(std::move(name)),
      position_(position),
      caps_(std::move(caps)),
      queue_(DispatchQueue::create("platform.capture.device." + uniqueID_)) {
    // Formats listed in the capabilities win over the defaults; with neither there is no active
    // format and the durations keep their initial values.
    formats_ = caps_.formats.empty() ? std::move(defaultFormats) : caps_.formats;
    if (!formats_.empty()) {
        activeFormat_ = formats_.front();
        resetDurationsLocked();
    }
}

CaptureDevice::~CaptureDevice() = default;

std::vector<CaptureDevicePtr> CaptureDevice::devices() { return CaptureDeviceRegistry::shared().devices(); }

std::vector<CaptureDevicePtr> CaptureDevice::devicesWithMediaType(const std::string& mediaType) {
    std::vector<CaptureDevicePtr> out;
    for (auto& d : devices()) {
        if (d->hasMediaType(mediaType)) out.push_back(d);
    }
    return out;
}

// Prefers the first device at the back position, then the first of the media type, then null.
CaptureDevicePtr CaptureDevice::defaultDeviceWithMediaType(const std::string& mediaType) {
    auto all = devicesWithMediaType(mediaType);
    for (auto& d : all) {
        if (d->position() == kCaptureDevicePositionBack) return d;
    }
    return all.empty() ? nullptr : all.front();
}

// Locks nest: each success adds one to a count that unlockForConfiguration takes back, and a
// failure set for tests refuses the lock without counting.
bool CaptureDevice::lockForConfiguration(ErrorPtr* error) {
    std::lock_guard lock(mutex_);
    if (lockFailure_) {
        if (error) *error = lockFailure_;
        return false;
    }
    ++lockCount_;
    return true;
}

void CaptureDevice::unlockForConfiguration() {
    std::lock_guard lock(mutex_);
    // An extra unlock stops at zero instead of wrapping the count.
    if (lockCount_ > 0) --lockCount_;
}

bool CaptureDevice::isLockedForConfiguration() const {
    std::lock_guard lock(mutex_);
    return lockCount_ > 0;
}

void CaptureDevice::setLockFailureForTesting(ErrorPtr error) {
    std::lock_guard lock(mutex_);
    lockFailure_ = std::move(error);
}

uint64_t CaptureDevice::unlockedChangeCount() const {
    std::lock_guard lock(mutex_);
    return unlockedChanges_;
}

// Caller holds mutex_. Outside a configuration lock the change is refused and counted for
// unlockedChangeCount; setters call this first, so a refused change is counted even when later
// checks would also have rejected it.
bool CaptureDevice::changeAllowed() {
    if (lockCount_ > 0) return true;
    ++unlockedChanges_;
    return false;
}

// Caller holds mutex_ and activeFormat_ is non-null. Both durations become the first range's
// shortest frame duration (the default 2 to 30 range gives 1/30 for both), and the zoom is clamped
// down to the new format's maximum.
void CaptureDevice::resetDurationsLocked() {
    const auto& ranges = activeFormat_->videoSupportedFrameRateRanges();
    minDuration_ = ranges.front().minFrameDuration();
    maxDuration_ = minDuration_;
    zoom_ = std::min(zoom_, activeFormat_->videoMaxZoomFactor());
}

CaptureDeviceFormatPtr CaptureDevice::activeFormat() const {
    std::lock_guard lock(mutex_);
    return activeFormat_;
}

// Only a format from this device's list is accepted. The observer is copied under the lock and
// called after it is released, so it runs without mutex_ held.
void CaptureDevice::setActiveFormat(const CaptureDeviceFormatPtr& format) {
    std::function<void()> observer;
    {
        std::lock_guard lock(mutex_);
        if (!changeAllowed()) return;
        if (!format || std::find(formats_.begin(), formats_.end(), format) == formats_.end()) return;
        if (format == activeFormat_) return;  // the same format keeps its settings
        activeFormat_ = format;
        resetDurationsLocked();
        observer = formatObserver_;
    }
    if (observer) observer();
}

// Unlike setActiveFormat this skips the configuration lock and the format list and notifies no
// observer; a null or unchanged format leaves the settings as they are.
void CaptureDevice::applySessionFormat(const CaptureDeviceFormatPtr& format) {
    std::lock_guard lock(mutex_);
    if (!format || activeFormat_ == format) return;
    activeFormat_ = format;
    resetDurationsLocked();
}

void CaptureDevice::setActiveFormatObserver(std::function<void()> observer) {
    std::lock_guard lock(mutex_);
    formatObserver_ = std::move(observer);
}

SampleTime CaptureDevice::activeMinFrameDuration() const {
    std::lock_guard lock(mutex_);
    return minDuration_;
}

void CaptureDevice::setActiveMinFrameDuration(SampleTime duration) {
    std::lock_guard lock(mutex_);
    // The checks run left to right, so an unlocked call is counted as an unlocked change before
    // the capability or value is looked at.
    if (!changeAllowed() || !caps_.frameDurationsSupported || !duration.isNumeric() || duration.seconds() <= 0) return;
    minDuration_ = duration;
}

SampleTime CaptureDevice::activeMaxFrameDuration() const {
    std::lock_guard lock(mutex_);
    return maxDuration_;
}

void CaptureDevice::setActiveMaxFrameDuration(SampleTime duration) {
    std::lock_guard lock(mutex_);
    if (!changeAllowed() || !caps_.frameDurationsSupported || !duration.isNumeric() || duration.seconds() <= 0) return;
    maxDuration_ = duration;
}

// Derived from the min duration: 1/30 gives 30; a duration whose seconds are not positive falls
// back to 30 frames per second.
double CaptureDevice::currentFrameRate() const {
    std::lock_guard lock(mutex_);
    double seconds = minDuration_.seconds();
    return seconds > 0 ? 1.0 / seconds : 30.0;
}

Point CaptureDevice::focusPointOfInterest() const {
    std::lock_guard lock(mutex_);
    return focusPoint_;
}

void CaptureDevice::setFocusPointOfInterest(const Point& point) {
    std::lock_guard lock(mutex_);
    if (!changeAllowed() || !caps_.focusPointOfInterestSupported) return;
    focusPoint_ = point;
}

// Called with mutex_ already held (setFocusMode), so it takes no lock itself.
bool CaptureDevice::isFocusModeSupported(int64_t mode) const {
    return std::find(caps_.focusModes.begin(), caps_.focusModes.end(), mode) != caps_.focusModes.end();
}

int64_t CaptureDevice::focusMode() const {
    std::lock_guard lock(mutex_);
    return focusMode_;
}

void CaptureDevice::setFocusMode(int64_t mode) {
    std::lock_guard lock(mutex_);
    if (!changeAllowed() || !isFocusModeSupported(mode)) return;
    focusMode_ = mode;
}

bool CaptureDevice::isSmoothAutoFocusEnabled() const {
    std::lock_guard lock(mutex_);
    return smoothAutoFocus_;
}

void CaptureDevice::setSmoothAutoFocusEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    if (!changeAllowed() || !caps_.smoothAutoFocusSupported) return;
    smoothAutoFocus_ = enabled;
}

Point CaptureDevice::exposurePointOfInterest() const {
    std::lock_guard lock(mutex_);
    return exposurePoint_;
}

void CaptureDevice::setExposurePointOfInterest(const Point& point) {
    std::lock_guard lock(mutex_);
    if (!changeAllowed() || !caps_.exposurePointOfInterestSupported) return;
    exposurePoint_ = point;
}

bool CaptureDevice::isExposureModeSupported(int64_t mode) const {
    return std::find(caps_.exposureModes.begin(), caps_.exposureModes.end(), mode) != caps_.exposureModes.end();
}

int64_t CaptureDevice::exposureMode() const {
    std::lock_guard lock(mutex_);
    return exposureMode_;
}

void CaptureDevice::setExposureMode(int64_t mode) {
    std::lock_guard lock(mutex_);
    if (!changeAllowed() || !isExposureModeSupported(mode)) return;
    exposureMode_ = mode;
}

int64_t CaptureDevice::torchMode() const {
    std::lock_guard lock(mutex_);
    return torchMode_;
}

void CaptureDevice::setTorchMode(int64_t mode) {
    std::lock_guard lock(mutex_);
    if (!changeAllowed() || !isTorchModeSupported(mode)) return;
    torchMode_ = mode;
}

double CaptureDevice::videoZoomFactor() const {
    std::lock_guard lock(mutex_);
    return zoom_;
}

void CaptureDevice::setVideoZoomFactor(double factor) {
    std::lock_guard lock(mutex_);
    if (!changeAllowed()) return;
    // Accepts 1 up to the active format's maximum; the negated comparison also turns away NaN.
    if (!(factor >= 1) || factor > activeFormat_->videoMaxZoomFactor()) return;
    zoom_ = factor;
}

namespace {
// The device whose frame this thread is handing to its sink. What the sink does then, down to
// its last reference (or its owner's) going and stopping the device from a destructor, is part
// of that hand-over: a stop made there has no frame to wait for.
thread_local const CaptureDevice* tlsHandingOver = nullptr;

// Scoped marker that restores the outer value on exit, so a sink that makes another device emit on
// this thread unwinds back to the right device.
struct HandingOver {
    const CaptureDevice* outer = tlsHandingOver;
    explicit HandingOver(const CaptureDevice* device) { tlsHandingOver = device; }
    ~HandingOver() { tlsHandingOver = outer; }
    HandingOver(const HandingOver&) = delete;
    HandingOver& operator=(const HandingOver&) = delete;
};
}  // namespace

// Swaps the sink, then waits for the hand-over already under way. It does not wait when this
// thread is that hand-over for this device, since it would wait on its own frame.
void CaptureDevice::setSink(std::weak_ptr<CaptureFrameSink> sink) {
    std::unique_lock lock(sinkMutex_);
    sink_ = std::move(sink);
    if (tlsHandingOver == this || !handingOver_) return;
    // Another thread is handing a frame to the old sink: after this returns none reaches it.
    // Only that hand-over is waited for, not the ones that start after it.
    const uint64_t serial = handOverSerial_;
    // A changed serial means a later emit has begun, and that emit locked the new sink under
    // sinkMutex_, so the old sink's hand-over is over.
    handOverDone_.wait(lock, [&] { return !handingOver_ || handOverSerial_ != serial; });
}

void CaptureDevice::startProducing(std::weak_ptr<CaptureFrameSink> sink) {
    setSink(std::move(sink));
    std::weak_ptr<CaptureDevice> weak = weak_from_this();
    // The exchange sets the flag and tests it in one step, so of two racing starts only one calls
    // beginProducing; a start while producing only reports the sink change.
    if (producing_.exchange(true)) {
        // After any frame the old sink was being handed, or failed to take.
        queue_->sync([weak] {
            if (auto self = weak.lock()) self->sinkReplaced();
        });
        return;
    }
    // The queued work holds only a weak reference and does nothing if the device is gone by the
    // time it runs.
    queue_->sync([weak] {
        if (auto self = weak.lock()) self->beginProducing();
    });
}

void CaptureDevice::stopProducing() {
    // The sink is cleared before the flag, so once setSink returns no frame reaches the old sink
    // even if a timer tick is still queued.
    setSink({});
    if (!producing_.exchange(false)) return;
    std::weak_ptr<CaptureDevice> weak = weak_from_this();
    queue_->sync([weak] {
        if (auto self = weak.lock()) self->endProducing();
    });
}

bool CaptureDevice::isProducing() const { return producing_.load(); }

// Returns whether a sink took the frame. The sink is locked and the hand-over marked under the
// same mutex setSink uses, so setSink sees either the old sink with handingOver_ set or has
// already installed the one this call will find.
bool CaptureDevice::emitFrame(const PixelBufferPtr& frame, const SampleTimingInfo& timing) {
    std::shared_ptr<CaptureFrameSink> sink;
    {
        std::lock_guard lock(sinkMutex_);
        if (producing_.load()) sink = sink_.lock();
        if (sink) {
            handingOver_ = true;
            ++handOverSerial_;
        }
    }
    if (!sink) return false;
    // Counts only frames that reached a sink.
    produced_.fetch_add(1);
    {
        // The sink is called without the device's locks, and this thread's copy of it goes
        // inside the hand-over: when that copy is the last reference, the destructor it runs
        // may stop (or restart) the device on this thread.
        HandingOver handingOver(this);
        sink->captureDeviceDidProduceFrame(frame, timing);
        sink.reset();
    }
    {
        std::lock_guard lock(sinkMutex_);
        handingOver_ = false;
    }
    // Notified after the flag is cleared, so a setSink blocked on handOverDone_ can re-check and
    // return.
    handOverDone_.notify_all();
    return true;
}

// Marks no hand-over, so setSink does not wait for a failure report to finish.
void CaptureDevice::reportFailure(const ErrorPtr& error) {
    std::shared_ptr<CaptureFrameSink> sink;
    {
        std::lock_guard lock(sinkMutex_);
        sink = sink_.lock();
    }
    // Called without the lock: the sink may stop the device from here.
    if (sink && producing_.load()) sink->captureDeviceDidFail(error);
}

// Reuses the pool while the size stays the same and replaces it on a change; a failed pool
// creation returns null and leaves pool_ null, so the next call tries again.
PixelBufferPtr CaptureDevice::makeFrameBuffer(int width, int height) {
    if (!pool_ || pool_->options().width != width || pool_->options().height != height) {
        PixelBufferPool::Options options;
        options.format = kPixelFormat32BGRA;
        options.width = width;
        options.height = height;
        options.maximumIdleCount = 6;
        pool_ = PixelBufferPool::create(options);
        if (!pool_) return nullptr;
    }
    return pool_->createPixelBuffer();
}

// ---- the synthetic pattern ----

namespace {

constexpr int kCounterBits = 16;

struct SyntheticGeometry {
    int barWidth;
    int barTop;
    int barBottom;
    int counterRows;
};

// Example for 480x360: barWidth 30, barTop 180 - 22 = 158, barBottom 158 + 45 = 203, counterRows
// 22.
SyntheticGeometry syntheticGeometryFor(int width, int height) {
    SyntheticGeometry g{};
    g.barWidth = std::max(2, width / 16);
    g.barTop = height / 2 - height / 16;
    g.barBottom = g.barTop + std::max(1, height / 8);
    g.counterRows = std::max(1, height / 16);
    return g;
}

}  // namespace

// Only BGRA frames are drawn; others are left untouched. Colours are stored B, G, R, A, so kYellow
// is full green and red.
void SyntheticPattern::draw(PixelBuffer& frame, uint64_t frameNumber) {
    if (frame.pixelFormatType() != kPixelFormat32BGRA) return;
    PixelBuffer::ScopedLock lock(frame, 0);
    const int w = frame.width();
    const int h = frame.height();
    const size_t stride = frame.bytesPerRow();
    uint8_t* base = frame.baseAddress();
    const SyntheticGeometry g = syntheticGeometryFor(w, h);
    // For width 480, barCount is (480 + 29) / 30 = 16, so frame 17 puts the black bar at x = (17 %
    // 16) * 30 = 30.
    const int barCount = std::max(1, (w + g.barWidth - 1) / g.barWidth);
    const int barX = static_cast<int>(frameNumber % static_cast<uint64_t>(barCount)) * g.barWidth;
    const uint16_t counter = static_cast<uint16_t>(frameNumber & 0xffff);
    static constexpr uint8_t kBlack[4] = {0, 0, 0, 255};
    static constexpr uint8_t kYellow[4] = {0, 255, 255, 255};
    for (int y = 0; y < h; ++y) {
        uint8_t* row = base + stride * static_cast<size_t>(y);
        const bool bottom = y >= h / 2;
        const bool inBarRows = y >= g.barTop && y < g.barBottom;
        const bool inCounter = y < g.counterRows;
        for (int x = 0; x < w; ++x) {
            const uint8_t* colour;
            if (inCounter) {
                // The counter band is split into 16 equal cells, most significant bit at the left;
                // for width 480, cell = x / 30, and counter 5 lights cells 13 and 15.
                const int cell = std::min(kCounterBits - 1, x * kCounterBits / w);
                colour = (counter >> (kCounterBits - 1 - cell)) & 1 ? kYellow : kBlack;
            } else if (inBarRows && x >= barX && x < barX + g.barWidth) {
                colour = kBlack;
            } else {
                // Index 0 is top left, 1 top right, 2 bottom left, 3 bottom right; the counter
                // band and the bar are drawn over these quadrants.
                colour = kQuadrantColors[(x < w / 2 ? 0 : 1) + (bottom ? 2 : 0)];
            }
            std::memcpy(row + static_cast<size_t>(x) * 4, colour, 4);
        }
    }
}

// Locking needs a non-const buffer, hence the cast; the lock taken is read-only. The width check
// makes sure every one of the 16 cells has at least one pixel to sample.
std::optional<uint16_t> SyntheticPattern::readCounter(const PixelBuffer& constFrame) {
    auto& frame = const_cast<PixelBuffer&>(constFrame);
    if (frame.pixelFormatType() != kPixelFormat32BGRA || frame.width() < kCounterBits) return std::nullopt;
    PixelBuffer::ScopedLock lock(frame, PixelBuffer::kLockReadOnly);
    const int w = frame.width();
    const SyntheticGeometry g = syntheticGeometryFor(w, frame.height());
    // Samples the middle row of the counter band, at each cell's centre: for width 480, cell 0 at
    // x = 15 and cell 15 at x = 465.
    const uint8_t* row = frame.baseAddress() + frame.bytesPerRow() * static_cast<size_t>(g.counterRows / 2);
    uint16_t value = 0;
    for (int cell = 0; cell < kCounterBits; ++cell) {
        const int x = (2 * cell + 1) * w / (2 * kCounterBits);
        const uint8_t* p = row + static_cast<size_t>(x) * 4;
        const bool red = p[2] > 128;
        const bool green = p[1] > 128;
        // A bright blue, or red and green that disagree, means the pixel is neither colour draw
        // uses, so a re-coloured or shifted frame gives no value instead of a wrong one.
        if (red != green || p[0] > 128) return std::nullopt;  // neither black nor yellow
        value = static_cast<uint16_t>((value << 1) | (red ? 1 : 0));
    }
    return value;
}

// ---- SyntheticCamera ----

namespace {

std::vector<CaptureDeviceFormatPtr> syntheticDefaultFormats() {
    // 480 x 360 first: the format a new camera starts in.
    static const int kSizes[][2] = {{480, 360}, {192, 144}, {352, 288}, {640, 360},
                                    {640, 480}, {960, 540}, {1280, 720}};
    std::vector<CaptureDeviceFormatPtr> formats;
    for (const auto& s : kSizes) formats.push_back(CaptureDeviceFormat::create(s[0], s[1], {{2, 30}}, 16));
    return formats;
}

std::atomic<uint64_t> syntheticCameraCount{0};

}  // namespace

std::shared_ptr<SyntheticCamera> SyntheticCamera::create(int64_t position, CaptureDeviceCapabilities caps,
                                                         std::string name) {
    // Each camera gets a process-unique id from this counter, e.g. the first one created is
    // "synthetic-0".
    const uint64_t n = syntheticCameraCount.fetch_add(1);
    if (name.empty()) {
        name = position == kCaptureDevicePositionFront ? "Synthetic Front Camera"
               : position == kCaptureDevicePositionBack ? "Synthetic Back Camera"
                                                        : "Synthetic Camera";
    }
    return std::shared_ptr<SyntheticCamera>(new SyntheticCamera("synthetic-" + std::to_string(n), std::move(name),
                                                                position, std::move(caps),
                                                                syntheticDefaultFormats()));
}

SyntheticCamera::~SyntheticCamera() {
    if (timer_) timer_->cancel();
}

// Runs on the device queue from startProducing. Frame numbers and timestamps restart at each
// start; the interval is 1e9 / rate nanoseconds, e.g. 33'333'333 ns at 30 frames per second.
void SyntheticCamera::beginProducing() {
    frameNumber_ = 0;
    startNs_ = Clock::monotonicNs();
    const double rate = currentFrameRate();
    std::weak_ptr<CaptureDevice> weak = weak_from_this();
    timer_ = Timer::create(deviceQueue(), std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate)), true, [weak] {
        if (auto self = std::static_pointer_cast<SyntheticCamera>(weak.lock())) self->produceFrame();
    });
    timer_->start();
}

void SyntheticCamera::endProducing() {
    if (timer_) timer_->cancel();
    timer_.reset();
}

void SyntheticCamera::produceFrame() {
    // A tick already queued when endProducing cleared the timer does nothing.
    if (!timer_) return;
    const double rate = currentFrameRate();
    const auto interval = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate));
    // Restarting with the new interval lets a frame duration set while producing change the pace
    // on the next tick.
    if (timer_->interval() != interval) {
        // A new frame rate paces the frames from now on.
        timer_->setInterval(interval);
        timer_->start();
    }
    auto format = activeFormat();
    auto frame = makeFrameBuffer(format->width(), format->height());
    if (!frame) return;
    SyntheticPattern::draw(*frame, frameNumber_);
    SampleTimingInfo timing;
    timing.duration = activeMinFrameDuration();
    // Microseconds since beginProducing, over a 1'000'000 timescale.
    timing.presentationTimeStamp =
        SampleTime::make(static_cast<int64_t>((Clock::monotonicNs() - startNs_) / 1000), 1'000'000);
    // Advances even when no sink takes the frame, but not when no buffer could be made.
    ++frameNumber_;
    emitFrame(frame, timing);
}

// ---- registry ----

CaptureDeviceRegistry& CaptureDeviceRegistry::shared() {
    // Never deleted, so it stays usable while other statics are destroyed at exit.
    static CaptureDeviceRegistry* registry = new CaptureDeviceRegistry();
    return *registry;
}

CaptureDeviceRegistry::CaptureDeviceRegistry() { reset(); }

std::vector<CaptureDevicePtr> CaptureDeviceRegistry::devices() const {
    std::lock_guard lock(mutex_);
    return devices_;
}

void CaptureDeviceRegistry::setDevices(std::vector<CaptureDevicePtr> devices) {
    std::lock_guard lock(mutex_);
    devices_ = std::move(devices);
}

void CaptureDeviceRegistry::addDevice(CaptureDevicePtr device) {
    std::lock_guard lock(mutex_);
    devices_.push_back(std::move(device));
}

// Replaces any devices set before with a new back camera that has a torch and a front camera that
// has none; the new cameras get new ids.
void CaptureDeviceRegistry::reset() {
    CaptureDeviceCapabilities back;
    back.hasTorch = true;
    CaptureDeviceCapabilities front;
    front.hasTorch = false;
    auto b = SyntheticCamera::create(kCaptureDevicePositionBack, back);
    auto f = SyntheticCamera::create(kCaptureDevicePositionFront, front);
    std::lock_guard lock(mutex_);
    devices_ = {b, f};
}

// ---- authorization ----

namespace {

struct CaptureAuthorizationState {
    std::mutex mutex;
    uint64_t status = kCaptureAuthorizationNotDetermined;
    bool answer = true;
};

CaptureAuthorizationState& captureAuthorizationState() {
    static CaptureAuthorizationState* state = new CaptureAuthorizationState();
    return *state;
}

}  // namespace

uint64_t CaptureAuthorization::authorizationStatusForMediaType(const std::string& mediaType) {
    // Only video has a tracked status; every other media type reports not determined.
    if (mediaType != kMediaTypeVideo) return kCaptureAuthorizationNotDetermined;
    auto& s = captureAuthorizationState();
    std::lock_guard lock(s.mutex);
    return s.status;
}

// The first video request settles the status from the preset answer; later ones report that status
// unchanged until reset or setStatus. Other media types are denied without touching the state. The
// handler always runs asynchronously on the global queue, never before this returns.
void CaptureAuthorization::requestAccessForMediaType(const std::string& mediaType,
                                                     std::function<void(bool granted)> handler) {
    bool granted = false;
    if (mediaType == kMediaTypeVideo) {
        auto& s = captureAuthorizationState();
        std::lock_guard lock(s.mutex);
        if (s.status == kCaptureAuthorizationNotDetermined) {
            s.status = s.answer ? kCaptureAuthorizationAuthorized : kCaptureAuthorizationDenied;
        }
        granted = s.status == kCaptureAuthorizationAuthorized;
    }
    if (!handler) return;
    DispatchQueue::global()->async([handler = std::move(handler), granted] { handler(granted); });
}

void CaptureAuthorization::setStatus(uint64_t status) {
    auto& s = captureAuthorizationState();
    std::lock_guard lock(s.mutex);
    s.status = status;
}

void CaptureAuthorization::setRequestAnswer(bool granted) {
    auto& s = captureAuthorizationState();
    std::lock_guard lock(s.mutex);
    s.answer = granted;
}

void CaptureAuthorization::reset() {
    auto& s = captureAuthorizationState();
    std::lock_guard lock(s.mutex);
    s.status = kCaptureAuthorizationNotDetermined;
    s.answer = true;
}

}  // namespace platform
