// Fused attention (FLASH_ATTN_EXT): the entry that picks a strategy per
// node, the row kernel with its online soft-max, the key split of
// single-row decoding, and the rows by head group (many query rows under a
// sparse bound, each row's head group walking that row's open positions,
// and a single decoded row over a short cache).
// The tiled path for batches of 64 query rows or more is in
// ops-attn-tiled.cpp.

#include "ops-attn.h"
#include "arch/x86/ops-attn-avx2.h"
#include "arch/x86/ops-attn-avx512.h"
#include "dade-cpu-impl.h"
#include "dade-cpu-traits.h"
#include "vec.h"

#include "dade-ops-basic.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace dade::cpu::attn {

// ---------------------------------------------------------------------------
// Row routines
// ---------------------------------------------------------------------------

namespace portable {

void simd_gemm(float * C, const float * A, const float * B, int K, int N, int M) {
    for (int i = 0; i < M; ++i) {
        float *       c = C + (int64_t) i * N;
        const float * a = A + (int64_t) i * K;
        simd_gemm_rows(&c, &a, B, K, N, 1);
    }
}

void simd_gemm_rows(float * const * C, const float * const * A, const float * B, int K, int N, int M) {
    for (int i = 0; i < M; ++i) {
        float *       c = C[i];
        const float * a = A[i];
        for (int j = 0; j < N; ++j) {
            float s = c[j];
            for (int k = 0; k < K; ++k) {
                s = fmaf(a[k], B[(int64_t) k * N + j], s);
            }
            c[j] = s;
        }
    }
}

void acc_fma_f32(int64_t n, float * acc, const float * v, float s) {
    for (int64_t i = 0; i < n; ++i) {
        acc[i] = fmaf(v[i], s, acc[i]);
    }
}

void acc_fma_f16(int64_t n, float * acc, const dade_fp16_t * v, float s) {
    for (int64_t i = 0; i < n; ++i) {
        acc[i] = fmaf(dade_table_f32_f16[v[i]], s, acc[i]);
    }
}

float max_f32(int64_t n, const float * x) {
    float m = -INFINITY;
    for (int64_t i = 0; i < n; ++i) {
        m = x[i] > m ? x[i] : m;
    }
    return m;
}

void add_mask_f32(int64_t n, float * x, const float * m, float slope) {
    for (int64_t i = 0; i < n; ++i) {
        x[i] = fmaf(slope, m[i], x[i]);
    }
}

void add_mask_f16(int64_t n, float * x, const dade_fp16_t * m, float slope) {
    for (int64_t i = 0; i < n; ++i) {
        x[i] = fmaf(slope, dade_table_f32_f16[m[i]], x[i]);
    }
}

uint64_t mask_tile_row(int n, float * out, const dade_fp16_t * m, float slope) {
    uint64_t live = 0;
    for (int j = 0; j < TILE_KV; ++j) {
        out[j] = j < n ? slope * dade_table_f32_f16[m[j]] : -INFINITY;
        if (out[j] != -INFINITY) {
            live |= (uint64_t) 1 << j;
        }
    }
    return live;
}

bool mask_row_closed(int n, const dade_fp16_t * m) {
    for (int j = 0; j < n; ++j) {
        if (m[j] != 0xFC00) { // the one f16 pattern of -INFINITY
            return false;
        }
    }
    return true;
}

void fix_scores(float * S, const float * M, uint64_t dead, int rows) {
    for (int r = 0; r < rows; ++r) {
        float *       s = S + r * TILE_KV;
        const float * m = M ? M + r * TILE_KV : NULL;
        for (int j = 0; j < TILE_KV; ++j) {
            if ((dead >> j) & 1) {
                s[j] = -INFINITY;
            } else if (m != NULL) {
                s[j] = m[j] == -INFINITY ? -INFINITY : s[j] + m[j];
            }
        }
    }
}

void load_keys_t(float * KT, const void * const * rows, int64_t DK, bool f16) {
    for (int j = 0; j < TILE_KV; ++j) {
        for (int64_t d = 0; d < DK; ++d) {
            float x = 0.0f;
            if (rows[j] != NULL) {
                x = f16 ? dade_table_f32_f16[((const dade_fp16_t *) rows[j])[d]] : ((const float *) rows[j])[d];
            }
            KT[d * TILE_KV + j] = x;
        }
    }
}

// The eight lanes of an 8-lane chain summed in the order of the vector
// form's halving additions.
static float sum_lanes(const float * l) {
    const float a0 = l[0] + l[4], a1 = l[1] + l[5], a2 = l[2] + l[6], a3 = l[3] + l[7];
    return (a0 + a2) + (a1 + a3);
}

static float dot_key(int64_t DK, const void * krow, bool k_f16, const float * q) {
    const dade_fp16_t * k16       = (const dade_fp16_t *) krow;
    const float *       k32       = (const float *) krow;
    const int64_t       nv        = DK / 8 * 8;
    float               chain[2][8] = {};
    for (int64_t d = 0; d < nv; d += 8) {
        float * c = chain[(d / 8) & 1];
        for (int l = 0; l < 8; ++l) {
            const float kv = k_f16 ? dade_table_f32_f16[k16[d + l]] : k32[d + l];
            c[l]           = fmaf(kv, q[d + l], c[l]);
        }
    }
    float lanes[8];
    for (int l = 0; l < 8; ++l) {
        lanes[l] = chain[0][l] + chain[1][l];
    }
    float s = sum_lanes(lanes);
    for (int64_t d = nv; d < DK; ++d) {
        s = fmaf(k_f16 ? dade_table_f32_f16[k16[d]] : k32[d], q[d], s);
    }
    return s;
}

void dot_keys(int64_t DK, const void * const * krows, int nk, bool k_f16, const float * const * q, int nq,
              float * out) {
    for (int j = 0; j < nk; ++j) {
        for (int h = 0; h < nq; ++h) {
            out[j * 8 + h] = dot_key(DK, krows[j], k_f16, q[h]);
        }
    }
}

static float exp_one(float x) {
    namespace c = exp_consts;
    if (x != x) {
        return x;
    }
    if (x > c::hi) {
        return INFINITY;
    }
    if (x < c::lo) {
        return 0.0f;
    }
    const float n = fmaf(x, c::log2e, c::round) - c::round;
    float       r = fmaf(n, -c::ln2_hi, x);
    r             = fmaf(n, -c::ln2_lo, r);
    float p       = c::p0;
    p             = fmaf(p, r, c::p1);
    p             = fmaf(p, r, c::p2);
    p             = fmaf(p, r, c::p3);
    p             = fmaf(p, r, c::p4);
    p             = fmaf(p, r, c::p5);
    float y       = fmaf(p, r * r, r) + 1.0f;
    // 2^n in two factors, each a normal float even where e^x is subnormal
    const int32_t ni = (int32_t) n;
    const int32_t n1 = ni >> 1;
    const int32_t n2 = ni - n1;
    y                = y * dade_fp32_from_bits((uint32_t) (n1 + 127) << 23);
    return y * dade_fp32_from_bits((uint32_t) (n2 + 127) << 23);
}

void exp_row(int64_t n, const float * x, float * y) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] = exp_one(x[i]);
    }
}

void online_steps(int n, const float * s, float & M, float & S, float * ms, float * vs) {
    DADE_ASSERT(n <= 64);
    float arg[64] = {}, e[64];
    bool  grew[64];
    float m = M;
    for (int t = 0; t < n; ++t) {
        grew[t] = s[t] > m;
        arg[t]  = grew[t] ? m - s[t] : s[t] - m;
        m       = grew[t] ? s[t] : m;
    }
    exp_row(n, arg, e);
    float sum = S;
    for (int t = 0; t < n; ++t) {
        ms[t] = grew[t] ? e[t] : 1.0f;
        vs[t] = grew[t] ? 1.0f : e[t];
        sum   = fmaf(sum, ms[t], vs[t]);
    }
    M = m;
    S = sum;
}

void online_steps_heads(int n, int g, const float * s, float * M, float * S, float * ms, float * vs) {
    DADE_ASSERT(n <= MAX_STEPS && g <= 8);
    float sh[MAX_STEPS], msh[MAX_STEPS], vsh[MAX_STEPS];
    for (int h = 0; h < g; ++h) {
        for (int t = 0; t < n; ++t) {
            sh[t] = s[t * 8 + h];
        }
        online_steps(n, sh, M[h], S[h], msh, vsh);
        for (int t = 0; t < n; ++t) {
            ms[t * 8 + h] = msh[t];
            vs[t * 8 + h] = vsh[t];
        }
    }
}

void online_steps_scores(int n, int g, const float * dot, float scale, const float * mask, float * M, float * S,
                         float * ms, float * vs) {
    DADE_ASSERT(n <= MAX_STEPS);
    float sc[MAX_STEPS * 8];
    for (int t = 0; t < n; ++t) {
        const float m = mask != NULL ? mask[t] : 0.0f;
        for (int h = 0; h < 8; ++h) {
            sc[t * 8 + h] = dot[t * 8 + h] * scale + m;
        }
    }
    online_steps_heads(n, g, sc, M, S, ms, vs);
}

void acc_rows(int64_t n, float * acc, const float * const * v, const float * ms, const float * vs, int n_rows) {
    for (int64_t i = 0; i < n; ++i) {
        float a = acc[i];
        for (int t = 0; t < n_rows; ++t) {
            if (ms[t] != 1.0f) {
                a = a * ms[t];
            }
            a = fmaf(v[t][i], vs[t], a);
        }
        acc[i] = a;
    }
}

void acc_rows_heads(int64_t n, int g, float * const * acc, const float * const * v, const float * ms,
                    const float * vs, int n_rows) {
    DADE_ASSERT(n_rows <= 64);
    float msh[64], vsh[64];
    for (int h = 0; h < g; ++h) {
        for (int t = 0; t < n_rows; ++t) {
            msh[t] = ms[t * 8 + h];
            vsh[t] = vs[t * 8 + h];
        }
        acc_rows(n, acc[h], v, msh, vsh, n_rows);
    }
}

void acc_rows_heads_f16(int64_t n, int g, float * const * acc, const dade_fp16_t * const * v, const float * ms,
                        const float * vs, int n_rows) {
    DADE_ASSERT(n_rows <= 64);
    for (int h = 0; h < g; ++h) {
        for (int64_t i = 0; i < n; ++i) {
            float a = acc[h][i];
            for (int t = 0; t < n_rows; ++t) {
                if (ms[t * 8 + h] != 1.0f) {
                    a = a * ms[t * 8 + h];
                }
                a = fmaf(dade_table_f32_f16[v[t][i]], vs[t * 8 + h], a);
            }
            acc[h][i] = a;
        }
    }
}

void merge_row(int64_t n, float * acc, const float * rec, float a, float b) {
    for (int64_t i = 0; i < n; ++i) {
        acc[i] = fmaf(rec[i], b, acc[i] * a);
    }
}

} // namespace portable

namespace {
std::atomic<bool> g_limit_to_avx2{false};

#if DADE_OPS_HAVE_AVX2
bool use_avx512(void) {
    return dade_cpu_x86_avx512() && dade_ops_use_avx2() && !g_limit_to_avx2.load(std::memory_order_relaxed);
}
#endif
} // namespace

void limit_to_avx2(bool on) {
    g_limit_to_avx2.store(on);
}

bool limited_to_avx2(void) {
    return g_limit_to_avx2.load();
}

namespace {
// Whether the AVX2 forms compute the blocks (see block_len).
bool avx2_blocks(void) {
#if DADE_OPS_HAVE_AVX2
    return dade_ops_use_avx2() && !use_avx512();
#else
    return false;
#endif
}
} // namespace

#if DADE_OPS_HAVE_AVX2
#    define DADE_ATTN_DISPATCH(name, ...)           \
        do {                                        \
            if (dade_ops_use_avx2()) {              \
                return avx2::name(__VA_ARGS__);     \
            }                                       \
            return portable::name(__VA_ARGS__);     \
        } while (0)
#    define DADE_ATTN_DISPATCH_512(name, ...)       \
        do {                                        \
            if (use_avx512()) {                     \
                return avx512::name(__VA_ARGS__);   \
            }                                       \
            DADE_ATTN_DISPATCH(name, __VA_ARGS__);  \
        } while (0)
#else
#    define DADE_ATTN_DISPATCH(name, ...) return portable::name(__VA_ARGS__)
#    define DADE_ATTN_DISPATCH_512(name, ...) return portable::name(__VA_ARGS__)
#endif

void simd_gemm_rows(float * const * C, const float * const * A, const float * B, int K, int N, int M,
                    bool from_zero) {
#if DADE_OPS_HAVE_AVX2
    if (use_avx512()) {
        return avx512::simd_gemm_rows(C, A, B, K, N, M, from_zero);
    }
#endif
    for (int i = 0; from_zero && i < M; ++i) {
        memset(C[i], 0, sizeof(float) * (size_t) N);
    }
    DADE_ATTN_DISPATCH(simd_gemm_rows, C, A, B, K, N, M);
}

bool block_steps(int rows, float * S, float scale, float * M, float * L, float * const * acc, int64_t n,
                 bool * flagged, const float * mask, uint64_t dead) {
#if DADE_OPS_HAVE_AVX2
    if (use_avx512()) {
        avx512::block_steps(rows, S, scale, M, L, acc, n, flagged, mask, dead);
        return true;
    }
    if (dade_ops_use_avx2()) {
        avx2::block_steps(rows, S, scale, M, L, acc, n, flagged, mask, dead);
        return true;
    }
#endif
    (void) rows, (void) S, (void) scale, (void) M, (void) L, (void) acc, (void) n, (void) flagged;
    (void) mask, (void) dead;
    return false;
}

void soft_max_rows(int64_t rows, float * S, int64_t ld, int64_t n, float scale, double * sums) {
    int64_t r = 0;
#if DADE_OPS_HAVE_AVX2
    if (use_avx512()) {
        for (; r + 4 <= rows; r += 4) {
            float * const four[4] = { S + r * ld, S + (r + 1) * ld, S + (r + 2) * ld, S + (r + 3) * ld };
            avx512::soft_max_rows4(four, n, scale, sums + r);
        }
    }
#endif
    for (; r < rows; ++r) {
        float * row = S + r * ld;
        dade_ops_scale_row(n, row, row, scale);
        sums[r] = dade_vec_soft_max_f32((int) n, row, row, max_f32(n, row));
    }
}

void simd_gemm(float * C, const float * A, const float * B, int K, int N, int M) {
    // the row form in groups of rows, so that the pointers stay few
    constexpr int G = 60;
    float *       c[G];
    const float * a[G];
    for (int i0 = 0; i0 < M; i0 += G) {
        const int m = M - i0 < G ? M - i0 : G;
        for (int r = 0; r < m; ++r) {
            c[r] = C + (int64_t) (i0 + r) * N;
            a[r] = A + (int64_t) (i0 + r) * K;
        }
        simd_gemm_rows(c, a, B, K, N, m);
    }
}

void acc_fma_f32(int64_t n, float * acc, const float * v, float s) {
    DADE_ATTN_DISPATCH(acc_fma_f32, n, acc, v, s);
}

void acc_fma_f16(int64_t n, float * acc, const dade_fp16_t * v, float s) {
    DADE_ATTN_DISPATCH(acc_fma_f16, n, acc, v, s);
}

float max_f32(int64_t n, const float * x) {
    DADE_ATTN_DISPATCH(max_f32, n, x);
}

void add_mask_f32(int64_t n, float * x, const float * m, float slope) {
    DADE_ATTN_DISPATCH(add_mask_f32, n, x, m, slope);
}

void add_mask_f16(int64_t n, float * x, const dade_fp16_t * m, float slope) {
    DADE_ATTN_DISPATCH(add_mask_f16, n, x, m, slope);
}

uint64_t mask_tile_row(int n, float * out, const dade_fp16_t * m, float slope) {
    DADE_ATTN_DISPATCH(mask_tile_row, n, out, m, slope);
}

bool mask_row_closed(int n, const dade_fp16_t * m) {
    DADE_ATTN_DISPATCH(mask_row_closed, n, m);
}

void fix_scores(float * S, const float * M, uint64_t dead, int rows) {
    DADE_ATTN_DISPATCH(fix_scores, S, M, dead, rows);
}

void load_keys_t(float * KT, const void * const * rows, int64_t DK, bool f16) {
    DADE_ATTN_DISPATCH_512(load_keys_t, KT, rows, DK, f16);
}

// The rows of `ahead` requested at once, for the forms that do not take them
// in between their arithmetic. The empty volatile statement keeps the
// requests: without it gcc 12 takes a function whose only work is requests
// for one without effects, and drops every call (its code held no request
// at all, and the rows said to be fetched here never were).
static void fetch_rows(const void * const * ahead, int n_rows, size_t bytes) {
    for (int t = 0; ahead != NULL && t < n_rows; ++t) {
        for (size_t o = 0; o < bytes; o += 64) {
            __builtin_prefetch((const char *) ahead[t] + o, 0, 3);
        }
    }
    __asm__ volatile("");
}

// A request for a line about to be written: on x86 PREFETCHW, which takes
// the line for writing and drops the other processors' copies (a plain
// request would fetch it shared, and the store would still wait).
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("prfchw")))
#endif
static void claim_line(const void * p) {
    __builtin_prefetch(p, 1, 3);
    __asm__ volatile("");
}

void dot_keys(int64_t DK, const void * const * krows, int nk, bool k_f16, const float * const * q, int nq,
              float * out, const void * const * ahead) {
    // the vector forms take four heads at most and would leave the rest unwritten
    DADE_ASSERT(nq >= 1 && nq <= 4);
#if DADE_OPS_HAVE_AVX2
    if (use_avx512()) {
        return avx512::dot_keys(DK, krows, nk, k_f16, q, nq, out, ahead);
    }
    if (dade_ops_use_avx2()) {
        return avx2::dot_keys(DK, krows, nk, k_f16, q, nq, out, ahead);
    }
#endif
    fetch_rows(ahead, nk, (size_t) DK * (k_f16 ? 2 : 4));
    return portable::dot_keys(DK, krows, nk, k_f16, q, nq, out);
}

