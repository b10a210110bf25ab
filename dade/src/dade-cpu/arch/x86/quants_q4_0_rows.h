// The eight-block step and the driver of the q4_0 rows forms (several
// weight rows against one q8_0 activation row), shared by the AVX2 and the
// AVX-VNNI files. They sit in an unnamed namespace, so that each file
// compiles its own copy for its own instruction set and the linker never
// mixes them; the driver is a template over the step's byte products, so
// each file's steps are inlined into its own row loop (through a pointer
// to a steps function, one call a row, the AVX2 form took 3.57 ns an
// eight-block step from the caches against 3.45 inlined, AVX-VNNI 3.42
// against 3.30).
//
// Every x86 q4_0 form sums in one order (quants_avx2.cpp): lane j of one
// eight-lane accumulator takes block 8t + j's exact integer sum times its
// dx · dy by one fused multiply-add per step. Here two blocks' codes come
// from one load pair (block p in the low half, block p + 4 in the high
// half) against the activation laid out to meet them; a block's products
// over codes 0..15 and 16..31 meet in the same lanes before the fold, so
// the fold takes four vectors down to one lane a block.
//
// Include after <immintrin.h> and quants_avx2.h.
//
// The files of the rows forms (quants_q4_0_rows_avx2.cpp,
// quants_avxvnni.cpp) are built with GCC's scheduling before register
// allocation (dade/cmake/20-quants.cmake): an eight-block step from the
// caches 2-3% faster in the AVX2 form, 5-6% in the AVX-VNNI form, with the
// same instructions and so the same bits.
#pragma once

namespace {

namespace q4_0_rows {

// Sixteen 16-bit lanes per 128-bit half in each input, four of them to one
// 32-bit lane of the result: input p holds block p in its low half and
// block p + 4 in its high half, the result lanes blocks 0..3 | 4..7.
inline __m256i fold16(__m256i a, __m256i b, __m256i c, __m256i d) {
    const __m256i t1 = _mm256_add_epi16(_mm256_unpacklo_epi32(a, b), _mm256_unpackhi_epi32(a, b));
    const __m256i t2 = _mm256_add_epi16(_mm256_unpacklo_epi32(c, d), _mm256_unpackhi_epi32(c, d));
    return _mm256_add_epi16(_mm256_unpacklo_epi64(t1, t2), _mm256_unpackhi_epi64(t1, t2));
}

// The same fold over 32-bit lanes, to one lane per block.
inline __m256i fold32(__m256i a, __m256i b, __m256i c, __m256i d) {
    const __m256i t1 = _mm256_add_epi32(_mm256_unpacklo_epi32(a, b), _mm256_unpackhi_epi32(a, b));
    const __m256i t2 = _mm256_add_epi32(_mm256_unpacklo_epi32(c, d), _mm256_unpackhi_epi32(c, d));
    return _mm256_add_epi32(_mm256_unpacklo_epi64(t1, t2), _mm256_unpackhi_epi64(t1, t2));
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

// One eight-block step of a row from x into acc, the activation's side in
// a at step t; its lines ahead are asked for at x + kPrefetchDistance or,
// where NEAR_END says that may lie past `last` (the call's last step), at
// `last`, which a step near the end asks for again instead of lines past
// the end. K names the byte products: K::pair(lo, hi, ylo, yhi) gives the
// lanes of both halves of blocks p | p + 4 (the unsigned codes times y),
// K::lanes(P0..P3) their exact sums, one 32-bit lane a block.
template <typename K, bool NEAR_END>
inline __m256 step(const block_q4_0 * x, const dade_q4_0_rows_act * a, int t, const char * last, __m256 acc) {
    const char * ahead = (const char *) x + kPrefetchDistance;
    if (NEAR_END) {
        ahead = ahead < last ? ahead : last;
    }
    _mm_prefetch(ahead, _MM_HINT_T0);
    _mm_prefetch(ahead + 64, _MM_HINT_T0);
    _mm_prefetch(ahead + 128, _MM_HINT_T0);
    const __m256i m = _mm256_set1_epi8(0x0F);
    __m256i       p[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        const __m256i q = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128((const __m128i *) x[i].qs)),
                                                  _mm_loadu_si128((const __m128i *) x[i + 4].qs), 1);
        p[i] = K::pair(_mm256_and_si256(q, m), _mm256_and_si256(_mm256_srli_epi16(q, 4), m),
                       _mm256_load_si256((const __m256i *) a->lo[t][i]), _mm256_load_si256((const __m256i *) a->hi[t][i]));
    }
    const __m256i s = _mm256_add_epi32(K::lanes(p[0], p[1], p[2], p[3]), _mm256_load_si256((const __m256i *) a->c[t]));
    const __m256  d = _mm256_mul_ps(scales8(x), _mm256_load_ps(a->dy[t]));
    return _mm256_fmadd_ps(d, _mm256_cvtepi32_ps(s), acc);
}

// Steps 0 .. k - 1 of one row from x (its block 8 · first step) onto acc:
// the compare for the call's end only in the rows near it (in every step
// it cost 0.06 ns of 3.5).
template <typename K>
inline __m256 steps(const block_q4_0 * x, const dade_q4_0_rows_act * a, int k, const char * last, __m256 acc) {
    if ((const char *) (x + 8 * k) - kStepBytes + kPrefetchDistance <= last) {
        for (int t = 0; t < k; ++t) {
            acc = step<K, false>(x + 8 * t, a, t, last, acc);
        }
        return acc;
    }
    for (int t = 0; t < k; ++t) {
        acc = step<K, true>(x + 8 * t, a, t, last, acc);
    }
    return acc;
}

constexpr int kSliceSteps = 32; // eight-block steps prepared at a time
constexpr int kGroupRows  = 16; // rows whose accumulators wait between slices

// The row's sum from its eight lanes after its whole steps.
inline float row_end(const block_q4_0 * x, const block_q8_0 * y, int ib, int nb, __m256 acc) {
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, acc);
    return dade_q4_0_row_end_avx2(x, y, ib, nb, lanes);
}

