/*
 * Joins one device input to video data outputs and preview sinks, and starts or stops that device
 * to match the running state. Each device frame enters at captureDeviceDidProduceFrame: preview
 * sinks get a copy turned to portrait, and each attached output turns and mirrors the frame as its
 * connection says, then hands a sample buffer to its delegate on the delegate's queue. Session
 * presets pick a device format of the exact size from the table below, except three presets that
 * keep the device's own format. Session state sits under mutex_, sinks under sinkMutex_, and
 * runMutex_ lets only one reconciliation run at a time; addOutput takes the session's lock and
 * then the output's.
 */
#include <tidecast/platform/capture/CaptureSession.h>

#include <algorithm>

#include <tidecast/platform/runtime/NotificationCenter.h>

#include <libyuv/planar_functions.h>
#include <libyuv/rotate_argb.h>

namespace platform {

namespace {

// A preset name and its size in pixels; captureSessionPresetSize returns the first entry whose
// name matches.
struct CapturePresetSize {
    const char* name;
    int width;
    int height;
};

constexpr CapturePresetSize kCapturePresetSizes[] = {
    {kCaptureSessionPresetLow, 192, 144},         {kCaptureSessionPreset352x288, 352, 288},
    {kCaptureSessionPresetMedium, 480, 360},      {kCaptureSessionPreset640x480, 640, 480},
    {kCaptureSessionPreset960x540, 960, 540},     {kCaptureSessionPreset1280x720, 1280, 720},
    {kCaptureSessionPreset1920x1080, 1920, 1080},
};

// These presets are always accepted, and applyPresetLocked never changes the device format for
// them; none of them is in the size table.
bool presetKeepsDeviceFormat(const std::string& preset) {
    return preset == kCaptureSessionPresetHigh || preset == kCaptureSessionPresetPhoto ||
           preset == kCaptureSessionPresetInputPriority;
}

// Needs an exact match on both sides: a device offering only 1280x720 gives nullptr for 640x480.
CaptureDeviceFormatPtr formatOfSize(const CaptureDevice& device, const Size& size) {
    for (const auto& f : device.formats()) {
        if (f->width() == size.width && f->height() == size.height) return f;
    }
    return nullptr;
}

// Keeps the pool while its size matches, so a change of orientation (for example 1280x720 becoming
// 720x1280) builds a new BGRA pool that holds at most 6 idle buffers.
PixelBufferPoolPtr capturePoolFor(PixelBufferPoolPtr pool, int width, int height) {
    if (pool && pool->options().width == width && pool->options().height == height) return pool;
    PixelBufferPool::Options options;
    options.format = kPixelFormat32BGRA;
    options.width = width;
    options.height = height;
    options.maximumIdleCount = 6;
    return PixelBufferPool::create(options);
}

// `src` turned by libyuv's mode, then mirrored when asked, into a pooled buffer.
PixelBufferPtr captureTransformFrame(const PixelBufferPtr& src, libyuv::RotationMode mode, bool mirror,
                                     PixelBufferPoolPtr& pool, std::vector<uint8_t>& scratch) {
    // With nothing to do the sensor's own buffer is returned, not a copy.
    if (mode == libyuv::kRotate0 && !mirror) return src;
    // Quarter turns swap the sides: a 1920x1080 frame turned by 90 becomes 1080x1920, and the pool
    // is sized for that.
    const bool swaps = mode == libyuv::kRotate90 || mode == libyuv::kRotate270;
    const int w = swaps ? src->height() : src->width();
    const int h = swaps ? src->width() : src->height();
    pool = capturePoolFor(std::move(pool), w, h);
    // If no pool or buffer can be had, the result is nullptr and callers drop the frame.
    if (!pool) return nullptr;
    PixelBufferPtr out = pool->createPixelBuffer();
    if (!out) return nullptr;
    PixelBuffer::ScopedLock in(*src, PixelBuffer::kLockReadOnly);
    PixelBuffer::ScopedLock o(*out, 0);
    const int outStride = static_cast<int>(out->bytesPerRow());
    // kRotate0 here means mirror only, because the no-op case has already returned.
    if (mode == libyuv::kRotate0) {
        libyuv::ARGBMirror(src->baseAddress(), static_cast<int>(src->bytesPerRow()), out->baseAddress(), outStride,
                           w, h);
    } else if (!mirror) {
        // ARGBRotate takes the size before the turn, so it is given the source's width and height.
        libyuv::ARGBRotate(src->baseAddress(), static_cast<int>(src->bytesPerRow()), out->baseAddress(), outStride,
                           src->width(), src->height(), mode);
    } else {
        // Turning and mirroring needs two passes: rotate into scratch with a tight stride of w*4,
        // then mirror that into the output.
        scratch.resize(static_cast<size_t>(w) * h * 4);
        libyuv::ARGBRotate(src->baseAddress(), static_cast<int>(src->bytesPerRow()), scratch.data(), w * 4,
                           src->width(), src->height(), mode);
        libyuv::ARGBMirror(scratch.data(), w * 4, out->baseAddress(), outStride, w, h);
    }
    return out;
}

// Orientation 3, and any value outside 1..4, gives no turn.
libyuv::RotationMode captureRotationFor(int64_t orientation) {
    switch (orientation) {
        case 1: return libyuv::kRotate270;  // portrait: a quarter counter-clockwise
        case 2: return libyuv::kRotate90;   // upside down
        case 4: return libyuv::kRotate180;  // landscape left
        default: return libyuv::kRotate0;   // landscape right: the sensor's own
    }
}

}  // namespace

std::optional<Size> captureSessionPresetSize(const std::string& preset) {
    for (const auto& p : kCapturePresetSizes) {
        if (preset == p.name) return Size{static_cast<double>(p.width), static_cast<double>(p.height)};
    }
    return std::nullopt;
}

// ---- input ----

CaptureDeviceInputPtr CaptureDeviceInput::create(const CaptureDevicePtr& device, ErrorPtr* error) {
    // A null device gives nullptr and error -11814; the error is written only when a pointer is
    // given.
    if (!device) {
        if (error) *error = Error::make(kCaptureErrorDomain, -11814, "Cannot Record");
        return nullptr;
    }
    return CaptureDeviceInputPtr(new CaptureDeviceInput(device));
}

// ---- connection ----

bool CaptureConnection::isVideoMirrored() const {
    // In automatic mode the flag follows the session's current device: mirrored only for a front
    // camera, and not mirrored once the session is gone or has no input.
    if (automatic_.load()) {
        auto session = this->session();
        auto device = session ? session->currentDevice() : nullptr;
        return device && device->position() == kCaptureDevicePositionFront;
    }
    return mirrored_.load();
}

// session_ is weak, so this returns null after the session is destroyed.
std::shared_ptr<CaptureSession> CaptureConnection::session() const {
    std::lock_guard lock(sessionMutex_);
    return session_.lock();
}

void CaptureConnection::setSession(const std::shared_ptr<CaptureSession>& session) {
    std::lock_guard lock(sessionMutex_);
    session_ = session;
}

void CaptureConnection::setVideoOrientation(int64_t orientation) {
    // Values outside 1..4 are ignored and the previous orientation stays.
    if (orientation >= 1 && orientation <= 4) orientation_.store(orientation);
}

// ---- data output ----

CaptureVideoDataOutput::CaptureVideoDataOutput() : inFlight_(std::make_shared<std::atomic<bool>>(false)) {}

// inFlight_ is shared so that a sample still queued can clear it even after this output is gone.
CaptureVideoDataOutputPtr CaptureVideoDataOutput::create() {
    return CaptureVideoDataOutputPtr(new CaptureVideoDataOutput());
}

// The delegate is held weakly and the queue strongly.
void CaptureVideoDataOutput::setSampleBufferDelegate(std::weak_ptr<CaptureVideoDataOutputSampleBufferDelegate> delegate,
                                                     DispatchQueuePtr queue) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
    queue_ = std::move(queue);
}

