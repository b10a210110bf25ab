// AVX-512 VNNI form of the repacked q4_0 (8x8) matrix-vector product (the
// driver and why it gives the AVX2 form's bits: repack_q4_0_vnni.h). A
// column's 8 bytes of a step lie in one 64-bit lane, two 32-bit lanes of
// four products each, so one 512-bit vector holds a step of a column group.

#if defined(__GNUC__) && !defined(__clang__)
// gcc 12 warns about the self-initialised placeholder inside its own
// AVX-512 intrinsics (casts, inserts), not about this file's code
#    pragma GCC diagnostic ignored "-Wuninitialized"
#    pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "dade-cpu/arch/x86/repack_q4_0_vnni.h"

#include <immintrin.h>
#include <string.h>

namespace {

using namespace dade_repack_q4_0_vnni;

// The four steps of one activation block (elements 8e .. 8e+7), each
// broadcast to every 64-bit lane.
struct act_steps {
    __m512i a[4];
};

inline void load_steps(const int8_t * qs, act_steps & st) {
    for (int e = 0; e < 4; ++e) {
        int64_t bits;
        memcpy(&bits, qs + 8 * e, 8);
        st.a[e] = _mm512_set1_epi64(bits);
    }
}

// Sums of one block of a column group, column c in the low 32 bits of 64-bit
// lane c (low nibbles of the first 64 bytes are elements 0-7, of the next 64
// elements 8-15; the high nibbles elements 16-23 and 24-31).
inline __m512i block_lanes(const uint8_t * qs, const act_steps & st) {
    const __m512i m4   = _mm512_set1_epi8(0x0F);
    const __m512i flip = _mm512_set1_epi8((char) 0x88);
    const __m512i v0   = _mm512_xor_si512(_mm512_loadu_si512(qs), flip);
    const __m512i v1   = _mm512_xor_si512(_mm512_loadu_si512(qs + 64), flip);
    __m512i       s0   = _mm512_dpbusd_epi32(_mm512_setzero_si512(), _mm512_and_si512(v0, m4), st.a[0]);
    __m512i       s1   = _mm512_dpbusd_epi32(_mm512_setzero_si512(), _mm512_and_si512(v1, m4), st.a[1]);
    s0 = _mm512_dpbusd_epi32(s0, _mm512_and_si512(_mm512_srli_epi16(v0, 4), m4), st.a[2]);
    s1 = _mm512_dpbusd_epi32(s1, _mm512_and_si512(_mm512_srli_epi16(v1, 4), m4), st.a[3]);
    const __m512i s = _mm512_add_epi32(s0, s1);
    return _mm512_add_epi32(s, _mm512_srli_epi64(s, 32));
}

// Asks for the three lines that hold one block of a column group a distance
// ahead of the block being read. The processor's own prefetcher follows the
// eight streams of a step too, but picks each up late and keeps too few
// lines in flight: a thread then reads its chunk at about half a plain
// read's rate, and on eight threads the product stays well below the
// memory's. Eight or more streams ask PREFETCH_BYTES ahead; fewer ask as
// much further ahead as keeps the bytes in flight of eight. The last pieces
// of a product hold only two or four groups, and at 512 bytes a thread read
// them at about half its rate over whole chunks (one thread, weights from
// memory: 13-17 against 26 GB/s; 23-27 GB/s at this distance).
constexpr size_t PREFETCH_BYTES = 512;

template <int G> constexpr size_t AHEAD = G >= 8 ? PREFETCH_BYTES : PREFETCH_BYTES * 8 / G;

template <int G> inline void fetch_ahead(const uint8_t * block) {
    const char * p = (const char *) block + AHEAD<G>;
    _mm_prefetch(p, _MM_HINT_T0);
    _mm_prefetch(p + 64, _MM_HINT_T0);
    _mm_prefetch(p + 128, _MM_HINT_T0);
}

struct avx512_form {
    // sixteen groups (eight accumulators) fit the 32 registers; one thread
    // over a whole product read its weights 11% faster than with eight
    static constexpr int WIDEST = 16;

    static int32_t sum(const int8_t * qs) {
        const __m256i t = _mm256_dpbusd_epi32(_mm256_setzero_si256(), _mm256_set1_epi8(1),
                                              _mm256_loadu_si256((const __m256i *) qs));
        __m128i h = _mm_add_epi32(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1));
        h         = _mm_add_epi32(h, _mm_unpackhi_epi64(h, h));
        h         = _mm_add_epi32(h, _mm_shuffle_epi32(h, 1));
        return _mm_cvtsi128_si32(h);
    }

    // G groups side by side, a pair per 512-bit accumulator
    template <int G>
    static void groups(int nb, int l0, int l1, bool first, float * s, const uint8_t * vx, const block_q8_0 * a,
                       const act_block * act, int x) {
        const uint8_t * w0 = vx + ((size_t) x * nb + l0) * BLOCK;
        const size_t    g  = (size_t) nb * BLOCK;
        act_steps       st;
        if constexpr (G == 1) {
            __m256 acc = first ? _mm256_setzero_ps() : _mm256_loadu_ps(s + 8 * x);
            for (int l = l0; l < l1; ++l) {
                load_steps(a[l].qs, st);
                fetch_ahead<1>(w0);
                const act_block & ab = act[l - l0];
                const __m256i     S  = _mm256_sub_epi32(_mm512_cvtepi64_epi32(block_lanes(w0 + QS, st)),
                                                        _mm256_set1_epi32(ab.corr));
                const __m256 p = _mm256_mul_ps(_mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) w0)),
                                               _mm256_set1_ps(ab.d));
                acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(S), p, acc);
                w0 += BLOCK;
            }
            _mm256_storeu_ps(s + 8 * x, acc);
        } else {
            constexpr int P    = G / 2;
            const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
            __m512        acc[P];
            for (int p = 0; p < P; ++p) {
                acc[p] = first ? _mm512_setzero_ps() : _mm512_loadu_ps(s + 8 * x + 16 * p);
            }
            for (int l = l0; l < l1; ++l) {
                load_steps(a[l].qs, st);
                const act_block & ab   = act[l - l0];
                const __m512i     corr = _mm512_set1_epi32(ab.corr);
                const __m512      da   = _mm512_set1_ps(ab.d);
#pragma GCC unroll 8
                for (int p = 0; p < P; ++p) {
                    const uint8_t * u = w0 + 2 * p * g;
                    fetch_ahead<G>(u);
                    fetch_ahead<G>(u + g);
                    const __m512i   S = _mm512_sub_epi32(
                        _mm512_permutex2var_epi32(block_lanes(u + QS, st), even, block_lanes(u + g + QS, st)), corr);
                    const __m256i h = _mm256_inserti128_si256(
                        _mm256_castsi128_si256(_mm_loadu_si128((const __m128i *) u)),
                        _mm_loadu_si128((const __m128i *) (u + g)), 1);
                    acc[p] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(S), _mm512_mul_ps(_mm512_cvtph_ps(h), da), acc[p]);
                }
                w0 += BLOCK;
            }
            for (int p = 0; p < P; ++p) {
                _mm512_storeu_ps(s + 8 * x + 16 * p, acc[p]);
            }
        }
    }
};

} // namespace

void dade_gemv_q4_0_8x8_q8_0_avx512(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    (void) bs;
    (void) nr;
    gemv<avx512_form>(n, s, vx, vy, nc);
}
