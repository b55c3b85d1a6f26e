#pragma once
// Turns AAC output into FLV audio tags and pushes each into the given output on the caller's
// thread. Stateless; the input frame stays with the caller.
//
// Body: byte 0 = 0xA0 (AAC) | rate bits << 2 (3: 44100, 2: 22050, 1: 11025, else 0) | 0x02
// (16-bit) | 1 for two channels; byte 1 = 0 for the 2-byte AudioSpecificConfig, 1 for a raw
// frame; then the bytes. FLV carries raw AAC: a frame that arrives with an ADTS header has
// the header stripped first.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "encode/RVAACFrame.h"
#include <tidecast/encode/RVMetaData.h>
#include "encode/RVOutputProtocol.h"
#include "push/flv_tag.h"

class RVAACPacketizer {
public:
    static void push(const std::shared_ptr<RVOutputProtocol>& output, const RVAACFrame& data,
                     const RVMetaData& metaData, uint32_t numberOfChannels, uint64_t sampleRate);

    // The tag behind push (null when memory runs out).
    static FlvTagPtr audioTag(const RVAACFrame& data, const RVMetaData& metaData, uint32_t numberOfChannels,
                              uint64_t sampleRate);
    // Body byte 0 for a rate and channel count.
    static uint8_t soundFormatByte(uint32_t numberOfChannels, uint64_t sampleRate);
    // The raw frame inside `frame`: the bytes after a single-block ADTS header whose frame
    // length covers the whole buffer, else `frame` unchanged.
    static std::span<const uint8_t> rawPayload(std::span<const uint8_t> frame);

    // What the AudioSpecificConfig in an AAC sequence-header tag body announces; nullopt
    // for any other body, and for a config without an object type, an indexed rate or a
    // channel configuration.
    struct StreamFormat {
        uint32_t sampleRate = 0;
        uint32_t channels = 0;
        bool operator==(const StreamFormat&) const = default;
    };
    static std::optional<StreamFormat> sequenceHeaderFormat(std::span<const uint8_t> body);
};
