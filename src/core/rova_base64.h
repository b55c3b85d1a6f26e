#pragma once
// Base64 (RFC 4648) codecs of the exported C interface, standard and URL-safe alphabets.
// Every codec answers 0 on success, 22 when a pointer is null or the input is not valid
// Base64, 84 when the output capacity is too small. `out_len` carries the capacity in and
// the byte count out; it is left unchanged on failure, and nothing is ever written past
// the capacity. Encoders always pad with "="; decoders take whole, padded groups of four.
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Writes ((len + 2) / 3) * 4 characters, with no terminating zero.
int b64_encode(const unsigned char* in, size_t in_len, char* out, size_t* out_len);
// Needs (in_len / 4) * 3 bytes of capacity. Characters outside the alphabet, "=" anywhere
// but the last two places of the last group, and a trailing partial group are invalid.
int b64_decode(const char* in, size_t in_len, unsigned char* out, size_t* out_len);
// As b64_encode with "-" for "+" and "_" for "/", followed by a zero byte that out_len does
// not count (the capacity must hold it).
int urlsafe_b64_encode(const unsigned char* in, size_t in_len, char* out, size_t* out_len);
// As b64_decode, reading "-" and "_" (and "+" and "/") for 62 and 63. The input is not
// modified and nothing is written after it.
int urlsafe_b64_decode(const char* in, size_t in_len, unsigned char* out, size_t* out_len);

#ifdef __cplusplus
}
#endif
