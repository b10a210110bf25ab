// Philox and Mersenne-Twister normal noise.
//
// Philox runs its counters in blocks: ten rounds over four word arrays of a
// block, then Box-Muller over the block. A value depends only on (seed,
// offset, index), so neither the block size nor the threads that share the
// blocks change a bit.

#include "runtime/denoiser/random_generators.h"

#include "core/parallel.h"

#include <math.h>

#include <algorithm>

namespace {

constexpr uint32_t kPhiloxM0 = 0xD2511F53u;
constexpr uint32_t kPhiloxM1 = 0xCD9E8D57u;
constexpr uint32_t kPhiloxW0 = 0x9E3779B9u;
constexpr uint32_t kPhiloxW1 = 0xBB67AE85u;

// Counters per block: four arrays of 1024 words stay in the first-level
// cache through the ten passes.
constexpr unsigned int kPhiloxBlock = 1024;
// Blocks per piece of a threaded request: the element loops' grain of 65,536
// values.
constexpr int64_t kPhiloxGrainBlocks = 65536 / kPhiloxBlock;

inline void philox_round(uint32_t & c0, uint32_t & c1, uint32_t & c2, uint32_t & c3, uint32_t k0, uint32_t k1) {
    const uint64_t p0 = (uint64_t) c0 * kPhiloxM0;
    const uint64_t p1 = (uint64_t) c2 * kPhiloxM1;
    const uint32_t n0 = (uint32_t) (p1 >> 32) ^ c1 ^ k0;
    const uint32_t n1 = (uint32_t) p1;
    const uint32_t n2 = (uint32_t) (p0 >> 32) ^ c3 ^ k1;
    const uint32_t n3 = (uint32_t) p0;
    c0 = n0;
    c1 = n1;
    c2 = n2;
    c3 = n3;
}

constexpr int      kMtN     = 624;
constexpr int      kMtM     = 397;
constexpr uint32_t kMtA     = 0x9908B0DFu;
constexpr uint32_t kMtUpper = 0x80000000u;
constexpr uint32_t kMtLower = 0x7FFFFFFFu;

// The single-precision uniform of one word: 24 bits times 2^-24, plus 0.
inline float mt_uniform_float(uint32_t word) {
    const float f = (float) (word & 0xFFFFFFu);
    return f * 0x1p-24f + 0.0f;
}

// The ten rounds over one block, a pass over the four arrays per round; the
// wider vector forms run the same integer arithmetic on more lanes.
__attribute__((target_clones("avx512f", "avx2", "default"))) void
philox_block(uint32_t * a0, uint32_t * a1, uint32_t * a2, uint32_t * a3, unsigned int m, uint32_t k0, uint32_t k1) {
    for (int r = 0; r < 10; ++r) {
        for (unsigned int j = 0; j < m; ++j) {
            philox_round(a0[j], a1[j], a2[j], a3[j], k0, k1);
        }
        k0 += kPhiloxW0;
        k1 += kPhiloxW1;
    }
}

} // namespace

std::array<uint32_t, 4> philox4x32_10(std::array<uint32_t, 4> c, std::array<uint32_t, 2> key) {
    uint32_t k0 = key[0];
    uint32_t k1 = key[1];
    for (int r = 0; r < 10; ++r) {
        philox_round(c[0], c[1], c[2], c[3], k0, k1);
        if (r < 9) {
            k0 += kPhiloxW0;
            k1 += kPhiloxW1;
        }
    }
    return c;
}

void PhiloxRNG::manual_seed(unsigned long long s) {
    seed   = s;
    offset = 0;
}

