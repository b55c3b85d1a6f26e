/*
 * Runs an H.264 compression session on x264. Each submitted pixel buffer is converted to I420 on
 * the caller's thread, and the encoder then runs on the session's dispatch queue, which hands each
 * result or failure to the output callback. The queued tasks share an EncodeState through a
 * shared_ptr, so they can outlive the session. Properties set before the encoder opens configure
 * it; after that, only the rate properties change it, by posting a task. create uses an installed
 * factory, or createX264 when none is set.
 */
#include "platform/media/CompressionSession.h"

#include <atomic>
#include <condition_variable>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>

#include "platform/media/I420Converter.h"
#include "platform/media/X264Encoder.h"
#include <tidecast/platform/runtime/DispatchQueue.h>
#include "platform/runtime/Log.h"
#include "platform/runtime/LogTags.h"

namespace platform {

namespace {

// create copies the factory under this lock and calls it after releasing the lock, so a factory
// may itself call setFactory or create without deadlocking.
std::mutex gFactoryMutex;
CompressionSession::Factory gFactory;

// One submitted frame, already converted: the picture's bytes in I420 order.
struct PendingFrame {
    std::vector<uint8_t> pixels;
    SampleTime pts;
    SampleTime duration;
    int status = kCompressionSessionSuccess;  // non-zero: deliver a failure
};

// What the queued work needs; shared with the tasks so the session object may go first.
struct EncodeState {
    CompressionSession::OutputCallback callback;
    std::atomic<bool> invalid{false};
    // Counts frames accepted but not yet finished on the queue; encodeFrame waits on it.
    std::atomic<size_t> pending{0};
    std::mutex pendingMutex;
    std::condition_variable pendingChanged;
    std::unique_ptr<X264Encoder> encoder;  // used on the queue only
    FormatDescriptionPtr format;
    // Matches the timebase given in settings(), so frame times reach x264 in milliseconds; for
    // example, a pts of 90000/90000 becomes 1000 ticks.
    int timebase = 1000;
    int width = 0;
    int height = 0;
    // Picture stores of frames already encoded, for the next frames to be converted into:
    // after the first few frames no picture memory is allocated or cleared.
    std::mutex storesMutex;
    std::vector<std::vector<uint8_t>> stores;
    // With no spare store, this returns an empty vector, which convertInto fills.
    std::vector<uint8_t> takeStore() {
        std::lock_guard<std::mutex> lock(storesMutex);
        if (stores.empty()) return {};
        auto store = std::move(stores.back());
        stores.pop_back();
        return store;
    }
    void giveBack(std::vector<uint8_t>&& store) {
        std::lock_guard<std::mutex> lock(storesMutex);
        // At most kMaxPendingFrames + 1 stores are kept, one for each frame that can be pending
        // plus the frame being converted. Empty vectors are not kept, since they hold no memory to
        // reuse.
        if (stores.size() < CompressionSession::kMaxPendingFrames + 1 && !store.empty()) stores.push_back(std::move(store));
    }

    // The latest rate asked for while encoding; taken by the next rate task, so the average
    // and the limit set one after the other reach the encoder together.
    std::mutex rateMutex;
    std::optional<X264Settings> requestedRate;

    // The swap takes the request and leaves none behind. When two rate changes post two tasks, the
    // first task applies the latest settings and the second finds nothing to do.
    void applyRequestedRate() {
        std::optional<X264Settings> s;
        {
            std::lock_guard<std::mutex> lock(rateMutex);
            s.swap(requestedRate);
        }
        if (!s || !encoder || invalid.load()) return;
        if (!encoder->reconfigureRate(s->averageBitRate, s->maxBitRate, s->bufferSeconds))
            RVLogWarn(kRVLogTagEncode, "x264 compression session: rate change to %lld bit/s refused",
                      static_cast<long long>(s->averageBitRate));
    }

