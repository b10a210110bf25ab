// BF16 weights by F32 rows through register tiles (cpu/mul-mat-bf16.h),
// with the general route's bits: that route rounds each src1 row to bf16
// and takes dade_vec_dot_bf16 for every result, four accumulators of eight
// lanes over the 32-value blocks (accumulator c takes values 8c ... 8c + 7
// of each block), each product rounded before its addition (no fused
// step), the accumulators added as (a0 + a2) + (a1 + a3), the lanes folded
// as w_l = s_l + s_(l+4), (w0 + w2) + (w1 + w3), and the values past the
// last whole block added in double. So each of a result's 32 lanes is a
// plain chain over the values of one residue r of the position mod 32
// (lane l of accumulator c: r = 8c + l), and its end adds the 32 chains in
// a fixed tree. Here a register tile of 32 weight rows (two registers, one
// lane a result) by 12 src1 rows (one value each, broadcast) runs one
// residue's chain for all its results at once, and the tile's 32 chains are
// added in the tree's order through a small stack as they end. The weight
// rows of a panel are widened residue-major once, the src1 rows laid out
// residue-major, twelve rows interleaved, when they are converted. Every
// result is computed whole by one thread, so the bits do not depend on the
// thread count either.
//
// Both operands of every product are bf16 values (8 significant bits), so
// a product has at most 16 significant bits and is exact in single
// precision unless it overflows or falls below the normal range; where it
// is exact, rounding it and adding equals one fused multiply-add bit for
// bit. Each row's range of exponents is found once (span_of), and a tile
// whose rows keep every product inside [2^-126, 2^128) takes one fused
// step a product, half the instructions; any other tile, and every row
// holding an infinity or a NaN, keeps the multiply and the add.
#include "cpu/mul-mat-bf16.h"

#include "dade-cpu.h"
#include "dade-cpu/matmul-tiles.h"

#include <algorithm>
#include <vector>

#include <stdint.h>
#include <string.h>

#if defined(__x86_64__)
#    include <immintrin.h>

#    define DADE_BF16_TILES __attribute__((target("avx512f,avx512bw,avx512dq")))