// Gives a connection only for video, only while attached, and only while the session has an input
// device.
CaptureConnectionPtr CaptureVideoDataOutput::connectionWithMediaType(const std::string& mediaType) const {
    if (mediaType != kMediaTypeVideo) return nullptr;
    CaptureConnectionPtr connection;
    {
        std::lock_guard lock(mutex_);
        if (!attached_) return nullptr;
        connection = connection_;
    }
    // The session is asked without this output's lock: the session locks the other way.
    auto session = connection ? connection->session() : nullptr;
    if (!session || !session->currentDevice()) return nullptr;
    return connection;
}

// The connection is made once and reused, so attaching to another session points the same
// connection at it.
void CaptureVideoDataOutput::attach(const std::shared_ptr<CaptureSession>& session) {
    std::lock_guard lock(mutex_);
    if (!connection_) connection_ = CaptureConnectionPtr(new CaptureConnection());
    connection_->setSession(session);
    attached_ = true;
}

// Only the flag changes; the connection keeps its session pointer, and deliver stops on this flag.
void CaptureVideoDataOutput::detach() {
    std::lock_guard lock(mutex_);
    attached_ = false;
}

void CaptureVideoDataOutput::deliver(const PixelBufferPtr& sensorFrame, const SampleTimingInfo& timing,
                                     bool frontCamera) {
    std::shared_ptr<CaptureVideoDataOutputSampleBufferDelegate> delegate;
    DispatchQueuePtr queue;
    CaptureConnectionPtr connection;
    {
        std::lock_guard lock(mutex_);
        delegate = delegate_.lock();
        queue = queue_;
        connection = connection_;
        if (!attached_) return;
    }
    if (!delegate || !queue || !connection) return;
    // When late frames are discarded, a frame that arrives while the previous sample is still on
    // the queue is dropped and counted; otherwise samples pile up on the queue.
    if (discardLate_.load() && inFlight_->load()) {
        dropped_.fetch_add(1);
        return;
    }
    // In automatic mode the session's front-camera flag taken with this frame decides, so that
    // mirroring matches the device that produced it.
    const bool mirror = connection->automaticallyAdjustsVideoMirroring() ? frontCamera : connection->isVideoMirrored();
    // Runs on the device's thread only, so the pool and scratch need no lock.
    static thread_local std::vector<uint8_t> scratch;
    // For example, orientation 1 (portrait) turns the sensor frame by 270.
    PixelBufferPtr frame =
        captureTransformFrame(sensorFrame, captureRotationFor(connection->videoOrientation()), mirror, pool_, scratch);
    if (!frame) return;
    auto sample = SampleBuffer::createForImageBuffer(frame, timing);
    // Set before the sample is queued, so that the next frame delivered already sees it.
    inFlight_->store(true);
    delivered_.fetch_add(1);
    std::weak_ptr<CaptureVideoDataOutput> weakSelf = weak_from_this();
    std::weak_ptr<CaptureVideoDataOutputSampleBufferDelegate> weakDelegate = delegate;
    auto inFlight = inFlight_;
    // Output and delegate are captured weakly, so a queued sample keeps neither alive; the flag is
    // cleared even when the delegate is gone.
    queue->async([weakSelf, weakDelegate, sample, connection, inFlight] {
        auto self = weakSelf.lock();
        auto d = weakDelegate.lock();
        if (self && d) d->captureOutputDidOutputSampleBuffer(*self, sample, *connection);
        inFlight->store(false);
    });
}