    // After invalidation, frames still queued produce no callback.
    void deliver(int status, uint32_t flags, const SampleBufferPtr& sample) {
        if (invalid.load()) return;
        callback(status, flags, sample);
    }
    // The empty sample carries the frame's timing, so the callback can tell which frame failed.
    SampleBufferPtr emptySample(const PendingFrame& f) const {
        return SampleBuffer::createForEncodedData(format, {}, {f.duration, f.pts, f.pts}, false);
    }
    void encode(PendingFrame& f) {
        if (invalid.load()) return;
        // A failed conversion, or an encoder already reset by invalidate, still yields one
        // callback for the frame.
        if (f.status != kCompressionSessionSuccess || !encoder) {
            deliver(f.status != kCompressionSessionSuccess ? f.status : kCompressionSessionErrorInvalidSession,
                    CompressionSession::kInfoAsynchronous, emptySample(f));
            return;
        }
        I420Picture picture;
        picture.width = width;
        picture.height = height;
        const size_t ySize = size_t(width) * height;
        // Example: 640x360 gives a Y plane of 230400 bytes and chroma planes of 320*180 = 57600
        // bytes, so U starts at 230400 and V at 288000.
        const size_t cSize = size_t((width + 1) / 2) * ((height + 1) / 2);
        picture.planes[0] = f.pixels.data();
        picture.planes[1] = f.pixels.data() + ySize;
        picture.planes[2] = f.pixels.data() + ySize + cSize;
        picture.strides[0] = width;
        picture.strides[1] = picture.strides[2] = (width + 1) / 2;
        X264Encoder::Output out;
        const int64_t ticks = f.pts.convertScale(timebase).value;
        if (!encoder->encode(picture, ticks, out)) {
            RVLogError(kRVLogTagEncode, "x264 compression session: frame at %lld/%d not encoded",
                       static_cast<long long>(f.pts.value), f.pts.timescale);
            deliver(kCompressionSessionErrorEncoderMalfunction, CompressionSession::kInfoAsynchronous, emptySample(f));
            return;
        }
        // Decode time is set equal to pts because validate refuses frame reordering.
        auto sample = SampleBuffer::createForEncodedData(format, std::move(out.accessUnit), {f.duration, f.pts, f.pts},
                                                         out.keyFrame);
        deliver(kCompressionSessionSuccess, CompressionSession::kInfoAsynchronous, sample);
    }
};

class X264CompressionSession final : public CompressionSession {
public:
    X264CompressionSession(const Parameters& p, OutputCallback callback)
        : params_(p), queue_(DispatchQueue::create("platform.compression-session")), state_(std::make_shared<EncodeState>()),
          converter_(p.width, p.height) {
        state_->callback = std::move(callback);
        state_->width = p.width;
        state_->height = p.height;
        // Defaults are stored so that property() reports them, and a later set to the same value
        // succeeds after preparation.
        properties_[kCompressionPropertyAllowFrameReordering] = false;
        properties_[kCompressionPropertyRealTime] = false;
    }
    ~X264CompressionSession() override { invalidate(); }

    // Before preparation, any valid value is stored for settings() to use when the encoder opens.
    // After preparation, only the average bit rate and the data rate limits reach the encoder, as
    // a whole settings snapshot sent to the queue. Any other key then succeeds only if it repeats
    // the stored value.
    int setProperty(const std::string& key, const CompressionPropertyValue& value) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (invalid_) return kCompressionSessionErrorInvalidSession;
        const int check = validate(key, value);
        if (check != kCompressionSessionSuccess) return check;
        if (prepared_) {
            if (key == kCompressionPropertyAverageBitRate || key == kCompressionPropertyDataRateLimits) {
                properties_[key] = value;
                {
                    std::lock_guard<std::mutex> rate(state_->rateMutex);
                    state_->requestedRate = settings();
                }
                queue_->async([state = state_] { state->applyRequestedRate(); });
                return kCompressionSessionSuccess;
            }
            auto it = properties_.find(key);
            return it != properties_.end() && it->second == value ? kCompressionSessionSuccess
                                                                   : kCompressionSessionErrorPropertyNotSupported;
        }
        properties_[key] = value;
        return kCompressionSessionSuccess;
    }

