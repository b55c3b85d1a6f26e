#pragma once
// One AAC frame from an AAC encoder: type 0 the 2-byte AudioSpecificConfig, 1 a raw AAC frame.
#include <memory>

#include "encode/RVEncodedFrame.h"

class RVAACFrame : public RVEncodedFrame<uint8_t> {
public:
    RVAACFrame(uint8_t type, uint8_t* data, uint64_t dataSize) : RVEncodedFrame(type, data, dataSize) {}

    // Adopts a malloc'ed buffer.
    static std::shared_ptr<RVAACFrame> frameWithType(uint8_t type, uint8_t* data, uint64_t dataSize) {
        return std::make_shared<RVAACFrame>(type, data, dataSize);
    }
    // Copies the bytes.
    static std::shared_ptr<RVAACFrame> frameWithBytes(uint8_t type, std::span<const uint8_t> bytes) {
        return frameWithType(type, duplicate(bytes), bytes.size());
    }
};
