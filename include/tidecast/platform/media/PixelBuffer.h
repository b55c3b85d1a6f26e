#pragma once
// Images in main memory, shared by reference (std::shared_ptr: holding one is retaining it):
// the stand-in for the platform's pixel buffers.
//  - Formats: 'BGRA' (one plane, 4 bytes per pixel), '420v' / '420f' (NV12: a luma plane and
//    an interleaved Cb/Cr plane), 'f420' / 'y420' (three planes Y, Cb, Cr). Any other code is
//    stored as given with one plane of 4 bytes per pixel, so callers can meet a format they
//    do not handle. Chroma planes of the 4:2:0 formats have ceil(width / 2) by
//    ceil(height / 2) samples.
//  - Rows are tightly packed unless Options ask for an alignment; every plane starts on a
//    64-byte boundary inside one block. A new buffer is zero-filled unless its options
//    say every byte will be written first (zeroFilled false).
//  - lockBaseAddress / unlockBaseAddress bracket CPU access (read-only or read-write) and
//    must pair up with the same flags; the addresses stay valid for the buffer's lifetime.
//  - Attachments are text values by key (the YCbCr matrix, for one).
// Thread-safe: several threads may hold and lock one buffer; writing pixels from two threads
// at once is the callers' business.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tidecast/Export.h>

namespace platform {

using OSType = uint32_t;

constexpr OSType fourCharCode(const char (&c)[5]) {
    return (static_cast<OSType>(static_cast<uint8_t>(c[0])) << 24) |
           (static_cast<OSType>(static_cast<uint8_t>(c[1])) << 16) |
           (static_cast<OSType>(static_cast<uint8_t>(c[2])) << 8) | static_cast<OSType>(static_cast<uint8_t>(c[3]));
}
// "BGRA" for 'BGRA'; bytes outside printable ASCII are written as '?'.
TIDECAST_API std::string fourCharString(OSType code);

inline constexpr OSType kPixelFormat32BGRA = fourCharCode("BGRA");
inline constexpr OSType kPixelFormat420YpCbCr8BiPlanarVideoRange = fourCharCode("420v");
inline constexpr OSType kPixelFormat420YpCbCr8BiPlanarFullRange = fourCharCode("420f");
inline constexpr OSType kPixelFormat420YpCbCr8PlanarFullRange = fourCharCode("f420");
inline constexpr OSType kPixelFormat420YpCbCr8Planar = fourCharCode("y420");

// Status codes (the platform's values, so logged numbers read the same).
inline constexpr int kPixelBufferSuccess = 0;
inline constexpr int kPixelBufferErrorInvalidArgument = -6661;
inline constexpr int kPixelBufferErrorAllocationFailed = -6662;
inline constexpr int kPixelBufferErrorInvalidPixelFormat = -6680;
inline constexpr int kPixelBufferErrorInvalidSize = -6681;

// Attachment keys and values.
inline constexpr const char* kPixelBufferYCbCrMatrixKey = "CVImageBufferYCbCrMatrix";
inline constexpr const char* kPixelBufferYCbCrMatrix_ITU_R_601_4 = "ITU_R_601_4";
inline constexpr const char* kPixelBufferYCbCrMatrix_ITU_R_709_2 = "ITU_R_709_2";

class PixelBufferPool;

struct TIDECAST_API PixelBufferOptions {
    // Bytes per row of every plane are rounded up to a multiple of this (1 = tight).
    size_t bytesPerRowAlignment = 1;
    // False for buffers whose every byte the user writes before anything reads them (GPU
    // read-backs, conversions): their memory is left as allocated instead of being cleared.
    bool zeroFilled = true;
};

class TIDECAST_API PixelBuffer {
public:
    using Options = PixelBufferOptions;
    // Caller-owned memory of one plane (see createWithPlanes).
    struct PlaneMemory {
        uint8_t* base = nullptr;
        size_t bytesPerRow = 0;
    };
    enum LockFlags : unsigned { kLockReadOnly = 1 };

    // Largest width or height accepted.
    static constexpr int kMaxDimension = 16384;

    // A new buffer, zero-filled unless the options say otherwise; null (and *status set) for
    // a size outside 1..kMaxDimension or a zero alignment.
    static std::shared_ptr<PixelBuffer> create(OSType format, int width, int height, const Options& options = {},
                                               int* status = nullptr);
    // Wraps memory the caller owns: one entry per plane of the format, each at least as wide
    // as the plane; `release` runs when the last holder lets go.
    static std::shared_ptr<PixelBuffer> createWithPlanes(OSType format, int width, int height,
                                                         std::vector<PlaneMemory> planes,
                                                         std::function<void()> release, int* status = nullptr);

