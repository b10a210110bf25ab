// Helpers of the quantised-product tests (repacked and tiled roads): random
// plain quantised rows with finite scales, the code books and half-precision
// readings the references use, and plain dequantisation through the type
// table.
#pragma once

#include "test_util.h"

#include "dade-backend.h"
#include "dade-common.h"
#include "dade-cpu.h"
#include "dade-impl.h"

#include <math.h>
#include <random>
#include <vector>

namespace repack_test {

using namespace test_util;

// The kernels read the CPU backend's conversion tables.
inline const bool cpu_tables_ready = (dade_cpu_init(), true);

// The code books, written out here so that the references share no table with
// the code they check.
const int8_t iq4nl_values[16] = {-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113};
const int8_t fp4_values[16]   = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};

inline float half_to_f32(uint16_t h) {
    return dade_fp16_to_fp32(h);
}

// A random finite half of magnitude below 2^(max_exp) (and above 2^-10).
inline uint16_t random_half(std::mt19937 & rng, int max_exp = 1) {
    test_util::uniform_float mag(-10.0f, (float) max_exp);
    const float                           v = exp2f(mag(rng));
    return dade_fp32_to_fp16(rng() & 1 ? -v : v);
}

// Random bytes for nrows rows of ne0 values of type, with every half field
// (the scales, or every value of f16 rows) replaced by a finite value.
inline std::vector<uint8_t> random_rows(enum dade_type type, int64_t ne0, int64_t nrows, std::mt19937 & rng) {
    const size_t         row = dade_row_size(type, ne0);
    std::vector<uint8_t> data(row * nrows);
    for (auto & b : data) {
        b = (uint8_t) rng();
    }
    const size_t bsize = dade_type_size(type);
    const size_t n     = data.size() / bsize;
    auto         put   = [&](size_t blk, size_t off) {
        const uint16_t h = random_half(rng);
        memcpy(data.data() + blk * bsize + off, &h, 2);
    };
    for (size_t b = 0; b < n; ++b) {
        switch (type) {
            case DADE_TYPE_Q4_0:
            case DADE_TYPE_Q8_0:
            case DADE_TYPE_IQ4_NL:
            case DADE_TYPE_IQ4_XS:
            case DADE_TYPE_Q1_0:
                put(b, 0);
                break;
            case DADE_TYPE_Q4_K:
            case DADE_TYPE_Q5_K:
                put(b, 0);
                put(b, 2);
                break;
            case DADE_TYPE_Q6_K:
                put(b, offsetof(block_q6_K, d));
                break;
            case DADE_TYPE_Q3_K:
                put(b, offsetof(block_q3_K, d));
                break;
            case DADE_TYPE_Q2_K:
                put(b, offsetof(block_q2_K, d));
                put(b, offsetof(block_q2_K, dmin));
                break;
            case DADE_TYPE_F16: // every value a half field
                put(b, 0);
                break;
            case DADE_TYPE_MXFP4:
                // exponents around 2^0 keep every value a normal float
                data[b * bsize] = (uint8_t) (118 + rng() % 20);
                break;
            default:
                break;
        }
    }
    return data;
}

// The plain dequantised values of nrows rows.
inline std::vector<float> dequantize(enum dade_type type, const void * data, int64_t ne0, int64_t nrows) {
    std::vector<float> out(ne0 * nrows);
    dade_get_type_traits(type)->to_float(data, out.data(), ne0 * nrows);
    return out;
}

// n uniform floats in [-1, 1).
inline std::vector<float> random_floats(size_t n, std::mt19937 & rng) {
    test_util::uniform_float u(-1.0f, 1.0f);
    std::vector<float>                    v(n);
    for (auto & f : v) {
        f = u(rng);
    }
    return v;
}

// A CPU backend owned by the test.
struct backend_holder {
    dade_backend_t b = dade_backend_cpu_init();
    ~backend_holder() { dade_backend_free(b); }
    backend_holder() = default;
    backend_holder(const backend_holder &) = delete;
    backend_holder & operator=(const backend_holder &) = delete;
};

} // namespace repack_test
