// The constants of softplus's exponential and log(1 + x), shared by the
// scalar functions (unary-ops.cpp) and their AVX2 lanes
// (arch/x86/ops-vec_avx2.cpp), which must give the same bits. Both are
// spelled out operation by operation instead of taken from the C library,
// so that the two forms agree on every build; on glibc 2.36 (x86-64) they
// give expf's and log1pf's bits for every float.
//
// exp(x) = 2^(k/32) 2^(r/32), k the nearest integer to x·32/ln 2 (rounded by
// adding 1.5·2^52), r the rest, and 2^(r/32) ~ 1 + c2 r + c1 r^2 + c0 r^3 in
// double precision with fused multiply-adds, rounded once to f32.
#pragma once

#include <bit>
#include <stdint.h>

namespace dade::cpu::softplus_fixed {

constexpr double exp_inv_ln2_32 = 0x1.71547652b82fep+5;  // 32 / ln 2
constexpr double exp_shift      = 0x1.8p+52;
constexpr double exp_c0         = 0x1.c6af84b912394p-20;
constexpr double exp_c1         = 0x1.ebfce50fac4f3p-13;
constexpr double exp_c2         = 0x1.62e42ff0c52d6p-6;

// beyond these the result is +inf, 0 or the least subnormal
constexpr float exp_over        = 0x1.62e42ep+6f;
constexpr float exp_under       = -0x1.9fe368p+6f;
constexpr float exp_least       = -0x1.9d1d9ep+6f;

// 2^(j/32), rounded to double, less j << 47: the bits of 2^(k/32) are
// table[k mod 32] + (bits of k + exp_shift) << 47
constexpr double exp_pow2[32] = {
    0x1.0000000000000p+0, 0x1.059b0d3158574p+0, 0x1.0b5586cf9890fp+0, 0x1.11301d0125b51p+0,
    0x1.172b83c7d517bp+0, 0x1.1d4873168b9aap+0, 0x1.2387a6e756238p+0, 0x1.29e9df51fdee1p+0,
    0x1.306fe0a31b715p+0, 0x1.371a7373aa9cbp+0, 0x1.3dea64c123422p+0, 0x1.44e086061892dp+0,
    0x1.4bfdad5362a27p+0, 0x1.5342b569d4f82p+0, 0x1.5ab07dd485429p+0, 0x1.6247eb03a5585p+0,
    0x1.6a09e667f3bcdp+0, 0x1.71f75e8ec5f74p+0, 0x1.7a11473eb0187p+0, 0x1.82589994cce13p+0,
    0x1.8ace5422aa0dbp+0, 0x1.93737b0cdc5e5p+0, 0x1.9c49182a3f090p+0, 0x1.a5503b23e255dp+0,
    0x1.ae89f995ad3adp+0, 0x1.b7f76f2fb5e47p+0, 0x1.c199bdd85529cp+0, 0x1.cb720dcef9069p+0,
    0x1.d5818dcfba487p+0, 0x1.dfc97337b9b5fp+0, 0x1.ea4afa2a490dap+0, 0x1.f50765b6e4540p+0,
};

struct exp_table_t {
    uint64_t bits[32];
};

constexpr exp_table_t make_exp_table() {
    exp_table_t t{};
    for (int j = 0; j < 32; ++j) {
        t.bits[j] = std::bit_cast<uint64_t>(exp_pow2[j]) - ((uint64_t) j << 47);
    }
    return t;
}

inline constexpr exp_table_t exp_table = make_exp_table();

// log(1 + x): ln 2 in two parts and the odd series of log(1 + f) in
// s = f / (2 + f)
constexpr float log1p_ln2_hi = 6.9313812256e-01f;  // 0x3f317180
constexpr float log1p_ln2_lo = 9.0580006145e-06f;  // 0x3717f7d1
constexpr float log1p_lp[7]  = {6.6666668653e-01f, 4.0000000596e-01f, 2.8571429849e-01f, 2.2222198546e-01f,
                                1.8183572590e-01f, 1.5313838422e-01f, 1.4798198640e-01f};

} // namespace dade::cpu::softplus_fixed