    std::optional<CompressionPropertyValue> property(const std::string& key) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = properties_.find(key);
        if (it == properties_.end()) return std::nullopt;
        return it->second;
    }

    int prepareToEncodeFrames() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return prepareLocked();
    }

    int encodeFrame(const PixelBufferPtr& image, SampleTime pts, SampleTime duration) override {
        if (!image || !pts.isNumeric()) return kCompressionSessionErrorParameter;
        // Back-pressure: a caller far ahead of the encoder waits instead of queueing without bound.
        if (!queue_->isCurrent()) {
            std::unique_lock<std::mutex> wait(state_->pendingMutex);
            // Wakes when a slot frees up or when the session is invalidated; in the second case,
            // the invalid_ check below returns the error.
            state_->pendingChanged.wait(wait, [&] {
                return state_->invalid.load() || state_->pending.load() < kMaxPendingFrames;
            });
        }
        PendingFrame frame;
        frame.pts = pts;
        frame.duration = duration;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (invalid_) return kCompressionSessionErrorInvalidSession;
            // Opens the encoder on the first frame if the caller never prepared. If opening fails,
            // no frame is queued.
            const int prepared = prepareLocked();
            if (prepared != kCompressionSessionSuccess) return prepared;
            // The caller may rewrite its buffer as soon as this returns, so the picture is
            // converted now, straight into a store that goes to the encoder with the frame.
            I420Picture picture;
            frame.pixels = state_->takeStore();
            if (!converter_.convertInto(*image, frame.pixels, picture)) {
                frame.status = kCompressionSessionErrorPixelTransferNotSupported;
            }
            // Counted before the task is posted, so the task's decrement never finds the count
            // below its own frame.
            state_->pending.fetch_add(1);
        }
        queue_->async([state = state_, f = std::move(frame)]() mutable {
            state->encode(f);
            // The store goes back for a later frame's conversion once the encoder is done with its
            // pixels.
            state->giveBack(std::move(f.pixels));
            {
                // Decremented under pendingMutex, so a waiter between checking its predicate and
                // sleeping cannot miss the notification.
                std::lock_guard<std::mutex> lock(state->pendingMutex);
                state->pending.fetch_sub(1);
            }
            state->pendingChanged.notify_all();
        });
        return kCompressionSessionSuccess;
    }

    int completeFrames() override {
        // A sync from the queue would wait on itself, so it returns at once.
        if (queue_->isCurrent()) return kCompressionSessionSuccess;
        // Returns once an empty task posted after the frames already queued has run.
        queue_->sync([] {});
        return kCompressionSessionSuccess;
    }

    // Under mutex_, invalid_ makes later setProperty, prepare and encodeFrame calls fail.
    // state_->invalid is set under pendingMutex and then notified, so callers blocked by
    // back-pressure wake and return. The destructor calls this, so dropping the session has the
    // same effect.
    void invalidate() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (invalid_) return;
        invalid_ = true;
        {
            std::lock_guard<std::mutex> wake(state_->pendingMutex);
            state_->invalid = true;
        }
        state_->pendingChanged.notify_all();
        // The encoder goes on the queue, after whatever is running there now.
        queue_->async([state = state_] { state->encoder.reset(); });
    }