// ---- session ----

CaptureSessionPtr CaptureSession::create() { return CaptureSessionPtr(new CaptureSession()); }

// The device is taken out under the lock but stopped outside it, as reconciliation does.
CaptureSession::~CaptureSession() {
    CaptureDevicePtr device;
    {
        std::lock_guard lock(mutex_);
        device = std::move(producingDevice_);
    }
    if (device) device->stopProducing();
}

std::string CaptureSession::sessionPreset() const {
    std::lock_guard lock(mutex_);
    return preset_;
}

// Unknown preset names are refused; a sized preset is accepted with no input yet, or when the
// device has a format of exactly that size.
bool CaptureSession::canSetSessionPreset(const std::string& preset) const {
    if (presetKeepsDeviceFormat(preset)) return true;
    auto size = captureSessionPresetSize(preset);
    if (!size) return false;
    auto device = currentDevice();
    return !device || formatOfSize(*device, *size) != nullptr;
}

void CaptureSession::setSessionPreset(const std::string& preset) {
    // A refused preset is ignored without any error.
    if (!canSetSessionPreset(preset)) return;
    std::lock_guard lock(mutex_);
    preset_ = preset;
    applyPresetLocked();
}

// Needs mutex_ held; acts on the first input's device and only when it offers that exact size.
void CaptureSession::applyPresetLocked() {
    if (inputs_.empty() || presetKeepsDeviceFormat(preset_)) return;
    auto size = captureSessionPresetSize(preset_);
    const auto& device = inputs_.front()->device();
    if (size) {
        if (auto format = formatOfSize(*device, *size)) device->applySessionFormat(format);
    }
}