namespace {

constexpr int64_t PANEL       = 32;  // weight rows of a register tile (two registers)
constexpr int     NT          = 12;  // src1 rows of a register tile
constexpr int     TILES       = 4;   // register tiles that take a residue's weights in turn
constexpr int     SLOTS       = 5;   // the stack's depth (the tree's)
constexpr int64_t FEWEST_ROWS = 16;  // below it the general route's dot products serve
constexpr int64_t AHEAD       = 24;  // blocks of src1 values asked for ahead of a chain

inline float widen(dade_bf16_t h) {
    uint32_t bits = (uint32_t) h.bits << 16;
    float    f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

// The tree's leaves in the order a stack evaluates it: leaf t (bits b4 ...
// b0) is the chain of lane l = b4 + 2 b3 + 4 b2 of accumulator c = b1 + 2 b0,
// so that leaves 4q ... 4q + 3 end (a0 + a2) + (a1 + a3) of one lane, leaves
// 8q ... 8q + 7 the lanes l and l + 4 that the fold adds first, and the
// whole sum is (w0 + w2) + (w1 + w3).
constexpr int residue_of(int t) {
    const int l = (t >> 4 & 1) + 2 * (t >> 3 & 1) + 4 * (t >> 2 & 1);
    const int c = (t >> 1 & 1) + 2 * (t & 1);
    return 8 * c + l;
}

// Before leaf t the stack holds one sum for each level at which t is a
// right child (the bits of t that are set); after the leaf's chain, each
// trailing set bit adds the sum below to it (the sum below on the left).
constexpr int depth_before(int t) {
    return __builtin_popcount((unsigned) t);
}

constexpr int pops_after(int t) {
    return __builtin_ctz(~(unsigned) t);
}

// Where value e (below nb) of src1 row j lies in the work buffer's runs:
// the rows in bands of NT, a band's values residue after residue, block
// after block, the band's rows side by side.
inline int64_t run_index(int64_t j, int64_t e, int64_t nb) {
    const int64_t blocks = nb / 32;
    return j / NT * NT * nb + ((e % 32) * blocks + e / 32) * NT + j % NT;
}

// The magnitudes of a row's nonzero values as powers of two: each lies in
// [2^lo, 2^(hi + 1)). A row of zeros has lo above and hi below any real
// exponent; a row holding an infinity or a NaN has hi = SPECIAL, so that no
// sum of exponents passes the test in fused_fits.
struct Span {
    int lo, hi;
};
constexpr int NO_LOW  = 300;
constexpr int NO_HIGH = -300;
constexpr int SPECIAL = 10000;

// The span of one magnitude m (a bf16 pattern without its sign, nonzero and
// finite): a normal value's exponent; a subnormal one's m * 2^-133.
inline int exponent_of(unsigned m) {
    return m >= 0x80 ? (int) (m >> 7) - 127 : 31 - __builtin_clz(m) - 133;
}

inline Span span_of_keys(unsigned least, unsigned most) {
    if (most >= 0x7F80) {
        return { NO_LOW, SPECIAL };
    }
    if (most == 0) {
        return { NO_LOW, NO_HIGH };
    }
    return { exponent_of(least), exponent_of(most) };
}

// The span of k bf16 values: the least nonzero and the largest magnitude as
// 15-bit patterns (their order is that of the values).
DADE_BF16_TILES Span span_of(const dade_bf16_t * v, int64_t k) {
    const __m512i sign  = _mm512_set1_epi16(0x7FFF);
    __m512i       least = sign, most = _mm512_setzero_si512();
    int64_t       i     = 0;
    for (; i + 32 <= k; i += 32) {
        const __m512i   m  = _mm512_and_si512(_mm512_loadu_si512((const void *) (v + i)), sign);
        const __mmask32 nz = _mm512_test_epi16_mask(m, m);
        least              = _mm512_mask_min_epu16(least, nz, least, m);
        most               = _mm512_max_epu16(most, m);
    }
    uint16_t l[32], h[32];
    _mm512_storeu_si512((void *) l, least);
    _mm512_storeu_si512((void *) h, most);
    unsigned lo = 0x7FFF, hi = 0;
    for (int j = 0; j < 32; ++j) {
        lo = std::min<unsigned>(lo, l[j]);
        hi = std::max<unsigned>(hi, h[j]);
    }
    for (; i < k; ++i) {
        const unsigned m = v[i].bits & 0x7FFFu;
        lo               = m != 0 ? std::min(lo, m) : lo;
        hi               = std::max(hi, m);
    }
    return span_of_keys(lo, hi);
}

// The bounds of several spans together (and of all, where given).
inline Span joined(const Span * s, int count, Span all = { NO_LOW, NO_HIGH }) {
    for (int i = 0; i < count; ++i) {
        all.lo = std::min(all.lo, s[i].lo);
        all.hi = std::max(all.hi, s[i].hi);
    }
    return all;
}

// Whether every product of a value of span a by one of span b is exact in
// single precision: nonzero products lie in [2^(a.lo + b.lo), 2^(a.hi +
// b.hi + 2)), inside the normal range when a.lo + b.lo >= -126 and below
// 2^128 (so at most 0xFFFF * 2^112, a finite float) when a.hi + b.hi <= 126.
// Products with a zero are exact zeros of the same sign either way.
inline bool fused_fits(Span a, Span b) {
    return a.lo + b.lo >= -126 && a.hi + b.hi <= 126;
}

// A residue's chain for one tile: acc[v][j] over every block, for weight
// lanes 16v ... 16v + 15 of the panel widened at w (this residue's blocks,
// two registers a block) and the band's row j at x (this residue's blocks,
// NT values a block). FUSED: one fused step a product, for tiles whose
// products are all exact.
template <bool FUSED>
DADE_BF16_TILES inline void chain(const __m512 * w, const float * x, int64_t blocks, __m512 acc[2][NT]) {
    // (locals: the registers are not written back to acc, which the loads
    // of x could alias, at every step)
    __m512 a0[NT], a1[NT];
#    pragma GCC unroll 12
    for (int j = 0; j < NT; ++j) {
        a0[j] = _mm512_setzero_ps();
        a1[j] = _mm512_setzero_ps();
    }
    for (int64_t s = 0; s < blocks; ++s) {
        const __m512 w0 = w[2 * s];
        const __m512 w1 = w[2 * s + 1];
        _mm_prefetch((const char *) (x + (s + AHEAD) * NT), _MM_HINT_T0);
#    pragma GCC unroll 12
        for (int j = 0; j < NT; ++j) {
            const __m512 b = _mm512_set1_ps(x[s * NT + j]);
            if (FUSED) {
                a0[j] = _mm512_fmadd_ps(w0, b, a0[j]);
                a1[j] = _mm512_fmadd_ps(w1, b, a1[j]);
            } else {
                a0[j] = _mm512_add_ps(a0[j], _mm512_mul_ps(w0, b));
                a1[j] = _mm512_add_ps(a1[j], _mm512_mul_ps(w1, b));
            }
        }
    }
#    pragma GCC unroll 12
    for (int j = 0; j < NT; ++j) {
        acc[0][j] = a0[j];
        acc[1][j] = a1[j];
    }
}

// Leaf t's chain ended in acc: the sums below it on the stack added on the
// left, the result pushed (after the last leaf: the whole sums, left in
// acc).
DADE_BF16_TILES inline void fold_in(int t, __m512 acc[2][NT], __m512 (*stack)[2][NT]) {
    const int depth = depth_before(t), pops = pops_after(t);
    for (int q = 1; q <= pops; ++q) {
#    pragma GCC unroll 12
        for (int j = 0; j < NT; ++j) {
            acc[0][j] = _mm512_add_ps(stack[depth - q][0][j], acc[0][j]);
            acc[1][j] = _mm512_add_ps(stack[depth - q][1][j], acc[1][j]);
        }
    }
    if (t != 31) {
#    pragma GCC unroll 12
        for (int j = 0; j < NT; ++j) {
            stack[depth - pops][0][j] = acc[0][j];
            stack[depth - pops][1][j] = acc[1][j];
        }
    }
}

// The values past the last whole block, in double, each product rounded
// to single first.
inline float finish(float folded, const dade_bf16_t * a, const float * b, int64_t nb, int64_t k) {
    double sum = folded;
    for (int64_t i = nb; i < k; ++i) {
        const float p = widen(a[i]) * b[i - nb];
        sum += (double) p;
    }
    return (float) sum;
}

// The panel's weight rows a[0 .. rows - 1] widened residue-major: block s
// of residue r at w[2 (r blocks + s)], one lane a row; the rows past the
// last are zeros (their results are not stored). A block of every row is
// widened into a small table first and each residue gathered from there,
// so that the far-apart residue runs take whole registers.
DADE_BF16_TILES void widen_panel(const dade_bf16_t * A, int64_t k, int64_t rows, int64_t blocks, float * w) {
    alignas(64) float block[PANEL * 32];
    const __m512i     lane = _mm512_mullo_epi32(_mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                                                _mm512_set1_epi32(32));
    memset(block, 0, sizeof block);
    // (the masked forms: the plain ones warn under this compiler)
    const __mmask16 all = 0xFFFF;
    for (int64_t s = 0; s < blocks; ++s) {
        for (int64_t i = 0; i < rows; ++i) {
            const dade_bf16_t * from = A + i * k + 32 * s;
            const __m512i lo = _mm512_maskz_cvtepu16_epi32(all, _mm256_loadu_si256((const __m256i *) from));
            const __m512i hi = _mm512_maskz_cvtepu16_epi32(all, _mm256_loadu_si256((const __m256i *) (from + 16)));
            _mm512_store_si512((void *) (block + i * 32), _mm512_maskz_slli_epi32(all, lo, 16));
            _mm512_store_si512((void *) (block + i * 32 + 16), _mm512_maskz_slli_epi32(all, hi, 16));
        }
        for (int r = 0; r < 32; ++r) {
            const __m512i at = _mm512_add_epi32(lane, _mm512_set1_epi32(r));
            float *       to = w + (r * blocks + s) * PANEL;
            _mm512_store_ps(to, _mm512_mask_i32gather_ps(_mm512_setzero_ps(), all, at, block, 4));
            _mm512_store_ps(to + 16, _mm512_mask_i32gather_ps(_mm512_setzero_ps(), all, at, block + 16 * 32, 4));
        }
    }
}

bool processor_takes() {
    static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                               __builtin_cpu_supports("avx512dq");
    return avx512 && !dade_mul_mat_tiles_limited_to_avx2();
}

} // namespace

bool dade_halden_bf16_tiles_take(const struct dade_tensor * node) {
    const struct dade_tensor * src0 = node->src[0];
    const struct dade_tensor * src1 = node->src[1];
    return node->op == DADE_OP_MUL_MAT && node->op_params[1] == 0 && src0 != nullptr && src1 != nullptr &&
           src0->type == DADE_TYPE_BF16 && src1->type == DADE_TYPE_F32 && node->type == DADE_TYPE_F32 &&
           src0->ne[2] == 1 && src0->ne[3] == 1 && src1->ne[2] == 1 && src1->ne[3] == 1 && src0->ne[0] >= 32 &&
           src1->ne[0] == src0->ne[0] && node->ne[0] == src0->ne[1] && node->ne[1] == src1->ne[1] &&
           src1->ne[1] >= FEWEST_ROWS && dade_is_contiguous(src0) && dade_is_contiguous(src1) &&
           dade_is_contiguous(node) && processor_takes();
}

// The work buffer's parts: the src1 rows' runs (whole bands of NT rows,
// the rows past the last zeros), their values past the last whole block,
// and each row's span.
struct Work {
    int64_t nb, tail, bands;

