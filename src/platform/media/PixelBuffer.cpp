/*
 * Provides pixel buffers and a pool of them. A buffer either owns one 64-byte-aligned block that
 * holds all its planes (allocate, create) or wraps planes the caller supplies, together with a
 * release callback (createWithPlanes). In both cases planeShapes gives the plane layout. Lock
 * counts and attachments sit behind a per-buffer mutex. The pool keeps idle buffers in a State
 * object it shares with the deleter of every buffer it hands out; the deleter holds only a weak
 * reference to that State, so a buffer released after the pool is gone is simply freed.
 */
#include <tidecast/platform/media/PixelBuffer.h>

#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

constexpr size_t kPlaneAlignment = 64;

// a must be nonzero, which is why allocate rejects an alignment of 0; roundUp(100, 64) = 128 and
// roundUp(0, 64) = 0.
size_t roundUp(size_t v, size_t a) { return (v + a - 1) / a * a; }

struct PlaneShape {
    int width;
    int height;
    size_t bytesPerPixel;
};

// The planes of a format at a size.
std::vector<PlaneShape> planeShapes(OSType format, int w, int h) {
    // Chroma rounds up: 5x3 gives 3x2. Any format not listed, BGRA included, gets a single plane
    // of 4 bytes per pixel.
    const int cw = (w + 1) / 2;
    const int ch = (h + 1) / 2;
    switch (format) {
        case kPixelFormat420YpCbCr8BiPlanarVideoRange:
        case kPixelFormat420YpCbCr8BiPlanarFullRange:
            return {{w, h, 1}, {cw, ch, 2}};
        case kPixelFormat420YpCbCr8PlanarFullRange:
        case kPixelFormat420YpCbCr8Planar:
            return {{w, h, 1}, {cw, ch, 1}, {cw, ch, 1}};
        default:
            return {{w, h, 4}};
    }
}

bool validSize(int w, int h) {
    return w > 0 && h > 0 && w <= PixelBuffer::kMaxDimension && h <= PixelBuffer::kMaxDimension;
}

void setStatus(int* status, int value) {
    if (status) *status = value;
}

}  // namespace

// Most significant byte first; a byte outside printable ASCII stays '?', so 0x41424300 gives
// "ABC?".
std::string fourCharString(OSType code) {
    std::string s(4, '?');
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<unsigned char>((code >> (24 - 8 * i)) & 0xff);
        if (c >= 0x20 && c < 0x7f) s[static_cast<size_t>(i)] = static_cast<char>(c);
    }
    return s;
}

// Example NV12 641x480 with 64-byte row alignment: Y rows 704 bytes, 337920 bytes at offset 0;
// chroma 321x240 at 2 bytes is 642, rounded to 704, giving 168960 bytes at offset 337920 and
// 506880 in all.
std::unique_ptr<PixelBuffer> PixelBuffer::allocate(OSType format, int width, int height, const Options& options,
                                                   int* status) {
    if (!validSize(width, height)) {
        setStatus(status, kPixelBufferErrorInvalidSize);
        return nullptr;
    }
    if (options.bytesPerRowAlignment == 0) {
        setStatus(status, kPixelBufferErrorInvalidArgument);
        return nullptr;
    }
    std::unique_ptr<PixelBuffer> b(new PixelBuffer());
    b->format_ = format;
    b->width_ = width;
    b->height_ = height;
    std::vector<size_t> offsets;
    size_t offset = 0;
    for (const auto& s : planeShapes(format, width, height)) {
        Plane p;
        p.width = s.width;
        p.height = s.height;
        p.bytesPerPixel = s.bytesPerPixel;
        p.bytesPerRow = roundUp(static_cast<size_t>(s.width) * s.bytesPerPixel, options.bytesPerRowAlignment);
        // Each plane starts on a 64-byte boundary whatever the row alignment.
        offset = roundUp(offset, kPlaneAlignment);
        offsets.push_back(offset);
        offset += p.bytesPerRow * static_cast<size_t>(s.height);
        b->planes_.push_back(p);
    }
    const size_t total = roundUp(offset, kPlaneAlignment);
    // aligned_alloc needs a size that is a multiple of the alignment, hence the rounded total.
    void* block = std::aligned_alloc(kPlaneAlignment, total);
    if (!block) {
        setStatus(status, kPixelBufferErrorAllocationFailed);
        return nullptr;
    }
    // Without zeroFilled the pixel bytes start indeterminate.
    if (options.zeroFilled) std::memset(block, 0, total);
    b->block_ = static_cast<uint8_t*>(block);
    // dataSize() reports the end of the last plane, without the final rounding.
    b->blockSize_ = offset;
    for (size_t i = 0; i < b->planes_.size(); ++i) b->planes_[i].base = b->block_ + offsets[i];
    setStatus(status, kPixelBufferSuccess);
    return b;
}

