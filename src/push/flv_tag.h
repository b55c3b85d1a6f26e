#pragma once
// The FLV tag record: the unit the packetizers produce, the sending buffer queues and the
// push layer turns into one RTMP message. `data` is the tag body only (no 11-byte tag header,
// no previous-tag-size field), `size` bytes long, allocated with malloc and owned by the record.
//
// In C++ a tag travels as FlvTagPtr: whoever holds the pointer owns the tag, and the tag is
// released exactly once, when the last owner lets go of it without handing it on.
#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" {

struct flv_tag {
    uint8_t type;        // 8 audio, 9 video, 18 script data
    uint32_t size;       // bytes in data
    uint32_t timestamp;  // ms since the session's time base (low 32 bits of the pts)
    uint32_t stream_id;  // always 0
    uint8_t* data;       // the body, owned (malloc)
};

// A new record with every field 0 and no body; null when it cannot be allocated.
flv_tag* flv_create_tag(void);
// Stores the five values; the record takes ownership of `data` (malloc'ed). A body the
// record held before is freed first. Returns 0, or -1 when `tag` is null.
int flv_init_tag(flv_tag* tag, uint8_t type, uint32_t size, uint32_t timestamp, uint32_t stream_id,
                 uint8_t* data);
// Frees the body (when not null), then the record. Null is accepted. Returns 0.
int flv_release_tag(flv_tag* tag);

}  // extern "C"

enum : uint8_t { kFlvTagTypeAudio = 8, kFlvTagTypeVideo = 9, kFlvTagTypeScriptData = 18 };

struct FlvTagDeleter {
    void operator()(flv_tag* tag) const noexcept { flv_release_tag(tag); }
};
using FlvTagPtr = std::unique_ptr<flv_tag, FlvTagDeleter>;

// A tag holding a copy of `body` (`size` bytes; `body` may be null when `size` is 0);
// null when memory runs out or the body is larger than a tag can describe.
FlvTagPtr makeFlvTag(uint8_t type, uint32_t timestamp, const uint8_t* body, size_t size);
// A tag adopting a malloc'ed body of `size` bytes; on failure the body is freed and null returned.
FlvTagPtr adoptFlvTag(uint8_t type, uint32_t timestamp, uint8_t* body, uint32_t size);