private:
    // Wrong value types give kCompressionSessionErrorParameter. Unknown keys and values this
    // encoder cannot honour give kCompressionSessionErrorPropertyNotSupported.
    int validate(const std::string& key, const CompressionPropertyValue& v) const {
        auto isInt = [&] { return std::holds_alternative<int64_t>(v); };
        auto isNumber = [&] { return std::holds_alternative<int64_t>(v) || std::holds_alternative<double>(v); };
        if (key == kCompressionPropertyMaxKeyFrameInterval || key == kCompressionPropertyAverageBitRate)
            return isInt() && std::get<int64_t>(v) >= 0 ? kCompressionSessionSuccess : kCompressionSessionErrorParameter;
        if (key == kCompressionPropertyMaxKeyFrameIntervalDuration || key == kCompressionPropertyExpectedFrameRate)
            return isNumber() && number(v) >= 0 ? kCompressionSessionSuccess : kCompressionSessionErrorParameter;
        if (key == kCompressionPropertyAllowFrameReordering) {
            if (!std::holds_alternative<bool>(v)) return kCompressionSessionErrorParameter;
            // Live streaming output never reorders frames.
            return std::get<bool>(v) ? kCompressionSessionErrorPropertyNotSupported : kCompressionSessionSuccess;
        }
        if (key == kCompressionPropertyRealTime)
            return std::holds_alternative<bool>(v) ? kCompressionSessionSuccess : kCompressionSessionErrorParameter;
        if (key == kCompressionPropertyDataRateLimits) {
            const auto* list = std::get_if<std::vector<int64_t>>(&v);
            // The list holds byte-count and seconds pairs, so it must have even length, at least
            // one pair, bytes of 0 or more and seconds above 0. settings() reads only the first
            // pair.
            if (!list || list->size() < 2 || list->size() % 2 || (*list)[0] < 0 || (*list)[1] <= 0)
                return kCompressionSessionErrorParameter;
            return kCompressionSessionSuccess;
        }
        if (key == kCompressionPropertyProfileLevel) {
            const auto* text = std::get_if<std::string>(&v);
            if (!text) return kCompressionSessionErrorParameter;
            return parseH264ProfileLevel(*text) ? kCompressionSessionSuccess : kCompressionSessionErrorPropertyNotSupported;
        }
        if (key == kCompressionPropertyH264EntropyMode) {
            const auto* text = std::get_if<std::string>(&v);
            if (!text) return kCompressionSessionErrorParameter;
            return *text == kH264EntropyModeCABAC || *text == kH264EntropyModeCAVLC
                       ? kCompressionSessionSuccess
                       : kCompressionSessionErrorPropertyNotSupported;
        }
        return kCompressionSessionErrorPropertyNotSupported;
    }

    // Any non-numeric value counts as 0.
    static double number(const CompressionPropertyValue& v) {
        if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
        if (const auto* d = std::get_if<double>(&v)) return *d;
        return 0;
    }

    double numberProperty(const char* key, double fallback) const {
        auto it = properties_.find(key);
        return it == properties_.end() ? fallback : number(it->second);
    }

    // Builds the encoder configuration from the stored properties; std::get on a stored value
    // relies on validate having checked its type. Example: 29.97 fps rounds to 30. A key interval
    // of 60 with a duration of 1 s gives min(60, 30) = 30. A duration of 0.01 s still gives an
    // interval of at least 1.
    X264Settings settings() const {
        X264Settings s;
        s.width = params_.width;
        s.height = params_.height;
        const double fps = numberProperty(kCompressionPropertyExpectedFrameRate, 0);
        s.frameRate = fps >= 1 ? static_cast<int>(std::lround(fps)) : 30;
        s.timebase = 1000;
        int interval = static_cast<int>(numberProperty(kCompressionPropertyMaxKeyFrameInterval, 0));
        const double duration = numberProperty(kCompressionPropertyMaxKeyFrameIntervalDuration, 0);
        if (duration > 0) {
            const int byDuration = std::max(1, static_cast<int>(duration * s.frameRate));
            interval = interval > 0 ? std::min(interval, byDuration) : byDuration;
        }
        s.keyFrameInterval = interval;
        s.averageBitRate = static_cast<int64_t>(numberProperty(kCompressionPropertyAverageBitRate, 0));
        auto limits = properties_.find(kCompressionPropertyDataRateLimits);
        if (limits != properties_.end()) {
            const auto& l = std::get<std::vector<int64_t>>(limits->second);
            // Example: limits {500000, 2} give 500000*8/2 = 2000000 bit/s over a 2 s buffer.
            s.maxBitRate = l[0] * 8 / l[1];
            s.bufferSeconds = static_cast<double>(l[1]);
        }
        auto profile = properties_.find(kCompressionPropertyProfileLevel);
        const auto level = profile == properties_.end() ? std::nullopt
                                                        : parseH264ProfileLevel(std::get<std::string>(profile->second));
        s.profile = level ? level->profile : "main";
        // With no profile-level property, the profile is main and the level is -1.
        s.level = level ? level->level : -1;
        auto entropy = properties_.find(kCompressionPropertyH264EntropyMode);
        // Without a choice, CABAC wherever the profile has it.
        s.cabac = entropy != properties_.end() ? std::get<std::string>(entropy->second) == kH264EntropyModeCABAC
                                               : s.profile != "baseline";
        return s;
    }

    // Opens the encoder only once. On failure it logs, returns kCompressionSessionErrorParameter
    // and leaves prepared_ false, so the next call tries again. The format description is built
    // from the opened encoder's SPS and PPS.
    int prepareLocked() {
        if (invalid_) return kCompressionSessionErrorInvalidSession;
        if (prepared_) return kCompressionSessionSuccess;
        std::string error;
        auto encoder = X264Encoder::open(settings(), &error);
        if (!encoder) {
            RVLogError(kRVLogTagEncode, "x264 compression session: %s", error);
            return kCompressionSessionErrorParameter;
        }
        state_->format = FormatDescription::createForH264(params_.width, params_.height, {encoder->sps(), encoder->pps()});
        state_->encoder = std::move(encoder);  // no task runs before the first frame is queued
        prepared_ = true;
        return kCompressionSessionSuccess;
    }

    const Parameters params_;
    DispatchQueuePtr queue_;
    std::shared_ptr<EncodeState> state_;
    mutable std::mutex mutex_;
    // properties_, converter_, prepared_ and invalid_ are used only while mutex_ is held.
    std::map<std::string, CompressionPropertyValue> properties_;
    I420Converter converter_;
    bool prepared_ = false;
    bool invalid_ = false;
};

}  // namespace