std::vector<float> PhiloxRNG::randn(unsigned int n) {
    std::vector<float> out(n);
    const uint32_t key0 = (uint32_t) seed;
    const uint32_t key1 = (uint32_t) (seed >> 32);
    const uint32_t ctr0 = offset;
    offset += 1;

    const float u_scale = two_pow32_inv;
    const float u_bias  = two_pow32_inv * 0.5f;
    const float v_scale = two_pow32_inv_2pi;
    const float v_bias  = two_pow32_inv_2pi * 0.5f;

    // Blocks are independent, so a long request spreads them over the
    // thread's executor in contiguous runs; every value is the same.
    const int64_t blocks = ((int64_t) n + kPhiloxBlock - 1) / kPhiloxBlock;
    float *       po     = out.data();
    dv::parallel_for(0, blocks, kPhiloxGrainBlocks, [&](int64_t first, int64_t last) {
        uint32_t a0[kPhiloxBlock], a1[kPhiloxBlock], a2[kPhiloxBlock], a3[kPhiloxBlock];
        float    s[kPhiloxBlock], v[kPhiloxBlock];
        for (int64_t blk = first; blk < last; ++blk) {
            const unsigned int base = (unsigned int) blk * kPhiloxBlock;
            const unsigned int m    = std::min(kPhiloxBlock, n - base);
            for (unsigned int j = 0; j < m; ++j) {
                a0[j] = ctr0;
                a1[j] = 0;
                a2[j] = base + j;
                a3[j] = 0;
            }
            philox_block(a0, a1, a2, a3, m, key0, key1);
            for (unsigned int j = 0; j < m; ++j) {
                const float u = (float) a0[j] * u_scale + u_bias;
                v[j]          = (float) a1[j] * v_scale + v_bias;
                s[j]          = logf(u) * -2.0f;
            }
            for (unsigned int j = 0; j < m; ++j) {
                po[base + j] = sinf(v[j]) * sqrtf(s[j]);
            }
        }
    });
    return out;
}

std::shared_ptr<RNG> PhiloxRNG::clone() const { return std::make_shared<PhiloxRNG>(*this); }

MT19937RNG::MT19937RNG() { manual_seed(0); }

void MT19937RNG::manual_seed(unsigned long long seed) {
    state[0] = (uint32_t) seed;
    for (int i = 1; i < kMtN; ++i) {
        state[i] = 1812433253u * (state[i - 1] ^ (state[i - 1] >> 30)) + (uint32_t) i;
    }
    left            = 1;
    next            = 0;
    has_next_normal = false;
    next_normal     = 0.0;
}

uint32_t MT19937RNG::rand_uint32() {
    if (--left <= 0) {
        for (int i = 0; i < kMtN; ++i) {
            const uint32_t y = (state[i] & kMtUpper) | (state[(i + 1) % kMtN] & kMtLower);
            state[i]         = state[(i + kMtM) % kMtN] ^ (y >> 1) ^ ((y & 1u) ? kMtA : 0u);
        }
        left = kMtN;
        next = 0;
    }
    uint32_t y = state[next++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}

void MT19937RNG::normal_fill_16(float * data, float mean, float std) {
    for (int j = 0; j < 8; ++j) {
        const float u1    = 1.0f - data[j];
        const float u2    = data[j + 8];
        const float theta = u2 * 6.2831855f;
        const float r     = sqrtf(logf(u1) * -2.0f);
        data[j]           = cosf(theta) * r * std + mean;
        data[j + 8]       = sinf(theta) * r * std + mean;
    }
}

double MT19937RNG::normal_double_value(double mean, double std) {
    if (has_next_normal) {
        has_next_normal = false;
        return next_normal;
    }
    const uint64_t a     = rand_uint32();
    const uint64_t b     = rand_uint32();
    const uint64_t c     = rand_uint32();
    const uint64_t d     = rand_uint32();
    const double   u1    = (double) (((a & 0x1FFFFFu) << 32) | b) * 0x1p-53 + 0.0;
    const double   u2    = (double) (((c & 0x1FFFFFu) << 32) | d) * 0x1p-53 + 0.0;
    const double   r     = sqrt(log1p(-u2) * -2.0);
    const double   theta = u1 * 6.283185307179586;
    next_normal          = sin(theta) * r * std + mean;
    has_next_normal      = true;
    return cos(theta) * r * std + mean;
}

void MT19937RNG::randn(float * data, int64_t n, float mean, float std) {
    if (n < 16) {
        for (int64_t i = 0; i < n; ++i) {
            data[i] = (float) normal_double_value((double) mean, (double) std);
        }
        return;
    }
    for (int64_t i = 0; i < n; ++i) {
        data[i] = mt_uniform_float(rand_uint32());
    }
    for (int64_t i = 0; i < n - 15; i += 16) {
        normal_fill_16(data + i, mean, std);
    }
    if (n % 16 != 0) {
        float * tail = data + (n - 16);
        for (int i = 0; i < 16; ++i) {
            tail[i] = mt_uniform_float(rand_uint32());
        }
        normal_fill_16(tail, mean, std);
    }
}

std::vector<float> MT19937RNG::randn(unsigned int n) {
    std::vector<float> out(n, 0.0f);
    randn(out.data(), (int64_t) n, 0.0f, 1.0f);
    return out;
}

std::shared_ptr<RNG> MT19937RNG::clone() const { return std::make_shared<MT19937RNG>(*this); }