std::shared_ptr<PixelBuffer> PixelBuffer::create(OSType format, int width, int height, const Options& options,
                                                 int* status) {
    return std::shared_ptr<PixelBuffer>(allocate(format, width, height, options, status));
}

// On any failure `release` is destroyed without being called, so the caller keeps its memory; on
// success the buffer owns nothing and only calls `release` when destroyed.
std::shared_ptr<PixelBuffer> PixelBuffer::createWithPlanes(OSType format, int width, int height,
                                                           std::vector<PlaneMemory> planes,
                                                           std::function<void()> release, int* status) {
    if (!validSize(width, height)) {
        setStatus(status, kPixelBufferErrorInvalidSize);
        return nullptr;
    }
    const auto shapes = planeShapes(format, width, height);
    if (planes.size() != shapes.size()) {
        setStatus(status, kPixelBufferErrorInvalidArgument);
        return nullptr;
    }
    std::shared_ptr<PixelBuffer> b(new PixelBuffer());
    b->format_ = format;
    b->width_ = width;
    b->height_ = height;
    for (size_t i = 0; i < shapes.size(); ++i) {
        const auto& s = shapes[i];
        const auto& m = planes[i];
        // Each plane needs a base and a stride of at least one full row; for wrapped planes
        // dataSize() is the sum of stride times height.
        if (!m.base || m.bytesPerRow < static_cast<size_t>(s.width) * s.bytesPerPixel) {
            setStatus(status, kPixelBufferErrorInvalidArgument);
            return nullptr;
        }
        b->planes_.push_back({s.width, s.height, s.bytesPerPixel, m.bytesPerRow, m.base});
        b->blockSize_ += m.bytesPerRow * static_cast<size_t>(s.height);
    }
    b->release_ = std::move(release);
    setStatus(status, kPixelBufferSuccess);
    return b;
}

// block_ is null for wrapped planes, and free(nullptr) does nothing.
PixelBuffer::~PixelBuffer() {
    std::free(block_);
    if (release_) release_();
}

// An out-of-range plane index yields 0 or null rather than failing.
int PixelBuffer::widthOfPlane(size_t plane) const { return plane < planes_.size() ? planes_[plane].width : 0; }
int PixelBuffer::heightOfPlane(size_t plane) const { return plane < planes_.size() ? planes_[plane].height : 0; }
size_t PixelBuffer::bytesPerRowOfPlane(size_t plane) const {
    return plane < planes_.size() ? planes_[plane].bytesPerRow : 0;
}
size_t PixelBuffer::bytesPerPixelOfPlane(size_t plane) const {
    return plane < planes_.size() ? planes_[plane].bytesPerPixel : 0;
}
uint8_t* PixelBuffer::baseAddressOfPlane(size_t plane) const {
    return plane < planes_.size() ? planes_[plane].base : nullptr;
}
size_t PixelBuffer::dataSize() const { return blockSize_; }

// Only counts; it never blocks and does not keep readers and writers apart, and pixel addresses
// are reachable whether or not a lock is held.
int PixelBuffer::lockBaseAddress(unsigned flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (flags & kLockReadOnly) {
        ++readLocks_;
    } else {
        ++writeLocks_;
    }
    return kPixelBufferSuccess;
}

int PixelBuffer::unlockBaseAddress(unsigned flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    int& count = (flags & kLockReadOnly) ? readLocks_ : writeLocks_;
    // An unlock whose kind was never locked fails without changing either count; the flags must
    // name the kind used to lock.
    if (count == 0) return kPixelBufferErrorInvalidArgument;
    --count;
    return kPixelBufferSuccess;
}

bool PixelBuffer::isLocked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return readLocks_ + writeLocks_ > 0;
}

void PixelBuffer::setAttachment(const std::string& key, std::string value) {
    std::lock_guard<std::mutex> lock(mutex_);
    attachments_[key] = std::move(value);
}

std::optional<std::string> PixelBuffer::attachment(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = attachments_.find(key);
    if (it == attachments_.end()) return std::nullopt;
    return it->second;
}

void PixelBuffer::removeAttachment(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    attachments_.erase(key);
}

