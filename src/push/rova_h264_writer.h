#pragma once
// Writers for an application that pushes raw H.264 itself through a stream context: each
// builds an FLV video tag body (lengths big-endian), wraps it in a tag of type 9 with the
// given timestamp, sends it with rova_write_flv_tag and returns that result. Nothing in the
// library calls them.
//
// NAL units are given without start codes; SPS and PPS start with their header byte.
// Bad input (a null pointer with a positive length, a negative length other than the "absent"
// -1, an SPS shorter than 4 bytes, an SPS or PPS longer than 65535 bytes, a body longer than
// an FLV tag can hold) gives -1 and sends nothing.
#include <cstdint>

#include "push/rova_push.h"

extern "C" {

// One coded key picture with what goes in front of it.
typedef struct rova_h264_key_frame {
    const uint8_t* sps;
    int64_t sps_len;  // -1: neither SPS nor PPS
    const uint8_t* pps;
    int64_t pps_len;
    const uint8_t* sei;
    int64_t sei_len;  // -1: no SEI
    const uint8_t* nalu;
    int64_t nalu_len;
} rova_h264_key_frame;

// With an SPS, first the AVC sequence header once per open of this context (a failure there
// is returned at once); then 0x17 0x01 0 0 0, [length + SPS, length + PPS], [length + SEI],
// length + picture.
int rova_write_h264_key_frame(rova_stream_context* context, const rova_h264_key_frame* frame, uint32_t timestamp);
// 0x27 0x01 0 0 0, length + NAL unit.
int rova_write_h264_slice(rova_stream_context* context, const uint8_t* nalu, int64_t length, uint32_t timestamp);
// The AVC sequence header: 0x17 0x00 0 0 0 and the decoder configuration record; marks the
// context's configuration as sent when the write succeeded.
int _rova_write_configuration(rova_stream_context* context, const uint8_t* sps, int64_t sps_len, const uint8_t* pps,
                              int64_t pps_len, uint32_t timestamp);
// The AVCDecoderConfigurationRecord (ISO/IEC 14496-15) into `buffer` (sps_len + pps_len + 11
// bytes): version 1, profile, compatibility and level from the SPS, 0xFF, 0xE1, 16-bit SPS
// length, SPS, 1, 16-bit PPS length, PPS. Returns the bytes written, or -1.
int64_t _rova_write_configuration_to_buff(uint8_t* buffer, const uint8_t* sps, int64_t sps_len, const uint8_t* pps,
                                          int64_t pps_len);
// 32-bit length then the bytes; *out_len becomes length + 4. Returns 0, or -1.
int _rova_write_nalu_to_buff(uint8_t* buffer, int64_t* out_len, const uint8_t* nalu, int64_t length);
// Wraps `body` (malloc'ed; ownership passes to the tag, which is released here) and writes it.
int _rova_write_body(rova_stream_context* context, uint8_t* body, uint32_t size, uint32_t timestamp);

}  // extern "C"
