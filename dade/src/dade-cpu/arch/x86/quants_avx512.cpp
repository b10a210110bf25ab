// AVX-512 VNNI forms of the q4_0 and q8_0 dot products with q8_0
// activations, which give the AVX2 forms' bits, and the rows forms that a
// matrix-vector product calls with several weight rows at a time.
//
// Built for AVX-512 (F, BW, DQ, VL) and VNNI, run only after the run-time
// check in dade-cpu/quants.cpp; like the AVX2 file it includes no header
// with C++ inline functions or templates of external linkage, and its
// helpers have internal linkage (the q8_0 form's end, which the q8_0 tiles
// share, in q8-0-row-end-avx512.h).
//
// Why the bits are the same: the AVX2 forms sum exact 32-bit integers per
// lane and then add the lanes' float products in a fixed order. Here
// vpdpbusd forms the same integers (four byte products a lane, which the
// AVX2 forms' 16-bit pair sums never saturate either), and every fused
// multiply-add, every tail step and the final sum follow the AVX2 forms
// one for one: for q8_0 the lanes lie as the AVX2 accumulators hold them,
// two AVX2 vectors to one 512-bit vector; for q4_0 each block's integer
// sum meets its own lane of the order every x86 q4_0 form shares
// (quants_avx2.cpp), whose tail and fold this file calls (and whose
// single-row q4_0 form serves one row alone). What changes is the work per
// instruction: twice the blocks per vector, one instruction per byte
// product, and the scales of four or eight blocks converted together.
#if defined(__GNUC__) && !defined(__clang__)
// gcc 12 warns about the self-initialised placeholder inside its own
// AVX-512 intrinsics (casts, inserts), not about this file's code
#    pragma GCC diagnostic ignored "-Wuninitialized"
#    pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "dade-common.h"
#include "dade-cpu/arch/x86/quants_avx2.h"
#include "dade-cpu/arch/x86/quants_avx512.h"
#include "q8-0-row-end-avx512.h"
#include "q8-amax-avx2.h"

#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