void PixelBuffer::removeAllAttachments() {
    std::lock_guard<std::mutex> lock(mutex_);
    attachments_.clear();
}

std::map<std::string, std::string> PixelBuffer::attachments() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return attachments_;
}

// Needs the same format and size; rows are copied at width times bytes per pixel, so differing
// strides work and row padding in dst is left alone.
int PixelBuffer::copyTo(PixelBuffer& dst) const {
    if (&dst == this) return kPixelBufferSuccess;
    if (dst.format_ != format_ || dst.width_ != width_ || dst.height_ != height_) {
        return kPixelBufferErrorInvalidArgument;
    }
    for (size_t i = 0; i < planes_.size(); ++i) {
        const auto& s = planes_[i];
        const auto& d = dst.planes_[i];
        const size_t rowBytes = static_cast<size_t>(s.width) * s.bytesPerPixel;
        for (int y = 0; y < s.height; ++y) {
            std::memcpy(d.base + d.bytesPerRow * static_cast<size_t>(y), s.base + s.bytesPerRow * static_cast<size_t>(y),
                        rowBytes);
        }
    }
    // Attachments are snapshotted under this buffer's mutex, then stored under dst's, so the two
    // mutexes are never held at once and copies running in opposite directions cannot deadlock.
    auto a = attachments();
    std::lock_guard<std::mutex> lock(dst.mutex_);
    dst.attachments_ = std::move(a);
    return kPixelBufferSuccess;
}

// Pixel data is kept; only attachments and lock counts start over.
void PixelBuffer::resetForReuse() {
    std::lock_guard<std::mutex> lock(mutex_);
    attachments_.clear();
    readLocks_ = 0;
    writeLocks_ = 0;
}

// ---------------------------------------------------------------------------------------
// Pool

struct PixelBufferPool::State {
    // Shared by the pool and the deleters of the buffers it handed out; alive turns false when the
    // pool is destroyed.
    std::mutex mutex;
    std::vector<std::unique_ptr<PixelBuffer>> idle;
    size_t maximumIdleCount = 0;
    bool alive = true;
};

// The first buffer is allocated up front so bad options fail here with their status; it is kept
// idle only when idle buffers are allowed at all.
std::shared_ptr<PixelBufferPool> PixelBufferPool::create(const Options& options, int* status) {
    auto first = PixelBuffer::allocate(options.format, options.width, options.height, options.bufferOptions, status);
    if (!first) return nullptr;
    std::shared_ptr<PixelBufferPool> pool(new PixelBufferPool(options));
    if (options.maximumIdleCount > 0) pool->state_->idle.push_back(std::move(first));
    return pool;
}

PixelBufferPool::PixelBufferPool(const Options& options) : options_(options), state_(std::make_shared<State>()) {
    state_->maximumIdleCount = options.maximumIdleCount;
}

// Buffers still out see alive false in their deleter and are freed instead of being returned.
PixelBufferPool::~PixelBufferPool() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->alive = false;
    state_->idle.clear();
}

// Reuses the most recently returned buffer and otherwise allocates, passing allocate's status
// through on failure.
PixelBufferPtr PixelBufferPool::createPixelBuffer(int* status) {
    std::unique_ptr<PixelBuffer> buffer;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->idle.empty()) {
            buffer = std::move(state_->idle.back());
            state_->idle.pop_back();
        }
    }
    if (!buffer) {
        buffer = PixelBuffer::allocate(options_.format, options_.width, options_.height, options_.bufferOptions, status);
        if (!buffer) return nullptr;
    }
    // A reused buffer keeps the previous frame's pixels.
    buffer->resetForReuse();
    setStatus(status, kPixelBufferSuccess);
    std::weak_ptr<State> weakState = state_;
    return PixelBufferPtr(buffer.release(), [weakState](PixelBuffer* b) {
        std::unique_ptr<PixelBuffer> owned(b);
        if (auto s = weakState.lock()) {
            std::lock_guard<std::mutex> lock(s->mutex);
            if (s->alive && s->idle.size() < s->maximumIdleCount) s->idle.push_back(std::move(owned));
        }
        // `owned` frees the buffer here, outside the pool's lock, when the pool did not take it.
    });
}

// `drop` is declared before the lock, so the idle buffers are freed after the lock is released.
void PixelBufferPool::flush() {
    std::vector<std::unique_ptr<PixelBuffer>> drop;
    std::lock_guard<std::mutex> lock(state_->mutex);
    drop.swap(state_->idle);
}

size_t PixelBufferPool::idleCount() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->idle.size();
}

}  // namespace platform
