#pragma once
// The push layer's error record: what its state callback receives with state 5. The code is
// the RTMP library's error code (or the push layer's own -1006); the message is an owned,
// NUL-terminated copy, or null when there is none.
#include <cstdint>

extern "C" {

typedef struct rova_error {
    int32_t code;
    char* message;  // malloc'ed, owned; null when none
} rova_error;
typedef rova_error* rova_error_p;

// A new record with code 0 and no message; null when memory runs out.
rova_error_p rova_create_error(void);
// Sets the code and stores a fresh copy of `message` (or none); an earlier message is freed.
// Returns 0, or -1 when `error` is null or the copy cannot be made (the record then has no
// message).
int rova_init_error(rova_error_p error, int32_t code, const char* message);
// Frees the message and then the record; null is ignored.
void rova_release_error(rova_error_p error);

}  // extern "C"
