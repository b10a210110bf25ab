// The walk of halden's BF16 register tiles (mul-mat-bf16.h), shared by
// their vector forms (arch/x86/mul-mat-bf16_*.cpp), with the general
// route's bits: that route rounds each src1 row to bf16 and takes
// dade_vec_dot_bf16 for every result, four accumulators of eight lanes over
// the 32-value blocks (accumulator c takes values 8c ... 8c + 7 of each
// block), each product rounded before its addition (no fused step), the
// accumulators added as (a0 + a2) + (a1 + a3), the lanes folded as w_l =
// s_l + s_(l+4), (w0 + w2) + (w1 + w3), and the values past the last whole
// block added in double. So each of a result's 32 lanes is a plain chain
// over the values of one residue r of the position mod 32 (lane l of
// accumulator c: r = 8c + l), and its end adds the 32 chains in a fixed
// tree. Here a register tile of one panel of weight rows (two registers,
// one lane a result) by NT src1 rows (one value each, broadcast) runs one
// residue's chain for all its results at once, and the tile's 32 chains are
// added in the tree's order through a small stack as they end. The weight
// rows of a panel are widened residue-major once, the src1 rows laid out
// residue-major, NT rows interleaved, when they are converted. Every
// result is computed whole by one thread, so the bits depend neither on
// the thread count nor on the form: a form is only the width of a register
// (the panel's rows) and the rows of a tile that its registers hold.
//
// Both operands of every product are bf16 values (8 significant bits), so
// a product has at most 16 significant bits and is exact in single
// precision unless it overflows or falls below the normal range; where it
// is exact, rounding it and adding equals one fused multiply-add bit for
// bit. Each row's range of exponents is found once (span_of), and a tile
// whose rows keep every product inside [2^-126, 2^128) takes one fused
// step a product, half the instructions; any other tile, and every row
// holding an infinity or a NaN, keeps the multiply and the add.
//
// A form's file defines HALDEN_BF16_TARGET (its instruction sets, as a
// function attribute) before including this, and a struct of its vector
// steps (the F of the templates below); the templates' instances are the
// form's own.
#pragma once

#include "dade-cpu.h"
#include "dade-cpu/matmul-tiles.h"

#include <algorithm>
#include <vector>

#include <stdint.h>
#include <string.h>

#include <immintrin.h>

#ifndef HALDEN_BF16_TARGET
#    error "define HALDEN_BF16_TARGET (the form's target attribute) before including mul-mat-bf16-walk.h"
#endif