std::vector<CaptureDeviceInputPtr> CaptureSession::inputs() const {
    std::lock_guard lock(mutex_);
    return inputs_;
}

// Allows one input at most, and no device that another application is using.
bool CaptureSession::canAddInput(const CaptureDeviceInputPtr& input) const {
    std::lock_guard lock(mutex_);
    return input && input->device() && !input->device()->isInUseByAnotherApplication() && inputs_.empty();
}

void CaptureSession::addInput(const CaptureDeviceInputPtr& input) {
    if (!canAddInput(input)) return;
    {
        std::lock_guard lock(mutex_);
        inputs_.push_back(input);
        std::weak_ptr<CaptureSession> weak = weak_from_this();
        // Any later change to the device's active format turns the preset into InputPriority; the
        // observer holds the session weakly.
        input->device()->setActiveFormatObserver([weak] {
            if (auto self = weak.lock()) {
                std::lock_guard lock(self->mutex_);
                self->preset_ = kCaptureSessionPresetInputPriority;
            }
        });
        // A device keeps its own format unless the session's preset names another it has.
        if (auto size = captureSessionPresetSize(preset_); size && !formatOfSize(*input->device(), *size)) {
            // For example, a 1920x1080 preset with a device lacking that format falls back to
            // High, which keeps the device's format.
            preset_ = kCaptureSessionPresetHigh;
        }
        applyPresetLocked();
    }
    reconcileProductionLocked();
}

// An input that was never added is ignored; its device's format observer is cleared before it is
// removed.
void CaptureSession::removeInput(const CaptureDeviceInputPtr& input) {
    {
        std::lock_guard lock(mutex_);
        auto it = std::find(inputs_.begin(), inputs_.end(), input);
        if (it == inputs_.end()) return;
        (*it)->device()->setActiveFormatObserver(nullptr);
        inputs_.erase(it);
    }
    reconcileProductionLocked();
}

std::vector<CaptureVideoDataOutputPtr> CaptureSession::outputs() const {
    std::lock_guard lock(mutex_);
    return outputs_;
}

// Refuses null and any output already added.
bool CaptureSession::canAddOutput(const CaptureVideoDataOutputPtr& output) const {
    std::lock_guard lock(mutex_);
    return output && std::find(outputs_.begin(), outputs_.end(), output) == outputs_.end();
}

void CaptureSession::addOutput(const CaptureVideoDataOutputPtr& output) {
    if (!canAddOutput(output)) return;
    std::lock_guard lock(mutex_);
    outputs_.push_back(output);
    // The session lock is held while the output's lock is taken, which sets the lock order that
    // connectionWithMediaType avoids reversing.
    output->attach(shared_from_this());
}

void CaptureSession::removeOutput(const CaptureVideoDataOutputPtr& output) {
    std::lock_guard lock(mutex_);
    auto it = std::find(outputs_.begin(), outputs_.end(), output);
    if (it == outputs_.end()) return;
    (*it)->detach();
    outputs_.erase(it);
}

// Configuration blocks nest as a counter; production is left unchanged until the outermost commit.
void CaptureSession::beginConfiguration() {
    std::lock_guard lock(mutex_);
    ++configuring_;
}

void CaptureSession::commitConfiguration() {
    {
        std::lock_guard lock(mutex_);
        // Extra commits never drive the count below zero.
        if (configuring_ > 0) --configuring_;
    }
    reconcileProductionLocked();
}

bool CaptureSession::isConfiguring() const {
    std::lock_guard lock(mutex_);
    return configuring_ > 0;
}

void CaptureSession::startRunning() {
    {
        std::lock_guard lock(mutex_);
        running_ = true;
    }
    reconcileProductionLocked();
}

