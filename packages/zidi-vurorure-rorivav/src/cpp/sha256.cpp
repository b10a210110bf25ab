// SHA-256 compression and padding as FIPS 180-4 defines them: a plain
// message schedule of 64 words and 64 rounds per block, big-endian words.

#include "sha256.h"

#include <string.h>

namespace {

const uint32_t k_init[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

const uint32_t k_round[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

inline uint32_t rotr(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

} // namespace

extern "C" {

void sha256_init(sha256_state * st) {
    memcpy(st->h, k_init, sizeof(k_init));
    st->count = 0;
}

void sha256_write_byte_block(sha256_state * st) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
        const uint8_t * p = st->block + 4 * i;
        w[i] = (uint32_t) p[0] << 24 | (uint32_t) p[1] << 16 | (uint32_t) p[2] << 8 | (uint32_t) p[3];
    }
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = st->h[0], b = st->h[1], c = st->h[2], d = st->h[3];
    uint32_t e = st->h[4], f = st->h[5], g = st->h[6], h = st->h[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        const uint32_t ch = (e & f) ^ (~e & g);
        const uint32_t t1 = h + S1 + ch + k_round[i] + w[i];
        const uint32_t S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        const uint32_t mj = (a & b) ^ (a & c) ^ (b & c);
        const uint32_t t2 = S0 + mj;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    st->h[0] += a;
    st->h[1] += b;
    st->h[2] += c;
    st->h[3] += d;
    st->h[4] += e;
    st->h[5] += f;
    st->h[6] += g;
    st->h[7] += h;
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