namespace {

constexpr int     NT_MOST     = 12;  // the most src1 rows a form's tile takes (the work buffer's bands)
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
// the rows in bands of nt, a band's values residue after residue, block
// after block, the band's rows side by side.
inline int64_t run_index(int64_t j, int64_t e, int64_t nb, int nt) {
    const int64_t blocks = nb / 32;
    return j / nt * nt * nb + ((e % 32) * blocks + e / 32) * nt + j % nt;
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

// The span of k values v from a form's vector scan of v[0 .. from - 1]:
// each lane's least nonzero (0x7FFF where none) and largest magnitude as
// 15-bit patterns (whose order is that of the values), joined to the values
// from `from` on.
inline Span span_of_lanes(const uint16_t * least, const uint16_t * most, int lanes, const dade_bf16_t * v,
                          int64_t from, int64_t k) {
    unsigned lo = 0x7FFF, hi = 0;
    for (int j = 0; j < lanes; ++j) {
        lo = std::min<unsigned>(lo, least[j]);
        hi = std::max<unsigned>(hi, most[j]);
    }
    for (int64_t i = from; i < k; ++i) {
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

// The work buffer's parts for a form's bands of nt rows: the src1 rows'
// runs (whole bands, the rows past the last zeros), their values past the
// last whole block, and each row's span. Its size is taken for the widest
// bands (NT_MOST, a multiple of every form's), so that a buffer planned
// under one form serves any.
struct Work {
    int64_t nb, tail, bands;
    int     nt;

    Work(const struct dade_tensor * node, int nt_)
        : nb(node->src[0]->ne[0] & ~(int64_t) 31), tail(node->src[0]->ne[0] - nb),
          bands((node->src[1]->ne[1] + nt_ - 1) / nt_), nt(nt_) {}

    size_t run_floats() const { return (size_t) (bands * nt * nb); }

    size_t bytes(int64_t n) const {
        return (run_floats() + (size_t) (n * tail)) * sizeof(float) + (size_t) (bands * nt) * sizeof(Span);
    }
};

// A residue's chain for one tile: acc[v][j] over every block, for the
// panel's register v widened at w (this residue's blocks, two registers a
// block) and the band's row j at x (this residue's blocks, NT values a
// block). FUSED: one fused step a product, for tiles whose products are all
// exact.
template <class F, bool FUSED>
HALDEN_BF16_TARGET inline void chain(const typename F::V * w, const float * x, int64_t blocks,
                                     typename F::V acc[2][F::NT]) {
    using V = typename F::V;
    // (locals: the registers are not written back to acc, which the loads
    // of x could alias, at every step)
    V a0[F::NT], a1[F::NT];
#pragma GCC unroll 12
    for (int j = 0; j < F::NT; ++j) {
        a0[j] = F::zero();
        a1[j] = F::zero();
    }
    for (int64_t s = 0; s < blocks; ++s) {
        const V w0 = w[2 * s];
        const V w1 = w[2 * s + 1];
        _mm_prefetch((const char *) (x + (s + AHEAD) * F::NT), _MM_HINT_T0);
#pragma GCC unroll 12
        for (int j = 0; j < F::NT; ++j) {
            const V b = F::set1(x[s * F::NT + j]);
            if (FUSED) {
                a0[j] = F::fmadd(w0, b, a0[j]);
                a1[j] = F::fmadd(w1, b, a1[j]);
            } else {
                a0[j] = F::add(a0[j], F::mul(w0, b));
                a1[j] = F::add(a1[j], F::mul(w1, b));
            }
        }
    }
#pragma GCC unroll 12
    for (int j = 0; j < F::NT; ++j) {
        acc[0][j] = a0[j];
        acc[1][j] = a1[j];
    }
}

// Leaf t's chain ended in acc: the sums below it on the stack added on the
// left, the result pushed (after the last leaf: the whole sums, left in
// acc).
template <class F>
HALDEN_BF16_TARGET inline void fold_in(int t, typename F::V acc[2][F::NT], typename F::V (*stack)[2][F::NT]) {
    const int depth = depth_before(t), pops = pops_after(t);
    for (int q = 1; q <= pops; ++q) {
#pragma GCC unroll 12
        for (int j = 0; j < F::NT; ++j) {
            acc[0][j] = F::add(stack[depth - q][0][j], acc[0][j]);
            acc[1][j] = F::add(stack[depth - q][1][j], acc[1][j]);
        }
    }
    if (t != 31) {
#pragma GCC unroll 12
        for (int j = 0; j < F::NT; ++j) {
            stack[depth - pops][0][j] = acc[0][j];
            stack[depth - pops][1][j] = acc[1][j];
        }
    }
}

// The node through form F's tiles: dst's product of BF16 weights by F32
// rows, the work buffer at params->wdata (Work's parts for F::NT).
template <class F>
HALDEN_BF16_TARGET void bf16_tiles_walk(const struct dade_compute_params * params, struct dade_tensor * dst) {
    using V                     = typename F::V;
    constexpr int64_t PANEL     = F::PANEL;
    constexpr int     NT        = F::NT;
    const struct dade_tensor * src0 = dst->src[0];
    const struct dade_tensor * src1 = dst->src[1];
    const int64_t              k = src0->ne[0], m = src0->ne[1], n = src1->ne[1];
    const Work                 work(dst, NT);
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
                        runs[run_index(j, e, nb, NT)] = 0.0f;
                    }
                    bspan[j] = { NO_LOW, NO_HIGH };
                    continue;
                }
                dade_cpu_fp32_to_bf16((const float *) src1->data + j * k, h.data(), k);
                bspan[j] = F::span_of(h.data(), k);
                for (int64_t e = 0; e < nb; ++e) {
                    runs[run_index(j, e, nb, NT)] = widen(h[(size_t) e]);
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
    // F::GROUP of the thread's panels widened side by side, 64-byte aligned,
    // each residue's src1 values read for all of them; the tiles' stacks
    constexpr int GROUP = F::GROUP;
    thread_local std::vector<float> w_room;
    w_room.resize((size_t) (GROUP * PANEL * nb + 16));
    float * const wp = (float *) (((uintptr_t) w_room.data() + 63) & ~(uintptr_t) 63);
    alignas(64) V stack[GROUP][TILES * SLOTS][2][NT];
    for (int64_t first = params->ith; first < panels; first += (int64_t) GROUP * params->nth) {
        // the group's panels: first, first + nth, ... while below panels
        int     gp = 0;
        int64_t i0[GROUP], rows[GROUP];
        Span    ws[GROUP];
        int     lanes[GROUP][2];  // the results of each of a panel's two registers
        for (; gp < GROUP && first + (int64_t) gp * params->nth < panels; ++gp) {
            i0[gp]   = (first + (int64_t) gp * params->nth) * PANEL;
            rows[gp] = std::min(PANEL, m - i0[gp]);
            F::widen_panel(A + i0[gp] * k, k, rows[gp], blocks, wp + gp * PANEL * nb);
            ws[gp] = { NO_LOW, NO_HIGH };
            for (int64_t i = 0; i < rows[gp]; ++i) {
                const Span r = F::span_of(A + (i0[gp] + i) * k, k);
                ws[gp]       = joined(&r, 1, ws[gp]);
            }
            lanes[gp][0] = (int) std::min<int64_t>(rows[gp], PANEL / 2);
            lanes[gp][1] = (int) std::max<int64_t>(0, std::min<int64_t>(rows[gp] - PANEL / 2, PANEL / 2));
        }
        // the thread's next panel asked for while this group runs, a few
        // lines a chain, so that widening it does not wait on memory
        const int64_t next0 = std::min(m, (first + (int64_t) GROUP * params->nth) * PANEL);
        const int64_t next1 = std::min(m, next0 + PANEL);
        const char *  ask = (const char *) (A + next0 * k), *ask_end = (const char *) (A + next1 * k);
        const int64_t asks = ((ask_end - ask) / 64 + 32 * bands * gp - 1) / (32 * bands * gp);
        for (int64_t band0 = 0; band0 < bands; band0 += TILES) {
            const int tiles = (int) std::min<int64_t>(TILES, bands - band0);
            bool      fused[GROUP][TILES];
            for (int p = 0; p < gp; ++p) {
                for (int tb = 0; tb < tiles; ++tb) {
                    fused[p][tb] = fused_fits(ws[p], joined(bspan + (band0 + tb) * NT, NT));
                }
            }
            for (int t = 0; t < 32; ++t) {
                const int r = residue_of(t);
                for (int p = 0; p < gp; ++p) {
                    const V * w = (const V *) (wp + p * PANEL * nb) + 2 * r * blocks;
                    for (int tb = 0; tb < tiles; ++tb) {
                        const float * x = runs + (band0 + tb) * NT * nb + r * blocks * NT;
                        for (int64_t q = 0; q < asks && ask < ask_end; ++q, ask += 64) {
                            _mm_prefetch(ask, _MM_HINT_T1);
                        }
                        V acc[2][NT];
                        if (fused[p][tb]) {
                            chain<F, true>(w, x, blocks, acc);
                        } else {
                            chain<F, false>(w, x, blocks, acc);
                        }
                        fold_in<F>(t, acc, stack[p] + tb * SLOTS);
                        if (t != 31) {
                            continue;
                        }
                        for (int j = 0; j < NT; ++j) {
                            const int64_t jj = (band0 + tb) * NT + j;
                            if (jj >= n) {
                                break;
                            }
                            float * out = C + jj * ldc + i0[p];
                            if (tl == 0) {
                                F::store_first(out, lanes[p][0], acc[0][j]);
                                F::store_first(out + PANEL / 2, lanes[p][1], acc[1][j]);
                                continue;
                            }
                            float sums[PANEL];
                            F::store_first(sums, PANEL / 2, acc[0][j]);
                            F::store_first(sums + PANEL / 2, PANEL / 2, acc[1][j]);
                            for (int64_t i = 0; i < rows[p]; ++i) {
                                out[i] = finish(sums[i], A + (i0[p] + i) * k, tails + jj * tl, nb, k);
                            }
                        }
                    }
                }
            }
        }
    }
}

} // namespace
