// The two generators that reproduce other frameworks' seeded normal noise
// bit for bit: PhiloxRNG (a GPU framework's counter-based Philox 4x32-10
// with Box-Muller on its first two output words) and MT19937RNG (a CPU
// framework's Mersenne Twister with its 16-value single-precision blocks and
// its double-precision pairs for short requests). The third kind,
// STDDefaultRNG, lives with the RNG interface in core/rng.h.
//
// Every rounding is part of the contract: each step is a separate
// single- or double-precision operation (the library compiles without
// contraction), and ln, sin, cos, sqrt and ln(1 + x) come from the C math
// library, so the same seed gives the same bits on every machine whose
// libm agrees.
#pragma once

#include "core/rng.h"

#include <stdint.h>

#include <array>
#include <memory>
#include <vector>

// Ten Philox 4x32 rounds of one counter under one key (the key is bumped
// after each of the first nine rounds).
std::array<uint32_t, 4> philox4x32_10(std::array<uint32_t, 4> counter, std::array<uint32_t, 2> key);

class PhiloxRNG : public RNG {
  public:
    // Low 32 bits: key word 0, high 32 bits: key word 1; the offset restarts.
    void manual_seed(unsigned long long seed) override;
    // Value i comes from the counter (offset, 0, i, 0), so it does not depend
    // on n; each call (n = 0 included) advances the offset by one.
    std::vector<float> randn(unsigned int n) override;
    std::shared_ptr<RNG> clone() const override;

    uint64_t seed              = 0;
    uint32_t offset            = 0;
    float    two_pow32_inv     = 0x1p-32f;             // bits 0x2F800000
    float    two_pow32_inv_2pi = 6.2831855f * 0x1p-32f;  // bits 0x30C90FDB
};

class MT19937RNG : public RNG {
  public:
    MT19937RNG();

    // Standard MT19937 initialisation from the low 32 bits of the seed.
    void manual_seed(unsigned long long seed) override;
    std::vector<float> randn(unsigned int n) override;
    std::shared_ptr<RNG> clone() const override;

    // The next tempered 32-bit word.
    uint32_t rand_uint32();
    // n values of mean + std * N(0, 1): below 16 from double-precision pairs
    // (the second of a pair waits for the next short request), otherwise in
    // 16-value blocks over single-precision uniforms, the last partial block
    // recomputed over the final 16 positions from 16 fresh words.
    void randn(float * data, int64_t n, float mean, float std);
    // 16 uniforms in [0, 1) in place -> 16 normal values (pairs j, j + 8).
    static void normal_fill_16(float * data, float mean, float std);
    double normal_double_value(double mean, double std);

    int32_t  left = 1;
    uint32_t next = 0;
    uint32_t state[624];
    bool     has_next_normal = false;
    double   next_normal     = 0.0;
};
