/*
 * Builds FLV audio tags from AAC frames and keeps no state. push asks audioTag for a tag and hands
 * it to the output. audioTag strips any ADTS header through rawPayload and prefixes the header
 * byte from soundFormatByte. sequenceHeaderFormat reads the rate and channels back out of a config
 * tag body.
 */
#include "encode/RVAACPacketizer.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include <tidecast/platform/media/AudioFormat.h>

uint8_t RVAACPacketizer::soundFormatByte(uint32_t numberOfChannels, uint64_t sampleRate) {
    uint8_t rateBits = 0;
    switch (sampleRate) {
        case 44100: rateBits = 3; break;
        case 22050: rateBits = 2; break;
        case 11025: rateBits = 1; break;
        default: rateBits = 0; break;
    }
    // For example, 44100 Hz stereo gives 0xA0 | 0x0C | 0x02 | 1 = 0xAF. Any other rate, such as
    // 48000, gets rate bits 0, and any channel count but 2 is marked mono.
    return static_cast<uint8_t>(0xA0 | (rateBits << 2) | 0x02 | (numberOfChannels == 2 ? 1 : 0));
}

std::span<const uint8_t> RVAACPacketizer::rawPayload(std::span<const uint8_t> f) {
    if (f.size() < 7) return f;
    // syncword 0xFFF, layer 00
    if (f[0] != 0xFF || (f[1] & 0xF6) != 0xF0) return f;
    // With protection_absent clear, a 2-byte CRC follows the 7-byte header.
    const size_t headerSize = (f[1] & 0x01) ? 7 : 9;
    // The 13-bit length counts the header too. It must equal the buffer size, so concatenated or
    // multi-block frames pass through whole.
    const size_t frameLength = (size_t(f[3] & 0x03) << 11) | (size_t(f[4]) << 3) | (f[5] >> 5);
    const unsigned rawBlocks = f[6] & 0x03;
    if (rawBlocks != 0 || frameLength != f.size() || headerSize >= f.size()) return f;
    return f.subspan(headerSize);
}

std::optional<RVAACPacketizer::StreamFormat> RVAACPacketizer::sequenceHeaderFormat(std::span<const uint8_t> body) {
    // Sound format 10 (AAC), packet type 0 (config), then object type (5 bits), frequency
    // index (4 bits) and channel configuration (4 bits).
    if (body.size() < 4 || (body[0] >> 4) != 10 || body[1] != 0) return std::nullopt;
    const uint32_t objectType = body[2] >> 3;
    // For example, body AF 00 12 10 gives object type 2, index (2 << 1) | 0 = 4 and 2 channels.
    const uint32_t index = ((body[2] & 0x07u) << 1) | (body[3] >> 7);
    const uint32_t rate = platform::aacSampleRateOfIndex(index);
    const uint32_t channels = (body[3] >> 3) & 0x0Fu;
    if (objectType == 0 || rate == 0 || channels == 0) return std::nullopt;
    return StreamFormat{rate, channels};
}

FlvTagPtr RVAACPacketizer::audioTag(const RVAACFrame& data, const RVMetaData& metaData, uint32_t numberOfChannels,
                                    uint64_t sampleRate) {
    const auto payload = rawPayload(data.bytes());
    const size_t size = payload.size() + 2;
    if (size > std::numeric_limits<uint32_t>::max()) return nullptr;
    auto* body = static_cast<uint8_t*>(std::malloc(size));
    if (!body) return nullptr;
    body[0] = soundFormatByte(numberOfChannels, sampleRate);
    // The packet type is chosen by size alone: exactly two payload bytes count as the
    // AudioSpecificConfig.
    body[1] = payload.size() == 2 ? 0 : 1;
    if (!payload.empty()) std::memcpy(body + 2, payload.data(), payload.size());
    return adoptFlvTag(kFlvTagTypeAudio, static_cast<uint32_t>(metaData.pts()), body, static_cast<uint32_t>(size));
}

void RVAACPacketizer::push(const std::shared_ptr<RVOutputProtocol>& output, const RVAACFrame& data,
                           const RVMetaData& metaData, uint32_t numberOfChannels, uint64_t sampleRate) {
    if (!output) return;
    auto tag = audioTag(data, metaData, numberOfChannels, sampleRate);
    // A null tag, from a failed allocation or an oversized payload, is dropped without any report.
    if (tag) output->pushBuffer(std::move(tag), metaData);
}