namespace {

// As the AVX2 forms ask for weight lines ahead of the hardware prefetcher.
constexpr int kPrefetchDistance = 4096;

inline void prefetch_ahead(const void * p, int bytes) {
    const char * c = (const char *) p + kPrefetchDistance;
    for (int off = 0; off < bytes; off += 64) {
        _mm_prefetch(c + off, _MM_HINT_T0);
    }
}

inline __m128i halves4(uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
    return _mm_setr_epi16((short) a, (short) b, (short) c, (short) d, 0, 0, 0, 0);
}

// ---------------------------------------------------------------------------
// q8_0 x q8_0
// ---------------------------------------------------------------------------

// Sixteen lanes of two blocks (a in lanes 0..7, b in 8..15), lane k the sum
// of four byte products: x's magnitude as unsigned bytes times y with x's
// sign, as the AVX2 form's sign juggling gives them (y = -128 wraps the same
// way in both).
inline __m512i q8_0_pair_lanes(const block_q8_0 * xa, const block_q8_0 * xb, const block_q8_0 * ya,
                               const block_q8_0 * yb) {
    const __m512i   qx  = _mm512_inserti64x4(_mm512_castsi256_si512(load256(xa->qs)), load256(xb->qs), 1);
    const __m512i   qy  = _mm512_inserti64x4(_mm512_castsi256_si512(load256(ya->qs)), load256(yb->qs), 1);
    const __mmask64 neg = _mm512_movepi8_mask(qx);
    const __m512i   sy  = _mm512_mask_sub_epi8(qy, neg, _mm512_setzero_si512(), qy);
    return _mm512_dpbusd_epi32(_mm512_setzero_si512(), _mm512_abs_epi8(qx), sy);
}

// dx * dy of four consecutive q8_0 block pairs.
inline __m128 q8_0_scales4(const block_q8_0 * x, const block_q8_0 * y) {
    const __m128 dx = _mm_cvtph_ps(halves4(x[0].d, x[1].d, x[2].d, x[3].d));
    const __m128 dy = _mm_cvtph_ps(halves4(y[0].d, y[1].d, y[2].d, y[3].d));
    return _mm_mul_ps(dx, dy);
}


// ---------------------------------------------------------------------------
// q8_0 x q8_0, several weight rows against one activation row
// ---------------------------------------------------------------------------

// The same lanes as q8_0_pair_lanes with less work per weight block, for
// activation quants in -127..127 (what the q8_0 quantiser makes of finite
// values; a row with a -128 takes the single-row form): the
// weight byte with its top bit flipped is x + 128 as an unsigned byte, so
// one byte dot product gives Σ x·y + 128·Σ y per lane, and starting it
// from -128·Σ y leaves Σ x·y exactly, the integer the sign juggling gives.
// What depends on the activation alone (its quants as the steps take
// them, those starting values and the blocks' scales) is prepared once per
// call for every row, and a decode's product calls once per run of rows;
// the rows are then read one after the other, a single stream through
// memory as the single-row form reads them (rows side by side read slower
// from memory, however far ahead they prefetch).

// Four-block steps prepared at a time (8192 values).
constexpr int kRowsSliceSteps = 64;
// Rows whose accumulators wait between slices.
constexpr int kRowsGroup = 16;

struct q8_0_act_steps {
    __m512i y01[kRowsSliceSteps], y23[kRowsSliceSteps]; // the quants of blocks 0, 1 and 2, 3
    __m512i c01[kRowsSliceSteps], c23[kRowsSliceSteps]; // -128 · Σ y of each lane
    __m128  dy[kRowsSliceSteps];                        // the four blocks' scales
};

inline __m512i flip_pair(const block_q8_0 * a, const block_q8_0 * b) {
    const __m512i q = _mm512_inserti64x4(_mm512_castsi256_si512(load256(a->qs)), load256(b->qs), 1);
    return _mm512_xor_si512(q, _mm512_set1_epi8((char) 0x80));
}

inline __m512i neg128_sums(__m512i y) {
    const __m512i s = _mm512_dpbusd_epi32(_mm512_setzero_si512(), _mm512_set1_epi8((char) 0x80), y);
    return _mm512_sub_epi32(_mm512_setzero_si512(), s);
}

// The scales of four blocks from b, widened: they lie in b's first 128
// bytes, words 0, 17, 34 and 51.
inline __m128 scales4_of(const block_q8_0 * b) {
    const __m512i lo  = _mm512_loadu_si512(b);
    const __m512i hi  = _mm512_loadu_si512((const char *) b + 64);
    const __m512i idx = _mm512_setr_epi32(0x00110000, 0x00330022, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    return _mm_cvtph_ps(_mm512_castsi512_si128(_mm512_permutex2var_epi16(lo, idx, hi)));
}

// False when a quant of the steps is -128: the sign juggling turns -128
// times a negative weight into -128 · |x| (the negation wraps), where the
// flipped weight gives +128 · |x|, so such an activation row goes to the
// single-row form instead.
inline bool prepare_steps(const block_q8_0 * y, int steps, q8_0_act_steps & st) {
    const __m512i m128 = _mm512_set1_epi8((char) 0x80);
    __mmask64     bad  = 0;
    for (int t = 0; t < steps; ++t) {
        const block_q8_0 * b = y + 4 * t;
        st.y01[t] = _mm512_inserti64x4(_mm512_castsi256_si512(load256(b[0].qs)), load256(b[1].qs), 1);
        st.y23[t] = _mm512_inserti64x4(_mm512_castsi256_si512(load256(b[2].qs)), load256(b[3].qs), 1);
        bad |= _mm512_cmpeq_epi8_mask(st.y01[t], m128) | _mm512_cmpeq_epi8_mask(st.y23[t], m128);
        st.c01[t] = neg128_sums(st.y01[t]);
        st.c23[t] = neg128_sums(st.y23[t]);
        st.dy[t]  = scales4_of(b);
    }
    return bad == 0;
}

// The rows form asks for a row's lines kRowsPrefetchDistance ahead, twice
// the single-row forms' distance: on one thread a decode token's q8_0
// products ran 6-10% faster, on 4 to 9 threads 0-5%. A call's rows are a
// run of a product's rows and the rows after them another thread's: the
// steps whose lines ahead lie past the call's last row ask for none, and
// the call asks for its first kRowsPrefetchDistance bytes at its start,
// which no step does (with both, a decode token of the 1.1B-shaped q8_0
// model ran 2-6% faster on 4 threads).
constexpr int kRowsPrefetchDistance = 8192;

constexpr ptrdiff_t kStepBytes = 4 * (ptrdiff_t) sizeof(block_q8_0);

// Step t of a row from x into its two accumulators; the activation's side
// of each step comes whole from st (two loads instead of four loads and two
// inserts: the weight row's stream then has the load ports mostly to
// itself).
template <bool FETCH>
inline void q8_0_row_step(const block_q8_0 * x, int t, const __m512i & y01, const __m512i & y23, const __m512i & c01,
                          const __m512i & c23, const __m128 & dy, __m512 & acc01, __m512 & acc23) {
    const __m512i      lo = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
    const __m512i      hi = _mm512_setr_epi32(2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    const block_q8_0 * xb = x + 4 * t;
    if (FETCH) {
        const char * c = (const char *) xb + kRowsPrefetchDistance;
        _mm_prefetch(c, _MM_HINT_T0);
        _mm_prefetch(c + 64, _MM_HINT_T0);
        _mm_prefetch(c + 128, _MM_HINT_T0);
    }
    const __m512 d4  = _mm512_castps128_ps512(_mm_mul_ps(scales4_of(xb), dy));
    const __m512 s01 = _mm512_cvtepi32_ps(_mm512_dpbusd_epi32(c01, flip_pair(xb, xb + 1), y01));
    const __m512 s23 = _mm512_cvtepi32_ps(_mm512_dpbusd_epi32(c23, flip_pair(xb + 2, xb + 3), y23));
    acc01 = _mm512_fmadd_ps(_mm512_permutexvar_ps(lo, d4), s01, acc01);
    acc23 = _mm512_fmadd_ps(_mm512_permutexvar_ps(hi, d4), s23, acc23);
}

// Steps t0 .. t0 + steps of one row into its two accumulators, st holding
// the activation's steps from t0 on; the call's weights end at `end`.
inline void q8_0_row_steps(const block_q8_0 * x, int t0, int steps, const q8_0_act_steps & st, __m512 & acc01,
                           __m512 & acc23, const char * end) {
    // step t0 + j asks for lines below x + 4·(t0 + j + 1) blocks + the distance
    const ptrdiff_t room    = (end - (const char *) (x + 4 * t0)) - kRowsPrefetchDistance - kStepBytes;
    const int       fetched = room < 0 ? 0 : room / kStepBytes + 1 < steps ? (int) (room / kStepBytes) + 1 : steps;
    int             t       = 0;
    for (; t < fetched; ++t) {
        q8_0_row_step<true>(x, t0 + t, st.y01[t], st.y23[t], st.c01[t], st.c23[t], st.dy[t], acc01, acc23);
    }
    for (; t < steps; ++t) {
        q8_0_row_step<false>(x, t0 + t, st.y01[t], st.y23[t], st.c01[t], st.c23[t], st.dy[t], acc01, acc23);
    }
}


// ---------------------------------------------------------------------------
// q4_0 x q8_0, several weight rows against one activation row
// ---------------------------------------------------------------------------

// The order every x86 q4_0 form shares (quants_avx2.cpp): lane j of eight
// takes block 8t + j's exact integer sum times dx · dy by one fused
// multiply-add a step, the tail and the fold by dade_q4_0_row_end_avx2.
// Here a step's eight blocks lie as two groups of four, block 4g + k in
// quarter k of group g: the codes 0..15 and then 16..31 of each block go
// through two byte dot products into the same four lanes (the first
// started from the lanes' -8 · Σ y, so the unsigned codes leave
// Σ (code - 8) · y), and two unpacks and a shuffle fold the four lanes of
// both groups into one, block k in lanes 0 and 2 of quarter k and block
// k + 4 in lanes 1 and 3. The accumulator keeps that layout, each block's
// multiply-add done twice side by side (the same bits), and is put in the
// shared order once per row.
constexpr int kQ4RowsSliceSteps = 32; // eight-block steps prepared at a time (8192 values)

struct q4_0_act_steps {
    __m512i lo[kQ4RowsSliceSteps][2]; // group g, quarter k: quants 0..15 of block 4g + k
    __m512i hi[kQ4RowsSliceSteps][2]; // quants 16..31
    __m512i c[kQ4RowsSliceSteps][2];  // -8 · the sum of the eight quants each lane meets
    __m512  dy[kQ4RowsSliceSteps];    // quarter k: the scales of blocks k, k + 4, k, k + 4
};

// Word indices into a step's first 128 bytes (two loads) of its blocks'
// scales in the accumulator's layout: block j starts at byte 18 j.
alignas(64) const uint16_t kScales[32]  = { 0, 36, 0, 36, 9, 45, 9, 45, 18, 54, 18, 54, 27, 63, 27, 63 };

// The code bytes of blocks x[0..3] in quarters 0..3, from four loads and
// three inserts (two word permutes of the step's loads instead ran at 0.69
// of a plain read against 0.93).
inline __m512i group_codes(const block_q4_0 * x) {
    const __m256i a = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128((const __m128i *) x[0].qs)),
                                              _mm_loadu_si128((const __m128i *) x[1].qs), 1);
    const __m256i b = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128((const __m128i *) x[2].qs)),
                                              _mm_loadu_si128((const __m128i *) x[3].qs), 1);
    return _mm512_inserti64x4(_mm512_castsi256_si512(a), b, 1);
}

