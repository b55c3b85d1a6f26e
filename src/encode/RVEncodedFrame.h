#pragma once
// Shared shape of the encoded-frame records handed from an encoder to its packetizer: a
// type, and a byte buffer allocated with malloc that the frame owns (adopted, never copied)
// and frees when it goes away.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <utility>

template <typename Type>
class RVEncodedFrame {
public:
    RVEncodedFrame(Type type, uint8_t* data, uint64_t dataSize) : type_(type), data_(data), dataSize_(dataSize) {}
    ~RVEncodedFrame() { std::free(data_); }
    RVEncodedFrame(const RVEncodedFrame&) = delete;
    RVEncodedFrame& operator=(const RVEncodedFrame&) = delete;
    RVEncodedFrame(RVEncodedFrame&& o) noexcept
        : type_(o.type_), data_(std::exchange(o.data_, nullptr)), dataSize_(std::exchange(o.dataSize_, 0)) {}
    RVEncodedFrame& operator=(RVEncodedFrame&& o) noexcept {
        if (this != &o) {
            std::free(data_);
            type_ = o.type_;
            data_ = std::exchange(o.data_, nullptr);
            dataSize_ = std::exchange(o.dataSize_, 0);
        }
        return *this;
    }

    Type type() const { return type_; }
    void setType(Type t) { type_ = t; }
    uint8_t* data() const { return data_; }
    // Adopts `data` (malloc'ed). A different buffer held before is freed, so handing a frame a
    // new buffer never leaks the old one.
    void setData(uint8_t* data) {
        if (data_ != data) std::free(data_);
        data_ = data;
    }
    uint64_t dataSize() const { return dataSize_; }
    void setDataSize(uint64_t n) { dataSize_ = n; }
    std::span<const uint8_t> bytes() const {
        return data_ ? std::span<const uint8_t>(data_, static_cast<size_t>(dataSize_)) : std::span<const uint8_t>();
    }

protected:
    // A malloc'ed copy of `bytes`, or null for an empty span or when memory runs out.
    static uint8_t* duplicate(std::span<const uint8_t> bytes) {
        if (bytes.empty()) return nullptr;
        auto* p = static_cast<uint8_t*>(std::malloc(bytes.size()));
        if (p) std::memcpy(p, bytes.data(), bytes.size());
        return p;
    }

private:
    Type type_;
    uint8_t* data_ = nullptr;
    uint64_t dataSize_ = 0;
};