void exp_row(int64_t n, const float * x, float * y) {
    DADE_ATTN_DISPATCH_512(exp_row, n, x, y);
}

void online_steps(int n, const float * s, float & M, float & S, float * ms, float * vs) {
    DADE_ATTN_DISPATCH(online_steps, n, s, M, S, ms, vs);
}

void online_steps_heads(int n, int g, const float * s, float * M, float * S, float * ms, float * vs) {
    DADE_ATTN_DISPATCH_512(online_steps_heads, n, g, s, M, S, ms, vs);
}

void online_steps_scores(int n, int g, const float * dot, float scale, const float * mask, float * M, float * S,
                         float * ms, float * vs) {
    DADE_ATTN_DISPATCH_512(online_steps_scores, n, g, dot, scale, mask, M, S, ms, vs);
}

void acc_rows(int64_t n, float * acc, const float * const * v, const float * ms, const float * vs, int n_rows) {
    DADE_ATTN_DISPATCH(acc_rows, n, acc, v, ms, vs, n_rows);
}

void acc_rows_heads(int64_t n, int g, float * const * acc, const float * const * v, const float * ms,
                    const float * vs, int n_rows, const void * const * ahead) {
#if DADE_OPS_HAVE_AVX2
    if (use_avx512()) {
        return avx512::acc_rows_heads(n, g, acc, v, ms, vs, n_rows, ahead);
    }
    if (dade_ops_use_avx2()) {
        return avx2::acc_rows_heads(n, g, acc, v, ms, vs, n_rows, ahead);
    }
#endif
    fetch_rows(ahead, n_rows, (size_t) n * 4);
    return portable::acc_rows_heads(n, g, acc, v, ms, vs, n_rows);
}

void acc_rows_heads_f16(int64_t n, int g, float * const * acc, const dade_fp16_t * const * v, const float * ms,
                        const float * vs, int n_rows, const void * const * ahead) {
#if DADE_OPS_HAVE_AVX2
    if (use_avx512()) {
        return avx512::acc_rows_heads_f16(n, g, acc, v, ms, vs, n_rows, ahead);
    }
    if (dade_ops_use_avx2()) {
        return avx2::acc_rows_heads_f16(n, g, acc, v, ms, vs, n_rows, ahead);
    }
#endif
    fetch_rows(ahead, n_rows, (size_t) n * 2);
    return portable::acc_rows_heads_f16(n, g, acc, v, ms, vs, n_rows);
}

void merge_row(int64_t n, float * acc, const float * rec, float a, float b) {
    DADE_ATTN_DISPATCH(merge_row, n, acc, rec, a, b);
}

#undef DADE_ATTN_DISPATCH
#undef DADE_ATTN_DISPATCH_512

// ---------------------------------------------------------------------------
// Strategy counts
// ---------------------------------------------------------------------------

namespace {
std::atomic<uint64_t> g_row_rows{0};
std::atomic<uint64_t> g_tiled_rows{0};
std::atomic<uint64_t> g_split_nodes{0};
std::atomic<uint64_t> g_handed_blocks{0};
} // namespace

path_counts paths_taken(void) {
    return { g_row_rows.load(), g_tiled_rows.load(), g_split_nodes.load(), g_handed_blocks.load() };
}

static void count_rows(bool tiled, int64_t n) {
    (tiled ? g_tiled_rows : g_row_rows).fetch_add((uint64_t) n, std::memory_order_relaxed);
}

static void count_split(void) {
    g_split_nodes.fetch_add(1, std::memory_order_relaxed);
}

