// Shared helpers of the quantisation tests.
#pragma once

#include "dade-common.h"
#include "dade-cpu.h"
#include "dade-cpu/dade-cpu-traits.h"
#include "dade-cpu/quants.h"
#include "dade-quants.h"
#include "dade.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace qtest {

// A fixed seed repeats the same values on every run with one standard library. The algorithm of
// std::normal_distribution is left to the library, so tests should compare results computed from
// these values and not hard-code them.
inline std::vector<float> gaussian(size_t n, uint32_t seed, float sigma = 1.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, sigma);
    std::vector<float> v(n);
    for (auto & x : v) {
        x = dist(rng);
    }
    return v;
}

// The engine is seeded afresh in each call, so equal arguments give equal vectors whatever was
// drawn before.
inline std::vector<float> uniform(size_t n, uint32_t seed, float lo, float hi) {
    std::mt19937 rng(seed);
    test_util::uniform_float dist(lo, hi);
    std::vector<float> v(n);
    for (auto & x : v) {
        x = dist(rng);
    }
    return v;
}

// The conversion rounds to binary16: 0.5f survives exactly, 0.3f does not. Expected values
// therefore have to come from the stored half, not from the original float.
inline uint16_t half_bits(float f) {
    return dade_fp32_to_fp16(f);
}

// This direction is exact for finite values, since a float can represent each binary16 number.
inline float half_value(uint16_t h) {
    return dade_fp16_to_fp32(h);
}

using test_util::bits;
using test_util::from_bits;

// The row routines of one quantised type.
struct TypeRoutines {
    enum dade_type type;
    // The arguments are source, destination and the number of values, not bytes or blocks.
    void (*quantize_ref)(const float *, void *, int64_t);
    void (*dequantize)(const void *, float *, int64_t);
    // The arguments are source, destination, rows, values per row and optional per-column weights,
    // null for none.
    size_t (*quantize)(const float *, void *, int64_t, int64_t, const float *);
};

// The table is built on first use and lives until the program ends, so references into it stay
// valid. The f8_e4m3 row is present in every build; a test that quantises through this list must
// skip it where the quantiser is absent. q8_1 and q8_K are not listed.
inline const std::vector<TypeRoutines> & storable_types() {
    static const std::vector<TypeRoutines> types = {
        { DADE_TYPE_Q4_0, quantize_row_q4_0_ref, dequantize_row_q4_0, quantize_q4_0 },
        { DADE_TYPE_Q4_1, quantize_row_q4_1_ref, dequantize_row_q4_1, quantize_q4_1 },
        { DADE_TYPE_Q5_0, quantize_row_q5_0_ref, dequantize_row_q5_0, quantize_q5_0 },
        { DADE_TYPE_Q5_1, quantize_row_q5_1_ref, dequantize_row_q5_1, quantize_q5_1 },
        { DADE_TYPE_Q8_0, quantize_row_q8_0_ref, dequantize_row_q8_0, quantize_q8_0 },
        { DADE_TYPE_Q2_K, quantize_row_q2_K_ref, dequantize_row_q2_K, quantize_q2_K },
        { DADE_TYPE_Q3_K, quantize_row_q3_K_ref, dequantize_row_q3_K, quantize_q3_K },
        { DADE_TYPE_Q4_K, quantize_row_q4_K_ref, dequantize_row_q4_K, quantize_q4_K },
        { DADE_TYPE_Q5_K, quantize_row_q5_K_ref, dequantize_row_q5_K, quantize_q5_K },
        { DADE_TYPE_Q6_K, quantize_row_q6_K_ref, dequantize_row_q6_K, quantize_q6_K },
        { DADE_TYPE_IQ4_NL, quantize_row_iq4_nl_ref, dequantize_row_iq4_nl, quantize_iq4_nl },
        { DADE_TYPE_IQ4_XS, quantize_row_iq4_xs_ref, dequantize_row_iq4_xs, quantize_iq4_xs },
        { DADE_TYPE_TQ1_0, quantize_row_tq1_0_ref, dequantize_row_tq1_0, quantize_tq1_0 },
        { DADE_TYPE_TQ2_0, quantize_row_tq2_0_ref, dequantize_row_tq2_0, quantize_tq2_0 },
        { DADE_TYPE_MXFP4, quantize_row_mxfp4_ref, dequantize_row_mxfp4, quantize_mxfp4 },
        { DADE_TYPE_NVFP4, quantize_row_nvfp4_ref, dequantize_row_nvfp4, quantize_nvfp4 },
        { DADE_TYPE_Q1_0, quantize_row_q1_0_ref, dequantize_row_q1_0, quantize_q1_0 },
        { DADE_TYPE_Q2_0, quantize_row_q2_0_ref, dequantize_row_q2_0, quantize_q2_0 },
        { DADE_TYPE_F8_E4M3, quantize_row_f8_e4m3_ref, dequantize_row_f8_e4m3, quantize_f8_e4m3 },
    };
    return types;
}

// An unlisted type gives a row of null pointers, so a caller must check it or pass only listed
// types. The two helpers below call through the result directly.
inline const TypeRoutines & routines(enum dade_type type) {
    for (const auto & t : storable_types()) {
        if (t.type == type) {
            return t;
        }
    }
    static const TypeRoutines none = { DADE_TYPE_COUNT, nullptr, nullptr, nullptr };
    return none;
}

// All of x is treated as one row, so its size must be a whole number of blocks; 64 values in q4_0
// give 36 bytes.
inline std::vector<uint8_t> quantize_ref(enum dade_type type, const std::vector<float> & x) {
    const int64_t n = (int64_t) x.size();
    std::vector<uint8_t> q(dade_row_size(type, n));
    routines(type).quantize_ref(x.data(), q.data(), n);
    return q;
}

// The caller passes n and q must hold at least that many values, as its size is not checked here.
inline std::vector<float> dequantize(enum dade_type type, const std::vector<uint8_t> & q, int64_t n) {
    std::vector<float> y((size_t) n);
    routines(type).dequantize(q.data(), y.data(), n);
    return y;
}

// Makes sure the CPU backend's conversion tables are filled.
class CpuTables : public ::testing::Environment {
  public:
    // googletest runs this before the first test and takes ownership of the registered object.
    // Each test source registers its own, so the initialisation can run more than once in one
    // program.
    void SetUp() override { dade_cpu_init(); }
};

} // namespace qtest
