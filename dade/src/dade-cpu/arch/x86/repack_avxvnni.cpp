// AVX-VNNI form of the repacked q4_0 (8x8) matrix-vector product, for
// processors with the 256-bit byte dot products but no AVX-512 (the driver
// and why it gives the AVX2 form's bits: repack_q4_0_vnni.h). Columns 0-3
// of a step lie in the first 32 bytes, 4-7 in the next, one 64-bit lane (two
// 32-bit lanes of four products each) per column.

#include "dade-cpu/arch/x86/repack_q4_0_vnni.h"

#include <immintrin.h>
#include <string.h>

namespace {

using namespace dade_repack_q4_0_vnni;

struct act_steps {
    __m256i a[4];
};

inline void load_steps(const int8_t * qs, act_steps & st) {
    for (int e = 0; e < 4; ++e) {
        int64_t bits;
        memcpy(&bits, qs + 8 * e, 8);
        st.a[e] = _mm256_set1_epi64x(bits);
    }
}

// Sums of four columns whose elements 0-7 / 16-23 are at q and 8-15 / 24-31
// at q + 64: column c in 32-bit lanes 2c and 2c + 1.
inline __m256i quad_lanes(const uint8_t * q, const act_steps & st) {
    const __m256i m4   = _mm256_set1_epi8(0x0F);
    const __m256i flip = _mm256_set1_epi8((char) 0x88);
    const __m256i v0   = _mm256_xor_si256(_mm256_loadu_si256((const __m256i *) q), flip);
    const __m256i v1   = _mm256_xor_si256(_mm256_loadu_si256((const __m256i *) (q + 64)), flip);
    __m256i       s0   = _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), _mm256_and_si256(v0, m4), st.a[0]);
    __m256i       s1   = _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), _mm256_and_si256(v1, m4), st.a[1]);
    s0 = _mm256_dpbusd_avx_epi32(s0, _mm256_and_si256(_mm256_srli_epi16(v0, 4), m4), st.a[2]);
    s1 = _mm256_dpbusd_avx_epi32(s1, _mm256_and_si256(_mm256_srli_epi16(v1, 4), m4), st.a[3]);
    return _mm256_add_epi32(s0, s1);
}

// The eight column sums of one block of a group, in column order.
inline __m256i block_sums(const uint8_t * qs, const act_steps & st) {
    const __m256i h = _mm256_hadd_epi32(quad_lanes(qs, st), quad_lanes(qs + 32, st)); // c0 c1 c4 c5 | c2 c3 c6 c7
    return _mm256_permutevar8x32_epi32(h, _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
}

struct avxvnni_form {
    // eight accumulators of the sixteen registers are as many as fit
    static constexpr int WIDEST = 8;

    static int32_t sum(const int8_t * qs) {
        const __m256i t = _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), _mm256_set1_epi8(1),
                                                  _mm256_loadu_si256((const __m256i *) qs));
        __m128i h = _mm_add_epi32(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1));
        h         = _mm_add_epi32(h, _mm_unpackhi_epi64(h, h));
        h         = _mm_add_epi32(h, _mm_shuffle_epi32(h, 1));
        return _mm_cvtsi128_si32(h);
    }

    // G groups side by side, one accumulator each
    template <int G>
    static void groups(int nb, int l0, int l1, bool first, float * s, const uint8_t * vx, const block_q8_0 * a,
                       const act_block * act, int x) {
        const uint8_t * w0 = vx + ((size_t) x * nb + l0) * BLOCK;
        const size_t    g  = (size_t) nb * BLOCK;
        __m256          acc[G];
        for (int k = 0; k < G; ++k) {
            acc[k] = first ? _mm256_setzero_ps() : _mm256_loadu_ps(s + 8 * (x + k));
        }
        act_steps st;
        for (int l = l0; l < l1; ++l) {
            load_steps(a[l].qs, st);
            const act_block & ab   = act[l - l0];
            const __m256      da   = _mm256_set1_ps(ab.d);
            const __m256i     corr = _mm256_set1_epi32(ab.corr);
#pragma GCC unroll 8
            for (int k = 0; k < G; ++k) {
                const uint8_t * u = w0 + k * g;
                const __m256    p = _mm256_mul_ps(_mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) u)), da);
                acc[k] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(block_sums(u + QS, st), corr)), p, acc[k]);
            }
            w0 += BLOCK;
        }
        for (int k = 0; k < G; ++k) {
            _mm256_storeu_ps(s + 8 * (x + k), acc[k]);
        }
    }
};

} // namespace

void dade_gemv_q4_0_8x8_q8_0_avxvnni(int n, float * s, size_t bs, const void * vx, const void * vy, int nr,
                                     int nc) {
    (void) bs;
    (void) nr;
    gemv<avxvnni_form>(n, s, vx, vy, nc);
}