    explicit Work(const struct dade_tensor * node)
        : nb(node->src[0]->ne[0] & ~(int64_t) 31), tail(node->src[0]->ne[0] - nb),
          bands((node->src[1]->ne[1] + NT - 1) / NT) {}

    size_t run_floats() const { return (size_t) (bands * NT * nb); }
};

size_t dade_halden_bf16_tiles_work_size(const struct dade_tensor * node) {
    if (!dade_halden_bf16_tiles_take(node)) {
        return 0;
    }
    const Work w(node);
    return (w.run_floats() + (size_t) (node->src[1]->ne[1] * w.tail)) * sizeof(float) +
           (size_t) (w.bands * NT) * sizeof(Span);
}

bool dade_halden_bf16_tiles(const struct dade_compute_params * params, struct dade_tensor * dst) {
    if (params->use_ref || !dade_halden_bf16_tiles_take(dst) ||
        params->wsize < dade_halden_bf16_tiles_work_size(dst)) {
        return false;
    }
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];
    const int64_t              k = src0->ne[0], m = src0->ne[1], n = src1->ne[1];
    const Work                 work(dst);
    const int64_t              nb = work.nb, tl = work.tail, blocks = nb / 32, bands = work.bands;
    float * const              runs  = (float *) params->wdata;
    float * const              tails = runs + work.run_floats();
    Span * const               bspan = (Span *) (tails + n * tl);