void CaptureSession::stopRunning() {
    {
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    reconcileProductionLocked();
}

bool CaptureSession::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

// Makes the producing device match the running state and the input. Called without the
// session's lock held (a device stopping waits for a frame in hand, whose delivery takes
// that lock); runMutex_ keeps two reconciliations from interleaving.
void CaptureSession::reconcileProductionLocked() {
    // For example, stopRunning makes wanted null and stops the current device, while swapping
    // inputs stops the old device and starts the new one. The same device on both sides changes
    // nothing. producingDevice_ is updated under the lock before the device is touched.
    std::lock_guard run(runMutex_);
    CaptureDevicePtr wanted;
    CaptureDevicePtr current;
    {
        std::lock_guard lock(mutex_);
        if (configuring_ > 0) return;  // applied at commit
        if (running_ && !inputs_.empty()) wanted = inputs_.front()->device();
        current = producingDevice_;
        producingDevice_ = wanted;
    }
    if (current == wanted) return;
    if (current) current->stopProducing();
    if (wanted) {
        // The device gets the session as a weak sink, so it does not keep the session alive.
        std::weak_ptr<CaptureFrameSink> sink = std::static_pointer_cast<CaptureFrameSink>(shared_from_this());
        wanted->startProducing(sink);
    }
}

CaptureDevicePtr CaptureSession::currentDevice() const {
    std::lock_guard lock(mutex_);
    return inputs_.empty() ? nullptr : inputs_.front()->device();
}

// Sinks are held weakly; frames reach only those still alive.
void CaptureSession::addPreviewSink(const std::shared_ptr<ui::CapturePreviewSink>& sink) {
    std::lock_guard lock(sinkMutex_);
    sinks_.push_back(sink);
}

// Also drops every sink that has expired.
void CaptureSession::removePreviewSink(const ui::CapturePreviewSink* sink) {
    std::lock_guard lock(sinkMutex_);
    std::erase_if(sinks_, [sink](const std::weak_ptr<ui::CapturePreviewSink>& w) {
        auto s = w.lock();
        return !s || s.get() == sink;
    });
}

bool CaptureSession::prefersMirroredPreview() const {
    auto device = currentDevice();
    return device && device->position() == kCaptureDevicePositionFront;
}

void CaptureSession::captureDeviceDidProduceFrame(const PixelBufferPtr& frame, const SampleTimingInfo& timing) {
    std::vector<CaptureVideoDataOutputPtr> outputs;
    bool front = false;
    {
        std::lock_guard lock(mutex_);
        // Frames that arrive after stopRunning are dropped before outputs or sinks see them.
        if (!running_) return;
        outputs = outputs_;
        front = !inputs_.empty() && inputs_.front()->device()->position() == kCaptureDevicePositionFront;
    }
    std::vector<std::shared_ptr<ui::CapturePreviewSink>> sinks;
    {
        std::lock_guard lock(sinkMutex_);
        for (auto& w : sinks_) {
            // Live sinks are copied out so that their callbacks run with no lock held.
            if (auto s = w.lock()) sinks.push_back(std::move(s));
        }
    }
    if (!sinks.empty()) {
        static thread_local std::vector<uint8_t> previewScratch;
        // The preview always turns the frame by 270 and never mirrors it, whatever the connections
        // say; previewPool_ and the thread's scratch are reused from frame to frame.
        PixelBufferPtr portrait = captureTransformFrame(frame, libyuv::kRotate270, false, previewPool_, previewScratch);
        if (portrait) {
            for (auto& s : sinks) s->capturePreviewDidOutputFrame(portrait);
        }
    }
    // Each output gets the unturned sensor frame and does its own turning.
    for (auto& o : outputs) o->deliver(frame, timing, front);
}

void CaptureSession::captureDeviceDidFail(const ErrorPtr& error) {
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
    }
    // Failures are posted only while running, with the error under kCaptureSessionErrorKey and the
    // session as sender.
    NotificationCenter::defaultCenter().post(kCaptureSessionRuntimeErrorNotification, shared_from_this(),
                                             {{kCaptureSessionErrorKey, error}});
}

}  // namespace platform
