// SHA-256 over OpenSSL's libcrypto: the block compression is the library's
// (its low-level transform over the same eight hash words), the buffering
// and the padding of the final block are this interface's.

#include "sha256.h"

// the low-level transform is the one that works on our state words
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <string.h>

namespace {

const uint32_t k_init[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

} // namespace

extern "C" {

void sha256_init(sha256_state * st) {
    memcpy(st->h, k_init, sizeof(k_init));
    st->count = 0;
}

void sha256_write_byte_block(sha256_state * st) {
    // the compression is libcrypto's: its state words are ours, and it reads
    // the 64 bytes as they stand
    SHA256_CTX ctx;
    memset(&ctx, 0, sizeof(ctx));
    memcpy(ctx.h, st->h, sizeof(st->h));
    SHA256_Transform(&ctx, st->block);
    memcpy(st->h, ctx.h, sizeof(st->h));
}

void sha256_update(sha256_state * st, const void * data, size_t len) {
    const uint8_t * p = (const uint8_t *) data;
    while (len > 0) {
        const size_t used = (size_t) (st->count % 64);
        const size_t take = len < 64 - used ? len : 64 - used;
        memcpy(st->block + used, p, take);
        st->count += take;
        p += take;
        len -= take;
        if (used + take == 64) {
            sha256_write_byte_block(st);
        }
    }
}

void sha256_final(sha256_state * st, uint8_t out[32]) {
    const uint64_t bits = st->count * 8;
    size_t used = (size_t) (st->count % 64);
    st->block[used++] = 0x80;
    if (used > 56) {
        memset(st->block + used, 0, 64 - used);
        sha256_write_byte_block(st);
        used = 0;
    }
    memset(st->block + used, 0, 56 - used);
    for (int i = 0; i < 8; ++i) {
        st->block[56 + i] = (uint8_t) (bits >> (56 - 8 * i));
    }
    sha256_write_byte_block(st);
    for (int i = 0; i < 8; ++i) {
        out[4 * i + 0] = (uint8_t) (st->h[i] >> 24);
        out[4 * i + 1] = (uint8_t) (st->h[i] >> 16);
        out[4 * i + 2] = (uint8_t) (st->h[i] >> 8);
        out[4 * i + 3] = (uint8_t) st->h[i];
    }
    sha256_init(st);
}

void sha256_hash(uint8_t out[32], const void * data, size_t len) {
    sha256_state st;
    sha256_init(&st);
    sha256_update(&st, data, len);
    sha256_final(&st, out);
}

} // extern "C"
