#pragma once
// One source frame for the compositors: a platform pixel buffer (held by reference), or an
// I420 record in main memory (owned when freeWhenDone is set). A wrapper normally holds one
// of the two; one made from nothing holds nothing.
#include <memory>
#include <vector>

#include <tidecast/Export.h>
#include <tidecast/encode/RVI420PixelBuffer.h>
#include <tidecast/platform/media/PixelBuffer.h>

class TIDECAST_API RVPixelBuffer {
public:
    // Wraps a pixel buffer.
    static std::shared_ptr<RVPixelBuffer> create(platform::PixelBufferPtr pixelBuffer);
    // Wraps an I420 record, which it frees when `freeWhenDone` (a null record leaves the flag unset)
    static std::shared_ptr<RVPixelBuffer> create(RVI420PixelBuffer* i420pixelBuffer, bool freeWhenDone);

    RVPixelBuffer() = default;
    explicit RVPixelBuffer(platform::PixelBufferPtr pixelBuffer) : pixelBuffer_(std::move(pixelBuffer)) {}
    RVPixelBuffer(RVI420PixelBuffer* i420pixelBuffer, bool freeWhenDone);
    ~RVPixelBuffer();  // frees the record when freeWhenDone
    RVPixelBuffer(const RVPixelBuffer&) = delete;
    RVPixelBuffer& operator=(const RVPixelBuffer&) = delete;

    const platform::PixelBufferPtr& pixelBuffer() const { return pixelBuffer_; }
    void setPixelBuffer(platform::PixelBufferPtr pixelBuffer) { pixelBuffer_ = std::move(pixelBuffer); }
    RVI420PixelBuffer* i420pixelBuffer() const { return i420pixelBuffer_; }
    // Plain set: the previous record is neither freed nor checked.
    void setI420pixelBuffer(RVI420PixelBuffer* record) { i420pixelBuffer_ = record; }
    bool freeWhenDone() const { return freeWhenDone_; }
    void setFreeWhenDone(bool freeWhenDone) { freeWhenDone_ = freeWhenDone; }

private:
    bool freeWhenDone_ = false;
    platform::PixelBufferPtr pixelBuffer_;
    RVI420PixelBuffer* i420pixelBuffer_ = nullptr;
};

using RVPixelBufferPtr = std::shared_ptr<RVPixelBuffer>;
using RVPixelBufferList = std::vector<RVPixelBufferPtr>;