inline bool prepare_q4_0_steps(const block_q8_0 * y, int steps, q4_0_act_steps & st) {
    const __m512i eights = _mm512_set1_epi8(8);
    for (int t = 0; t < steps; ++t) {
        const block_q8_0 * b = y + 8 * t;
        for (int g = 0; g < 2; ++g) {
            const block_q8_0 * q  = b + 4 * g;
            const __m256i      z0 = load256(q[0].qs), z1 = load256(q[1].qs);
            const __m256i      z2 = load256(q[2].qs), z3 = load256(q[3].qs);
            const __m512i lo = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_permute2x128_si256(z0, z1, 0x20)),
                                                  _mm256_permute2x128_si256(z2, z3, 0x20), 1);
            const __m512i hi = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_permute2x128_si256(z0, z1, 0x31)),
                                                  _mm256_permute2x128_si256(z2, z3, 0x31), 1);
            const __m512i sy = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), eights, lo), eights, hi);
            st.lo[t][g] = lo;
            st.hi[t][g] = hi;
            st.c[t][g]  = _mm512_sub_epi32(_mm512_setzero_si512(), sy);
        }
        // quarter k: blocks k, k + 4, k, k + 4 (k + 4 from the second four)
        const __m512i dup = _mm512_setr_epi32(0, 16, 0, 16, 1, 17, 1, 17, 2, 18, 2, 18, 3, 19, 3, 19);
        st.dy[t] = _mm512_permutex2var_ps(_mm512_castps128_ps512(scales4_of(b)), dup,
                                          _mm512_castps128_ps512(scales4_of(b + 4)));
    }
    return true;
}

