// Four-row activation quantisers of the repacked products.
//
// Four contiguous rows of k floats are quantised block by block (32 values
// for q8_0, 256 for q8_K) and written woven together with the weights'
// interleave width, so that a kernel reads the same element positions of four
// activation rows with one load. Byte j of a block's quants belongs to chunk
// c = j / IL: row c mod 4, values (c div 4)·IL + j mod IL. The portable forms
// here define the results; the AVX2 4x8 forms differ only in the tie and sign
// cases their comments name.

#include "dade-cpu/repack/repack.h"
#include "dade-cpu/dade-cpu-traits.h"
#include "dade-quants-impl.h"

#include <math.h>
#include <string.h>

namespace {

// Row and value of byte j of an interleaved block of four rows.
inline void chunk_position(int j, int IL, int & row, int & value) {
    const int c = j / IL;
    row         = c % 4;
    value       = (c / 4) * IL + j % IL;
}

void quantize_q8_0_4rows(const float * x, void * vy, int64_t k, int IL) {
    const int64_t  nb = k / QK8_0;
    block_q8_0x4 * y  = (block_q8_0x4 *) vy;
    for (int64_t i = 0; i < nb; ++i) {
        float id[4];
        for (int r = 0; r < 4; ++r) {
            const float * v    = x + r * k + i * QK8_0;
            float         amax = 0.0f;
            for (int j = 0; j < QK8_0; ++j) {
                amax = fmaxf(amax, fabsf(v[j]));
            }
            const float d = amax / 127.0f;
            id[r]         = d != 0.0f ? 1.0f / d : 0.0f;
            y[i].d[r]     = dade_cpu_f32_to_f16(d);
        }
        for (int j = 0; j < 4 * QK8_0; ++j) {
            int row, value;
            chunk_position(j, IL, row, value);
            // roundf: halfway cases away from zero
            y[i].qs[j] = (int8_t) roundf(x[row * k + i * QK8_0 + value] * id[row]);
        }
    }
}

void quantize_q8_K_4rows(const float * x, void * vy, int64_t k, int IL) {
    const int64_t  nb = k / QK_K;
    block_q8_Kx4 * y  = (block_q8_Kx4 *) vy;
    for (int64_t i = 0; i < nb; ++i) {
        float iscale[4];
        for (int r = 0; r < 4; ++r) {
            const float * v    = x + r * k + i * QK_K;
            float         amax = 0.0f;
            float         max  = 0.0f;
            // the first value of the largest magnitude decides the sign
            for (int j = 0; j < QK_K; ++j) {
                if (fabsf(v[j]) > amax) {
                    amax = fabsf(v[j]);
                    max  = v[j];
                }
            }
            iscale[r] = amax != 0.0f ? -127.0f / max : 0.0f;
            y[i].d[r] = amax != 0.0f ? 1.0f / iscale[r] : 0.0f;
        }
        memset(y[i].bsums, 0, sizeof(y[i].bsums));
        for (int j = 0; j < 4 * QK_K; ++j) {
            int row, value;
            chunk_position(j, IL, row, value);
            y[i].qs[j] = (int8_t) dade_quants::nearest_even_int(x[row * k + i * QK_K + value] * iscale[row]);
            y[i].bsums[4 * row + (j / 64) % 4 + 16 * (j / 256)] += y[i].qs[j];
        }
    }
}

} // namespace

void dade_quantize_mat_q8_0_4x4(const float * x, void * vy, int64_t k) {
    quantize_q8_0_4rows(x, vy, k, 4);
}

void dade_quantize_mat_q8_0_4x8_generic(const float * x, void * vy, int64_t k) {
    quantize_q8_0_4rows(x, vy, k, 8);
}

void dade_quantize_mat_q8_K_4x4(const float * x, void * vy, int64_t k) {
    quantize_q8_K_4rows(x, vy, k, 4);
}

void dade_quantize_mat_q8_K_4x8_generic(const float * x, void * vy, int64_t k) {
    quantize_q8_K_4rows(x, vy, k, 8);
}

dade_from_float_t dade_repack_row_quantizer(enum dade_type act_type) {
#if defined(__x86_64__) || defined(_M_X64)
    if (act_type == DADE_TYPE_Q8_K && dade_cpu_x86_avx2()) {
        return dade_quantize_row_q8_K_avx2;
    }
#endif
    return dade_get_type_traits_cpu(act_type)->from_float;
}

#if defined(__x86_64__) || defined(_M_X64)
void dade_quantize_mat_q8_0_4x8(const float * x, void * vy, int64_t k) {
    if (dade_cpu_x86_avx2()) {
        dade_quantize_mat_q8_0_4x8_avx2(x, vy, k);
    } else {
        dade_quantize_mat_q8_0_4x8_generic(x, vy, k);
    }
}

void dade_quantize_mat_q8_K_4x8(const float * x, void * vy, int64_t k) {
    if (dade_cpu_x86_avx2()) {
        dade_quantize_mat_q8_K_4x8_avx2(x, vy, k);
    } else {
        dade_quantize_mat_q8_K_4x8_generic(x, vy, k);
    }
}
#else
void dade_quantize_mat_q8_0_4x8(const float * x, void * vy, int64_t k) {
    dade_quantize_mat_q8_0_4x8_generic(x, vy, k);
}

void dade_quantize_mat_q8_K_4x8(const float * x, void * vy, int64_t k) {
    dade_quantize_mat_q8_K_4x8_generic(x, vy, k);
}
#endif
