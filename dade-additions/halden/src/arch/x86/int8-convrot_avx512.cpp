// AVX-512 VNNI body of the int8 product's dot products
// (cpu/int8-convrot-rows.h), entered only after the run-time check in
// cpu/ops-int8-convrot.cpp; it includes no header with C++ inline
// functions that the linker could pick for code running elsewhere.
//
// vpdpbusd multiplies unsigned by signed bytes, so each activation byte x
// is read as x + 128 (its top bit flipped) and 128 times the weight row's
// sum taken off at the end: sum((x + 128) w) - 128 sum(w) = sum(x w). Every
// step is exact integer arithmetic (the running sums wrap as the portable
// sums would, and the result is the same integer), four activation rows by
// four weight rows at a time, 64 bytes a step, the last step masked.
#include "cpu/int8-convrot-rows.h"

#include <immintrin.h>

#define DADE_VNNI __attribute__((target("avx512f,avx512bw,avx512vnni")))

namespace {

DADE_VNNI inline __mmask64 tail_mask(int64_t n) {
    return n >= 64 ? ~(__mmask64) 0 : (((__mmask64) 1 << n) - 1);
}

// (through memory: the library's lane-halving reduction warns under this
// compiler)
DADE_VNNI inline uint32_t lane_sum(__m512i v) {
    uint32_t lanes[16];
    _mm512_storeu_si512(lanes, v);
    uint32_t s = 0;
    for (uint32_t l : lanes) {
        s += l;
    }
    return s;
}

template <int NX, int NW>
DADE_VNNI void dot_tile(const int8_t * x, const int8_t * w, int64_t k, const int32_t * wsum, int32_t * sums) {
    const __m512i flip = _mm512_set1_epi8((char) 0x80);
    __m512i       acc[NX][NW];
    #pragma GCC unroll 4
    for (int a = 0; a < NX; ++a)
        #pragma GCC unroll 4
        for (int b = 0; b < NW; ++b)
            acc[a][b] = _mm512_setzero_si512();
    for (int64_t i = 0; i < k; i += 64) {
        const __mmask64 m = tail_mask(k - i);
        __m512i         vw[NW];
        #pragma GCC unroll 4
        for (int b = 0; b < NW; ++b) {
            vw[b] = _mm512_maskz_loadu_epi8(m, w + b * k + i);
        }
        #pragma GCC unroll 4
        for (int a = 0; a < NX; ++a) {
            const __m512i vx = _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, x + a * k + i), flip);
            #pragma GCC unroll 4
            for (int b = 0; b < NW; ++b) {
                acc[a][b] = _mm512_dpbusd_epi32(acc[a][b], vx, vw[b]);
            }
        }
    }
    #pragma GCC unroll 4
    for (int a = 0; a < NX; ++a)
        #pragma GCC unroll 4
        for (int b = 0; b < NW; ++b)
            sums[a * NW + b] = (int32_t) (lane_sum(acc[a][b]) - 128u * (uint32_t) wsum[b]);
}

typedef void (*tile_fn)(const int8_t *, const int8_t *, int64_t, const int32_t *, int32_t *);

template <int NX> constexpr tile_fn row_of_tiles[4] = { dot_tile<NX, 1>, dot_tile<NX, 2>, dot_tile<NX, 3>, dot_tile<NX, 4> };

const tile_fn * const tiles[4] = { row_of_tiles<1>, row_of_tiles<2>, row_of_tiles<3>, row_of_tiles<4> };

} // namespace

DADE_VNNI void dade_i8_row_sums_avx512(const int8_t * w, int n, int64_t k, int32_t * sums) {
    const __m512i ones = _mm512_set1_epi8(1);
    for (int b = 0; b < n; ++b) {
        __m512i acc = _mm512_setzero_si512();
        for (int64_t i = 0; i < k; i += 64) {
            acc = _mm512_dpbusd_epi32(acc, ones, _mm512_maskz_loadu_epi8(tail_mask(k - i), w + b * k + i));
        }
        sums[b] = (int32_t) lane_sum(acc);
    }
}

void dade_i8_dot_tile_avx512(const int8_t * x, int nx, const int8_t * w, int nw, int64_t k, const int32_t * wsum,
                             int32_t * sums) {
    tiles[nx - 1][nw - 1](x, w, k, wsum, sums);
}
