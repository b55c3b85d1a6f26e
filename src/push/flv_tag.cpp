/*
 * Allocates, fills and frees the FLV tag record, and builds owned tags from a malloc'ed body or a
 * copy; a body belongs to its record from init until the record is released.
 */
#include "push/flv_tag.h"

#include <cstdlib>
#include <cstring>
#include <limits>

extern "C" {

// calloc leaves data null, so the first flv_init_tag has no earlier body to free.
flv_tag* flv_create_tag(void) { return static_cast<flv_tag*>(std::calloc(1, sizeof(flv_tag))); }

int flv_init_tag(flv_tag* tag, uint8_t type, uint32_t size, uint32_t timestamp, uint32_t stream_id,
                 uint8_t* data) {
    if (!tag) return -1;
    // A second init must not leak the body the record already owns.
    if (tag->data && tag->data != data) std::free(tag->data);
    tag->type = type;
    tag->size = size;
    tag->timestamp = timestamp;
    tag->stream_id = stream_id;
    tag->data = data;
    return 0;
}

int flv_release_tag(flv_tag* tag) {
    if (!tag) return 0;
    if (tag->data) std::free(tag->data);
    std::free(tag);
    return 0;
}

}  // extern "C"

FlvTagPtr adoptFlvTag(uint8_t type, uint32_t timestamp, uint8_t* body, uint32_t size) {
    FlvTagPtr tag(flv_create_tag());
    if (!tag) {
        // The body is freed here too, so the caller gives it up whether or not a tag comes back.
        std::free(body);
        return nullptr;
    }
    flv_init_tag(tag.get(), type, size, timestamp, 0, body);
    return tag;
}

FlvTagPtr makeFlvTag(uint8_t type, uint32_t timestamp, const uint8_t* body, size_t size) {
    if (size > std::numeric_limits<uint32_t>::max()) return nullptr;
    uint8_t* copy = nullptr;
    // An empty body stays null instead of becoming a malloc(0) block, and the copy is skipped,
    // which is why body may be null when size is 0.
    if (size > 0) {
        copy = static_cast<uint8_t*>(std::malloc(size));
        if (!copy) return nullptr;
        std::memcpy(copy, body, size);
    }
    return adoptFlvTag(type, timestamp, copy, static_cast<uint32_t>(size));
}