// Rows 0 .. nx - 1 of x (bx bytes apart) against the activation row y,
// with K's byte products: the activation's side of up to kSliceSteps steps
// is made once and read by every row. The rows are read one after the
// other, one stream through memory; a row longer than a slice keeps its
// lanes between slices, kGroupRows rows at a time.
template <typename K> inline void drive(int n, float * s, const void * vx, size_t bx, const void * vy, int nx) {
    const int          nb  = n / QK8_0;
    const int          nst = nb / 8;
    const block_q8_0 * y   = (const block_q8_0 *) vy;
    auto               row = [&](int i) { return (const block_q4_0 *) ((const char *) vx + (size_t) i * bx); };
    // A call's rows are a run of a product's rows, the rows after them
    // another thread's: no step asks for lines past the call's last step
    // (the steps near the end ask for that one's again), and the call asks
    // for its first lines at its start, which no step does.
    const size_t len  = nx > 0 ? (size_t) (nx - 1) * bx + (size_t) nb * sizeof(block_q4_0) : 0;
    const char * last = (const char *) vx + (len > (size_t) kStepBytes ? len - kStepBytes : 0);
    for (size_t o = 0; o < len && o < (size_t) kPrefetchDistance; o += 64) {
        _mm_prefetch((const char *) vx + o, _MM_HINT_T0);
    }
    dade_q4_0_rows_act a;
    if (nst <= kSliceSteps) {
        dade_q4_0_rows_prepare_avx2(y, nst, &a);
        for (int i = 0; i < nx; ++i) {
            const block_q4_0 * x = row(i);
            s[i] = row_end(x, y, 8 * nst, nb, steps<K>(x, &a, nst, last, _mm256_setzero_ps()));
        }
        return;
    }
    for (int i0 = 0; i0 < nx; i0 += kGroupRows) {
        const int g = nx - i0 < kGroupRows ? nx - i0 : kGroupRows;
        __m256    acc[kGroupRows];
        for (int r = 0; r < g; ++r) {
            acc[r] = _mm256_setzero_ps();
        }
        for (int t0 = 0; t0 < nst; t0 += kSliceSteps) {
            const int k = nst - t0 < kSliceSteps ? nst - t0 : kSliceSteps;
            dade_q4_0_rows_prepare_avx2(y + 8 * t0, k, &a);
            for (int r = 0; r < g; ++r) {
                const block_q4_0 * x = row(i0 + r) + 8 * t0;
                acc[r]               = steps<K>(x, &a, k, last, acc[r]);
            }
        }
        for (int r = 0; r < g; ++r) {
            s[i0 + r] = row_end(row(i0 + r), y, 8 * nst, nb, acc[r]);
        }
    }
}

} // namespace q4_0_rows

} // namespace
