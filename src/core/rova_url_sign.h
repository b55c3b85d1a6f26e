#pragma once
// Push-URL signing for applications that sign URLs themselves, and the token that the
// stream record's dynamic URL carries.
//  - get_nonce: a process-wide counter, safe from any thread; the first value is the Unix
//    time in seconds, every later one is one more, so nonces never repeat in a process;
//  - generate_push_url: "<url>?count=<nonce>&token=<token>", token = URL-safe Base64 of
//    HMAC-SHA1(key, "<url>?count=<nonce>"); it never truncates: a short buffer is an error;
//  - hmac_sha1: HMAC-SHA1 (RFC 2104); copies out the first min(capacity, 20) bytes.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <string>
#include <string_view>
#endif

#ifdef __cplusplus
extern "C" {
#endif

uint64_t get_nonce(void);

// `out_size` points to the capacity of `out`. Returns the length of the signed URL written
// into `out` (zero-terminated), or -22 for a null argument and -84 when the URL and its
// terminating zero do not fit; on failure `out` holds an empty text when it has room.
int generate_push_url(const char* key, const char* url, char* out, const size_t* out_size);

// Returns `out`, or null (writing nothing) when `out`/`out_len` is null or a key or data
// pointer is null with a non-zero length.
unsigned char* hmac_sha1(const unsigned char* key, size_t key_len, const unsigned char* data, size_t data_len,
                         unsigned char* out, size_t* out_len);

#ifdef __cplusplus
}

// The URL token: HMAC-SHA1 keyed by `secret` over `text` (their bytes as they stand), in
// Base64 with "_" for "/" and "-" for "+" and the "=" kept: 28 characters.
std::string hmacSha1WithSecret(std::string_view text, std::string_view secret);
#endif
