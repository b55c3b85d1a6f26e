#pragma once
// Turns H.264 output into FLV video tags (AVC, codec id 7) and pushes each into the given
// output on the caller's thread. Stateless; the input frames stay with the caller.
//
// Body layout: byte 0 = 0x17 for a key frame / 0x27 otherwise; byte 1 = 0 sequence header,
// 1 NAL units; bytes 2-4 = composition time (pts - dts, 24 bits big-endian); then either the
// AVCDecoderConfigurationRecord or the length-prefixed NAL units. A picture is a key frame
// when its access unit holds an IDR slice (the encoder's own mark), whatever NAL comes first.
#include <cstdint>
#include <memory>
#include <span>

#include <tidecast/encode/RVMetaData.h>
#include "encode/RVNALUFrame.h"
#include "encode/RVOutputProtocol.h"
#include "encode/RVSEIMessage.h"
#include "push/flv_tag.h"

class RVH264Packetizer {
public:
    // The UUID of the user-data-unregistered SEI that carries application text.
    static constexpr uint8_t kSEIUserDataUUID[16] = {0xdc, 0x45, 0xe9, 0xbd, 0xe6, 0xd9, 0x48, 0xb7,
                                                     0x96, 0x2c, 0xd8, 0x20, 0xd9, 0x23, 0xee, 0xef};

    // One video tag for a coded picture.
    static void push(const std::shared_ptr<RVOutputProtocol>& output, const RVNALUFrame& data,
                     const RVMetaData& metaData);
    // One video tag holding the sequence header built from an SPS and a PPS frame (each with
    // 4 prefix bytes before the NAL unit). Malformed parameter sets push nothing.
    static void pushSpsPps(const std::shared_ptr<RVOutputProtocol>& output, const RVNALUFrame& sps,
                           const RVNALUFrame& pps, const RVMetaData& meta);
    // One video tag holding the coded picture with one SEI NAL unit carrying the text of `sei`
    // (a type-6 frame of UTF-8 bytes), placed in front of the picture's first slice as H.264
    // orders an access unit (at the end when no slice is found). An empty text gives the plain
    // picture's tag.
    static void pushDataSei(const std::shared_ptr<RVOutputProtocol>& output, const RVNALUFrame& data,
                            const RVNALUFrame& sei, const RVMetaData& metaData);

    // The SEI carriage rule both H.264 encoders apply to every coded picture: when a pending
    // message has repeats left and the picture's pts is at or after its timestamp, the picture
    // carries the text and the repeat count drops by one; otherwise it goes out plain.
    static void pushPicture(const std::shared_ptr<RVOutputProtocol>& output, const RVNALUFrame& data,
                            const RVMetaData& metaData, RVSEIMessage* pendingSEI);

    // The tag builders behind the pushes (null for malformed input or when memory runs out).
    static FlvTagPtr pictureTag(const RVNALUFrame& data, const RVMetaData& metaData);
    static FlvTagPtr sequenceHeaderTag(const RVNALUFrame& sps, const RVNALUFrame& pps, const RVMetaData& meta);
    static FlvTagPtr pictureTagWithSEI(const RVNALUFrame& data, const RVNALUFrame& sei, const RVMetaData& metaData);

    // True when the length-prefixed access unit holds an IDR slice (NAL type 5). Stops at the
    // first length that runs past the end.
    static bool containsIDR(std::span<const uint8_t> accessUnit);
};
