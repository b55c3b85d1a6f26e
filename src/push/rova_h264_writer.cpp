/*
 * Builds H.264 FLV video tag bodies (AVC sequence header, key picture, inter picture) in malloc'ed
 * buffers, wraps each in a tag and sends it with rova_write_flv_tag. Every size is checked against
 * the 24-bit body limit before allocating, so the writes into a body need no bounds checks of
 * their own. A key picture carrying SPS and PPS sends the sequence header first, once per context,
 * tracked by is_config_sent, which open and close reset.
 */
#include "push/rova_h264_writer.h"

#include <cstdlib>
#include <cstring>

#include "rtmp/amf.h"

namespace {

constexpr int64_t kAbsent = -1;
constexpr int64_t kMaxTagBody = 0xFFFFFF;
constexpr int64_t kMaxParameterSet = 0xFFFF;
constexpr int64_t kVideoTagHeader = 5;  // frame type / codec, packet type, composition time

// A part of a picture: absent (-1) or present with bytes behind the pointer.
bool validPart(const uint8_t* bytes, int64_t length, bool mayBeAbsent) {
    // Length -1 passes only where the part is optional; a zero length may come with a null
    // pointer, since nothing is read.
    if (length == kAbsent) return mayBeAbsent;
    return length >= 0 && length <= kMaxTagBody && (length == 0 || bytes != nullptr);
}

bool validParameterSets(const uint8_t* sps, int64_t spsLen, const uint8_t* pps, int64_t ppsLen) {
    // Four SPS bytes are needed because bytes 1 to 3 become profile, compatibility and level; both
    // lengths must fit the record's 16-bit fields, and the PPS may be empty but not absent.
    return sps && spsLen >= 4 && spsLen <= kMaxParameterSet && validPart(pps, ppsLen, false) &&
           ppsLen <= kMaxParameterSet;
}

// Big-endian lengths through the RTMP library's AMF integer encoders.
void putBE32(uint8_t* out, uint32_t v) {
    ROVA_AMF_EncodeInt32(reinterpret_cast<char*>(out), reinterpret_cast<char*>(out) + 4, static_cast<int>(v));
}

void putBE16(uint8_t* out, uint16_t v) {
    ROVA_AMF_EncodeInt16(reinterpret_cast<char*>(out), reinterpret_cast<char*>(out) + 2, static_cast<short>(v));
}

void putVideoTagHeader(uint8_t* out, uint8_t frameAndCodec, uint8_t packetType) {
    out[0] = frameAndCodec;
    out[1] = packetType;
    out[2] = out[3] = out[4] = 0;
}

uint8_t* allocBody(int64_t size) {
    // Zero, negative or over-limit sizes give null, which every caller turns into -1.
    if (size <= 0 || size > kMaxTagBody) return nullptr;
    return static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
}

}  // namespace