    // src1's rows as the general route converts them, kept widened, with
    // their spans; a band's rows by one thread, since they share lines
    {
        thread_local std::vector<dade_bf16_t> h;
        h.resize((size_t) k);
        for (int64_t band = params->ith; band < bands; band += params->nth) {
            for (int64_t j = band * NT; j < (band + 1) * NT; ++j) {
                if (j >= n) {
                    for (int64_t e = 0; e < nb; ++e) {
                        runs[run_index(j, e, nb)] = 0.0f;
                    }
                    bspan[j] = { NO_LOW, NO_HIGH };
                    continue;
                }
                dade_cpu_fp32_to_bf16((const float *) src1->data + j * k, h.data(), k);
                bspan[j] = span_of(h.data(), k);
                for (int64_t e = 0; e < nb; ++e) {
                    runs[run_index(j, e, nb)] = widen(h[(size_t) e]);
                }
                for (int64_t e = nb; e < k; ++e) {
                    tails[j * tl + e - nb] = widen(h[(size_t) e]);
                }
            }
        }
    }
    if (params->nth > 1) {
        dade_barrier(params->threadpool);
    }

    const dade_bf16_t * A      = (const dade_bf16_t *) src0->data;
    float *             C      = (float *) dst->data;
    const int64_t       ldc    = dst->ne[0];
    const int64_t       panels = (m + PANEL - 1) / PANEL;
    // a panel widened, 64-byte aligned; the tiles' stacks
    thread_local std::vector<float> w_room;
    w_room.resize((size_t) (PANEL * nb + 16));
    float * const wp = (float *) (((uintptr_t) w_room.data() + 63) & ~(uintptr_t) 63);
    alignas(64) __m512 stack[TILES * SLOTS][2][NT];
    for (int64_t panel = params->ith; panel < panels; panel += params->nth) {
        const int64_t i0 = panel * PANEL, rows = std::min(PANEL, m - i0);
        widen_panel(A + i0 * k, k, rows, blocks, wp);
        // the thread's next panel asked for while this one runs, a few
        // lines a chain, so that widening it does not wait on memory
        const int64_t next0 = std::min(m, i0 + params->nth * PANEL), next1 = std::min(m, next0 + PANEL);
        const char *  ask = (const char *) (A + next0 * k), *ask_end = (const char *) (A + next1 * k);
        const int64_t asks = ((ask_end - ask) / 64 + 32 * bands - 1) / (32 * bands);
        Span ws = { NO_LOW, NO_HIGH };
        for (int64_t i = 0; i < rows; ++i) {
            const Span r = span_of(A + (i0 + i) * k, k);
            ws           = joined(&r, 1, ws);
        }
        const __mmask16 lanes[2] = { (__mmask16) (rows >= 16 ? 0xFFFF : (1u << rows) - 1),
                                     (__mmask16) (rows >= 32 ? 0xFFFF : rows > 16 ? (1u << (rows - 16)) - 1 : 0) };
        for (int64_t band0 = 0; band0 < bands; band0 += TILES) {
            const int tiles = (int) std::min<int64_t>(TILES, bands - band0);
            bool      fused[TILES];
            for (int tb = 0; tb < tiles; ++tb) {
                fused[tb] = fused_fits(ws, joined(bspan + (band0 + tb) * NT, NT));
            }
            for (int t = 0; t < 32; ++t) {
                const int      r = residue_of(t);
                const __m512 * w = (const __m512 *) wp + 2 * r * blocks;
                for (int tb = 0; tb < tiles; ++tb) {
                    const float * x = runs + (band0 + tb) * NT * nb + r * blocks * NT;
                    for (int64_t q = 0; q < asks && ask < ask_end; ++q, ask += 64) {
                        _mm_prefetch(ask, _MM_HINT_T1);
                    }
                    __m512 acc[2][NT];
                    if (fused[tb]) {
                        chain<true>(w, x, blocks, acc);
                    } else {
                        chain<false>(w, x, blocks, acc);
                    }
                    fold_in(t, acc, stack + tb * SLOTS);
                    if (t != 31) {
                        continue;
                    }
                    for (int j = 0; j < NT; ++j) {
                        const int64_t jj = (band0 + tb) * NT + j;
                        if (jj >= n) {
                            break;
                        }
                        float * out = C + jj * ldc + i0;
                        if (tl == 0) {
                            _mm512_mask_storeu_ps(out, lanes[0], acc[0][j]);
                            _mm512_mask_storeu_ps(out + 16, lanes[1], acc[1][j]);
                            continue;
                        }
                        float sums[PANEL];
                        _mm512_storeu_ps(sums, acc[0][j]);
                        _mm512_storeu_ps(sums + 16, acc[1][j]);
                        for (int64_t i = 0; i < rows; ++i) {
                            out[i] = finish(sums[i], A + (i0 + i) * k, tails + jj * tl, nb, k);
                        }
                    }
                }
            }
        }
    }
    return true;
}

#else

bool dade_halden_bf16_tiles_take(const struct dade_tensor *) {
    return false;
}

size_t dade_halden_bf16_tiles_work_size(const struct dade_tensor *) {
    return 0;
}

bool dade_halden_bf16_tiles(const struct dade_compute_params *, struct dade_tensor *) {
    return false;
}

#endif