// Step t (blocks 8t .. 8t + 7) of a row from x into acc; the scales come
// from two loads of the step's first 128 bytes and one word permute.
template <bool FETCH>
inline __m512 q4_0_row_step(const block_q4_0 * x, int t, const q4_0_act_steps & st, int s, __m512 acc) {
    const block_q4_0 * xb = x + 8 * t;
    const char *       c  = (const char *) xb;
    if (FETCH) {
        _mm_prefetch(c + kRowsPrefetchDistance, _MM_HINT_T0);
        _mm_prefetch(c + kRowsPrefetchDistance + 64, _MM_HINT_T0);
        _mm_prefetch(c + kRowsPrefetchDistance + 128, _MM_HINT_T0);
    }
    const __m512i l0 = _mm512_loadu_si512(c);
    const __m512i l1 = _mm512_loadu_si512(c + 64);
    const __m512i qa = group_codes(xb);
    const __m512i qb = group_codes(xb + 4);
    const __m512i m  = _mm512_set1_epi8(0x0F);
    const __m512i sa = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(st.c[s][0], _mm512_and_si512(qa, m), st.lo[s][0]),
                                           _mm512_and_si512(_mm512_srli_epi16(qa, 4), m), st.hi[s][0]);
    const __m512i sb = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(st.c[s][1], _mm512_and_si512(qb, m), st.lo[s][1]),
                                           _mm512_and_si512(_mm512_srli_epi16(qb, 4), m), st.hi[s][1]);
    // quarter k: a0 + a2, b0 + b2, a1 + a3, b1 + b3, then each pair's halves
    const __m512i u  = _mm512_add_epi32(_mm512_unpacklo_epi32(sa, sb), _mm512_unpackhi_epi32(sa, sb));
    const __m512i v  = _mm512_add_epi32(u, _mm512_shuffle_epi32(u, (_MM_PERM_ENUM) _MM_SHUFFLE(1, 0, 3, 2)));
    const __m512  dx = _mm512_cvtph_ps(_mm512_castsi512_si256(_mm512_permutex2var_epi16(l0, _mm512_load_si512(kScales), l1)));
    return _mm512_fmadd_ps(_mm512_mul_ps(dx, st.dy[s]), _mm512_cvtepi32_ps(v), acc);
}