extern "C" {

int _rova_write_nalu_to_buff(uint8_t* buffer, int64_t* out_len, const uint8_t* nalu, int64_t length) {
    if (!buffer || !validPart(nalu, length, false)) return -1;
    // The length was checked to fit 24 bits, so the 32-bit prefix loses nothing; a 1000-byte unit
    // takes 1004 bytes and sets *out_len to 1004.
    putBE32(buffer, static_cast<uint32_t>(length));
    if (length > 0) std::memcpy(buffer + 4, nalu, static_cast<size_t>(length));
    if (out_len) *out_len = length + 4;
    return 0;
}

int64_t _rova_write_configuration_to_buff(uint8_t* buffer, const uint8_t* sps, int64_t sps_len, const uint8_t* pps,
                                          int64_t pps_len) {
    if (!buffer || !validParameterSets(sps, sps_len, pps, pps_len)) return -1;
    uint8_t* p = buffer;
    *p++ = 1;       // configurationVersion
    *p++ = sps[1];  // AVCProfileIndication
    *p++ = sps[2];  // profile_compatibility
    *p++ = sps[3];  // AVCLevelIndication
    *p++ = 0xFF;    // 6 bits reserved, lengthSizeMinusOne = 3
    *p++ = 0xE1;    // 3 bits reserved, one SPS
    putBE16(p, static_cast<uint16_t>(sps_len));
    p += 2;
    // The caller sizes buffer for sps_len + pps_len + 11: a 20-byte SPS and a 4-byte PPS give 6 +
    // 2 + 20 + 1 + 2 + 4 = 35 bytes.
    std::memcpy(p, sps, static_cast<size_t>(sps_len));
    p += sps_len;
    *p++ = 1;  // one PPS
    putBE16(p, static_cast<uint16_t>(pps_len));
    p += 2;
    if (pps_len > 0) std::memcpy(p, pps, static_cast<size_t>(pps_len));
    p += pps_len;
    return p - buffer;
}

int _rova_write_body(rova_stream_context* context, uint8_t* body, uint32_t size, uint32_t timestamp) {
    // The tag owns body from here and releases it when this function returns, since
    // rova_write_flv_tag only reads the tag.
    FlvTagPtr tag = adoptFlvTag(kFlvTagTypeVideo, timestamp, body, size);
    if (!tag) return -1;
    return rova_write_flv_tag(context, tag.get());
}

int _rova_write_configuration(rova_stream_context* context, const uint8_t* sps, int64_t sps_len, const uint8_t* pps,
                              int64_t pps_len, uint32_t timestamp) {
    if (!context || !validParameterSets(sps, sps_len, pps, pps_len)) return -1;
    // The 5 header bytes plus the record; SPS 20 and PPS 4 give a 40-byte body.
    const int64_t size = kVideoTagHeader + 11 + sps_len + pps_len;
    uint8_t* body = allocBody(size);
    if (!body) return -1;
    putVideoTagHeader(body, 0x17, 0x00);
    _rova_write_configuration_to_buff(body + kVideoTagHeader, sps, sps_len, pps, pps_len);
    const int result = _rova_write_body(context, body, static_cast<uint32_t>(size), timestamp);
    // Only a successful send marks the header as sent, so a failed one is tried again with the
    // next key picture that carries parameter sets.
    if (result == 0) context->is_config_sent = 1;
    return result;
}

int rova_write_h264_key_frame(rova_stream_context* context, const rova_h264_key_frame* frame, uint32_t timestamp) {
    if (!context || !frame) return -1;
    // An SPS length of -1 means neither SPS nor PPS, and the PPS fields are then not looked at.
    const bool hasParameterSets = frame->sps_len != kAbsent;
    const bool hasSei = frame->sei_len != kAbsent;
    if (hasParameterSets && !validParameterSets(frame->sps, frame->sps_len, frame->pps, frame->pps_len)) return -1;
    if (!validPart(frame->sei, frame->sei_len, true) || !validPart(frame->nalu, frame->nalu_len, false)) return -1;

    // Each present part adds a 4-byte length: SPS 20, PPS 4, no SEI and a 5000-byte picture give 5
    // + 4 + 5000 + 8 + 24 = 5041 bytes.
    int64_t size = kVideoTagHeader + 4 + frame->nalu_len;
    if (hasParameterSets) size += 8 + frame->sps_len + frame->pps_len;
    if (hasSei) size += 4 + frame->sei_len;
    // Checked before the sequence header can go out, so an oversized picture sends nothing at all.
    if (size > kMaxTagBody) return -1;

    if (hasParameterSets && !context->is_config_sent) {
        const int result =
            _rova_write_configuration(context, frame->sps, frame->sps_len, frame->pps, frame->pps_len, timestamp);
        if (result != 0) return result;
    }

    uint8_t* body = allocBody(size);
    if (!body) return -1;
    putVideoTagHeader(body, 0x17, 0x01);
    int64_t at = kVideoTagHeader;
    int64_t written = 0;
    // Parts go in the order SPS, PPS, SEI, picture, each moving at forward by its length plus 4,
    // matching the size summed above.
    if (hasParameterSets) {
        _rova_write_nalu_to_buff(body + at, &written, frame->sps, frame->sps_len);
        at += written;
        _rova_write_nalu_to_buff(body + at, &written, frame->pps, frame->pps_len);
        at += written;
    }
    if (hasSei) {
        _rova_write_nalu_to_buff(body + at, &written, frame->sei, frame->sei_len);
        at += written;
    }
    _rova_write_nalu_to_buff(body + at, &written, frame->nalu, frame->nalu_len);
    return _rova_write_body(context, body, static_cast<uint32_t>(size), timestamp);
}

int rova_write_h264_slice(rova_stream_context* context, const uint8_t* nalu, int64_t length, uint32_t timestamp) {
    // 9 is the 5-byte video tag header plus the 4-byte length prefix.
    if (!context || !validPart(nalu, length, false) || length + 9 > kMaxTagBody) return -1;
    const int64_t size = length + 9;
    uint8_t* body = allocBody(size);
    if (!body) return -1;
    putVideoTagHeader(body, 0x27, 0x01);
    _rova_write_nalu_to_buff(body + kVideoTagHeader, nullptr, nalu, length);
    return _rova_write_body(context, body, static_cast<uint32_t>(size), timestamp);
}

}  // extern "C"