    ~PixelBuffer();
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    OSType pixelFormatType() const { return format_; }
    int width() const { return width_; }
    int height() const { return height_; }
    // Number of planes (1 for the packed formats).
    size_t planeCount() const { return planes_.size(); }
    bool isPlanar() const { return planes_.size() > 1; }
    // Samples per row and rows of a plane; 0 for an index out of range.
    int widthOfPlane(size_t plane) const;
    int heightOfPlane(size_t plane) const;
    size_t bytesPerRowOfPlane(size_t plane) const;
    // Bytes of one sample of a plane (4 for BGRA, 2 for interleaved chroma, 1 otherwise).
    size_t bytesPerPixelOfPlane(size_t plane) const;
    uint8_t* baseAddressOfPlane(size_t plane) const;
    uint8_t* baseAddress() const { return baseAddressOfPlane(0); }
    size_t bytesPerRow() const { return bytesPerRowOfPlane(0); }
    // Bytes from the first plane's start to the last plane's end (rows padding included)
    // for buffers made by create(); the sum of the planes' sizes for wrapped memory.
    size_t dataSize() const;

    int lockBaseAddress(unsigned flags);
    // kPixelBufferErrorInvalidArgument when no lock with these flags is held.
    int unlockBaseAddress(unsigned flags);
    bool isLocked() const;

    // Locks for its scope.
    class ScopedLock {
    public:
        ScopedLock(PixelBuffer& b, unsigned flags) : b_(b), flags_(flags) { b_.lockBaseAddress(flags_); }
        ~ScopedLock() { b_.unlockBaseAddress(flags_); }
        ScopedLock(const ScopedLock&) = delete;
        ScopedLock& operator=(const ScopedLock&) = delete;

    private:
        PixelBuffer& b_;
        unsigned flags_;
    };

    void setAttachment(const std::string& key, std::string value);
    std::optional<std::string> attachment(const std::string& key) const;
    void removeAttachment(const std::string& key);
    void removeAllAttachments();
    std::map<std::string, std::string> attachments() const;

    // Copies every plane's visible bytes (not row padding) and the attachments into `dst`,
    // which must have the same format and size. Returns a status.
    int copyTo(PixelBuffer& dst) const;

    struct Plane {
        int width = 0;
        int height = 0;
        size_t bytesPerPixel = 0;
        size_t bytesPerRow = 0;
        uint8_t* base = nullptr;
    };

private:
    friend class PixelBufferPool;
    PixelBuffer() = default;
    static std::unique_ptr<PixelBuffer> allocate(OSType format, int width, int height, const Options& options,
                                                 int* status);
    void resetForReuse();

    OSType format_ = 0;
    int width_ = 0;
    int height_ = 0;
    std::vector<Plane> planes_;
    uint8_t* block_ = nullptr;  // owned when made by create()
    size_t blockSize_ = 0;
    std::function<void()> release_;
    mutable std::mutex mutex_;
    int readLocks_ = 0;
    int writeLocks_ = 0;
    std::map<std::string, std::string> attachments_;
};

using PixelBufferPtr = std::shared_ptr<PixelBuffer>;

// Recycles buffers of one format and size: a buffer handed out comes back to the pool when
// its last holder lets go, and is handed out again with its old pixels (attachments cleared).
// At most `maximumIdleCount` idle buffers are kept; the pool never limits how many are out.
class TIDECAST_API PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
public:
    struct Options {
        OSType format = kPixelFormat32BGRA;
        int width = 0;
        int height = 0;
        PixelBuffer::Options bufferOptions;
        size_t maximumIdleCount = 4;
    };

    // Null when the format or size would not make a buffer.
    static std::shared_ptr<PixelBufferPool> create(const Options& options, int* status = nullptr);
    ~PixelBufferPool();

    PixelBufferPtr createPixelBuffer(int* status = nullptr);
    // Frees the idle buffers.
    void flush();
    size_t idleCount() const;
    const Options& options() const { return options_; }

    struct State;

private:
    explicit PixelBufferPool(const Options& options);
    Options options_;
    std::shared_ptr<State> state_;
};

using PixelBufferPoolPtr = std::shared_ptr<PixelBufferPool>;

}  // namespace platform