// Steps t0 .. t0 + steps of one row, st holding the activation's steps
// from t0 on; the call's weights end at `end`, past which no line is asked.
inline void q4_0_row_steps(const block_q4_0 * x, int t0, int steps, const q4_0_act_steps & st, __m512 & acc,
                           const char * end) {
    constexpr ptrdiff_t kQ4StepBytes = 8 * (ptrdiff_t) sizeof(block_q4_0);
    const ptrdiff_t     room = (end - (const char *) (x + 8 * t0)) - kRowsPrefetchDistance - kQ4StepBytes;
    const int fetched = room < 0 ? 0 : room / kQ4StepBytes + 1 < steps ? (int) (room / kQ4StepBytes) + 1 : steps;
    int       s       = 0;
    for (; s < fetched; ++s) {
        acc = q4_0_row_step<true>(x, t0 + s, st, s, acc);
    }
    for (; s < steps; ++s) {
        acc = q4_0_row_step<false>(x, t0 + s, st, s, acc);
    }
}

// The row's lanes in the shared order (block j of a step in lane j), then
// the shared tail and fold.
inline float q4_0_row_end(const block_q4_0 * x, const block_q8_0 * y, int ib, int nb, __m512 acc) {
    alignas(32) float lanes[8];
    const __m512i     order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 0, 0, 0, 0, 0, 0, 0, 0);
    _mm256_store_ps(lanes, _mm512_castps512_ps256(_mm512_permutexvar_ps(order, acc)));
    return dade_q4_0_row_end_avx2(x, y, ib, nb, lanes);
}

// The two rows forms' shared driver. A kind K names its weight block, its
// prepared activation steps (K::steps, kSliceSteps of them at a time, each
// kBlocksPerStep blocks), its accumulators, its three steps and its
// single-row form, which takes an activation the prepared steps do not
// hold (K::prepare says so). The rows are read one after the other, a
// single stream through memory; rows longer than a slice take a slice of
// steps for a group of rows at a time.
struct q8_0_rows {
    using block                         = block_q8_0;
    using steps                         = q8_0_act_steps;
    static constexpr int kBlocksPerStep = 4;
    static constexpr int kSliceSteps    = kRowsSliceSteps;
    struct acc {
        __m512 a01 = _mm512_setzero_ps(), a23 = _mm512_setzero_ps();
    };
    static bool prepare(const block_q8_0 * y, int k, steps & st) { return prepare_steps(y, k, st); }
    static void one(int n, float * s, const void * x, const void * y) {
        dade_vec_dot_q8_0_q8_0_avx512(n, s, 0, x, 0, y, 0, 1);
    }
    static void run(const block * x, int t0, int k, const steps & st, acc & a, const char * end) {
        q8_0_row_steps(x, t0, k, st, a.a01, a.a23, end);
    }
    static float sum(const block * x, const block_q8_0 * y, int ib, int nb, const acc & a) {
        return q8_0_row_end(x, y, ib, nb, a.a01, a.a23);
    }
};

