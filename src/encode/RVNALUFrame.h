#pragma once
// One H.264 access unit or parameter set from an H.264 encoder.
// - coded picture: every NAL unit of the access unit in decoding order, each behind a 4-byte
//   big-endian length; `type` is the type of the first NAL unit (low 5 bits of byte 4);
// - parameter set (type 7 or 8): 4 prefix bytes, then the NAL unit with its header byte;
// - SEI text to carry (type 6): the text's UTF-8 bytes, no prefix and no NAL header.
#include <memory>

#include "encode/RVEncodedFrame.h"

class RVNALUFrame : public RVEncodedFrame<int32_t> {
public:
    RVNALUFrame(int32_t type, uint8_t* data, uint64_t dataSize) : RVEncodedFrame(type, data, dataSize) {}

    // Adopts a malloc'ed buffer.
    static std::shared_ptr<RVNALUFrame> frameWithType(int32_t type, uint8_t* data, uint64_t dataSize) {
        return std::make_shared<RVNALUFrame>(type, data, dataSize);
    }
    // Copies the bytes.
    static std::shared_ptr<RVNALUFrame> frameWithBytes(int32_t type, std::span<const uint8_t> bytes) {
        return frameWithType(type, duplicate(bytes), bytes.size());
    }
};
