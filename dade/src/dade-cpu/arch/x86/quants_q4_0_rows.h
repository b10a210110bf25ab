// The eight-block step of the q4_0 rows forms (several weight rows against
// one q8_0 activation row), shared by the AVX2 and the AVX-VNNI files. It
// sits in an unnamed namespace, so that each file compiles its own copy for
// its own instruction set and the linker never mixes them.
//
// The single-row form keeps sixteen float chains per row: lane k of its
// first accumulator takes block 8t + k's sum over codes 0..15 (k < 4) or
// block 8t + k - 4's over codes 16..31, and its second accumulator the same
// for blocks 8t + 4 .. 8t + 7. Here the same chains lie as U (lane k: block
// 8t + k, codes 0..15) and V (codes 16..31): both halves of a block share
// one lane index, so the eight blocks' scale products form one vector,
// from four loads and three blends, with no scalar work and no duplication.
// Each chain still takes the same exact integer times the same dx · dy by
// one fused multiply-add per step, so the bits are the single-row form's;
// the chains go back to its two accumulators once per row.
//
// Include after <immintrin.h> and quants_avx2.h.
#pragma once

namespace {

namespace q4_0_rows {

// Sixteen 16-bit lanes per 128-bit half in each input, four of them to one
// 32-bit lane of the result: input p holds block p in its low half and
// block p + 4 in its high half, the result lanes blocks 0..3 | 4..7. A
// 16-bit lane gathers at most four pair sums (|sum| <= 4 · 2 · 15 · 128),
// so the fold is exact.
inline __m256i fold16(__m256i a, __m256i b, __m256i c, __m256i d) {
    const __m256i t1 = _mm256_add_epi16(_mm256_unpacklo_epi32(a, b), _mm256_unpackhi_epi32(a, b));
    const __m256i t2 = _mm256_add_epi16(_mm256_unpacklo_epi32(c, d), _mm256_unpackhi_epi32(c, d));
    return _mm256_add_epi16(_mm256_unpacklo_epi64(t1, t2), _mm256_unpackhi_epi64(t1, t2));
}

// The scales of blocks 0..7 (18 bytes apart) as floats in order: the
// scale of block k lies in word k of one 128-bit half of four 32-byte
// loads (even k in the low halves, odd k in the high ones), so three
// blends gather them and a fourth takes the two halves together.
inline __m256 scales8(const block_q4_0 * x) {
    const char *  c  = (const char *) x;
    const __m256i y0 = _mm256_loadu_si256((const __m256i *) c);
    const __m256i y1 = _mm256_loadu_si256((const __m256i *) (c + 32));
    const __m256i y2 = _mm256_loadu_si256((const __m256i *) (c + 64));
    const __m256i y3 = _mm256_loadu_si256((const __m256i *) (c + 96));
    const __m256i z  = _mm256_blend_epi32(_mm256_blend_epi32(_mm256_blend_epi32(y0, y1, 0x22), y2, 0x44), y3, 0x88);
    const __m128i h  = _mm_blend_epi16(_mm256_castsi256_si128(z), _mm256_extracti128_si256(z, 1), 0xAA);
    return _mm256_cvtph_ps(h);
}

// Weight lines are asked for this far ahead of a step: on one thread a
// decode's products ran at 0.71-0.74 of a plain read at 8 KiB, 0.69 at 4
// and 0.66 at 2 (the AVX-512 rows forms ask as far).
constexpr int kPrefetchDistance = 8192;
constexpr int kStepBytes        = 8 * (int) sizeof(block_q4_0);

// One eight-block step of a row from x into u and v, the activation's side
// in a at step t. FINISH(s16, c) turns the folded 16-bit sums into 32-bit
// lanes and adds c (-8 · Σ y of each lane).
template <__m256i (*FINISH)(__m256i, __m256i), bool FETCH>
inline void step(const block_q4_0 * x, const dade_q4_0_rows_act * a, int t, __m256 & u, __m256 & v) {
    if (FETCH) {
        const char * ahead = (const char *) x + kPrefetchDistance;
        _mm_prefetch(ahead, _MM_HINT_T0);
        _mm_prefetch(ahead + 64, _MM_HINT_T0);
        _mm_prefetch(ahead + 128, _MM_HINT_T0);
    }
    const __m256i m = _mm256_set1_epi8(0x0F);
    __m256i       l[4], h[4];
#pragma GCC unroll 4
    for (int p = 0; p < 4; ++p) {
        const __m256i q = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128((const __m128i *) x[p].qs)),
                                                  _mm_loadu_si128((const __m128i *) x[p + 4].qs), 1);
        l[p] = _mm256_maddubs_epi16(_mm256_and_si256(q, m), _mm256_load_si256((const __m256i *) a->lo[t][p]));
        h[p] = _mm256_maddubs_epi16(_mm256_and_si256(_mm256_srli_epi16(q, 4), m),
                                    _mm256_load_si256((const __m256i *) a->hi[t][p]));
    }
    const __m256i su = FINISH(fold16(l[0], l[1], l[2], l[3]), _mm256_load_si256((const __m256i *) a->cu[t]));
    const __m256i sv = FINISH(fold16(h[0], h[1], h[2], h[3]), _mm256_load_si256((const __m256i *) a->cv[t]));
    const __m256  d  = _mm256_mul_ps(scales8(x), _mm256_load_ps(a->dy[t]));
    u                = _mm256_fmadd_ps(d, _mm256_cvtepi32_ps(su), u);
    v                = _mm256_fmadd_ps(d, _mm256_cvtepi32_ps(sv), v);
}

// Steps 0 .. k - 1 of one row from x (its block 8 · first step), the
// first `fetched` of them asking for lines ahead; acc holds U then V.
template <__m256i (*FINISH)(__m256i, __m256i)>
inline void steps(const block_q4_0 * x, const dade_q4_0_rows_act * a, int k, int fetched, float * acc) {
    __m256 u = _mm256_loadu_ps(acc);
    __m256 v = _mm256_loadu_ps(acc + 8);
    int    t = 0;
    for (; t < fetched; ++t) {
        step<FINISH, true>(x + 8 * t, a, t, u, v);
    }
    for (; t < k; ++t) {
        step<FINISH, false>(x + 8 * t, a, t, u, v);
    }
    _mm256_storeu_ps(acc, u);
    _mm256_storeu_ps(acc + 8, v);
}

} // namespace q4_0_rows

} // namespace