struct q4_0_rows {
    using block                         = block_q4_0;
    using steps                         = q4_0_act_steps;
    static constexpr int kBlocksPerStep = 8;
    static constexpr int kSliceSteps    = kQ4RowsSliceSteps;
    struct acc {
        __m512 a = _mm512_setzero_ps();
    };
    static bool prepare(const block_q8_0 * y, int k, steps & st) { return prepare_q4_0_steps(y, k, st); }
    static void one(int n, float * s, const void * x, const void * y) {
        dade_vec_dot_q4_0_q8_0_avx512(n, s, 0, x, 0, y, 0, 1);
    }
    static void run(const block * x, int t0, int k, const steps & st, acc & a, const char * end) {
        q4_0_row_steps(x, t0, k, st, a.a, end);
    }
    static float sum(const block * x, const block_q8_0 * y, int ib, int nb, const acc & a) {
        return q4_0_row_end(x, y, ib, nb, a.a);
    }
};

template <typename K> void rows_form(int n, float * s, const void * vx, size_t bx, const void * vy, int nx) {
    using block              = typename K::block;
    const int          nb    = n / QK8_0;
    const int          steps = nb / K::kBlocksPerStep;
    const int          done  = K::kBlocksPerStep * steps; // blocks the steps take; the rest is the tail's
    const block_q8_0 * y     = (const block_q8_0 *) vy;
    // the end of the last row (the matrix-vector product's chunk start
    // asks for the first lines too, for every form)
    const size_t len = nx > 0 ? (size_t) (nx - 1) * bx + (size_t) nb * sizeof(block) : 0;
    const char * end = (const char *) vx + len;
    for (size_t o = 0; o < len && o < (size_t) kRowsPrefetchDistance; o += 64) {
        _mm_prefetch((const char *) vx + o, _MM_HINT_T0);
    }
    auto               row = [&](int i) { return (const block *) ((const char *) vx + (size_t) i * bx); };
    typename K::steps st;
    auto              by_one = [&](int i0, int i1) {
        for (int i = i0; i < i1; ++i) {
            K::one(n, s + i, row(i), vy);
        }
    };
    if (steps <= K::kSliceSteps) {
        if (!K::prepare(y, steps, st)) {
            by_one(0, nx);
            return;
        }
        for (int i = 0; i < nx; ++i) {
            typename K::acc a;
            K::run(row(i), 0, steps, st, a, end);
            s[i] = K::sum(row(i), y, done, nb, a);
        }
        return;
    }
    bool held = true; // every slice so far held what the steps take; from the first that does not, the rows
                      // from its group on take the single-row form
    for (int i0 = 0; i0 < nx; i0 += kRowsGroup) {
        const int g = nx - i0 < kRowsGroup ? nx - i0 : kRowsGroup;
        typename K::acc a[kRowsGroup];
        for (int t0 = 0; t0 < steps && held; t0 += K::kSliceSteps) {
            const int k = steps - t0 < K::kSliceSteps ? steps - t0 : K::kSliceSteps;
            held        = K::prepare(y + K::kBlocksPerStep * t0, k, st);
            for (int r = 0; r < g && held; ++r) {
                K::run(row(i0 + r), t0, k, st, a[r], end);
            }
        }
        if (!held) {
            by_one(i0, nx);
            return;
        }
        for (int r = 0; r < g; ++r) {
            s[i0 + r] = K::sum(row(i0 + r), y, done, nb, a[r]);
        }
    }
}

} // namespace

// One row alone takes the AVX2 form (the same order, so the same bits):
// the rows form's activation side, made for one row, cost more than it
// saves (a row of 2,048 values 6.9 ns an eight-block step from the caches
// against 6.1, a head's 128 values twice the time).
void dade_vec_dot_q4_0_q8_0_avx512(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy,
                                   size_t by, int nrc) {
    dade_vec_dot_q4_0_q8_0_avx2(n, s, bs, vx, bx, vy, by, nrc);
}