static inline void count_handed(uint64_t n) {
    g_handed_blocks.fetch_add(n, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// ALiBi slopes
// ---------------------------------------------------------------------------

alibi::alibi(uint32_t n_head, float max_bias_) : max_bias(max_bias_) {
    // largest power of two not above the head count
    n_head_log2 = 1u << (uint32_t) floor(log2((double) n_head));
    m0          = exp2f(-max_bias_ / (float) n_head_log2);
    m1          = exp2f((max_bias_ * -0.5f) / (float) n_head_log2);
}

float alibi::slope(uint32_t h) const {
    if (!(max_bias > 0.0f)) {
        return 1.0f;
    }
    if (h < n_head_log2) {
        return powf(m0, (float) (int32_t) (h + 1));
    }
    return powf(m1, (float) (int32_t) (2 * (h - n_head_log2) + 1));
}

// ---------------------------------------------------------------------------
// Node settings and steps shared by the strategies
// ---------------------------------------------------------------------------

void check_shapes(const struct dade_tensor * dst) {
    const struct dade_tensor * q = dst->src[0];
    const struct dade_tensor * k = dst->src[1];
    const struct dade_tensor * v = dst->src[2];

    DADE_ASSERT(dst->ne[0] == v->ne[0]);
    DADE_ASSERT(dst->ne[2] == q->ne[1]);
    DADE_ASSERT(q->nb[0] == dade_type_size(q->type));
    DADE_ASSERT(k->nb[0] == dade_type_size(k->type));
    DADE_ASSERT(v->nb[0] == dade_type_size(v->type));
    DADE_ASSERT(q->ne[0] == k->ne[0]);
    DADE_ASSERT(dst->nb[0] == sizeof(float));
    DADE_ASSERT(dst->nb[0] <= dst->nb[1]);
    DADE_ASSERT(dst->nb[1] <= dst->nb[2]);
    DADE_ASSERT(dst->nb[2] <= dst->nb[3]);
}

fattn_dims dims_of(const struct dade_tensor * dst) {
    const struct dade_tensor * q = dst->src[0];
    const struct dade_tensor * k = dst->src[1];
    const struct dade_tensor * v = dst->src[2];

    fattn_dims d;
    d.DK   = k->ne[0];
    d.DV   = v->ne[0];
    d.N    = q->ne[1];
    d.neq2 = q->ne[2];
    d.rk2  = q->ne[2] / k->ne[2];
    d.rk3  = q->ne[3] / k->ne[3];
    d.rv2  = q->ne[2] / v->ne[2];
    d.rv3  = q->ne[3] / v->ne[3];
    return d;
}

namespace {

float scale_over_softcap(const struct dade_tensor * dst) {
    const float scale   = dade_get_op_params_f32(dst, 0);
    const float softcap = dade_get_op_params_f32(dst, 2);
    return softcap != 0.0f ? scale / softcap : scale;
}

} // namespace

fattn_scores::fattn_scores(const struct dade_tensor * dst) :
    scale(scale_over_softcap(dst)),
    softcap(dade_get_op_params_f32(dst, 2)),
    ab((uint32_t) dst->src[0]->ne[2], dade_get_op_params_f32(dst, 1)) {}

void add_sink(float s, float & M, float & S, int64_t DV, float * acc) {
    if (s > M) {
        const float ms = expf(M - s);
        dade_ops_scale_row(DV, acc, acc, ms);
        S = S * ms + 1.0f;
        M = s;
    } else {
        S = S + expf(s - M);
    }
}

} // namespace dade::cpu::attn

using namespace dade::cpu::attn;

namespace {

// Floats of thread scratch of the row kernel: accumulator, value buffer and
// converted query, then one cache line.
inline int64_t row_scratch_floats(int64_t DK, int64_t DV) {
    return DK + 2 * DV + DADE_OPS_SLICE_PAD;
}

// The value-row accumulators, chosen once per call rather than per
// position.
struct value_acc {
    void (*f16)(int64_t, float *, const dade_fp16_t *, float) = portable::acc_fma_f16;
    void (*f32)(int64_t, float *, const float *, float)       = portable::acc_fma_f32;

    value_acc() {
#if DADE_OPS_HAVE_AVX2
        if (dade_ops_use_avx2()) {
            f16 = avx2::acc_fma_f16;
            f32 = avx2::acc_fma_f32;
        }
#endif
    }
};

// One position's step of the online soft-max: against the running maximum
// M and sum S, a score s above M rescales the accumulator acc and becomes
// the maximum. Returns the weight of the position's value row.
inline float online_step(float s, float & M, float & S, int64_t DV, float * acc) {
    float ms = 1.0f;
    float vs = 1.0f;
    if (s > M) {
        ms = expf(M - s);
        M  = s;
        dade_ops_scale_row(DV, acc, acc, ms);
    } else {
        vs = expf(s - M);
    }
    S = fmaf(S, ms, vs);
    return vs;
}

// ---------------------------------------------------------------------------
// Blocks of positions over f16 and f32 keys
//
// The row kernel and the key split go through the cache a block of
// positions at a time: the dot products of every key row of the block with
// the query rows of all heads that read it, then each head's online
// soft-max steps (one exponential per position, taken for the whole block
// at once), then each head's accumulator over the block's value rows. Each
// head still takes the steps of the online soft-max position by position in
// cache order, so the result does not depend on the block boundaries, on the
// other heads of the call, or on the path that called.
// ---------------------------------------------------------------------------

constexpr int BLOCK      = MAX_STEPS; // positions per block, at most
constexpr int MAX_HEADS  = 8;    // heads per call
// Positions per block for g heads. Each call into the block routines loads
// and stores the heads' accumulators and starts its chains afresh, and
// every block passes from the scores to the soft-max steps to the value
// sums once; where several heads read every row, a longer block spreads
// that over more arithmetic. The AVX-512 forms take 32 positions (measured
// 3-10% faster than 16 for four heads per key head), and 64 on a thread
// alone: there the 1.1B model's node (eight heads per key head) took 39.3
// us against 43.8 from the caches and 46.2 against 51.2 with other weights
// streamed between nodes (bench_attn, Zen 5, one thread), where on 4
// threads 64 took 12.1 against 12.7 from the caches but 19.2 against 18.5
// streamed, its rows asked for 64 positions ahead. The AVX2 forms take
// 64: on a 15-thread Zen 3 machine (AVX2 only), four heads per key head at
// 4k and 32k positions took 4-5% less time per node on one thread than
// with blocks of 32 from the processor's caches and read 4-8% faster from
// memory, and on 15 threads 4-7% and 7-11% (rounds alternating in one
// process); blocks of 48 were no better than 32 from memory. On one
// thread the block overhead alone, measured on rows in the first-level
// cache, is about 110 ns. A lone head has a quarter of the arithmetic per
// row, and there the shorter block keeps the rows fetched ahead at the
// distance that suits it (the longer one measured 5-10% slower with the
// AVX-512 forms). The AVX2 forms take a lone head's block of 32: on the
// Zen 5 machine 16 lone heads over 1,024 positions, eight nodes a token
// (bench_attn's BM_decode_f16_cold_mha), took 37.9-38.8 ms on one thread
// against 47.3-48.2 with blocks of 8 and 39.8-40.9 with 16, and 10.6
// against 12.8 on 4 threads (in turns). Blocks of 8 were the choice of a
// 15-thread Zen 3 machine (AVX2 only), where they took 4-7% less time at
// 15 threads than blocks of 16.
// Lone heads walked side by side (side: a model's cache, whose rows hold
// every head) take 32 positions in both forms: there each step's rows
// ahead are the next head's, not the head's own next block, so the block's
// length sets only how often its overhead is paid. GPT-2's twelve lone heads
// over 513 to 640 positions on one thread (Zen 5, one process, in turns)
// took 1.07-1.11 ms a token against 1.48-1.50 with blocks of 16 in the
// AVX-512 forms, 1.15 against 2.06-2.08 with blocks of 8 in the AVX2 forms.
inline int block_len(int g, bool side, int nth) {
    if (g > 1) {
        return avx2_blocks() || (nth == 1 && use_avx512()) ? BLOCK : BLOCK / 2;
    }
    if (side) {
        return BLOCK / 2;
    }
    return avx2_blocks() ? BLOCK / 2 : BLOCK / 4;
}
constexpr int VBUF_FLOAT = 8192; // value rows of a block widened to f32
// Positions between the rows fetched ahead and those in use, for nth
// threads, g heads and blocks of B positions. A thread that runs alone has
// the memory system to itself and its own prefetcher keeps up with the
// stream: requests further ahead only crowd its outstanding reads (one
// block of 16 ahead measured 2-10% faster than two). With every thread
// reading, each request waits longer, and for head groups 32 positions keep
// enough of them in flight: one long block (two long ones measured 10-20%
// slower at 32k positions on 8 threads). A lone head keeps one short block
// ahead at every thread count: two measured 2-4% slower per node (16 lone
// heads over 1,024 positions on 8 threads, four rounds alternating in one
// process, on a loaded machine).
inline int64_t prefetch_distance(int nth, int g, int B) {
    return nth == 1 || g == 1 ? B : std::max(B, 32);
}

// Where one key/value head's rows are, and which cache row each visited
// position reads.
struct kv_rows_of_head {
    const char *    kbase;
    size_t          nbk1;
    bool            k_f16;
    const char *    vbase;
    size_t          nbv1;
    enum dade_type  vtype;
    dade_to_float_t v_to_float;
    const int32_t * rows; // the row list of the sequence, or null
    const struct dade_tensor * k; // for the cache rows the list may name
    const struct dade_tensor * v;
    int64_t         DK, DV;
    bool            sparse = false; // the mask opens few positions (a top-k selection)
};

// One query row's online soft-max.
struct head_state {
    const float *       q;
    const dade_fp16_t * mask; // mask row, or null
    float               slope;
    float               M;
    float               S;
    float *             acc; // DV floats
    float *             rec; // the key split's record (M, S, then the DV values), or null
};

// The positions a caller visits after the current ones: those of the next
// head group, so that the rows fetched ahead near the end of one range are
// the first rows of the next rather than none.
struct next_range {
    const kv_rows_of_head * src; // null: nothing follows
    int64_t                 ic0, ic1;
};

// Open positions of a block gathered from a sparse mask: the key and value
// rows and the mask's value of each, in the order of the positions.
struct open_block {
    int          n = 0;
    const void * k[BLOCK];
    const void * v[BLOCK];
    float        m[BLOCK];
};

// Walks the mask row shared by a group's heads over positions [pos, end) a
// tile at a time and hands out its open positions in order.
struct open_walk {
    const dade_fp16_t * mask;
    float               slope;
    int64_t             pos, end;    // the next tile to widen, past the last position
    int64_t             tile = 0;    // the first position of the widened tile
    uint64_t            bits = 0;    // its open positions not handed out yet
    float               m[TILE_KV];  // its values

    open_walk(const dade_fp16_t * mask_, float slope_, int64_t ic0, int64_t ic1) :
        mask(mask_), slope(slope_), pos(ic0), end(ic1) {}

    // The next (at most) B open positions into b.
    void fill(open_block & b, int B, const kv_rows_of_head & src) {
        b.n = 0;
        while (b.n < B) {
            if (bits == 0) {
                if (pos >= end) {
                    return;
                }
                const int n = (int) std::min<int64_t>(TILE_KV, end - pos);
                bits        = mask_tile_row(n, m, mask + pos, slope);
                tile        = pos;
                pos += n;
                continue;
            }
            const int j = __builtin_ctzll(bits);
            bits &= bits - 1;
            b.m[b.n] = m[j];
            b.k[b.n] = src.kbase + (tile + j) * src.nbk1;
            b.v[b.n] = src.vbase + (tile + j) * src.nbv1;
            ++b.n;
        }
    }
};

// Positions per block of a group of g heads whose value rows hold DV
// elements, walked side by side with other groups or not (see group_walk)
// on one of nth threads.
inline int block_of(int g, int64_t DV, bool side, int nth) {
    return (int) std::max<int64_t>(1, std::min<int64_t>(block_len(g, side, nth), VBUF_FLOAT / std::max<int64_t>(DV, 1)));
}
// The arrays a task's block steps write, shared by the head groups it walks
// side by side: the widened value rows of a block and its products and
// scores by position and head.
struct block_scratch {
    float              vbuf_own[VBUF_FLOAT];
    std::vector<float> vbuf_big; // a block of value rows longer than vbuf_own
    float              sc8[BLOCK * 8]; // scores by position and head
    float              dot[BLOCK * 8]; // products by position and head
    int                used = 8;       // lanes [0, used) may hold a group's values (all, at first)

    // The arrays for a group of g heads: the lanes of absent heads hold 0
    // products and stay numbers.
    void lanes_for(int g) {
        if (used > g) {
            memset(sc8, 0, sizeof(sc8));
            memset(dot, 0, sizeof(dot));
            used = 0;
        }
        used = std::max(used, g);
    }

    // At least n floats of value rows.
    float * vbuf(int64_t n) {
        if (n <= VBUF_FLOAT) {
            return vbuf_own;
        }
        if ((int64_t) vbuf_big.size() < n) {
            vbuf_big.resize((size_t) n);
        }
        return vbuf_big.data();
    }
};

// The key and value rows that a block requests ahead, where its caller
// rather than the walk chooses them.
struct rows_ahead {
    int          n = 0;
    const void * k[BLOCK];
    const void * v[BLOCK];
};

// Positions [ic0, ic1) for the g heads of hs (at most MAX_HEADS), which all
// read the keys and values of src, on one of nth threads (which sets how far
// ahead rows are fetched), a block of positions per step; `then` names the
// range visited next; `side`: the group walks side by side with others
// (which sets its block's length). A caller can take several groups' steps
// in turn: each head's operations are the same whatever runs between its
// blocks.
class group_walk {
  public:
    group_walk() = default;

    void start(const kv_rows_of_head & src_, const fattn_scores & sc_, head_state * hs_, int g_, int64_t ic0,
               int64_t ic1_, int nth_, const next_range & then_ = { NULL, 0, 0 }, bool side = false) {
        src  = src_;
        sc   = &sc_;
        hs   = hs_;
        g    = g_;
        ic   = ic0;
        ic1  = ic1_;
        nth  = nth_;
        then = then_;
        DV   = src.DV;
        B    = block_of(g, DV, side, nth);
        masked = false;
        shared = true;
        for (int h = 0; h < g; ++h) {
            masked = masked || hs[h].mask != NULL;
            shared = shared && hs[h].mask == hs[0].mask && hs[h].slope == hs[0].slope;
        }
        for (int h = 0; h < g; ++h) {
            qrow[h] = hs[h].q;
        }
        kbytes = dade_row_size(src.k->type, src.DK);
        vbytes = dade_row_size(src.v->type, DV);
        // Under a sparse mask (a top-k selection) a block of B positions
        // holds few open ones, and every block costs its bookkeeping and a
        // pass over the heads' accumulators however few positions it has:
        // there the blocks are B open positions in order, gathered from the
        // mask's tiles, and the rows fetched ahead are those of the next
        // gathered block. Each position goes through the same operations in
        // the same order either way, so the blocks' bounds do not change the
        // result.
        gather = src.sparse && src.rows == NULL && masked && shared;
        now    = 0;
        if (gather) {
            walk = open_walk(hs[0].mask, hs[0].slope, ic0, ic1);
            walk.fill(gathered[0], B, src);
        }
    }

    bool done() const { return gather ? gathered[now].n == 0 : ic >= ic1; }

    // positions per block
    int block() const { return B; }

    // The next block; its rows ahead are those of `ahead` where given (not
    // under a gathering walk), else the walk's own next ones.
    void step(block_scratch & bs, const rows_ahead * ahead);

  private:
    kv_rows_of_head      src{};
    const fattn_scores * sc = NULL;
    head_state *         hs = NULL;
    int                  g = 0, nth = 1, B = 1;
    int64_t              ic = 0, ic1 = 0, DV = 0;
    next_range           then{ NULL, 0, 0 };
    bool                 masked = false;
    bool                 shared = true; // one mask row and slope for all heads: one value per position
    size_t               kbytes = 0, vbytes = 0; // one key and one value row, fetched ahead of their use
    bool                 gather = false;
    open_walk            walk{ NULL, 0.0f, 0, 0 };
    open_block           gathered[2];
    int                  now = 0;
    const float *        qrow[MAX_HEADS];
};

void group_walk::step(block_scratch & bs, const rows_ahead * ahead) {
    const kv_rows_of_head & src = this->src;
    const fattn_scores &    sc  = *this->sc;
    const int64_t           ic  = this->ic;
    this->ic += B;
    bs.lanes_for(g);
    float * const sc8 = bs.sc8;
    float * const dot = bs.dot;

    const void *       krow[BLOCK];
    const float *      vrow[BLOCK];
    const void *       kown[BLOCK]; // rows of a block ahead
    const void *       vown[BLOCK];
    const void * const * kahead = kown;
    const void * const * vahead = vown;
    float              mv[MAX_HEADS][BLOCK];
    float              mrow[TILE_KV]; // a block of the shared mask row, widened
    static_assert(BLOCK <= TILE_KV, "a block's positions are bits of one word");

    int           np = 0;  // the block's positions that some head sees, in order
    int           nf = 0;  // rows fetched ahead
    const float * m0 = mv[0]; // the shared mask's values by visited position
    if (gather) {
        const open_block & b = gathered[now];
        open_block &       a = gathered[now ^ 1];
        if (b.n == 0) {
            return;
        }
        walk.fill(a, B, src);
        for (int j = 0; j < b.n; ++j) {
            krow[j] = b.k[j];
            vrow[j] = (const float *) b.v[j];
        }
        kahead = a.k;
        vahead = a.v;
        np     = b.n;
        nf     = a.n;
        m0     = b.m;
        now ^= 1;
    } else {
        const int n = (int) std::min<int64_t>(B, ic1 - ic);
        if (ahead != NULL) {
            kahead = ahead->k;
            vahead = ahead->v;
            nf     = ahead->n;
        } else {
            // The rows of a block ahead are requested while this block is
            // computed: the cache's rows cross a page every few positions,
            // where the processor's own prefetcher stops, and the loop would
            // wait for each read.
            // Past the end of this range they are the next range's first rows:
            // a short range (many heads over few positions per thread) would
            // otherwise start every head group on reads it waits for.
            const int64_t pf0 = ic + prefetch_distance(nth, g, B);
            nf                = src.rows == NULL ? (int) std::max<int64_t>(0, std::min<int64_t>(B, ic1 - pf0)) : 0;
            for (int j = 0; j < nf; ++j) {
                kown[j] = src.kbase + (pf0 + j) * src.nbk1;
                vown[j] = src.vbase + (pf0 + j) * src.nbv1;
            }
            if (src.rows == NULL && nf < B && then.src != NULL && then.src->rows == NULL) {
                const int64_t p0 = then.ic0 + std::max<int64_t>(0, pf0 - ic1);
                for (int64_t p = p0; nf < B && p < then.ic1; ++p, ++nf) {
                    kown[nf] = then.src->kbase + p * then.src->nbk1;
                    vown[nf] = then.src->vbase + p * then.src->nbv1;
                }
            }
        }
        // One mask row for every head, as in decoding: widened a block at a
        // time, the positions some head sees taken from its bits, and none
        // tested one by one
        const bool     block_mask = src.rows == NULL && masked && shared;
        const uint64_t live       = block_mask ? mask_tile_row(n, mrow, hs[0].mask + ic, hs[0].slope) : 0;
        const uint64_t every      = n == 64 ? ~(uint64_t) 0 : ((uint64_t) 1 << n) - 1;
        m0                        = block_mask ? mrow : mv[0];
        const char *   kp         = src.kbase + ic * src.nbk1;
        const char *   vp         = src.vbase + ic * src.nbv1;
        if (src.rows == NULL && (!masked || (block_mask && live == every))) {
            // every position, straight from the cache: no tests per position
            for (int j = 0; j < n; ++j) {
                krow[j] = kp + (size_t) j * src.nbk1;
                vrow[j] = (const float *) (vp + (size_t) j * src.nbv1);
            }
            np = n;
        }
        if (block_mask && np < n) {
            for (uint64_t bits = live; bits != 0; bits &= bits - 1) {
                const int j = __builtin_ctzll(bits);
                mv[0][np]   = mrow[j];
                krow[np]    = kp + (size_t) j * src.nbk1;
                vrow[np]    = (const float *) (vp + (size_t) j * src.nbv1);
                ++np;
            }
            m0 = mv[0];
        }
        const int j0 = block_mask ? n : np; // positions the loop below still looks at
        for (int j = j0; j < n; ++j) {
            const int64_t pos = ic + j;
            int64_t       row = pos;
            if (src.rows != NULL) {
                row = (int64_t) src.rows[pos];
                if (row < 0) {
                    continue;
                }
                // an entry past the cache would read outside the keys
                const struct dade_tensor * k = src.k;
                const struct dade_tensor * v = src.v;
                DADE_ASSERT(row < k->ne[1] && row < v->ne[1]);
            }
            bool any = !masked;
            if (masked && shared) {
                mv[0][np] = hs[0].slope * dade_table_f32_f16[hs[0].mask[pos]];
                any       = mv[0][np] != -INFINITY;
            }
            for (int h = 0; masked && !shared && h < g; ++h) {
                mv[h][np] = hs[h].mask ? hs[h].slope * dade_table_f32_f16[hs[h].mask[pos]] : 0.0f;
                any       = any || mv[h][np] != -INFINITY;
            }
            if (!any) {
                continue; // masked for every head: the rows are not read
            }
            krow[np] = src.kbase + row * src.nbk1;
            vrow[np] = (const float *) (src.vbase + row * src.nbv1);
            ++np;
        }
    }
    // the calls take as many rows ahead as they read; the rest now
    const int na = std::min(np, nf);
    fetch_rows(kahead + na, nf - na, kbytes);
    fetch_rows(vahead + na, nf - na, vbytes);
    if (np == 0) {
        return;
    }

    // Raw rows of one size: the rows ahead go to the dot products and
    // the value sums as one list, each key row followed by its value
    // row, so that both streams stay in flight the whole block.
    // Requested one after the other (the keys during the products, the
    // values during the sums) only one stream at a time kept the
    // processor's prefetcher running: measured 3-5% faster this way
    // from memory on one thread for head groups, no slower on all; for
    // lone heads (16 over 1,024 positions, eight nodes a token) the
    // nodes' cache read went from 71 to 78 GB/s on 8 threads and from
    // 14 to 16 GB/s on one (medians of alternating rounds).
    const bool side_by_side = !masked || shared;
    const bool raw          = src.vtype == DADE_TYPE_F16 || src.vtype == DADE_TYPE_F32;
    const bool paired       = na == np && side_by_side && raw && kbytes == vbytes;
    const void * kvahead[2 * BLOCK];
    for (int t = 0; paired && t < np; ++t) {
        kvahead[2 * t]     = kahead[t];
        kvahead[2 * t + 1] = vahead[t];
    }
    // A group's rows are a short piece of every cache row (128 bytes every
    // 512 for the 1.1B model's four key/value heads of 64), so they fall in
    // a fraction of the first-level cache's sets: the key rows fetched a
    // block ago have mostly been pushed back to the second level by the
    // values and the rows ahead that came after them. Requested again
    // here, all at once, they come back while the first products run
    // instead of one miss at a time as the products reach them. In the
    // 1.1B model's decode on 4 threads (tokens alternating in one process)
    // the attention took 1-8% less time this way; the values requested
    // again as well were no faster, and on one thread the step did not
    // change, so a thread alone is left as it was.
    if (g > 1 && nth > 1) {
        fetch_rows(krow, np, kbytes);
    }
#if DADE_OPS_HAVE_AVX2
    if (side_by_side && g > 4 && sc.softcap == 0.0f && src.k_f16 && src.vtype == DADE_TYPE_F16 && src.DK % 16 == 0 &&
        use_avx512()) {
        // the block in one call: the scores formed as the products of
        // each pair of positions are reduced, the steps two positions a
        // vector (see group_heads_block)
        x86::group_block b;
        float            M[MAX_HEADS], S[MAX_HEADS];
        float *          acc[MAX_HEADS];
        for (int h = 0; h < g; ++h) {
            M[h]   = hs[h].M;
            S[h]   = hs[h].S;
            acc[h] = hs[h].acc;
        }
        b.DK    = src.DK;
        b.DV    = DV;
        b.g     = g;
        b.n     = np;
        b.k     = krow;
        b.v     = (const dade_fp16_t * const *) vrow;
        b.q     = qrow;
        b.scale = sc.scale;
        b.mask  = masked ? m0 : NULL;
        b.M     = M;
        b.S     = S;
        b.acc   = acc;
        if (na == np) {
            b.k_ahead = paired ? kvahead : kahead;
            b.v_ahead = paired ? kvahead + np : vahead;
        } else {
            fetch_rows(kahead, na, kbytes);
            fetch_rows(vahead, na, vbytes);
        }
        avx512::group_heads_block(b);
        for (int h = 0; h < g; ++h) {
            hs[h].M = M[h];
            hs[h].S = S[h];
        }
        return;
    }
#endif
    for (int h = 0; h < g; h += 4) {
        const void * const * ka = h == 0 && na == np ? (paired ? kvahead : kahead) : NULL;
        dot_keys(src.DK, krow, np, src.k_f16, qrow + h, std::min(4, g - h), dot + h, ka);
    }
    if (na < np) {
        fetch_rows(kahead, na, kbytes);
    }
    // f16 value rows of heads that share the mask are widened as they
    // are accumulated; other rows not in f32 go through vbuf
    if (src.vtype != DADE_TYPE_F32 && !(side_by_side && src.vtype == DADE_TYPE_F16)) {
        float * vbuf = bs.vbuf((int64_t) B * DV);
        for (int t = 0; t < np; ++t) {
            float * out = vbuf + (int64_t) t * DV;
            if (src.vtype == DADE_TYPE_F16) {
                dade_cpu_fp16_to_fp32((const dade_fp16_t *) vrow[t], out, DV);
            } else {
                src.v_to_float(vrow[t], out, DV);
            }
            vrow[t] = out;
        }
    }

    if (side_by_side) {
        // every head sees the same positions: their soft-max steps go
        // side by side, one head per lane
        float ms8[BLOCK * 8], vs8[BLOCK * 8], M[8], S[8];
        for (int h = 0; h < 8; ++h) {
            M[h] = h < g ? hs[h].M : 0.0f;
            S[h] = h < g ? hs[h].S : 0.0f;
        }
        if (sc.softcap != 0.0f) {
            for (int t = 0; t < np; ++t) {
                for (int h = 0; h < g; ++h) {
                    sc8[t * 8 + h] = sc.score(dot[t * 8 + h], masked ? m0[t] : 0.0f);
                }
            }
            online_steps_heads(np, g, sc8, M, S, ms8, vs8);
        } else {
            // the scores formed as the steps read the products (all eight
            // lanes: those of absent heads hold 0 products and stay
            // numbers): a pass of their own in this file's plain code took
            // about as long as the steps (0.30 against 0.31 ns a head and
            // position for eight heads of 64, AVX-512 forms)
            online_steps_scores(np, g, dot, sc.scale, masked ? m0 : NULL, M, S, ms8, vs8);
        }
        float * acc[8];
        for (int h = 0; h < g; ++h) {
            acc[h]  = hs[h].acc;
            hs[h].M = M[h];
            hs[h].S = S[h];
        }
        const void * const * va = na == np && raw ? (paired ? kvahead + np : vahead) : NULL;
        if (na < np || va == NULL) {
            fetch_rows(vahead, na, vbytes);
        }
        if (src.vtype == DADE_TYPE_F16) {
            acc_rows_heads_f16(DV, g, acc, (const dade_fp16_t * const *) vrow, ms8, vs8, np, va);
        } else {
            acc_rows_heads(DV, g, acc, vrow, ms8, vs8, np, va);
        }
        return;
    }
    for (int h = 0; h < g; ++h) {
        head_state &  st = hs[h];
        float         score[BLOCK], ms[BLOCK], vs[BLOCK];
        const float * vlive[BLOCK];
        int           nl = 0;
        for (int t = 0; t < np; ++t) {
            const float m = masked ? mv[shared ? 0 : h][t] : 0.0f;
            if (m != -INFINITY) {
                score[nl]   = sc.score(dot[t * 8 + h], m);
                vlive[nl++] = vrow[t];
            }
        }
        if (nl > 0) {
            online_steps(nl, score, st.M, st.S, ms, vs);
            acc_rows(DV, st.acc, vlive, ms, vs, nl);
        }
    }
    fetch_rows(vahead, na, vbytes);
}

// Positions [ic0, ic1) for the g heads of hs, a group alone (see group_walk).
void attend_positions(const kv_rows_of_head & src, const fattn_scores & sc, head_state * hs, int g, int64_t ic0,
                      int64_t ic1, int nth, const next_range & then = { NULL, 0, 0 }) {
    block_scratch bs;
    group_walk    w;
    w.start(src, sc, hs, g, ic0, ic1, nth, then);
    while (!w.done()) {
        w.step(bs, NULL);
    }
}

} // namespace

// Row kernel: query rows [ir0, ir1) over cache positions (or row-list
// entries) [ic_start, ic_end), written normalised into dst, or with
// partials as each row's record (M, S, then the DV unnormalised
// accumulator values) at partials + ir * partial_stride. (The key split
// keeps the same per-row sequence in split_range, with its records as the
// accumulators.)
void dade_compute_forward_flash_attn_ext_f16_one_chunk(const struct dade_compute_params * params,
                                                       struct dade_tensor * dst, int ir0, int ir1, int64_t ic_start,
                                                       int64_t ic_end, float * partials, int64_t partial_stride) {
    const struct dade_tensor * q       = dst->src[0];
    const struct dade_tensor * k       = dst->src[1];
    const struct dade_tensor * v       = dst->src[2];
    const struct dade_tensor * mask    = dst->src[3];
    const struct dade_tensor * sinks   = dst->src[4];
    const struct dade_tensor * kv_rows = dst->src[5];

    check_shapes(dst);

    const auto [DK, DV, N, neq2, rk2, rk3, rv2, rv3] = dims_of(dst);
    const fattn_scores sc(dst);

    DADE_ASSERT((unsigned) k->type < DADE_TYPE_COUNT && "fattn: unsupported K-type");
    DADE_ASSERT((unsigned) v->type < DADE_TYPE_COUNT && "fattn: unsupported V-type");
    const enum dade_type    k_vec_dot_type = dade_get_type_traits_cpu(k->type)->vec_dot_type;
    const dade_from_float_t q_to_vec_dot   = dade_get_type_traits_cpu(k_vec_dot_type)->from_float;
    const dade_vec_dot_t    kq_vec_dot     = dade_get_type_traits_cpu(k->type)->vec_dot;
    const dade_to_float_t   v_to_float     = dade_get_type_traits(v->type)->to_float;
    DADE_ASSERT(q_to_vec_dot != NULL && "fattn: unsupported K-type");
    // a key type whose table has a query converter but no dot product
    // (q8_1, q8_K, the integer types, f64) is no valid key either
    DADE_ASSERT(kq_vec_dot != NULL && "fattn: unsupported K-type");
    DADE_ASSERT((v->type == DADE_TYPE_F32 || v_to_float != NULL) && "fattn: unsupported V-type");
    if (ir0 >= ir1) {
        return;
    }

    float * scratch = (float *) params->wdata + (int64_t) params->ith * row_scratch_floats(DK, DV);
    float * VKQ32   = scratch;          // accumulator, DV floats
    float * V32     = scratch + DV;     // value row converted to f32
    void *  Q_q     = scratch + 2 * DV; // query row in the dot product's operand type

    const bool      v_f16 = v->type == DADE_TYPE_F16;
    const bool      v_f32 = v->type == DADE_TYPE_F32;
    const value_acc acc;
    // f16 and f32 keys go through blocks of positions; the others one
    // position at a time through their type's dot product
    const bool k_blocks = k->type == DADE_TYPE_F16 || k->type == DADE_TYPE_F32;

    for (int ir = ir0; ir < ir1; ++ir) {
        const int64_t iq3 = ir / (neq2 * N);
        const int64_t iq2 = (ir - iq3 * neq2 * N) / N;
        const int64_t iq1 = (ir - iq3 * neq2 * N) % N;

        const float slope = sc.ab.slope((uint32_t) iq2);

        float S = 0.0f;
        float M = -INFINITY;
        memset(VKQ32, 0, (size_t) DV * sizeof(float));

        const dade_fp16_t * mp =
            mask ? (const dade_fp16_t *) ((const char *) mask->data + iq1 * mask->nb[1] +
                                          (iq2 % mask->ne[2]) * mask->nb[2] + (iq3 % mask->ne[3]) * mask->nb[3])
                 : NULL;

        const int64_t ik2 = iq2 / rk2, ik3 = iq3 / rk3;
        const int64_t iv2 = iq2 / rv2, iv3 = iq3 / rv3;

        const float * pq = (const float *) ((const char *) q->data + iq1 * q->nb[1] + iq2 * q->nb[2] + iq3 * q->nb[3]);
        q_to_vec_dot(pq, Q_q, DK);

        const int32_t * rows = kv_rows ? (const int32_t *) ((const char *) kv_rows->data + iq3 * kv_rows->nb[1]) : NULL;

        const char * kbase = (const char *) k->data + ik2 * k->nb[2] + ik3 * k->nb[3];
        const char * vbase = (const char *) v->data + iv2 * v->nb[2] + iv3 * v->nb[3];

        if (k_blocks) {
            const kv_rows_of_head src = { kbase, k->nb[1], k->type == DADE_TYPE_F16, vbase, v->nb[1], v->type,
                                          v_to_float, rows, k, v, DK, DV };
            head_state hs = { pq, mp, slope, M, S, VKQ32, NULL };
            attend_positions(src, sc, &hs, 1, ic_start, ic_end, params->nth);
            M = hs.M;
            S = hs.S;
        }
        for (int64_t ic = k_blocks ? ic_end : ic_start; ic < ic_end; ++ic) {
            const float mv = mp ? slope * dade_table_f32_f16[mp[ic]] : 0.0f;
            if (mv == -INFINITY) {
                continue;
            }
            int64_t row = ic;
            if (rows != NULL) {
                row = (int64_t) rows[ic];
                if (row < 0) {
                    continue;
                }
                // an entry past the cache would read outside the keys
                DADE_ASSERT(row < k->ne[1] && row < v->ne[1]);
            }

            float dot;
            kq_vec_dot((int) DK, &dot, 0, kbase + row * k->nb[1], 0, Q_q, 0, 1);
            const float vs = online_step(sc.score(dot, mv), M, S, DV, VKQ32);

            const char * vrow = vbase + row * v->nb[1];
            if (v_f16) {
                acc.f16(DV, VKQ32, (const dade_fp16_t *) vrow, vs);
            } else if (v_f32) {
                acc.f32(DV, VKQ32, (const float *) vrow, vs);
            } else {
                v_to_float(vrow, V32, DV);
                acc.f32(DV, VKQ32, V32, vs);
            }
        }

        if (sinks != NULL && ic_start == 0) {
            add_sink(((const float *) sinks->data)[iq2], M, S, DV, VKQ32);
        }

        if (partials != NULL) {
            float * rec = partials + (int64_t) ir * partial_stride;
            rec[0]      = M;
            rec[1]      = S;
            memcpy(rec + 2, VKQ32, (size_t) DV * sizeof(float));
            continue;
        }
        const float S_inv = S == 0.0f ? 0.0f : 1.0f / S;
        dade_ops_scale_row(DV, VKQ32, VKQ32, S_inv);
        // DV floats: the accumulator holds no more, whatever dst's row stride
        memcpy((char *) dst->data + ((iq3 * N + iq1) * dst->ne[1] + iq2) * dst->nb[1], VKQ32,
               (size_t) DV * sizeof(float));
    }
}

namespace {

// The key split's work is cut into units: one head group (the heads that
// read one key/value head) over one task's range of cache positions. A
// unit writes the unnormalised records (M, S, accumulator) of its heads for
// its range, and the records of a range are what they are whichever task
// computes them; so the units are handed out to whichever task asks first,
// and a task that starts late or loses its processor leaves its share to
// the others instead of holding up the node.
//
// Units are numbered by head group first and range second: the units
// computed at the same moment are one group's ranges, whose records lie
// apart, rather than one range's groups, whose records lie side by side and
// share a cache line at each boundary. Numbered range first, the tasks
// wrote the shared lines in turn at every block of positions (16 lone heads
// over 1,024 positions on 8 threads: 7% longer per node).
//
// The ranges are fixed by the node and the thread count alone: a single
// row's positions cut into nth ranges of ceil(nek1 / nth), whose records
// are folded in range order, so that each head's bits are those of that
// cut and merge whichever task computes which unit; several rows (a
// draft's verification) one range, each head's record the row kernel's
// pass over every position, normalised by the task that computes it.
//
// With two head groups or more per task, or exactly one, a task takes whole
// head groups (whole): it walks their ranges one after the other, as one
// thread walks them, keeps their records in lines of its own, folds them in
// range order and writes the heads' rows, and no task waits for another's
// records. Each range's records across the tasks would wait for a merge
// over all: the 1.1B model's four groups over 768 positions (640 open) on 4
// threads took 16.2-16.7 us a node from the caches in units of a range,
// 14.2-15.0 whole, against 13.1-13.5 for one range of every position
// (other bits). Cut into ranges across the tasks, a task's reads restart
// at every unit: 16 lone heads over 1,024 positions on 8 threads read the
// cache at 104-107 GB/s whole against 98-102 in ranges (three of five
// alternating rounds).
//
// Otherwise (fewer groups than tasks) a unit is some groups over one range,
// its records merged across the tasks; where the ranges hold unequal numbers
// of open positions a range's groups may be cut finer than its task's share
// (see side_per_unit).
//
// Where the key/value heads' rows of a position lie in one cache row (a
// model's cache), a unit takes the groups of its range it holds (with one
// range, its task's share of the groups) and walks them side by side (see
// split_band). There a task that took the next unit as its current one
// starts would take another task's only unit: the next is taken early only
// where there are two units or more per task.
struct split_units {
    const struct dade_compute_params * params;
    struct dade_tensor *               dst;
    float *                            partials;
    std::vector<int64_t>               bounds; // range t: positions [bounds[t], bounds[t + 1])
    int64_t                            n_groups; // head groups
    int64_t                            per_unit; // head groups per unit
    int64_t                            n_ranges; // ranges that hold positions
    int64_t                            n_units;
    std::vector<int64_t>               starts; // first split head of each group, then their count
    bool                               side = false; // a unit's groups walked side by side
    bool                               lone = false; // a unit's lone heads walked as one (lone_unit)
    int64_t                            n_sh = 0, DV = 0;
    // Where a task walks every range of its groups, the records of the
    // heads [local_h0, local_h0 + local_heads) it walks, range after range,
    // in lines of its own: in the records of every task those lines were
    // last read and written by whichever task took the groups the node
    // before, and each record's store waited for them.
    float *                            local = NULL;
    int64_t                            local_h0 = 0, local_heads = 0;
    // Key products handed over (see key_help), or none: each range's block
    // states (help_stride a range) and the products of its blocks
    // (help_blocks a range).
    int32_t *                          help_states = NULL;
    float *                            help_dots   = NULL;
    int64_t                            help_blocks = 0, help_stride = 0;
    // the range this task took by its thread's place (see
    // flash_attn_key_split), whose first keys it may have asked for
    int64_t                            placed = -1;

    // the record of split head h for range t
    float * record(int64_t t, int64_t h) const {
        if (local != NULL) {
            return local + (t * local_heads + h - local_h0) * (DV + 2);
        }
        return partials + (t * n_sh + h) * (DV + 2);
    }

    int64_t units_per_range() const { return (n_groups + per_unit - 1) / per_unit; }
    int64_t range_of(int64_t u) const { return u % n_ranges; }
    int64_t group_of(int64_t u) const { return u / n_ranges * per_unit; }
    // the first head of unit u's groups (u up to the unit count), one range
    int64_t head_of_unit(int64_t u) const { return starts[(size_t) std::min(u * per_unit, n_groups)]; }
};

// The record of split head h for range t.
inline const float * record_of(const struct dade_tensor * dst, const float * partials, int64_t t, int64_t h) {
    const int64_t DV   = dst->src[2]->ne[0];
    const int64_t n_sh = dst->src[0]->ne[2] * dst->src[0]->ne[1];
    return partials + (t * n_sh + h) * (DV + 2);
}

// True when the node's mask opens at most a bound of positions well below
// the cache's (a top-k selection), in one row that every head shares.
bool sparse_mask(const struct dade_tensor * dst) {
    const struct dade_tensor * mask = dst->src[3];
    const int32_t              kmax = dade_get_op_params_i32(dst, 4);
    return mask != NULL && mask->type == DADE_TYPE_F16 && mask->ne[2] == 1 && kmax > 0 &&
           2 * (int64_t) kmax <= dst->src[1]->ne[1];
}

// Where split head h0's group reads its keys and values.
kv_rows_of_head rows_of_group(const struct dade_tensor * dst, int64_t h0) {
    const struct dade_tensor * k = dst->src[1];
    const struct dade_tensor * v = dst->src[2];
    const auto [DK, DV, N, neq2, rk2, rk3, rv2, rv3] = dims_of(dst);
    const int64_t h = h0 % neq2;
    kv_rows_of_head r{ (const char *) k->data + (h / rk2) * k->nb[2], k->nb[1], k->type == DADE_TYPE_F16,
                       (const char *) v->data + (h / rv2) * v->nb[2], v->nb[1], v->type, NULL, NULL,
                       k, v, DK, DV };
    r.sparse = sparse_mask(dst);
    return r;
}

// A task's own accumulators for the heads of a band or group, where they
// fit: the records lie in lines that other tasks read in the last merge, so
// each store to them waits for those copies to go, and the task pays that
// once per record line when the values are copied over as the range ends,
// rather than at every block's accumulation. On the 1.1B model's decode at
// 15 threads (32 heads over 38-43 positions a task) a unit took 7.2 us
// where it took 10.0 with the attention's rows in the caches.
constexpr int64_t OWN_ACC_FLOATS = 8192;

// Requests for writing the record lines that a unit's heads copy their
// accumulators to as its range ends, a share at each step of its walk: the
// lines were read by other processors in the last merge, and their copies
// there must go before a store can land. Requested as the range ends, the
// copy of 32 records (the 1.1B model's heads, 8.4 KB) waited 1.3-1.7 us for
// them on 8 threads; requested over the walk, 0.4 us, and the steps took no
// longer (the node with other weights streamed between nodes 18.0-18.5 us
// against 19.2-19.9, in turns).
struct record_claims {
    uintptr_t line = 0; // the first line of the records
    int64_t   lines = 0, steps = 1;

    // the records of heads [h0, h1) of range t, over a walk of `steps` steps
    record_claims(const split_units & su, int64_t t, int64_t h0, int64_t h1, int64_t steps_) {
        const uintptr_t a = (uintptr_t) su.record(t, h0);
        const uintptr_t e = (uintptr_t) su.record(t, h1);
        line              = a & ~(uintptr_t) 63;
        lines             = h1 > h0 ? (int64_t) ((e - line + 63) / 64) : 0;
        steps             = std::max<int64_t>(1, steps_);
    }

    // step i's share of the lines
    void at(int64_t i) const {
        for (int64_t l = lines * i / steps; l < lines * (i + 1) / steps; ++l) {
            claim_line((const void *) (line + 64 * (uintptr_t) l));
        }
    }
};

// The states of heads [h0, h1) of one group for range t, accumulating in
// own (DV floats a head) where given, else in place in their records.
void start_heads(const split_units & su, const fattn_scores & sc, int64_t h0, int64_t h1, int64_t t,
                 head_state * hs, float * own) {
    const struct dade_tensor * dst  = su.dst;
    const struct dade_tensor * q    = dst->src[0];
    const struct dade_tensor * mask = dst->src[3];
    const int64_t              DV   = dst->src[2]->ne[0];
    const int64_t              neq2 = q->ne[2];
    for (int64_t h = h0; h < h1; ++h) {
        head_state &  st  = hs[h - h0];
        const int64_t iq1 = h / neq2, iq2 = h % neq2;
        st.q = (const float *) ((const char *) q->data + iq1 * q->nb[1] + iq2 * q->nb[2]);
        st.mask  = mask ? (const dade_fp16_t *) ((const char *) mask->data + iq1 * mask->nb[1] +
                                                 (iq2 % mask->ne[2]) * mask->nb[2])
                        : NULL;
        st.slope = sc.ab.slope((uint32_t) iq2);
        st.M     = -INFINITY;
        st.S     = 0.0f;
        st.rec   = su.record(t, h);
        st.acc   = own != NULL ? own + (h - h0) * DV : st.rec + 2;
        memset(st.acc, 0, (size_t) DV * sizeof(float));
    }
}

// The records of heads [h0, h1) for a range that starts at kv0, once its
// positions are done.
void finish_heads(const split_units & su, int64_t h0, int64_t h1, int64_t kv0, head_state * hs) {
    const struct dade_tensor * sinks = su.dst->src[4];
    const int64_t              DV    = su.dst->src[2]->ne[0];
    const int64_t              neq2  = su.dst->src[0]->ne[2];
    for (int64_t h = h0; h < h1; ++h) {
        head_state & st = hs[h - h0];
        if (sinks != NULL && kv0 == 0) {
            add_sink(((const float *) sinks->data)[h % neq2], st.M, st.S, DV, st.acc);
        }
        st.rec[0] = st.M;
        st.rec[1] = st.S;
        if (st.acc != st.rec + 2) {
            memcpy(st.rec + 2, st.acc, (size_t) DV * sizeof(float));
        }
    }
}

// Heads [h0, h1) of one group over ranges [t0, t1), one after the other,
// written as the records of each range; `then` names the positions visited
// after the last. The
// heads that read one key/value head go through the positions together, so
// each key and value row is read once per group rather than once per head;
// each head's own sequence of operations is the row kernel's, position
// after position.
void split_group(const split_units & su, int64_t h0, int64_t h1, int64_t t0, int64_t t1, const next_range & then) {
    const fattn_scores    sc(su.dst);
    head_state            hs[MAX_HEADS];
    float                 own[OWN_ACC_FLOATS];
    const bool            fits = (h1 - h0) * su.DV <= OWN_ACC_FLOATS;
    const kv_rows_of_head src  = rows_of_group(su.dst, h0);
    for (int64_t t = t0; t < t1; ++t) {
        const int64_t kv0 = su.bounds[(size_t) t];
        start_heads(su, sc, h0, h1, t, hs, fits ? own : NULL);
        const next_range on = t + 1 < t1 ? next_range{ &src, su.bounds[(size_t) t + 1], su.bounds[(size_t) t + 2] }
                                         : then;
        attend_positions(src, sc, hs, (int) (h1 - h0), kv0, su.bounds[(size_t) t + 1], su.params->nth, on);
        finish_heads(su, h0, h1, kv0, hs);
    }
}

// Head groups walked side by side, at most.
constexpr int SIDE_GROUPS = 8;

// Groups [ga, gb) over range t walked side by side: a block of positions of
// each group in turn, then the next block (see split_units). The step after
// step i (block i / n of group ga + i % n, n = gb - ga) is i + 1.
struct side_band {
    int64_t ga = 0, gb = 0, t = 0, kv0 = 0, kv1 = 0;
    int     B = 1;

    int64_t groups() const { return gb - ga; }
    int64_t blocks() const { return (kv1 - kv0 + B - 1) / B; }
    int64_t steps() const { return groups() * blocks(); }
};

// The band of unit u that starts at group ga: the groups that follow it in
// the unit with the same block, up to SIDE_GROUPS.
side_band band_at(const split_units & su, int64_t u, int64_t ga) {
    const int64_t DV  = su.dst->src[2]->ne[0];
    const int64_t g1  = std::min(su.group_of(u) + su.per_unit, su.n_groups);
    const auto    len = [&](int64_t gi) {
        return block_of((int) (su.starts[(size_t) gi + 1] - su.starts[(size_t) gi]), DV, true, su.params->nth);
    };
    side_band     b;
    b.ga  = ga;
    b.gb  = ga + 1;
    b.t   = su.range_of(u);
    b.kv0 = su.bounds[(size_t) b.t];
    b.kv1 = su.bounds[(size_t) b.t + 1];
    b.B   = len(ga);
    while (b.gb < g1 && b.gb - ga < SIDE_GROUPS && len(b.gb) == b.B) {
        ++b.gb;
    }
    return b;
}

// The rows of step i of band b (nothing past its last step), at most n
// positions, into a; src: the rows of the band's groups.
void rows_of_step(const side_band & b, const kv_rows_of_head * src, int64_t i, int n, rows_ahead & a) {
    a.n = 0;
    if (i >= b.steps()) {
        return;
    }
    const kv_rows_of_head & r  = src[i % b.groups()];
    const int64_t           p0 = b.kv0 + i / b.groups() * b.B;
    a.n                        = (int) std::min<int64_t>({ (int64_t) n, (int64_t) b.B, b.kv1 - p0 });
    for (int j = 0; j < a.n; ++j) {
        a.k[j] = r.kbase + (p0 + j) * r.nbk1;
        a.v[j] = r.vbase + (p0 + j) * r.nbv1;
    }
}

// Band b of a unit, with the band `after` (none: steps() == 0) visited
// next. Each step requests the rows of a later one: the following group's
// rows of the same positions, which lie beside its own in the cache's rows,
// or the first group's of the next block. Requested a block of its own
// group ahead instead (four steps on), the 1.1B model's attention from
// memory took 6% longer on one thread and 8% on four (three alternating
// rounds), likely because one group's rows of a block, 512 bytes apart,
// fall in a quarter of the first-level cache's sets, the very sets of the
// group's next block. With three groups or more a step requests the rows
// two steps on (still another group's, or the next block's first): GPT-2's
// three lone heads a task on 4 threads read their 2 MB a layer from memory
// in 26.3-26.7 us against 30.4-31.5 one step on (30.9-31.0 against 32.7 in
// the AVX2 forms), while three steps on (the same group's next block) took
// 41 (alternating rounds). A thread alone requests one step on whatever
// the groups: in the 1.1B model's decode on one thread, two steps on, a
// band's second step met its rows from memory (1.7 us where a step takes
// about 0.53) and the later steps took 304 + 240 ns a block of 32
// positions (products and steps, value sums) against 294 + 226 one step
// on; the attention a token 0.963-0.982 ms against 0.992-0.999 (AVX2
// forms 1.495-1.503 against 1.517-1.561), three and four steps on 1.03 and
// 1.05-1.07 (tokens of separate processes in turn).
constexpr int SIDE_AHEAD_GROUPS = 3;

void split_band(const split_units & su, const side_band & b, const side_band & after) {
    const fattn_scores sc(su.dst);
    const int          n = (int) b.groups();
    head_state         hs[SIDE_GROUPS][MAX_HEADS];
    group_walk         w[SIDE_GROUPS];
    kv_rows_of_head    src[SIDE_GROUPS];
    float              own[OWN_ACC_FLOATS];
    const int64_t      DV    = su.dst->src[2]->ne[0];
    const int64_t      first = su.starts[(size_t) b.ga];
    const bool         fits  = (su.starts[(size_t) b.gb] - first) * DV <= OWN_ACC_FLOATS;
    for (int j = 0; j < n; ++j) {
        const int64_t h0 = su.starts[(size_t) (b.ga + j)];
        const int64_t h1 = su.starts[(size_t) (b.ga + j) + 1];
        src[j]           = rows_of_group(su.dst, h0);
        start_heads(su, sc, h0, h1, b.t, hs[j], fits ? own + (h0 - first) * DV : NULL);
        w[j].start(src[j], sc, hs[j], (int) (h1 - h0), b.kv0, b.kv1, su.params->nth, { NULL, 0, 0 }, true);
    }
    // steps on whose rows a step requests
    const int64_t   d = n >= SIDE_AHEAD_GROUPS && su.params->nth > 1 ? 2 : 1;
    kv_rows_of_head after_src[2]; // the next band's first groups
    for (int64_t j = 0; j < std::min<int64_t>(2, after.groups()) && after.steps() > 0; ++j) {
        after_src[j] = rows_of_group(su.dst, su.starts[(size_t) (after.ga + j)]);
    }
    block_scratch       bs;
    rows_ahead          ahead;
    const record_claims claims(su, b.t, first, fits ? su.starts[(size_t) b.gb] : first, b.steps());
    for (int64_t i = 0; i < b.steps(); ++i) {
        group_walk & wj = w[i % n];
        claims.at(i);
        if (wj.done()) {
            continue; // gathered under a sparse mask: fewer blocks than the positions make
        }
        if (i + d < b.steps()) {
            rows_of_step(b, src, i + d, wj.block(), ahead);
        } else {
            // the next band's step i + d - steps: its first group's or,
            // with one group, its second block
            rows_of_step(after, after_src, i + d - b.steps(), wj.block(), ahead);
        }
        wj.step(bs, &ahead);
    }
    for (int j = 0; j < n; ++j) {
        DADE_ASSERT(w[j].done());
        finish_heads(su, su.starts[(size_t) (b.ga + j)], su.starts[(size_t) (b.ga + j) + 1], b.kv0, hs[j]);
    }
}

// Lone heads (one query head a key/value head, as GPT-2's twelve) whose
// rows of a position lie side by side in a model's cache row: one walk
// over the range for up to LONE_HEADS of them, each block reading whole
// cache rows (see lone_heads_block), where the groups walked side by side
// take a block of each head in turn and pay a block's fixed cost per head.
// Each head keeps the bits of its walk alone. The portable form walks the
// groups side by side.
constexpr int LONE_HEADS = 16;
constexpr int LONE_BLOCK = 32; // positions per block
// Blocks of a range's first keys that its thread asks for while it waits
// for the node (dade_flash_attn_share_head). GPT-2's decode on 4 threads,
// tokens taking either form in turn in one process: a task 25.6 us against
// 26.6 with none asked; one block and four were not told apart from two.
constexpr int FIRST_BLOCKS_AHEAD = 2;
// Fewer heads a unit walk side by side as groups: a block's soft-max steps
// and bookkeeping cost the same for any number of heads, and GPT-2's three
// heads a task on 4 threads took 6% longer walked as one. Such a node goes
// by range where it can (see lone_ranges).
constexpr int LONE_MIN_HEADS = 8;

// Whether n lone heads on nth tasks go by range: each unit every head over
// one range, walked as one (lone_unit), the records merged across the
// tasks, where by head a task's few heads walk as groups side by side over
// every range and read a piece of each cache row (GPT-2's three heads on 4
// threads: 384 of a position's 1,536 key bytes, a run of six lines every
// 24). The ranges and their fold in range order are the same either way,
// and so are the bits.
bool lone_ranges(int64_t n, int nth) {
    return n >= LONE_MIN_HEADS && n < LONE_MIN_HEADS * (int64_t) nth;
}

// Whether the node's lone heads take lone_band: keys and values of one type
// (f16 or f32) in rows of whole vectors, scores without a cap, one mask row
// and slope for every head, no sparse selection.
bool takes_lone_band(const struct dade_tensor * dst, bool side) {
#if DADE_OPS_HAVE_AVX2
    const struct dade_tensor * k    = dst->src[1];
    const struct dade_tensor * v    = dst->src[2];
    const struct dade_tensor * mask = dst->src[3];
    const auto [DK, DV, N, neq2, rk2, rk3, rv2, rv3] = dims_of(dst);
    return side && dade_ops_use_avx2() && rk2 == 1 && rv2 == 1 && k->type == v->type &&
           (k->type == DADE_TYPE_F16 || k->type == DADE_TYPE_F32) && DK % 16 == 0 && DV % 16 == 0 &&
           dade_get_op_params_f32(dst, 2) == 0.0f && dade_get_op_params_f32(dst, 1) == 0.0f &&
           (mask == NULL || (mask->type == DADE_TYPE_F16 && mask->ne[2] == 1)) && !sparse_mask(dst);
#else
    (void) dst;
    (void) side;
    return false;
#endif
}

#if DADE_OPS_HAVE_AVX2
// Key products handed over. A single row's ranges are fixed by the node and
// the thread count, and a padded cache's open positions fill only some of
// them (the decode's 768 positions on 4 threads, 513 to 640 open: three
// ranges of 192 and one of 1 to 64, or three alone), so with one unit a
// range a task has little or nothing to read while the others walk 192
// positions (GPT-2 on 4 threads in the decode: 29 us against 3-8). Cut by
// heads instead, the units read pieces of every cache row, whose lines come
// in slower (walks of 24-30 us, the node 7% slower in the decode). A
// block's key products do not depend on the walk before it: a task without
// a unit left makes those of the last blocks of the others' ranges,
// reading whole key rows, and the range's own task, coming to such a
// block, takes them and reads only its values. They are the same products
// in the same tiles (see lone_heads_dots), so the bits do not change.
//
// Each block of a range has a state: offered, the range's own, taken by a
// helper, made. The range's task offers its blocks as it starts and claims
// each block as the block before it starts, before asking for its keys; a
// helper claims any offered block (a claim only two blocks or more ahead
// of the range's task made the attention 0.130-0.135 of the decode step
// against 0.122-0.130). A state left by another node's
// use of the work buffer is taken only where it holds the offer's value,
// and the products made are then this node's anyway.
enum : int32_t { BLOCK_OWN = 1, BLOCK_TAKEN = 2, BLOCK_MADE = 3, BLOCK_OFFERED = 0x4b0ffe12 };

// How long a range's task waits for a helper's products before making them
// itself: about three blocks' products from memory.
constexpr std::chrono::nanoseconds HELP_WAIT{ 8000 };

inline int32_t * block_states(const split_units & su, int64_t t) {
    return su.help_states != NULL ? su.help_states + t * su.help_stride : NULL;
}

inline float * block_dots(const split_units & su, int64_t t, int64_t i) {
    return su.help_dots + (t * su.help_blocks + i) * x86::lone_dots_floats(LONE_BLOCK);
}

inline bool claim_block(int32_t * st, int32_t to) {
    int32_t from = BLOCK_OFFERED;
    return __atomic_compare_exchange_n(st, &from, to, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
}

// True once a helper's products of the block are made, false when they are
// not within HELP_WAIT.
bool wait_made(const int32_t * st) {
    const auto t0 = std::chrono::steady_clock::now();
    for (uint32_t spins = 1;; ++spins) {
        if (__atomic_load_n(st, __ATOMIC_ACQUIRE) == BLOCK_MADE) {
            return true;
        }
        __builtin_ia32_pause();
        if (spins % 64 == 0 && std::chrono::steady_clock::now() - t0 > HELP_WAIT) {
            return false;
        }
    }
}

// A block of lone heads: its positions' rows and mask values, and the
// routines' fields that do not change along a range.
struct lone_rows {
    const char * krow[LONE_BLOCK], *vrow[LONE_BLOCK], *kahead[LONE_BLOCK], *vahead[LONE_BLOCK];
    float        mrow[TILE_KV], mv[LONE_BLOCK];

    // the positions of [ic, ic + n) the shared mask opens, in order, into
    // the rows of b (b.n), and the next block's rows ahead (b.na) up to kv1
    void at(x86::lone_block & b, const kv_rows_of_head & src, const dade_fp16_t * mask, float slope, int64_t ic,
            int n, int64_t kv1) {
        b.na = (int) std::max<int64_t>(0, std::min<int64_t>(LONE_BLOCK, kv1 - ic - LONE_BLOCK));
        for (int j = 0; j < b.na; ++j) {
            kahead[j] = src.kbase + (ic + LONE_BLOCK + j) * src.nbk1;
            vahead[j] = src.vbase + (ic + LONE_BLOCK + j) * src.nbv1;
        }
        const uint64_t live = mask != NULL ? mask_tile_row(n, mrow, mask + ic, slope)
                                           : (n == 64 ? ~(uint64_t) 0 : ((uint64_t) 1 << n) - 1);
        int np = 0;
        for (uint64_t bits = live; bits != 0; bits &= bits - 1) {
            const int j = __builtin_ctzll(bits);
            krow[np]    = src.kbase + (ic + j) * src.nbk1;
            vrow[np]    = src.vbase + (ic + j) * src.nbv1;
            mv[np]      = mask != NULL ? mrow[j] : 0.0f;
            ++np;
        }
        b.n       = np;
        b.k       = krow;
        b.v       = vrow;
        b.k_ahead = kahead;
        b.v_ahead = vahead;
        b.mask    = mask != NULL ? mv : NULL;
    }
};

// The fields of a lone block of heads [h0, h1) (their queries at q) that
// hold along a range.
x86::lone_block lone_fields(const split_units & su, const fattn_scores & sc, int64_t h0, int64_t h1,
                            const float * const * q) {
    const struct dade_tensor * k = su.dst->src[1];
    const struct dade_tensor * v = su.dst->src[2];
    x86::lone_block            b;
    b.DK    = k->ne[0];
    b.DV    = v->ne[0];
    b.H     = (int) (h1 - h0);
    b.f16   = k->type == DADE_TYPE_F16;
    b.hk    = k->nb[2];
    b.hv    = v->nb[2];
    b.q     = q;
    b.scale = sc.scale;
    // the heads' rows of a position, the first line to the last
    b.span = std::max((size_t) (b.H - 1) * b.hk + (size_t) dade_row_size(k->type, b.DK),
                      (size_t) (b.H - 1) * b.hv + (size_t) dade_row_size(v->type, b.DV));
    return b;
}

// Lone heads [h0, h1) of one query row over range t, positions [kv0, kv1).
void lone_band(const split_units & su, int64_t h0, int64_t h1, int64_t t, int64_t kv0, int64_t kv1) {
    const fattn_scores         sc(su.dst);
    const int64_t              DV = su.dst->src[2]->ne[0];
    head_state                 hs[LONE_HEADS];
    float                      own[OWN_ACC_FLOATS];
    const bool                 fits = (h1 - h0) * DV <= OWN_ACC_FLOATS;
    start_heads(su, sc, h0, h1, t, hs, fits ? own : NULL);
    const int                 H   = (int) (h1 - h0);
    const kv_rows_of_head     src = rows_of_group(su.dst, h0);
    const float *             q[LONE_HEADS];
    float *                   acc[LONE_HEADS];
    float                     M[LONE_HEADS], S[LONE_HEADS];
    for (int h = 0; h < H; ++h) {
        q[h]   = hs[h].q;
        acc[h] = hs[h].acc;
        M[h]   = hs[h].M;
        S[h]   = hs[h].S;
    }
    const dade_fp16_t * mask  = hs[0].mask;
    const float         slope = hs[0].slope;
    static_assert(LONE_BLOCK <= TILE_KV && LONE_BLOCK <= MAX_STEPS, "a block's positions are bits of one word");
    lone_rows       rows;
    x86::lone_block b = lone_fields(su, sc, h0, h1, q);
    b.M               = M;
    b.S               = S;
    b.acc             = acc;
    // a range's blocks offered to helpers where its band holds every head
    const int64_t blocks = (kv1 - kv0 + LONE_BLOCK - 1) / LONE_BLOCK;
    int32_t *     st     = h0 == 0 && h1 == su.n_sh ? block_states(su, t) : NULL;
    if (st != NULL) {
        __atomic_store_n(st, BLOCK_OWN, __ATOMIC_RELAXED);
        for (int64_t i = 1; i < blocks; ++i) {
            __atomic_store_n(st + i, BLOCK_OFFERED, __ATOMIC_RELEASE);
        }
    }
    bool     mine   = true; // this block's products are this task's to make
    uint64_t handed = 0;
    const char * first[2 * LONE_BLOCK];
    const bool   first_values = t == su.placed && kv0 == su.bounds[(size_t) t];
    const record_claims claims(su, t, h0, fits ? h1 : h0, blocks);
    for (int64_t ic = kv0; ic < kv1; ic += LONE_BLOCK) {
        const int64_t i = (ic - kv0) / LONE_BLOCK;
        const int     n = (int) std::min<int64_t>(LONE_BLOCK, kv1 - ic);
        claims.at(i);
        // the next block's rows are asked for while this one is computed,
        // its keys where it is claimed for this task
        rows.at(b, src, mask, slope, ic, n, kv1);
        const bool next_mine = st == NULL || i + 1 >= blocks || claim_block(st + i + 1, BLOCK_OWN);
        if (!next_mine) {
            b.k_ahead = NULL;
        }
        b.nk = -1;
        if (i == 0 && first_values) {
            // the first block's keys were asked for before the node: its
            // values are asked for while its products run, before the next
            // block's keys
            int m = 0;
            for (int j = 0; j < b.n; ++j) {
                first[m++] = b.v[j];
            }
            for (int j = 0; b.k_ahead != NULL && j < b.na; ++j) {
                first[m++] = b.k_ahead[j];
            }
            b.k_ahead = first;
            b.nk      = m;
        }
        b.dots = !mine && wait_made(st + i) ? block_dots(su, t, i) : NULL;
        mine   = next_mine;
        handed += b.dots != NULL;
        if (b.n == 0) {
            fetch_rows((const void * const *) b.k_ahead, b.k_ahead != NULL ? b.na : 0, b.span);
            fetch_rows((const void * const *) b.v_ahead, b.na, b.span);
            continue;
        }
        if (use_avx512()) {
            avx512::lone_heads_block(b);
        } else {
            avx2::lone_heads_block(b);
        }
    }
    for (int h = 0; h < H; ++h) {
        hs[h].M = M[h];
        hs[h].S = S[h];
    }
    finish_heads(su, h0, h1, kv0, hs);
    if (handed > 0) {
        count_handed(handed);
    }
}
#endif

// The lone heads of unit u in bands of at most LONE_HEADS of one query row,
// of even sizes.
void lone_unit(const split_units & su, int64_t u) {
#if DADE_OPS_HAVE_AVX2
    const int64_t t    = su.range_of(u);
    const int64_t neq2 = su.dst->src[0]->ne[2];
    const int64_t g0   = su.group_of(u);
    const int64_t g1   = std::min(g0 + su.per_unit, su.n_groups);
    for (int64_t h = su.starts[(size_t) g0]; h < su.starts[(size_t) g1];) {
        const int64_t row_end = std::min(su.starts[(size_t) g1], (h / neq2 + 1) * neq2);
        const int64_t n       = row_end - h;
        const int64_t bands   = (n + LONE_HEADS - 1) / LONE_HEADS;
        const int64_t e       = h + (n + bands - 1) / bands;
        lone_band(su, h, e, t, su.bounds[(size_t) t], su.bounds[(size_t) t + 1]);
        h = e;
    }
#else
    (void) su;
    (void) u;
#endif
}

// Unit u and the n_walk - 1 units of its groups' next ranges, with unit
// `next` (or none past the last) visited after them: its groups one after
// the other, each over its ranges in turn and fetching ahead into the one
// after, or where the groups' rows share the cache's position rows, side
// by side, range after range.
void split_unit(const split_units & su, int64_t u, int64_t next, int64_t n_walk) {
    const int64_t t   = su.range_of(u);
    const int64_t kv0 = su.bounds[(size_t) t];
    const int64_t g0  = su.group_of(u);
    const int64_t g1  = std::min(g0 + su.per_unit, su.n_groups);
    if (su.lone && su.starts[(size_t) g1] - su.starts[(size_t) g0] >= LONE_MIN_HEADS) {
        for (int64_t i = 0; i < n_walk; ++i) {
            lone_unit(su, u + i);
        }
        return;
    }
    if (su.side && g1 - g0 > 1) {
        for (int64_t i = 0; i < n_walk; ++i) {
            const int64_t after_unit = i + 1 < n_walk ? u + i + 1 : next;
            for (side_band b = band_at(su, u + i, g0);;) {
                side_band after;
                if (b.gb < g1) {
                    after = band_at(su, u + i, b.gb);
                } else if (after_unit < su.n_units) {
                    after = band_at(su, after_unit, su.group_of(after_unit));
                }
                split_band(su, b, after);
                if (b.gb >= g1) {
                    break;
                }
                b = after;
            }
        }
        return;
    }
    for (int64_t gi = g0; gi < g1; ++gi) {
        // the next group of this unit, else the next unit's first
        int64_t ng = gi + 1, nt = t;
        if (ng == g1) {
            ng = next < su.n_units ? su.group_of(next) : -1;
            nt = next < su.n_units ? su.range_of(next) : 0;
        }
        kv_rows_of_head after;
        next_range      then = { NULL, 0, 0 };
        if (ng >= 0) {
            after = rows_of_group(su.dst, su.starts[(size_t) ng]);
            const kv_rows_of_head here = rows_of_group(su.dst, su.starts[(size_t) gi]);
            const int64_t         n0   = su.bounds[(size_t) nt];
            // the same rows again (heads of the next group that share them)
            // need no fetching
            if (after.kbase != here.kbase || after.vbase != here.vbase || n0 != kv0 || n_walk > 1) {
                then = { &after, n0, su.bounds[(size_t) nt + 1] };
            }
        }
        split_group(su, su.starts[(size_t) gi], su.starts[(size_t) gi + 1], t, t + n_walk, then);
    }
}

// One head of the key split's merge: the records of its ranges folded, in
// range order, into the accumulator acc (DV floats of the merging task's own
// scratch), then normalised and written to the head's row of dst. The range
// order fixes the result's bits. The rows of neighbouring heads are merged
// at the same moment by other tasks: folded in place in dst, ten passes over
// lines next to theirs, the merge of 16 heads on 8 threads took 12 us
// against 8 us folded in the task's own lines and written once (alternating
// runs).
struct head_fold {
    float * acc;
    int64_t DV;
    float   M = -INFINITY;
    float   S = 0.0f;

    head_fold() : acc(NULL), DV(0) {}
    head_fold(float * acc_, int64_t DV_) : acc(acc_), DV(DV_) { memset(acc, 0, (size_t) DV * sizeof(float)); }

    // the next range's record (M, S, then the DV values)
    void add(const float * rec) {
        const float Mt = rec[0];
        const float St = rec[1];
        if (St == 0.0f) {
            return;
        }
        const float Mnew = fmaxf(M, Mt);
        // one of the two factors is e^0 = 1, which needs no call
        const float da = M - Mnew;
        const float db = Mt - Mnew;
        const float a  = da == 0.0f ? 1.0f : expf(da);
        const float b  = db == 0.0f ? 1.0f : expf(db);
        merge_row(DV, acc, rec + 2, a, b);
        S = fmaf(St, b, S * a);
        M = Mnew;
    }

    // split head h's row of dst
    void write(struct dade_tensor * dst, int64_t h) {
        const int64_t neq2 = dst->src[0]->ne[2];
        if (S != 0.0f) {
            dade_ops_scale_row(DV, acc, acc, 1.0f / S);
        }
        memcpy((char *) dst->data + (h / neq2) * dst->nb[2] + (h % neq2) * dst->nb[1], acc,
               (size_t) DV * sizeof(float));
    }
};

void merge_head(const split_units & su, int64_t h, float * acc) {
    head_fold f(acc, su.DV);
    for (int64_t t = 0; t < su.n_ranges; ++t) {
        f.add(su.record(t, h));
    }
    f.write(su.dst, h);
}

// Requests range t's records of heads [h0, h0 + n) (none past the last).
// The empty volatile statement at its end keeps the requests (see
// fetch_rows): without it gcc 12 dropped every call, and the merge met
// each record from the core that wrote it one miss at a time.
void fetch_records(const split_units & su, int64_t t, int64_t h0, int64_t n) {
    const int64_t   n_sh = su.dst->src[0]->ne[2] * su.dst->src[0]->ne[1];
    const int64_t   h1   = std::min(h0 + n, n_sh);
    if (h0 >= h1) {
        return;
    }
    const uintptr_t a = (uintptr_t) record_of(su.dst, su.partials, t, h0);
    const uintptr_t e = (uintptr_t) record_of(su.dst, su.partials, t, h1);
    for (uintptr_t l = a & ~(uintptr_t) 63; l < e; l += 64) {
        __builtin_prefetch((const void *) l, 0, 3);
    }
    __asm__ volatile("");
}

// Requests every range's records of heads [h0, h0 + n).
void fetch_records(const split_units & su, int64_t h0, int64_t n) {
    for (int64_t t = 0; t < su.n_ranges; ++t) {
        fetch_records(su, t, h0, n);
    }
}

// How long a task that finished its positions waits for the others to share
// the merge: about the time the merge takes on one thread. Past it the task
// leaves, and the merge falls to those that remain.
constexpr std::chrono::nanoseconds MERGE_WAIT{ 10000 };

// True once the chunk counter reaches `target`, false when it has not
// within MERGE_WAIT.
bool wait_for_count(struct dade_threadpool * tp, int32_t target) {
    const auto t0 = std::chrono::steady_clock::now();
    for (uint32_t spins = 1;; ++spins) {
        if (dade_threadpool_chunk_get(tp) >= target) {
            return true;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (spins % 64 == 0 && std::chrono::steady_clock::now() - t0 > MERGE_WAIT) {
            return false;
        }
    }
}

// The key split's counter where every unit has a bit of its own: in the low
// take_bits the units taken (from nth up), then a bit for each finished
// unit, then the merge takes. The merge then folds each head's records as
// their ranges finish, in range order (the same operations in the same
// order, the same bits), where the count of finished units told only when
// all had: a task that ends its units early merges all it can while the
// last ones are computed, and when they end only their records are left.
struct unit_bits {
    int     take_bits = 0; // 0: the counts (see flash_attn_key_split)
    int64_t n_units   = 0;

    bool     ordered() const { return take_bits > 0; }
    uint32_t done(int64_t u) const { return 1u << (take_bits + u); }
    int32_t  merge_take() const { return (int32_t) (1u << (take_bits + n_units)); }
    int64_t  merge_index(int32_t c) const { return (int64_t) ((uint32_t) c >> (take_bits + n_units)); }
};

// Spins until the counter holds every bit of `need`, and returns it. Past
// MERGE_WAIT the spin gives the processor away between looks: the unit it
// waits for may be on a thread that lost its processor, perhaps to this one.
uint32_t wait_for_bits(struct dade_threadpool * tp, uint32_t need) {
    const auto t0 = std::chrono::steady_clock::now();
    bool       long_wait = false;
    for (uint32_t spins = 1;; ++spins) {
        const uint32_t c = (uint32_t) dade_threadpool_chunk_get(tp);
        if ((c & need) == need) {
            return c;
        }
        if (long_wait) {
            std::this_thread::yield();
            continue;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        long_wait = spins % 64 == 0 && std::chrono::steady_clock::now() - t0 > MERGE_WAIT;
    }
}

// Heads a take of the merge in the counter's bits holds, at most.
constexpr int64_t MERGE_TAKE_MAX = 8;

// A thread's accumulators for the heads of its merge takes, kept from node
// to node: more heads than its row scratch holds.
thread_local std::vector<float> merge_accs;

// The merge in the counter's bits (see unit_bits): takes of per_take heads
// (up to MERGE_TAKE_MAX, in lines of the task's own), the take's heads
// folded together range after range as the units that wrote their records
// finish, so that once the last unit ends a take has only its last range
// left to fold. A range's records are requested as soon as its units are
// seen finished, at the take and after every wait. A task reads the
// counter before it takes, and where every take is gone it leaves without
// writing to it: the tasks that merge end at about the same moment, and
// each one's write to the counter's line waits for those before it.
void ordered_merge(const split_units & su, const unit_bits & ub, int64_t per_take) {
    struct dade_threadpool * tp   = su.params->threadpool;
    struct dade_tensor *     dst  = su.dst;
    const int64_t            DV   = dst->src[2]->ne[0];
    const int64_t            n_sh = dst->src[0]->ne[2] * dst->src[0]->ne[1];
    DADE_ASSERT(per_take >= 1 && per_take <= MERGE_TAKE_MAX);
    DADE_ASSERT(su.n_ranges <= 32);
    if (merge_accs.size() < (size_t) (per_take * DV)) {
        merge_accs.resize((size_t) (per_take * DV));
    }
    float *    acc  = merge_accs.data();
    uint32_t   seen = (uint32_t) dade_threadpool_chunk_get(tp);
    // the first head of the next take, n_sh where none is left
    const auto take = [&]() -> int64_t {
        seen = (uint32_t) dade_threadpool_chunk_get(tp);
        if (ub.merge_index((int32_t) seen) * per_take >= n_sh) {
            return n_sh;
        }
        const int32_t c = dade_threadpool_chunk_add(tp, ub.merge_take());
        seen            = (uint32_t) c;
        return std::min(ub.merge_index(c) * per_take, n_sh);
    };
    for (int64_t h0 = take(); h0 < n_sh; h0 = take()) {
        const int64_t h1 = std::min(h0 + per_take, n_sh);
        // the bits of range 0's units of the take's heads; range t's are
        // these shifted by t
        uint32_t      b0 = 0;
        for (int64_t h = h0; h < h1; ++h) {
            const int64_t gi = std::upper_bound(su.starts.begin(), su.starts.end(), h) - su.starts.begin() - 1;
            b0 |= ub.done(gi / su.per_unit * su.n_ranges);
        }
        uint32_t   asked = 0; // the ranges whose records are requested
        const auto request = [&]() {
            for (int64_t t = 0; t < su.n_ranges; ++t) {
                if ((asked >> t & 1u) == 0 && (seen & (b0 << t)) == (b0 << t)) {
                    fetch_records(su, t, h0, h1 - h0);
                    asked |= 1u << t;
                }
            }
        };
        request();
        head_fold f[MERGE_TAKE_MAX];
        for (int64_t h = h0; h < h1; ++h) {
            f[h - h0] = head_fold(acc + (h - h0) * DV, DV);
        }
        for (int64_t t = 0; t < su.n_ranges; ++t) {
            const uint32_t need = b0 << t;
            if ((seen & need) != need) {
                seen = wait_for_bits(tp, need);
                request();
            }
            std::atomic_thread_fence(std::memory_order_acquire);
            for (int64_t h = h0; h < h1; ++h) {
                f[h - h0].add(record_of(dst, su.partials, t, h));
            }
        }
        for (int64_t h = h0; h < h1; ++h) {
            f[h - h0].write(dst, h);
        }
    }
}

// A task whose units are all taken makes the key products of the others'
// ranges' later blocks (see the block states at lone_band) until their own
// tasks have claimed the rest. The ranges whose units ub tells done are
// passed over.
void key_help(const split_units & su, const unit_bits & ub) {
#if DADE_OPS_HAVE_AVX2
    struct dade_tensor *       dst  = su.dst;
    const struct dade_tensor * qt   = dst->src[0];
    const struct dade_tensor * mask = dst->src[3];
    const fattn_scores         sc(dst);
    const float *              q[LONE_HEADS];
    for (int64_t h = 0; h < su.n_sh; ++h) {
        q[h] = (const float *) ((const char *) qt->data + h * qt->nb[2]);
    }
    const kv_rows_of_head src   = rows_of_group(dst, 0);
    const dade_fp16_t *   mrow  = mask != NULL ? (const dade_fp16_t *) mask->data : NULL;
    const float           slope = sc.ab.slope(0);
    x86::lone_block       b     = lone_fields(su, sc, 0, su.n_sh, q);
    lone_rows             rows;
    const char *          kahead[LONE_BLOCK];
    const auto blocks_of = [&](int64_t t) {
        return (su.bounds[(size_t) t + 1] - su.bounds[(size_t) t] + LONE_BLOCK - 1) / LONE_BLOCK;
    };
    // the next block to make: the blocks of the ranges' second halves first,
    // from the middle up, then those before them, from the middle down, a
    // level of blocks range after range (ci the level's place in that
    // order, ct the next range). Taken from the last block down, the
    // helper came to the middle when the ranges' tasks had claimed it (the
    // attention 0.129-0.131 of the decode step against 0.119-0.127).
    const int64_t top = su.help_blocks - 1, mid = std::max<int64_t>(2, su.help_blocks / 2);
    int64_t       ci = 0, ct = 0;
    const auto    level = [&](int64_t c) { return mid + c <= top ? mid + c : mid - 1 - (c - (top - mid + 1)); };
    const auto claim_next = [&](int64_t & t, int64_t & i) {
        const uint32_t seen = (uint32_t) dade_threadpool_chunk_get(su.params->threadpool);
        for (; level(ci) >= 2; ++ci, ct = 0) {
            const int64_t l = level(ci);
            for (; ct < su.n_ranges; ++ct) {
                int32_t * st = block_states(su, ct);
                if (l >= blocks_of(ct) || (seen & ub.done(ct)) != 0 ||
                    __atomic_load_n(st + l, __ATOMIC_RELAXED) != BLOCK_OFFERED) {
                    continue;
                }
                if (claim_block(st + l, BLOCK_TAKEN)) {
                    t = ct++;
                    i = l;
                    return true;
                }
            }
        }
        return false;
    };
    int64_t t = 0, i = 0;
    for (bool more = claim_next(t, i); more;) {
        int64_t    nt = 0, ni = 0;
        const bool next = claim_next(nt, ni);
        const int64_t ic = su.bounds[(size_t) t] + i * LONE_BLOCK;
        rows.at(b, src, mrow, slope, ic, (int) std::min<int64_t>(LONE_BLOCK, su.bounds[(size_t) t + 1] - ic),
                su.bounds[(size_t) t + 1]);
        // the next block's keys asked for while this one's are multiplied
        b.na = 0;
        if (next) {
            const int64_t nc = su.bounds[(size_t) nt] + ni * LONE_BLOCK;
            b.na             = (int) std::min<int64_t>(LONE_BLOCK, su.bounds[(size_t) nt + 1] - nc);
            for (int j = 0; j < b.na; ++j) {
                kahead[j] = src.kbase + (nc + j) * src.nbk1;
            }
        }
        b.k_ahead = kahead;
        if (b.n > 0) {
            if (use_avx512()) {
                avx512::lone_heads_dots(b, block_dots(su, t, i));
            } else {
                avx2::lone_heads_dots(b, block_dots(su, t, i));
            }
        }
        __atomic_store_n(block_states(su, t) + i, BLOCK_MADE, __ATOMIC_RELEASE);
        more = next;
        t    = nt;
        i    = ni;
    }
#else
    (void) su;
    (void) ub;
#endif
}

// Past the last position that the mask opens for some head, every head's
// mask closes every position: a model's cache view is padded past the cells
// written (768 positions, of which 513 to 640 open in a 1.1B model's decode
// after a 512-token prompt). A closed position changes no head's maximum,
// sum or values, so the ranges end there: a range wholly past it holds
// records of no position (S = 0, which the merge passes over) and is not
// computed, and the one it cuts loses only closed positions. The mask's
// last open position for every head's row, plus one; the cache's length
// without a mask, where the mask opens nothing, or where a head's ALiBi
// slope is 0 (0 times -inf is no closed position).
int64_t open_end(const struct dade_tensor * dst) {
    const struct dade_tensor * mask = dst->src[3];
    const int64_t              nek1 = dst->src[1]->ne[1];
    if (mask == NULL || mask->type != DADE_TYPE_F16) {
        return nek1;
    }
    const alibi   ab((uint32_t) dst->src[0]->ne[2], dade_get_op_params_f32(dst, 1));
    const int64_t neq2 = dst->src[0]->ne[2];
    // the slopes fall with the head within each of their two runs
    if (!(ab.slope((uint32_t) std::min<int64_t>(ab.n_head_log2, neq2) - 1) > 0.0f) ||
        !(ab.slope((uint32_t) neq2 - 1) > 0.0f)) {
        return nek1;
    }
    constexpr uint16_t closed = 0xFC00; // -inf in f16
    int64_t            end    = 0;
    const int64_t      rows   = dst->src[0]->ne[1] * mask->ne[2];
    for (int64_t r = 0; r < rows && end < nek1; ++r) {
        const int64_t    iq1 = r / mask->ne[2];
        const uint16_t * m   = (const uint16_t *) ((const char *) mask->data + iq1 * mask->nb[1] +
                                                   (r % mask->ne[2]) * mask->nb[2]);
        int64_t          e = nek1;
        while (e > end && m[e - 1] == closed) {
            --e;
        }
        end = std::max(end, e);
    }
    return end > 0 ? end : nek1;
}

// Head groups per unit where a range's groups walk side by side, for the
// ranges of `bounds` (their positions before the mask's last open one) on
// nth tasks. A unit of every group of a range reads the cache's rows whole
// and in order, and the fewer the units the fewer the walks that start on
// rows not fetched ahead; but the ranges hold unequal shares of the open
// positions (a padded cache's last open range is short, those past it
// hold none), and a task whose range is the longest holds up the node
// while the others wait for its records. Each count of groups a unit is
// tried by handing its units out, in their order, to the task that is free
// first, a unit costing its positions times its groups plus UNIT_COST; the
// most groups whose last task ends within 1/16 of the best count's is
// taken. The 1.1B model's four groups over 768 positions, 640 open, on
// four tasks: ranges of 192, 192, 192 and 64 positions, one unit a range
// ending at 768 group-positions, one group a unit at 704.
constexpr int64_t UNIT_COST         = 24; // a unit's start and end, in group-positions
constexpr int64_t BALANCE_MAX_UNITS = 256; // units tried, at most

int64_t balanced_per_unit(const std::vector<int64_t> & bounds, int64_t n_groups, int nth, int64_t min_per_unit) {
    const int64_t n_rec = (int64_t) bounds.size() - 1;
    const auto    end_of = [&](int64_t p) {
        // the time each task is free again, the least first
        std::vector<int64_t> free((size_t) nth, 0);
        for (int64_t c = 0; c * p < n_groups; ++c) {
            const int64_t g = std::min(p, n_groups - c * p);
            for (int64_t t = 0; t < n_rec; ++t) {
                std::pop_heap(free.begin(), free.end(), std::greater<int64_t>());
                free.back() += (bounds[(size_t) t + 1] - bounds[(size_t) t]) * g + UNIT_COST;
                std::push_heap(free.begin(), free.end(), std::greater<int64_t>());
            }
        }
        return *std::max_element(free.begin(), free.end());
    };
    std::vector<std::pair<int64_t, int64_t>> tried; // (groups a unit, end)
    int64_t                                  best = INT64_MAX;
    for (int64_t k = 1; k <= n_groups; ++k) {
        const int64_t p = (n_groups + k - 1) / k;
        if (p < min_per_unit || (!tried.empty() && tried.back().first == p)) {
            continue;
        }
        if (((n_groups + p - 1) / p) * n_rec > BALANCE_MAX_UNITS) {
            break;
        }
        tried.emplace_back(p, end_of(p));
        best = std::min(best, tried.back().second);
    }
    int64_t chosen = n_groups;
    for (const auto & [p, e] : tried) {
        if (16 * e <= 17 * best) {
            chosen = p;
            break;
        }
    }
    // Fewer units than tasks leave tasks without one, and the node waits for
    // the units of the threads that started last: there the most groups a
    // unit that give every task one are taken. The 1.1B model's decode on
    // 15 threads (13 ranges of 52 positions, 640 open): every group a range
    // gave 13 units, two groups 26, and a node took 16.4-16.7 us against
    // 17.5-22.7 in the decode (four runs each, in turn); through the worker
    // the steps took 0.964 of the time (median of ten runs, step by step in
    // turns, 0.821-0.994).
    const auto units_of = [&](int64_t p) { return (n_groups + p - 1) / p * n_rec; };
    if (units_of(chosen) < nth) {
        for (const auto & [p, e] : tried) {
            if (p < chosen && units_of(p) >= nth) {
                return p;
            }
        }
    }
    return chosen;
}

// The last count of groups a unit this thread found, and what it was found
// for: every attention node of a decode step cuts the same ranges, and each
// of its tasks tried the counts anew, 0.45-0.5 us of the time before its
// walk (the 1.1B model's 13 ranges of four groups on 15 threads).
struct per_unit_found {
    std::vector<int64_t> bounds;
    int64_t              n_groups = -1, min_per_unit = 0, per_unit = 0;
    int                  nth      = 0;
};
thread_local per_unit_found last_per_unit;

int64_t side_per_unit(const std::vector<int64_t> & bounds, int64_t n_groups, int nth, int64_t min_per_unit) {
    per_unit_found & f = last_per_unit;
    if (f.n_groups != n_groups || f.nth != nth || f.min_per_unit != min_per_unit || f.bounds != bounds) {
        f.bounds       = bounds;
        f.n_groups     = n_groups;
        f.nth          = nth;
        f.min_per_unit = min_per_unit;
        f.per_unit     = balanced_per_unit(bounds, n_groups, nth, min_per_unit);
    }
    return f.per_unit;
}

// Decoding over a long f16/f32 cache (one query row, or the few of a draft's
// verification, whose heads count as heads of their own here): a single
// row's positions are cut into nth ranges (several rows: one range, see
// split_units), and the head groups over each range are units (see
// split_units) that write the records of their heads for their range; then
// the records are merged head by head, in range order. The
// pool's chunk counter carries three counts: in its low 16 bits the units taken (from nth up;
// each task takes until it finds none left, so each task's last take finds
// nothing), in the bits above the units finished (from 0 up to their
// number), then the heads handed out to merge (two per take where every
// task has two or more to merge, one otherwise). A task that finishes early
// waits a short while for the units still being computed and takes heads to
// merge with the others; if they are late it leaves, and the task that
// finishes the last unit merges the rest. The wait is for units, not tasks:
// a task that has not started yet (its thread busy elsewhere) finds no unit
// left and holds up nobody. Where a bit for every unit fits beside the
// takes, the counter carries those bits instead of the count (see
// unit_bits), and the merge waits for each range it reaches rather than for
// all. No task ever sleeps at a barrier: waking a
// sleeping thread costs far more than the merge. A range's records (M, S,
// then DV accumulator values per head) lie together; the units computed at
// one moment are one group's ranges (see split_units), whose records lie
// apart.
constexpr int32_t SPLIT_DONE = 1 << 16; // one finished task, or one head taken to merge

// A thread's records of the groups it walks range after range (see
// split_units::local), kept from node to node.
thread_local std::vector<float> whole_records;

// The first split head of each head group, then the head count, into
// starts: runs of heads of one query row that read one key and one value
// head, at most MAX_HEADS a group. Every attention node of a decode step
// has the same heads, and each of its tasks built the list anew, head by
// head with six divisions a head: 0.65 us of a 15-thread task's start,
// about a tenth of its walk, on the 1.1B model's 32 heads. A thread keeps
// the last list and what it was made for.
struct group_starts_found {
    int64_t n_sh = -1, neq2 = 0, rk2 = 0, rv2 = 0;
};
thread_local group_starts_found last_group_starts;

void group_starts_of(std::vector<int64_t> & starts, int64_t n_sh, int64_t neq2, int64_t rk2, int64_t rv2) {
    group_starts_found & f = last_group_starts;
    if (f.n_sh == n_sh && f.neq2 == neq2 && f.rk2 == rk2 && f.rv2 == rv2 && !starts.empty()) {
        return;
    }
    starts.clear();
    for (int64_t h0 = 0; h0 < n_sh;) {
        starts.push_back(h0);
        int64_t h1 = h0 + 1;
        while (h1 < n_sh && h1 - h0 < MAX_HEADS && h1 / neq2 == h0 / neq2 && h1 % neq2 / rk2 == h0 % neq2 / rk2 &&
               h1 % neq2 / rv2 == h0 % neq2 / rv2) {
            ++h1;
        }
        h0 = h1;
    }
    starts.push_back(n_sh);
    f = { n_sh, neq2, rk2, rv2 };
}

// The group starts and range bounds a thread's tasks use, lent to a node's
// split_units and taken back as it returns: every task of every node built
// both lists anew, two calls to the allocator and two to free a task.
thread_local std::vector<int64_t> kept_starts, kept_bounds;

struct kept_split_lists {
    split_units & su;
    explicit kept_split_lists(split_units & su_) : su(su_) {
        su.starts.swap(kept_starts);
        su.bounds.swap(kept_bounds);
        su.bounds.clear();
    }
    ~kept_split_lists() {
        su.starts.swap(kept_starts);
        su.bounds.swap(kept_bounds);
    }
    kept_split_lists(const kept_split_lists &)             = delete;
    kept_split_lists & operator=(const kept_split_lists &) = delete;
};

// The work buffer the key split needs: every task's row scratch, then the
// records of n_sh split heads for as many ranges as tasks.
size_t need_split_bytes(const struct dade_compute_params * params, int64_t DK, int64_t DV, int64_t n_sh) {
    const size_t nth = (size_t) params->nth;
    return sizeof(float) * (nth * (size_t) row_scratch_floats(DK, DV) + (size_t) n_sh * nth * (size_t) (DV + 2));
}

void flash_attn_key_split(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * q = dst->src[0];
    const struct dade_tensor * k = dst->src[1];
    const struct dade_tensor * v = dst->src[2];

    struct dade_threadpool * tp = params->threadpool;

    const int     nth  = params->nth;
    const int64_t DK   = k->ne[0];
    const int64_t DV   = v->ne[0];
    const int64_t neq2 = q->ne[2];
    const int64_t nek1 = k->ne[1];
    // the split's heads: every query row's heads, row after row (split head
    // h is head h % neq2 of row h / neq2); a group's heads share a row
    const int64_t n_sh = neq2 * q->ne[1];

    split_units su;
    su.params        = params;
    su.dst           = dst;
    su.partials      = (float *) params->wdata + nth * row_scratch_floats(DK, DV);
    su.n_sh          = n_sh;
    su.DV            = DV;
    const kept_split_lists keep(su);
    {
        const auto [DK_, DV_, N, neq2_, rk2, rk3, rv2, rv3] = dims_of(dst);
        group_starts_of(su.starts, n_sh, neq2, rk2, rv2);
    }
    su.n_groups = (int64_t) su.starts.size() - 1;
    // nth ranges over the whole view for a single row, one for several
    // (see split_units); past the mask's last open position nothing is read
    // (see open_end)
    const int64_t kv_per_thread = q->ne[1] == 1 ? (nek1 + nth - 1) / nth : nek1;
    const int64_t n_open = open_end(dst);
    // the ranges that hold open positions; each has the records of every head
    const int64_t n_rec = (n_open + kv_per_thread - 1) / kv_per_thread;
    for (int64_t t = 0; t <= n_rec; ++t) {
        su.bounds.push_back(std::min(t * kv_per_thread, n_open));
    }
    // Heads per merge take. Two where every task has two or more: the next
    // head's records, requested while one head is merged, are then the
    // task's own next ones rather than another task's, and the tasks contend
    // half as often for the counter (the merge of 16 heads on 8 threads took
    // 1.3-1.7 us less of 6.8-9.7, three rounds alternating in one process).
    const int64_t per_take = n_sh >= 2 * (int64_t) nth ? 2 : 1;
    // the unit count and every task's one empty take stay inside the low
    // 16 bits of the counter, and the finished units, the heads (the last
    // take may pass the last head) and every task's last merge take inside
    // the bits above: with very many heads and tasks a unit takes several
    // groups
    const int64_t max_units = std::min<int64_t>((int64_t) (SPLIT_DONE - 1) - 2 * nth,
                                                (int64_t) (INT32_MAX / SPLIT_DONE) - n_sh - per_take * (nth + 1));
    su.per_unit             = std::max<int64_t>(1, (su.n_groups * n_rec + max_units - 1) / max_units);
    while (su.per_unit < su.n_groups && su.units_per_range() * n_rec > max_units) {
        ++su.per_unit;
    }
    // Where every key/value head's row of a position lies inside one cache
    // row (a model's cache), the groups of a range go through its positions
    // side by side, a block of each in turn (see split_band): the cache's
    // rows are then read whole and in order, where one group after another
    // reads a short piece of every row and the processor's prefetcher,
    // which follows runs of lines, finds none. A task takes every group of
    // its range, or with one range its share of the groups.
    su.side = su.n_groups > 1 && k->nb[2] < k->nb[1] && v->nb[2] < v->nb[1];
    // With two head groups or more per task, or exactly one, a task takes
    // whole head groups and walks every range of them in turn (see
    // split_units)
    su.lone = takes_lone_band(dst, su.side);
    // Lone heads too few a task to walk as one but as many a range (GPT-2's
    // twelve on 4 threads: three a task) take every head over one range a
    // unit (see lone_ranges), merged across the tasks.
    const bool by_range = su.lone && n_rec > 1 && lone_ranges(su.n_groups, nth);
    const bool whole    = n_rec > 1 && !by_range && (su.n_groups >= 2 * (int64_t) nth || su.n_groups == (int64_t) nth);
    if (by_range) {
        su.per_unit = su.n_groups;
    } else if (su.side) {
        su.per_unit = n_rec > 1 && !whole ? side_per_unit(su.bounds, su.n_groups, nth, su.per_unit)
                                          : std::max(su.per_unit, std::max<int64_t>(1, su.n_groups / nth));
    }
    su.n_ranges = n_rec;
    su.n_units  = su.units_per_range() * n_rec;
    DADE_ASSERT(su.n_units >= 1 && su.n_units <= max_units);
    // one range, or every range of a task's groups: the task holds all of
    // its heads' records, folds and normalises them as its walk ends, and
    // nothing is left to merge across tasks. Its takes are then the groups'
    // units of range 0, each walked on through the ranges after it.
    const bool    own     = n_rec == 1 || whole;
    const int64_t n_takes = whole ? su.units_per_range() : su.n_units;

    if (!params->chunks_preset) {
        if (params->ith == 0) {
            dade_threadpool_chunk_set(tp, nth);
        }
        dade_barrier(tp);
    }
    // Where a bit for every unit fits in the counter beside the two takes,
    // each finished unit sets its own (see unit_bits) and the merge starts
    // as a task's units end, each head's records folded as their ranges
    // finish (see ordered_merge); else the counts above.
    unit_bits     ub;
    // The merge in the bits holds a take's heads together (see
    // ordered_merge): as many a take as leave one task without any, the
    // one that ends the last unit.
    const int64_t others     = std::max(1, nth - 1);
    const int64_t per_fold   = std::clamp<int64_t>((n_sh + others - 1) / others, 1, MERGE_TAKE_MAX);
    const int64_t head_takes = (n_sh + per_fold - 1) / per_fold + nth;
    if (!own) {
        const int tb = std::bit_width((uint64_t) (2 * nth + su.n_units));
        if (tb + su.n_units + std::bit_width((uint64_t) head_takes) <= 31) {
            ub.take_bits = tb;
            ub.n_units   = su.n_units;
        }
    }
    // Key products handed over where a range's band holds every head (see
    // lone_band), in the work buffer past the records where the plan left
    // room (the tiled path's areas are larger).
    if (by_range && ub.ordered() && nth > 1 && n_sh <= LONE_HEADS) {
        const int64_t blocks = (kv_per_thread + LONE_BLOCK - 1) / LONE_BLOCK;
        const int64_t stride = (blocks + 15) / 16 * 16;
        const size_t  at     = (need_split_bytes(params, DK, DV, n_sh) + 63) / 64 * 64;
        const size_t  need   = at + sizeof(int32_t) * (size_t) (n_rec * stride) +
                            sizeof(float) * (size_t) (n_rec * blocks * x86::lone_dots_floats(LONE_BLOCK));
        if (need <= params->wsize) {
            su.help_states = (int32_t *) ((char *) params->wdata + at);
            su.help_dots   = (float *) (su.help_states + n_rec * stride);
            su.help_blocks = blocks;
            su.help_stride = stride;
        }
    }
    const uint32_t take_mask = ub.ordered() ? (1u << ub.take_bits) - 1 : (uint32_t) SPLIT_DONE - 1;
    const auto     take      = [&]() -> int64_t {
        return (int64_t) ((uint32_t) dade_threadpool_chunk_add(tp, 1) & take_mask) - nth;
    };
    // the task's row scratch, unused by the units, serves the merge
    float * acc = (float *) params->wdata + (int64_t) params->ith * row_scratch_floats(DK, DV);
    // each unit's records before its count or bit (release); the records a
    // merge reads after the count or bits that tell they are there (acquire)
    const int32_t all  = (int32_t) su.n_units * SPLIT_DONE;
    bool          last = false; // this task finished the last unit
    // The next unit is taken as the current one starts, so that the last
    // rows of one unit fetch ahead into the first rows of the next. Whole
    // head groups taken only as a unit ends, with the next one's first rows
    // requested ahead or not, read at 81-91 GB/s against 99-109 (16 lone
    // heads over 1,024 positions on 8 threads, alternating rounds). With one
    // unit per task, a task that took the next unit early would take
    // another task's only one.
    const bool early = n_takes >= 2 * (int64_t) nth || (!su.side && !own);
    // Lone heads by range on 2 to DADE_CPU_SHARES tasks in the executor: a
    // task first takes the range of its thread's place, whose first rows the
    // thread may have asked for while it waited for the node
    // (dade_flash_attn_share_head); a range the counter hands out goes to
    // whichever of the two claims comes first, so a late task's range is
    // still taken by another. A range's records are the same whichever task
    // computes it. Only the executor's threads have places, and only the
    // executor promises that the claim counts were cleared for this node:
    // stale counts would refuse every claim, and the merge would wait for
    // ranges no task took.
    const int  place  = dade_cpu_thread_place();
    const bool claims = by_range && !early && params->chunks_preset && nth >= 2 && nth <= DADE_CPU_SHARES &&
                        su.n_units <= nth && place >= 0;
    const auto claim  = [&](int64_t u) { return !claims || dade_threadpool_share_add(tp, (int) u, 1) == 0; };
    const auto take_claimed = [&]() {
        int64_t u = take();
        while (u < n_takes && !claim(u)) {
            u = take();
        }
        return u;
    };
    if (claims && place < su.n_units && claim(place)) {
        su.placed = place;
    }
    for (int64_t u = su.placed >= 0 ? su.placed : take_claimed(); u < n_takes;) {
        const int64_t next = early ? take() : n_takes;
        if (whole) {
            // unit u's groups over range after range, each range's rows
            // fetched ahead into the next one's, the last into the next take's
            su.local_h0    = su.head_of_unit(u);
            su.local_heads = su.head_of_unit(u + 1) - su.local_h0;
            const size_t need = (size_t) (n_rec * su.local_heads * (DV + 2));
            if (whole_records.size() < need) {
                whole_records.resize(need);
            }
            su.local          = whole_records.data();
            split_unit(su, u * n_rec, next < n_takes ? next * n_rec : su.n_units, n_rec);
        } else {
            split_unit(su, u, next < su.n_units ? next : su.n_units, 1);
        }
        for (int64_t h = su.head_of_unit(u); own && h < su.head_of_unit(u + 1); ++h) {
            merge_head(su, h, acc);
        }
        std::atomic_thread_fence(std::memory_order_release);
        if (ub.ordered()) {
            dade_threadpool_chunk_add(tp, (int32_t) ub.done(u));
        } else {
            last = dade_threadpool_chunk_add(tp, SPLIT_DONE) + SPLIT_DONE >= all;
        }
        u = early ? next : take_claimed();
    }
    if (own) {
        return;
    }
    if (ub.ordered()) {
        key_help(su, ub);
        ordered_merge(su, ub, per_fold);
        return;
    }
    if (!last && !wait_for_count(tp, all)) {
        return;
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    const int32_t take_heads = (int32_t) per_take * SPLIT_DONE;
    const auto    take_tail  = [&]() -> int64_t {
        return dade_threadpool_chunk_add(tp, take_heads) / SPLIT_DONE - su.n_units;
    };
    // The next take's records are requested before this take's heads are
    // merged, so that their transfers from the other processors' caches
    // overlap the merge: requested a head ahead inside the merge, the first
    // head of every take waited for all of its records (the 1.1B model's
    // 32 heads on 8 threads: a task's merge 2.0-2.1 us against 2.7-2.8).
    int64_t h0 = take_tail();
    fetch_records(su, h0, per_take);
    while (h0 < n_sh) {
        const int64_t next = take_tail();
        fetch_records(su, next, per_take);
        for (int64_t h = h0; h < std::min(h0 + per_take, n_sh); ++h) {
            merge_head(su, h, acc);
        }
        h0 = next;
    }
}

bool is_f32_or_f16(enum dade_type t) {
    return t == DADE_TYPE_F32 || t == DADE_TYPE_F16;
}

// A sparse mask over many query rows (a block selection per row, as a
// block-sparse attention's prefill hands over): the tiled path would skip a
// block of positions only where all 64 rows of its tile mask it, which rows
// that keep different blocks seldom do. Here the heads of one query row
// that read the same key/value head and mask row walk that row's open
// positions together (group_walk gathers them), so each row reads only the
// key and value rows it keeps, once for its whole head group. Each head's
// steps are the row kernel's, position after position, so the result is
// the row kernel's whatever the grouping or the thread count.
//
// Where a row's open positions fill most of the 64-position blocks they lie
// in (a selection of whole blocks of positions, as a block-sparse
// attention's prefill keeps), the tiled path serves many rows better: it
// reads each block once for all the rows and heads of a tile that keep it
// and takes their products as one, where the rows walk it once per row.
// Measured on MiniMax-M3's prefill node (512 rows, 4 groups of 4 heads of
// 128, 16 blocks of 64 kept) at 2k and 4k positions on 4 threads: 21 and
// 26 ms tiled against 34 and 32 ms walked.
bool opens_whole_tiles(const struct dade_tensor * dst) {
    const struct dade_tensor * mask = dst->src[3];
    const int64_t              n_kv = dst->src[1]->ne[1];
    const int64_t              N    = dst->src[0]->ne[1];
    // a few rows spread over the node's rows tell
    constexpr int64_t  SAMPLES = 8;
    int64_t            open = 0, tiles = 0;
    const dade_fp16_t  ninf = 0xfc00;
    for (int64_t i = 0; i < SAMPLES; ++i) {
        const int64_t       r  = i * (N - 1) / (SAMPLES - 1);
        const dade_fp16_t * mp = (const dade_fp16_t *) ((const char *) mask->data + r * mask->nb[1]);
        for (int64_t c0 = 0; c0 < n_kv; c0 += TILE_KV) {
            int64_t n = 0;
            for (int64_t c = c0; c < std::min<int64_t>(n_kv, c0 + TILE_KV); ++c) {
                n += mp[c] != ninf ? 1 : 0;
            }
            open += n;
            tiles += n > 0 ? 1 : 0;
        }
    }
    return 2 * open >= tiles * TILE_KV;
}

// Query rows by head group: each task takes whole groups of the heads that
// read one key/value head, and a group's heads go through that head's rows
// together, each key and value row read once per group rather than once
// per head. Each head's steps are those it takes alone, position after
// position, so the rows come out as the row kernel gives them. Two kinds of
// node go this way:
// - many query rows under a sparse bound (a top-k selection), each row's
//   group walking that row's open positions;
// - a single decoded row over a cache too short for the key split, whose
//   heads share one mask row and slope. Row by row, each head read the
//   cache again: the 1.1B model's 32 heads over 4 key/value heads at 448
//   positions (320 open) took 334-347 us on one thread and 87-89 us on four,
//   against 130 and 41 us for the key split at 768.
bool takes_head_group_rows(const struct dade_tensor * dst, bool use_ref) {
    const struct dade_tensor * q    = dst->src[0];
    const struct dade_tensor * k    = dst->src[1];
    const struct dade_tensor * v    = dst->src[2];
    const struct dade_tensor * mask = dst->src[3];
    const bool fast_types = !use_ref && q->type == DADE_TYPE_F32 && is_f32_or_f16(k->type) && v->type == k->type;
    const auto d          = dims_of(dst);
    if (dst->src[5] != NULL || !fast_types || d.rk2 != d.rv2 || d.rk3 != d.rv3) {
        return false;
    }
    if (q->ne[1] == 1) {
        const bool one_mask = mask == NULL || (mask->ne[2] == 1 && !(dade_get_op_params_f32(dst, 1) > 0.0f));
        return q->ne[3] == 1 && one_mask;
    }
    return sparse_mask(dst) && !(q->ne[1] >= TILE_Q && opens_whole_tiles(dst));
}

void flash_attn_head_group_rows(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const struct dade_tensor * q     = dst->src[0];
    const struct dade_tensor * k     = dst->src[1];
    const struct dade_tensor * v     = dst->src[2];
    const struct dade_tensor * mask  = dst->src[3];
    const struct dade_tensor * sinks = dst->src[4];

    const auto [DK, DV, N, neq2, rk2, rk3, rv2, rv3] = dims_of(dst);
    const fattn_scores sc(dst);
    const int64_t      neq3  = q->ne[3];
    const int64_t      n_sub = (rk2 + MAX_HEADS - 1) / MAX_HEADS; // head groups of one key head
    const int64_t      n_kh  = neq2 / rk2;
    const int64_t      units = N * neq3 * n_kh * n_sub;
    const int          ith = params->ith, nth = params->nth;
    const bool         sparse = sparse_mask(dst);

    // units of rows of unequal work (a causal selection keeps fewer
    // positions early on): a few per take, from a shared counter
    const int64_t per_take = std::max<int64_t>(1, units / (16 * (int64_t) nth));
    if (!params->chunks_preset) {
        if (ith == 0) {
            dade_threadpool_chunk_set(params->threadpool, nth);
        }
        dade_barrier(params->threadpool);
    }
    block_scratch bs;
    group_walk    w;
    head_state    hs[MAX_HEADS];
    for (int64_t take = ith; take * per_take < units; take = dade_threadpool_chunk_add(params->threadpool, 1)) {
        for (int64_t u = take * per_take; u < std::min(units, (take + 1) * per_take); ++u) {
            const int64_t sub = u % n_sub;
            const int64_t kh  = u / n_sub % n_kh;
            const int64_t iq1 = u / (n_sub * n_kh) % N;
            const int64_t iq3 = u / (n_sub * n_kh * N);
            const int64_t h0  = kh * rk2 + sub * MAX_HEADS;
            const int     g   = (int) std::min<int64_t>(MAX_HEADS, (kh + 1) * rk2 - h0);

            const dade_fp16_t * mp =
                mask ? (const dade_fp16_t *) ((const char *) mask->data + iq1 * mask->nb[1] +
                                              (iq3 % mask->ne[3]) * mask->nb[3])
                     : NULL;
            kv_rows_of_head src = { (const char *) k->data + kh * k->nb[2] + (iq3 / rk3) * k->nb[3],
                                    k->nb[1],
                                    k->type == DADE_TYPE_F16,
                                    (const char *) v->data + kh * v->nb[2] + (iq3 / rv3) * v->nb[3],
                                    v->nb[1],
                                    v->type,
                                    NULL,
                                    NULL,
                                    k,
                                    v,
                                    DK,
                                    DV };
            src.sparse = sparse;
            // each head accumulates in its own output row (DV floats, which
            // the row holds whatever its stride), normalised there at the end
            char * out = (char *) dst->data + ((iq3 * N + iq1) * dst->ne[1] + h0) * dst->nb[1];
            for (int h = 0; h < g; ++h) {
                float * acc = (float *) (out + h * dst->nb[1]);
                memset(acc, 0, sizeof(float) * (size_t) DV);
                hs[h] = { (const float *) ((const char *) q->data + iq1 * q->nb[1] + (h0 + h) * q->nb[2] +
                                           iq3 * q->nb[3]),
                          mp,
                          sc.ab.slope((uint32_t) (h0 + h)),
                          -INFINITY,
                          0.0f,
                          acc, NULL };
            }
            w.start(src, sc, hs, g, 0, k->ne[1], nth);
            while (!w.done()) {
                w.step(bs, NULL);
            }
            for (int h = 0; h < g; ++h) {
                head_state & st = hs[h];
                if (sinks != NULL) {
                    add_sink(((const float *) sinks->data)[h0 + h], st.M, st.S, DV, st.acc);
                }
                const float S_inv = st.S == 0.0f ? 0.0f : 1.0f / st.S;
                dade_ops_scale_row(DV, st.acc, st.acc, S_inv);
            }
        }
    }
}

// The key split counts its finished units and heads in the upper half of one 32-bit
// counter; beyond this many heads (far above any model's) the row kernel
// serves instead.
constexpr int64_t KEY_SPLIT_MAX_HEADS = 16384;

// Decoding over at least 512 cache positions takes the key split: a single
// row, or up to DADE_FATTN_SPLIT_MAX_ROWS rows under a dense mask (a
// sparse one's rows walk their own open positions by head group). Several
// rows take one range, every head's row the row kernel's over every
// position, but their heads are walked by head group, each key and value
// row read once for the group: the row kernel reads the whole cache once
// per row and head, on as few tasks as its chunks.
bool takes_key_split(const struct dade_tensor * dst, bool use_ref) {
    const struct dade_tensor * q = dst->src[0];
    const struct dade_tensor * k = dst->src[1];
    const struct dade_tensor * v = dst->src[2];
    const bool fast_types = !use_ref && q->type == DADE_TYPE_F32 && is_f32_or_f16(k->type) && v->type == k->type;
    const bool rows       = q->ne[1] == 1 || (q->ne[1] <= DADE_FATTN_SPLIT_MAX_ROWS && !sparse_mask(dst));
    return dst->src[5] == NULL && fast_types && rows && q->ne[3] == 1 && k->ne[1] >= 512 &&
           q->ne[1] * q->ne[2] <= KEY_SPLIT_MAX_HEADS;
}

} // namespace

int64_t dade_ops_flash_attn_ext_work(const struct dade_tensor * dst) {
    if (takes_key_split(dst, false)) {
        return -1;
    }
    const struct dade_tensor * q       = dst->src[0];
    const struct dade_tensor * k       = dst->src[1];
    const struct dade_tensor * v       = dst->src[2];
    const struct dade_tensor * kv_rows = dst->src[5];
    const int64_t              rows    = q->ne[1] * q->ne[2] * q->ne[3];
    const int64_t              kv      = kv_rows ? kv_rows->ne[0] : k->ne[1];
    // a score and a value row per visited position, each element widened
    // from the cache's type first
    return 2 * rows * kv * (k->ne[0] + v->ne[0]);
}

namespace {

// Whether the key split of op on nth tasks walks its lone heads by range
// (see lone_ranges), with a range's blocks offered to helpers where the
// ranges hold open positions for fewer tasks than there are: from its
// shapes alone, whatever its mask.
bool lone_by_range(const struct dade_tensor * op, int nth) {
    const struct dade_tensor * q = op->src[0];
    const struct dade_tensor * k = op->src[1];
    const struct dade_tensor * v = op->src[2];
    if (op->op != DADE_OP_FLASH_ATTN_EXT || nth < 2 || !takes_key_split(op, false) || q->ne[1] != 1) {
        return false;
    }
    const bool side = q->ne[2] > 1 && k->nb[2] < k->nb[1] && v->nb[2] < v->nb[1];
    return takes_lone_band(op, side) && lone_ranges(q->ne[2], nth);
}

} // namespace

bool dade_flash_attn_reads_ahead(const struct dade_tensor * op, int nth) {
    return nth <= DADE_CPU_SHARES && lone_by_range(op, nth);
}

bool dade_flash_attn_share_head(const struct dade_tensor * op, int nth, int place, const char ** from,
                                size_t * bytes) {
    if (place < 0 || place >= nth || !dade_flash_attn_reads_ahead(op, nth)) {
        return false;
    }
    const struct dade_tensor * k      = op->src[1];
    const int64_t              nek1   = k->ne[1];
    const int64_t              per    = (nek1 + nth - 1) / nth;
    const int64_t              n_open = open_end(op);
    const int64_t              n_rec  = (n_open + per - 1) / per;
    if (n_rec < 2) {
        return false;
    }
    const int64_t ahead = FIRST_BLOCKS_AHEAD * (int64_t) LONE_BLOCK;
    int64_t       p0 = 0, p1 = 0;
    if (place < n_rec) {
        // the range's first positions
        p0 = place * per;
        p1 = std::min(p0 + ahead, std::min(p0 + per, n_open));
    } else if (op->src[0]->ne[2] <= LONE_HEADS) {
        // a helper's first block: the middle block of a range (see key_help)
        const int64_t t      = (place - n_rec) % n_rec;
        const int64_t blocks = (per + LONE_BLOCK - 1) / LONE_BLOCK;
        p0 = t * per + std::max<int64_t>(2, blocks / 2) * LONE_BLOCK;
        p1 = std::min(p0 + (int64_t) LONE_BLOCK, std::min((t + 1) * per, n_open));
    }
    if (p1 <= p0) {
        return false;
    }
    *from  = (const char *) k->data + p0 * k->nb[1];
    // the last position's heads end inside the cache's row
    *bytes = (size_t) ((p1 - p0 - 1) * k->nb[1] + (k->ne[2] - 1) * k->nb[2]) + dade_row_size(k->type, k->ne[0]);
    return true;
}

void dade_compute_forward_flash_attn_ext(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const int32_t prec = (int32_t) dade_prec_get_acc(dst);
#if !DADE_HAS_FLASH_ATTN_PREC_15
    const bool known_prec = prec == 0 || prec == 10; // default and f32 only
#else
    const bool known_prec = prec == 0 || prec == 10 || prec == 15;
#endif
    if (!known_prec) {
        DADE_ABORT("fatal error");
    }

    check_shapes(dst);

    const struct dade_tensor * q       = dst->src[0];
    const struct dade_tensor * k       = dst->src[1];
    const struct dade_tensor * v       = dst->src[2];
    const struct dade_tensor * mask    = dst->src[3];
    const struct dade_tensor * kv_rows = dst->src[5];

    // every strategy reads query rows as f32
    DADE_ASSERT(q->type == DADE_TYPE_F32);

    const int64_t DK   = k->ne[0];
    const int64_t DV   = v->ne[0];
    const int64_t N    = q->ne[1];
    const int64_t neq2 = q->ne[2];
    const int64_t neq3 = q->ne[3];
    const int     ith  = params->ith;
    const int     nth  = params->nth;

    const int64_t kv_end = kv_rows ? kv_rows->ne[0] : k->ne[1];
    if (mask != NULL) {
        // the constructor leaves the mask's extents to the caller: one f16
        // value per visited position and one row per query row
        DADE_ASSERT(mask->type == DADE_TYPE_F16);
        DADE_ASSERT(mask->ne[0] >= kv_end);
        DADE_ASSERT(mask->ne[1] >= N);
    }

    const bool fast_types = !params->use_ref && q->type == DADE_TYPE_F32 && is_f32_or_f16(k->type) &&
                            v->type == k->type;

    // the plan reserves the larger of the row kernel with key-split records
    // and the tiled work areas
    const size_t need_rows  = sizeof(float) * (size_t) nth * (size_t) row_scratch_floats(DK, DV);
    const size_t need_split = need_split_bytes(params, DK, DV, N * neq2);
    const size_t need_tiled = sizeof(float) * (size_t) nth * (size_t) tiled_scratch_floats(DK, DV);

    if (takes_key_split(dst, params->use_ref)) {
        DADE_ASSERT(params->wdata != NULL && params->wsize >= need_split);
        if (ith == 0) {
            count_split();
        }
        flash_attn_key_split(params, dst);
        return;
    }
    if (takes_head_group_rows(dst, params->use_ref)) {
        if (ith == 0) {
            count_rows(false, N * neq2 * neq3);
        }
        flash_attn_head_group_rows(params, dst);
        return;
    }

    const int64_t nr   = N * neq2 * neq3;
    const int64_t nth4 = 4 * (int64_t) nth;
    const int64_t c    = (nr + nth4 - 1) / nth4;
    int64_t       nchunk = (c + nr - 1) / c;
    if (nth == 1 || nchunk < nth || dade_is_numa()) {
        nchunk = nth;
    }
    const int64_t dr = (nr + nchunk - 1) / nchunk;

    const bool tiled = fast_types && N >= TILE_Q;
    DADE_ASSERT(params->wdata != NULL && params->wsize >= (tiled ? need_tiled : need_rows));

    if (!tiled && dr >= nr) {
        // one chunk covers the rows (one task, or rows no more than the
        // tasks' first chunk): its task computes them without the counter
        if (ith == 0) {
            count_rows(false, nr);
            dade_compute_forward_flash_attn_ext_f16_one_chunk(params, dst, 0, (int) nr, 0, kv_end, NULL, 0);
        }
        return;
    }

    if (!params->chunks_preset) {
        if (ith == 0) {
            dade_threadpool_chunk_set(params->threadpool, nth);
        }
        dade_barrier(params->threadpool);
    }

    if (tiled && tiled_takes_head_groups(dst)) {
        // tiles of the heads that share a key/value head, one per take
        const int64_t units = tiled_head_group_units(dst);
        for (int64_t u = ith; u < units; u = dade_threadpool_chunk_add(params->threadpool, 1)) {
            count_rows(true, flash_attn_tiled_head_group(params, dst, u));
        }
        return;
    }

    int64_t chunk = ith;
    while (chunk < nchunk) {
        const int64_t ir0 = chunk * dr;
        const int64_t ir1 = ir0 + dr < nr ? ir0 + dr : nr;
        if (ir0 < ir1) {
            count_rows(tiled, ir1 - ir0);
            if (tiled) {
                flash_attn_tiled(params, dst, ir0, ir1);
            } else {
                dade_compute_forward_flash_attn_ext_f16_one_chunk(params, dst, (int) ir0, (int) ir1, 0, kv_end, NULL,
                                                                  0);
            }
        }
        chunk = dade_threadpool_chunk_add(params->threadpool, 1);
    }
}
