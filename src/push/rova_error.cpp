/*
 * Creates, fills and frees the push layer's error record, which owns a strdup'ed copy of its
 * message.
 */
#include "push/rova_error.h"

#include <cstdlib>
#include <cstring>

extern "C" {

rova_error_p rova_create_error(void) { return static_cast<rova_error_p>(std::calloc(1, sizeof(rova_error))); }

int rova_init_error(rova_error_p error, int32_t code, const char* message) {
    if (!error) return -1;
    std::free(error->message);
    // Cleared before copying so a failed strdup leaves no message, while the code is still set.
    error->message = nullptr;
    error->code = code;
    if (!message) return 0;
    error->message = strdup(message);
    return error->message ? 0 : -1;
}

void rova_release_error(rova_error_p error) {
    if (!error) return;
    std::free(error->message);
    std::free(error);
}

}  // extern "C"