void dade_vec_dot_q4_0_q8_0_rows_avx512(int n, float * s, const void * vx, size_t bx, const void * vy, int nx) {
    rows_form<q4_0_rows>(n, s, vx, bx, vy, nx);
}

void dade_vec_dot_q8_0_q8_0_avx512(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy,
                                   size_t by, int nrc) {
    (void) bs;
    (void) bx;
    (void) by;
    (void) nrc;
    const block_q8_0 * x  = (const block_q8_0 *) vx;
    const block_q8_0 * y  = (const block_q8_0 *) vy;
    const int          nb = n / QK8_0;
    // the AVX2 form's four accumulators: acc0 | acc1 and acc2 | acc3
    __m512        acc01 = _mm512_setzero_ps();
    __m512        acc23 = _mm512_setzero_ps();
    const __m512i lo    = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
    const __m512i hi    = _mm512_setr_epi32(2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    int           ib    = 0;
    for (; ib + 3 < nb; ib += 4) {
        prefetch_ahead(x + ib, 4 * (int) sizeof(block_q8_0));
        const __m512 d4 = _mm512_castps128_ps512(q8_0_scales4(x + ib, y + ib));
        const __m512 s01 = _mm512_cvtepi32_ps(q8_0_pair_lanes(&x[ib], &x[ib + 1], &y[ib], &y[ib + 1]));
        const __m512 s23 = _mm512_cvtepi32_ps(q8_0_pair_lanes(&x[ib + 2], &x[ib + 3], &y[ib + 2], &y[ib + 3]));
        acc01 = _mm512_fmadd_ps(_mm512_permutexvar_ps(lo, d4), s01, acc01);
        acc23 = _mm512_fmadd_ps(_mm512_permutexvar_ps(hi, d4), s23, acc23);
    }
    *s = q8_0_row_end(x, y, ib, nb, acc01, acc23);
}

void dade_vec_dot_q8_0_q8_0_rows_avx512(int n, float * s, const void * vx, size_t bx, const void * vy, int nx) {
    rows_form<q8_0_rows>(n, s, vx, bx, vy, nx);
}

// One q8_0 block per step, every code and scale the AVX2 converter's
// (quantize_row_q8_0_avx2): the maximum magnitude by the same steps
// (q8-amax-avx2.h), the same multiplier 127 / amax and rounding to nearest
// even, the codes narrowed with signed saturation (what the AVX2 form's two
// packing steps give) in their own order, without its lane fix-up.
void quantize_row_q8_0_avx512(const float * x, void * vy, int64_t k) {
    block_q8_0 *  y    = (block_q8_0 *) vy;
    const int64_t nb   = k / QK8_0;
    for (int64_t i = 0; i < nb; ++i) {
        const float * p    = x + i * QK8_0;
        const __m512  v0   = _mm512_loadu_ps(p);
        const __m512  v1   = _mm512_loadu_ps(p + 16);
        const float   amax = q8_block_amax_avx2(_mm512_castps512_ps256(v0), _mm512_extractf32x8_ps(v0, 1),
                                                _mm512_castps512_ps256(v1), _mm512_extractf32x8_ps(v1, 1));

        const float  d    = amax / 127.0f;
        const __m512 mul  = _mm512_set1_ps(amax != 0.0f ? 127.0f / amax : 0.0f);
        const int    mode = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
        const __m512i q0  = _mm512_cvtps_epi32(_mm512_roundscale_ps(_mm512_mul_ps(v0, mul), mode));
        const __m512i q1  = _mm512_cvtps_epi32(_mm512_roundscale_ps(_mm512_mul_ps(v1, mul), mode));
        _mm_storeu_si128((__m128i *) y[i].qs, _mm512_cvtsepi32_epi8(q0));
        _mm_storeu_si128((__m128i *) (y[i].qs + 16), _mm512_cvtsepi32_epi8(q1));
        y[i].d = _cvtss_sh(d, _MM_FROUND_TO_NEAREST_INT);
    }
}