// Accepts only H.264 with a callback and even dimensions from 2 up to PixelBuffer::kMaxDimension.
// status is optional and is set on every path.
CompressionSessionPtr CompressionSession::createX264(const Parameters& p, OutputCallback callback, int* status) {
    auto set = [&](int s) {
        if (status) *status = s;
    };
    if (p.codec != FormatDescription::kCodecH264) {
        set(kCompressionSessionErrorCouldNotFindEncoder);
        return nullptr;
    }
    if (p.width < 2 || p.height < 2 || p.width > PixelBuffer::kMaxDimension || p.height > PixelBuffer::kMaxDimension ||
        (p.width % 2) || (p.height % 2) || !callback) {
        set(kCompressionSessionErrorParameter);
        return nullptr;
    }
    set(kCompressionSessionSuccess);
    return std::make_shared<X264CompressionSession>(p, std::move(callback));
}

// An installed factory replaces createX264 entirely, including its checks.
CompressionSessionPtr CompressionSession::create(const Parameters& p, OutputCallback callback, int* status) {
    Factory factory;
    {
        std::lock_guard<std::mutex> lock(gFactoryMutex);
        factory = gFactory;
    }
    if (factory) return factory(p, std::move(callback), status);
    return createX264(p, std::move(callback), status);
}

// Returns the previous factory; installing an empty one makes create fall back to createX264.
CompressionSession::Factory CompressionSession::setFactory(Factory factory) {
    std::lock_guard<std::mutex> lock(gFactoryMutex);
    return std::exchange(gFactory, std::move(factory));
}

}  // namespace platform
