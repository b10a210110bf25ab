// SHA-256 (FIPS 180-4) with a C calling interface.
//
// A state takes a message in pieces of any size and compresses each 64-byte
// block as soon as it is full; `sha256_final` pads, writes the 32-byte digest
// and leaves the state ready for the next message. Digests are raw bytes:
// callers render them as text where they need one.

#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sha256_state {
    uint32_t h[8];       // hash words
    uint64_t count;      // bytes fed so far; count % 64 of them wait in block
    uint8_t  block[64];
} sha256_state;

void sha256_init(sha256_state * st);
void sha256_update(sha256_state * st, const void * data, size_t len);
void sha256_final(sha256_state * st, uint8_t out[32]);
void sha256_hash(uint8_t out[32], const void * data, size_t len);

// Compresses the buffered 64-byte block into the hash words.
void sha256_write_byte_block(sha256_state * st);

#ifdef __cplusplus
}
#endif
